#pragma once
// The outgoing HTTP client: one connection pool per client object and io_context, over Asio and
// Beast, with TLS through OpenSSL and HTTP/2 through nghttp2. `HttpClient::create` fixes the
// settings, and the proxies and trusted certificates of the environment, for the client's
// lifetime; every transfer the client makes applies them.
//
// Proxies: a plain http:// request goes to its proxy in absolute form, an https:// one through a
// CONNECT tunnel, with TLS to the server end to end. A proxy named by an https:// URL is itself
// reached over TLS, verified as any server is, and the requests and tunnels go inside that.
//
// Requests are awaited from coroutines; the transfer runs on the io_context of the awaiting
// coroutine's executor, which must be run by one thread at a time. A client may be shared by any
// number of io_contexts and threads. Failures are `HttpError` values classified by `Kind`.
//
// Cancellation: when the awaiting coroutine is cancelled (Asio's per-operation cancellation, as a
// transport does when its client leaves), a `post` in any phase (connecting, sending, awaiting the
// head or the body) ends at once: the transfer is aborted (its HTTP/1.1 connection closed, or its
// HTTP/2 stream reset while the connection serves on), and the await throws
// boost::system::system_error(operation_aborted) to unwind the coroutine. So does `next`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "error/error.hpp"
#include "http/async.hpp"

namespace quorvane {

namespace detail {
class BodySource;
class NativeBackend;
}  // namespace detail

// Header names and values in order; the client lower-cases the names of response headers.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestData {
  std::string url;
  HttpHeaders headers;  // sent as given, after the client's own defaults
  std::string body;     // sent from here without another copy
  // Time allowed from sending until the response head has arrived; the whole-request timeout of
  // the settings applies as well. Expiry fails the request with kind Timeout.
  std::optional<std::chrono::milliseconds> head_deadline;
  // When set, the whole-request timeout of the settings does not apply: the response may take as
  // long as it keeps arriving. Its whole head must arrive within this long of the request having
  // been sent (a head that trickles in gains no time by it), and then no silence may last this
  // long between two pieces of the body (time the transfer spends paused for a slow reader does
  // not count). Expiry fails the request, or cuts the body short, with kind Timeout.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // A token such as GET or DELETE. A request of another method than POST, PUT or PATCH states its
  // body's length only when it has a body.
  std::string method = "POST";
};

struct HttpResponseHead {
  int status = 0;
  std::string reason;   // as the server sent it; empty over HTTP/2
  HttpHeaders headers;  // names lower-cased, values trimmed, in arrival order
  // From the start of the transfer (connecting included) until this head was complete.
  std::chrono::steady_clock::duration time_to_head{};

  // The first value of header `name` (lower case), or null.
  const std::string* header(std::string_view name) const;
};

// Spare capacity a whole body of declared length is read with, so that a JSON reader needing
// padding past the end can parse it where it lies instead of copying it.
inline constexpr std::size_t kResponseBodySlack = 64;

struct HttpResponseData : HttpResponseHead {
  std::string body;
};

// A response whose body is still arriving. `next` yields the body chunk by chunk, then the end
// (nullopt), or an error of kind Body (Timeout when the whole-request timeout cut it short);
// chunks received before an error are all yielded first. At most kBufferLimit bytes (plus one
// network read) wait here for `next`; beyond that the transfer pauses and the server is slowed
// down by TCP. Destroying the stream before the end aborts the transfer and closes its
// connection. Use and destroy it on the io_context it came from (or after that stopped).
// A default-constructed or moved-from stream is empty: no head (status 0), and no body.
class HttpResponseStream {
 public:
  static constexpr std::size_t kBufferLimit = std::size_t{64} * 1024;

  HttpResponseStream();
  explicit HttpResponseStream(std::shared_ptr<detail::BodySource> source);
  ~HttpResponseStream();
  HttpResponseStream(HttpResponseStream&&) noexcept;
  HttpResponseStream& operator=(HttpResponseStream&&) noexcept;

