#include "http/client.hpp"

#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <boost/asio/this_coro.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include "http/curl_multi.hpp"
#include "http/curl_transfer.hpp"
#include "types/ascii.hpp"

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

// Whether NO_PROXY entry `entry` covers the host of `url`. A name covers itself and its
// subdomains, with or without a leading dot; an address covers only the same address, since
// "0.1" is no domain of "127.0.0.1". IPv6 entries may be written with or without brackets.
bool no_proxy_covers(const boost::urls::url_view& url, std::string_view entry) {
  if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4: {
      auto address = boost::urls::parse_ipv4_address(entry);
      return address && *address == url.host_ipv4_address();
    }
    case boost::urls::host_type::ipv6: {
      auto address = boost::urls::parse_ipv6_address(entry);
      return address && *address == url.host_ipv6_address();
    }
    default:
      break;
  }
  std::string_view host = url.encoded_host();
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty() || host.size() < entry.size()) return false;
  if (!boost::urls::grammar::ci_is_equal(host.substr(host.size() - entry.size()), entry)) return false;
  return host.size() == entry.size() || host[host.size() - entry.size() - 1] == '.';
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
  if (!http_proxy && !https_proxy) return std::nullopt;  // the usual case: no URL to read
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const auto scheme = parsed->scheme_id();
  const auto& chosen = scheme == boost::urls::scheme::https  ? https_proxy
                       : scheme == boost::urls::scheme::http ? http_proxy
                                                             : std::nullopt;
  if (!chosen) return std::nullopt;
  if (no_proxy) {
    std::string_view list = *no_proxy;
    while (!list.empty()) {
      auto comma = list.find(',');
      auto entry = list.substr(0, comma);
      entry = trim_if(entry, [](char c) { return c == ' '; });
      if (entry == "*" || (!entry.empty() && no_proxy_covers(*parsed, entry))) return std::nullopt;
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

std::size_t HttpResponseStream::buffered_high_water() const { return transfer_ ? transfer_->buffered_high_water() : 0; }

std::size_t HttpResponseStream::request_body_held() const { return transfer_ ? transfer_->request_body_held() : 0; }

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

CaEnvironment CaEnvironment::from_environment() { return CaEnvironment{env("SSL_CERT_FILE"), env("SSL_CERT_DIR")}; }

HttpClient::HttpClient(HttpClientSettings settings, ProxyEnvironment proxies, CaEnvironment cas)
    : settings_(settings),
      proxies_(std::move(proxies)),
      cas_(std::move(cas)),
      pools_(std::make_unique<detail::ClientPools>()) {}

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
  return std::make_shared<HttpClient>(settings, ProxyEnvironment::from_environment(),
                                      CaEnvironment::from_environment());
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
  // HTTP/1.1 even where the server offers HTTP/2 by ALPN. Over HTTP/2 this libcurl (7.88) failed
  // about 2 in 1,000 requests under load with "Stream error in the HTTP/2 framing layer", some
  // after the head had arrived; and a transfer taken out of the multi leaves its HTTP/2 stream
  // running at the server, so a client that left went on costing generation. Over HTTP/1.1
  // neither happens: the pooled connections carry one request at a time, and an aborted
  // transfer closes its connection.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Bodies are relayed and read as they are, so ask for them unencoded; a server that encodes
  // anyway (gzip, deflate, br, zstd) is decoded here, since its content-encoding header is not
  // passed on with the body.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "identity");
  // The proxy is decided here so that upper-case HTTP_PROXY counts too; an empty string tells
  // libcurl not to consult the environment again.
  auto proxy = proxies_.proxy_for(url);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  // This libcurl's CA path is fixed at build time and it ignores OpenSSL's variables; honour them.
  if (cas_.file) curl_easy_setopt(easy, CURLOPT_CAINFO, cas_.file->c_str());
  if (cas_.dir) curl_easy_setopt(easy, CURLOPT_CAPATH, cas_.dir->c_str());
}

}  // namespace quorvane
