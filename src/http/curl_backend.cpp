#include "http/curl_backend.hpp"

#include <boost/asio/this_coro.hpp>

#include "http/curl_multi.hpp"
#include "http/curl_transfer.hpp"

namespace quorvane::detail {

namespace {

// libcurl must be initialised once, before any other thread uses it.
CURLcode global_init() {
  static CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

}  // namespace

tl::expected<void, std::string> CurlBackend::check() {
  if (CURLcode rc = global_init(); rc != CURLE_OK) return tl::unexpected(std::string(curl_easy_strerror(rc)));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0)
    return tl::unexpected(std::string("the HTTP client library was built without TLS support"));
  return {};
}

CurlBackend::CurlBackend(const HttpClient& client)
    : client_(client), pools_([](const boost::asio::any_io_executor& executor) -> std::shared_ptr<ContextPool> {
        return CurlMulti::create(executor);
      }) {}

boost::asio::awaitable<HttpClient::Response> CurlBackend::post(HttpRequestData request) const {
  auto executor = co_await boost::asio::this_coro::executor;
  auto transfer = std::make_shared<Transfer>(Transfer::Mode::Whole, std::move(request));
  if (auto started = transfer->start(*this, std::static_pointer_cast<CurlMulti>(pools_.pool_on(executor))); !started)
    co_return tl::unexpected(std::move(started.error()));
  while (!transfer->done()) co_await transfer->changed();
  if (transfer->error()) co_return tl::unexpected(*transfer->error());
  HttpResponseData response;
  static_cast<HttpResponseHead&>(response) = std::move(transfer->head());
  response.body = std::move(transfer->body());
  co_return response;
}

boost::asio::awaitable<HttpClient::StreamResponse> CurlBackend::post_streaming(HttpRequestData request) const {
  auto executor = co_await boost::asio::this_coro::executor;
  auto transfer = std::make_shared<Transfer>(Transfer::Mode::Stream, std::move(request));
  if (auto started = transfer->start(*this, std::static_pointer_cast<CurlMulti>(pools_.pool_on(executor))); !started)
    co_return tl::unexpected(std::move(started.error()));
  while (!transfer->head_complete() && !transfer->done()) co_await transfer->changed();
  // A failure before the head is the request's; one after it is the body's, yielded by `next`.
  if (!transfer->head_complete() && transfer->error()) co_return tl::unexpected(*transfer->error());
  co_return HttpResponseStream(std::move(transfer));
}

void CurlBackend::configure(CURL* easy, const std::string& url) const {
  const HttpClientSettings& settings = client_.settings();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout.count() * 1000));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count() * 1000));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.pool_idle_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.tcp_keepalive.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.tcp_keepalive.count()));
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
  auto proxy = client_.proxies().proxy_for(url);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  // This libcurl's CA path is fixed at build time and it ignores OpenSSL's variables; honour them.
  const CaEnvironment& cas = client_.cas();
  if (cas.file) curl_easy_setopt(easy, CURLOPT_CAINFO, cas.file->c_str());
  if (cas.dir) curl_easy_setopt(easy, CURLOPT_CAPATH, cas.dir->c_str());
}

}  // namespace quorvane::detail