  const HttpResponseHead& head() const;
  int status() const { return head().status; }

  Awaitable<tl::expected<std::optional<std::string>, HttpError>> next();
  // What `next` would yield, when the bytes that make it have arrived already (the body's end
  // included); nullopt when it would wait for the server. For a writer that gathers what is here
  // into one write.
  std::optional<tl::expected<std::optional<std::string>, HttpError>> try_next();

  // The most body bytes that have waited here at once, for checking the bound.
  std::size_t buffered_high_water() const;
  // The bytes of the request body still held: none once the whole body has been sent.
  std::size_t request_body_held() const;

 private:
  std::shared_ptr<detail::BodySource> source_;
};

struct HttpClientSettings {
  // From sending the request to the end of the response body; zero means none.
  std::chrono::seconds request_timeout{0};
  std::chrono::seconds connect_timeout{10};
  // Pooled connections idle this long are closed rather than reused.
  std::chrono::seconds pool_idle_timeout{30};
  std::chrono::seconds tcp_keepalive{15};
  // HTTP/2 is offered by ALPN to HTTPS servers (directly or through a tunnel), and carries many
  // requests at once over each connection where the server picks it; else HTTP/1.1 alone.
  bool http2 = true;
  // The most body bytes a whole answer (`post`) may hold once decoded: past it the transfer is cut
  // and `post` fails with kind Body, its message naming the limit. An answer that declares a
  // longer length fails as soon as its head is read; an encoded one is cut as it decodes. Streams
  // are bounded only per chunk.
  std::size_t max_response_bytes = std::size_t{64} * 1024 * 1024;
};

// The proxy settings of the environment: each variable in lower case, or else in upper case. A
// proxy URL names an http:// or an https:// proxy (http:// when it names no scheme); without a
// port it is reached on 1080 or 443 respectively.
struct ProxyEnvironment {
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
  std::optional<std::string> no_proxy;

  static ProxyEnvironment from_environment();
  // The proxy URL for `url` (nullopt: connect directly), honouring NO_PROXY.
  std::optional<std::string> proxy_for(std::string_view url) const;
};

// The trusted certificates named by the environment: SSL_CERT_FILE (a bundle) and SSL_CERT_DIR
// (a hashed directory), each replacing the built-in location when set and non-empty.
// Verification of the server's certificate and name stays on either way.
struct CaEnvironment {
  std::optional<std::string> file;
  std::optional<std::string> dir;

  static CaEnvironment from_environment();
};

class HttpClient {
 public:
  using Response = tl::expected<HttpResponseData, HttpError>;
  using StreamResponse = tl::expected<HttpResponseStream, HttpError>;

  // A client with the environment's proxies and trusted certificates (read now, once), or the
  // reason it cannot be set up.
  static tl::expected<std::shared_ptr<HttpClient>, std::string> create(HttpClientSettings settings);

  const HttpClientSettings& settings() const { return settings_; }
  const ProxyEnvironment& proxies() const { return proxies_; }
  const CaEnvironment& cas() const { return cas_; }

  // Sends `request` (with its method, POST unless it names another) and awaits the whole
  // response, whatever its status.
  Awaitable<Response> post(HttpRequestData request) const;
  // Sends `request` as `post` does and awaits the response head; the body follows through the
  // stream.
  Awaitable<StreamResponse> post_streaming(HttpRequestData request) const;

  explicit HttpClient(HttpClientSettings settings, ProxyEnvironment proxies, CaEnvironment cas = {});
  // Idle pooled connections are closed on their io_context's thread; transfers still in flight
  // finish normally. The client must outlive the `post` calls it is awaited in.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

 private:
  HttpClientSettings settings_;
  ProxyEnvironment proxies_;
  CaEnvironment cas_;
  std::unique_ptr<detail::NativeBackend> backend_;
};

}  // namespace quorvane
