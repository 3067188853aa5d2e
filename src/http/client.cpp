#include "http/client.hpp"

#include <cstdlib>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <curl/curl.h>

#include "http/curl_multi.hpp"

namespace quorvane {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_either(const char* lower, const char* upper) {
  if (auto v = env(lower)) return v;
  return env(upper);
}

bool ends_with_domain(std::string_view host, std::string_view pattern) {
  if (!pattern.empty() && pattern.front() == '.') pattern.remove_prefix(1);
  if (host.size() < pattern.size()) return false;
  if (host.substr(host.size() - pattern.size()) != pattern) return false;
  return host.size() == pattern.size() || host[host.size() - pattern.size() - 1] == '.';
}

// libcurl must be initialised once, before any other thread uses it.
CURLcode global_init() {
  static CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::from_environment() {
  return ProxyEnvironment{env_either("http_proxy", "HTTP_PROXY"), env_either("https_proxy", "HTTPS_PROXY"),
                          env_either("no_proxy", "NO_PROXY")};
}

std::optional<std::string> ProxyEnvironment::proxy_for(std::string_view url) const {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const auto scheme = parsed->scheme();
  const auto& chosen = scheme == "https" ? https_proxy : scheme == "http" ? http_proxy : std::nullopt;
  if (!chosen) return std::nullopt;
  if (no_proxy) {
    std::string host(parsed->encoded_host());
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    std::string_view list = *no_proxy;
    while (!list.empty()) {
      auto comma = list.find(',');
      auto entry = list.substr(0, comma);
      while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
      while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
      if (entry == "*" || (!entry.empty() && ends_with_domain(host, entry))) return std::nullopt;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return chosen;
}

const std::string* HttpResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return &value;
  return nullptr;
}

HttpResponseStream::HttpResponseStream() = default;
HttpResponseStream::HttpResponseStream(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponseStream::~HttpResponseStream() = default;
HttpResponseStream::HttpResponseStream(HttpResponseStream&&) noexcept = default;
HttpResponseStream& HttpResponseStream::operator=(HttpResponseStream&&) noexcept = default;

const HttpResponseHead& HttpResponseStream::head() const {
  static const HttpResponseHead kNone;
  return transfer_ ? transfer_->head() : kNone;
}

std::size_t HttpResponseStream::buffered_high_water() const {
  return transfer_ ? transfer_->buffered_high_water() : 0;
}

std::size_t HttpResponseStream::request_body_held() const {
  return transfer_ ? transfer_->request_body_held() : 0;
}

boost::asio::awaitable<tl::expected<std::optional<std::string>, HttpError>> HttpResponseStream::next() {
  if (!transfer_) co_return std::optional<std::string>();
  detail::Transfer& transfer = *transfer_;
  for (;;) {
    if (transfer.has_chunks()) co_return std::optional<std::string>(transfer.take_chunk());
    if (transfer.done()) {
      if (transfer.error()) co_return tl::unexpected(*transfer.error());
      co_return std::optional<std::string>();
    }
    co_await transfer.changed();
  }
}

HttpClient::HttpClient(HttpClientSettings settings, ProxyEnvironment proxies)
    : settings_(settings), proxies_(std::move(proxies)), pools_(std::make_unique<detail::ClientPools>()) {}

HttpClient::~HttpClient() = default;

boost::asio::awaitable<HttpClient::Response> HttpClient::post(HttpRequestData request) const {
  auto executor = co_await boost::asio::this_coro::executor;
  auto transfer = std::make_shared<detail::Transfer>(detail::Transfer::Mode::Whole, std::move(request));
  if (auto started = transfer->start(*this, pools_->multi_on(executor)); !started)
    co_return tl::unexpected(std::move(started.error()));
  while (!transfer->done()) co_await transfer->changed();
  if (transfer->error()) co_return tl::unexpected(*transfer->error());
  HttpResponseData response;
  static_cast<HttpResponseHead&>(response) = std::move(transfer->head());
  response.body = std::move(transfer->body());
  co_return response;
}

boost::asio::awaitable<HttpClient::StreamResponse> HttpClient::post_streaming(HttpRequestData request) const {
  auto executor = co_await boost::asio::this_coro::executor;
  auto transfer = std::make_shared<detail::Transfer>(detail::Transfer::Mode::Stream, std::move(request));
  if (auto started = transfer->start(*this, pools_->multi_on(executor)); !started)
    co_return tl::unexpected(std::move(started.error()));
  while (!transfer->head_complete() && !transfer->done()) co_await transfer->changed();
  // A failure before the head is the request's; one after it is the body's, yielded by `next`.
  if (!transfer->head_complete() && transfer->error()) co_return tl::unexpected(*transfer->error());
  co_return HttpResponseStream(std::move(transfer));
}

tl::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientSettings settings) {
  if (CURLcode rc = global_init(); rc != CURLE_OK) return tl::unexpected(std::string(curl_easy_strerror(rc)));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0)
    return tl::unexpected(std::string("the HTTP client library was built without TLS support"));
  return std::make_shared<HttpClient>(settings, ProxyEnvironment::from_environment());
}

void HttpClient::configure(CURL* easy, const std::string& url) const {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.request_timeout.count() * 1000));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count() * 1000));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.pool_idle_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings_.tcp_keepalive.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings_.tcp_keepalive.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  // Bodies are relayed and read as they are, so ask for them unencoded; a server that encodes
  // anyway (gzip, deflate, br, zstd) is decoded here, since its content-encoding header is not
  // passed on with the body.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "identity");
  // The proxy is decided here so that upper-case HTTP_PROXY counts too; an empty string tells
  // libcurl not to consult the environment again.
  auto proxy = proxies_.proxy_for(url);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
}

}  // namespace quorvane
