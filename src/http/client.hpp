#pragma once
// The outgoing HTTP client: libcurl underneath, one connection pool per client object.
// `HttpClient::create` checks that the settings can be honoured and fixes them for the client's
// lifetime; every transfer the client makes applies them.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

typedef void CURL;

namespace quorvane {

struct HttpClientSettings {
  // From sending the request to the end of the response body; zero means none.
  std::chrono::seconds request_timeout{0};
  std::chrono::seconds connect_timeout{10};
  // Pooled connections idle this long are closed rather than reused.
  std::chrono::seconds pool_idle_timeout{30};
  std::chrono::seconds tcp_keepalive{15};
};

// The proxy settings of the environment. libcurl reads https_proxy, HTTPS_PROXY and no_proxy
// itself but, by design, only lower-case http_proxy; this carries the upper-case HTTP_PROXY too.
struct ProxyEnvironment {
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
  std::optional<std::string> no_proxy;

  static ProxyEnvironment from_environment();
  // The proxy URL for `url` (nullopt: connect directly), honouring NO_PROXY.
  std::optional<std::string> proxy_for(std::string_view url) const;
};

class HttpClient {
 public:
  // Fails with the reason when libcurl cannot be initialised or lacks TLS support.
  static tl::expected<std::shared_ptr<HttpClient>, std::string> create(HttpClientSettings settings);

  const HttpClientSettings& settings() const { return settings_; }
  const ProxyEnvironment& proxies() const { return proxies_; }

  // Applies the client's settings to an easy handle about to fetch `url`.
  void configure(CURL* easy, const std::string& url) const;

  explicit HttpClient(HttpClientSettings settings, ProxyEnvironment proxies)
      : settings_(settings), proxies_(std::move(proxies)) {}

 private:
  HttpClientSettings settings_;
  ProxyEnvironment proxies_;
};

}  // namespace quorvane
