#pragma once
// The HttpClient on Asio and Beast alone: HTTP/1.1 over pooled TCP connections (http/native_pool.hpp),
// TLS through OpenSSL (http/tls_context.hpp), responses read by Beast's parser
// (http/response_reader.hpp); and HTTP/2 on nghttp2 where an HTTPS server chooses it
// (http/h2_session.hpp). Internal to the HTTP client; include it only from src/http.
//
// A request goes out as one write of its head and body (the body is not copied), over an idle
// pooled connection to the same server when there is one. A connection goes back to the pool only
// once its answer was read to its exact end with nothing beyond, and anything that arrives on it
// while idle (a late surplus, the 408 a server sends before closing) retires it: no byte answers
// a request it was not sent for. A pooled connection that fails before any byte of the answer has
// come (the server closed it while it was idle, so the request was not processed) is given up,
// and the request sent once more over a new connection.
//
// Over HTTP/2 a request joins a connection to its server with room for another stream, or one
// being opened that may speak HTTP/2, before it opens one of its own. A stream the server did not
// process (refused, or beyond its GOAWAY) goes once more over a new connection.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/async.hpp"
#include "http/backend.hpp"
#include "http/client.hpp"
#include "http/context_pools.hpp"
#include "http/tls_context.hpp"

namespace quorvane::detail {

class Exchange;

// A response of the native client, over either protocol, whose head has come.
class NativeResponse : public BodySource {
 public:
  virtual HttpResponseHead take_head() = 0;
  // The whole body, decoded, if it is no longer than `limit` bytes; past that the transfer is cut
  // (as soon as the head declares a longer body, or as the decoded body passes the limit) and one
  // warning is logged. At most `limit` bytes and one step of decoding are held at any time.
  Awaitable<tl::expected<std::string, HttpError>> read_all(std::size_t limit);
  Awaitable<tl::expected<std::optional<std::string>, HttpError>> next() final;
  std::optional<tl::expected<std::optional<std::string>, HttpError>> try_next() final;

 protected:
  // Appends at least one decoded body byte to `out` (at most `max`) and returns true, or returns
  // false at the end of the body.
  virtual Awaitable<tl::expected<bool, HttpError>> read_body(std::string& out, std::size_t max) = 0;
  // read_body over what has arrived already: nullopt where read_body would wait for the server.
  virtual std::optional<tl::expected<bool, HttpError>> read_buffered(std::string& out, std::size_t max) {
    return std::nullopt;
  }
  // The body's length, where the head tells it and it is not encoded.
  virtual std::optional<std::uint64_t> declared_length() const { return std::nullopt; }
  // The reader is back for more: the time it was away is no silence of the server's.
  virtual void reader_back() = 0;
  // Ends the transfer with `problem` (its connection closed, or its stream reset).
  virtual tl::unexpected<HttpError> fail(Problem problem) = 0;
};

// What HttpClient's calls do.
class NativeBackend {
 public:
  // `client` holds the settings and outlives this backend, which it owns.
  explicit NativeBackend(const HttpClient& client);

  Awaitable<HttpClient::Response> post(HttpRequestData request) const;
  Awaitable<HttpClient::StreamResponse> post_streaming(HttpRequestData request) const;

 private:
  // Sends `request` and awaits the head of its answer.
  Awaitable<tl::expected<std::shared_ptr<NativeResponse>, HttpError>> exchange(HttpRequestData request) const;
  // Made on the first HTTPS request: loading the trusted certificates takes a while.
  std::shared_ptr<TlsContext> tls() const;

  const HttpClient& client_;
  // Mutable: a const client makes pools as it is used on new io_contexts, and its TLS context
  // when it first needs it.
  mutable ClientPools pools_;
  mutable std::mutex tls_mutex_;
  mutable std::shared_ptr<TlsContext> tls_;
};

}  // namespace quorvane::detail
