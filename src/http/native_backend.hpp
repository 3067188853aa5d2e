#pragma once
// The HttpClient on Asio and Beast alone: HTTP/1.1 over pooled TCP connections (http/native_pool.hpp),
// TLS through OpenSSL (http/tls_context.hpp), responses read by Beast's parser
// (http/response_reader.hpp). Internal to the HTTP client; include it only from src/http.
//
// A request goes out as one write of its head and body (the body is not copied), over an idle
// pooled connection to the same server when there is one. A pooled connection that fails before
// any byte of the answer has come (the server closed it while it was idle, so the request was not
// processed) is given up, and the request sent once more over a new connection.

#include <memory>
#include <mutex>

#include "http/backend.hpp"
#include "http/client.hpp"
#include "http/context_pools.hpp"
#include "http/tls_context.hpp"

namespace quorvane::detail {

class Exchange;

class NativeBackend : public ClientBackend {
 public:
  // `client` holds the settings and outlives this backend, which it owns.
  explicit NativeBackend(const HttpClient& client);

  boost::asio::awaitable<HttpClient::Response> post(HttpRequestData request) const override;
  boost::asio::awaitable<HttpClient::StreamResponse> post_streaming(HttpRequestData request) const override;

 private:
  // Sends `request` and awaits the head of its answer.
  boost::asio::awaitable<tl::expected<std::shared_ptr<Exchange>, HttpError>> exchange(HttpRequestData request) const;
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
