#pragma once
// The HttpClient over libcurl's multi-socket interface, one multi handle (a connection pool) per
// client and io_context. Internal to the HTTP client; include it only from src/http.

#include <string>

#include <curl/curl.h>

#include "http/backend.hpp"
#include "http/client.hpp"
#include "http/context_pools.hpp"

namespace quorvane::detail {

class CurlBackend : public ClientBackend {
 public:
  // Fails with the reason when libcurl cannot be initialised or lacks TLS support.
  static tl::expected<void, std::string> check();

  // `client` holds the settings and outlives this backend, which it owns.
  explicit CurlBackend(const HttpClient& client);

  boost::asio::awaitable<HttpClient::Response> post(HttpRequestData request) const override;
  boost::asio::awaitable<HttpClient::StreamResponse> post_streaming(HttpRequestData request) const override;

  // Applies the client's settings to an easy handle about to fetch `url`.
  void configure(CURL* easy, const std::string& url) const;

 private:
  const HttpClient& client_;
  // Mutable: a const client makes pools as it is used on new io_contexts.
  mutable ClientPools pools_;
};

}  // namespace quorvane::detail
