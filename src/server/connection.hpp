#pragma once
// One accepted connection, served until it closes: cleartext HTTP/2 when it opens with the
// HTTP/2 connection preface, HTTP/1.1 otherwise. Reading a request head or body times out after
// 30 s (an HTTP/1.1 head begun and not finished in time is answered 408); a connection idle
// between requests closes after 60 s. A request body above the limit is not buffered: the request
// reaches its handler flagged `body_too_large`. A client that leaves before its response is ready
// (closes the connection, or resets its HTTP/2 stream) cancels the handler: Asio's terminal
// cancellation reaches whatever the handler awaits.

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "server/http_message.hpp"
#include "server/router.hpp"

namespace quorvane {

struct ConnectionLimits {
  std::chrono::milliseconds request_read{std::chrono::seconds(30)};  // a request head or body
  std::chrono::milliseconds idle{std::chrono::seconds(60)};          // no request in progress
  std::size_t max_request_body = kMaxRequestBody;
};

// What an exception a handler threw says, for the log: its what(), or a word for one that is no
// std::exception.
std::string failure_text(const std::exception_ptr& failure);

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                                              ConnectionLimits timeouts = {});

// The two transports; `buffer` holds bytes already read from the connection. HTTP/1.1 serves on
// the caller's stream and buffer, which must outlive the call.
boost::asio::awaitable<void> serve_http1(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                         std::shared_ptr<const Router> router, ConnectionLimits timeouts);
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer,
                                         std::shared_ptr<const Router> router, ConnectionLimits timeouts);

}  // namespace quorvane
