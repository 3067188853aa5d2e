#pragma once
// One accepted connection, served until it closes: cleartext HTTP/2 when it opens with the
// HTTP/2 connection preface, HTTP/1.1 otherwise. Reading a request head or body times out after
// 30 s (an HTTP/1.1 head begun and not finished in time is answered 408); a connection idle
// between requests closes after 60 s. A request body above the limit is not buffered: the request
// reaches its handler flagged `body_too_large`. A client that leaves before its response is ready
// (closes the connection, or resets its HTTP/2 stream) cancels the handler: Asio's terminal
// cancellation reaches whatever the handler awaits. (Over HTTP/1.1 the close is watched for once
// the request has run 20 to 40 ms: a faster one would only pay for the watch.)

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/async.hpp"
#include "server/http_message.hpp"
#include "server/router.hpp"

namespace quorvane {

class LeavingWatchTicker;

struct ConnectionLimits {
  std::chrono::milliseconds request_read{std::chrono::seconds(30)};  // a request head or body
  std::chrono::milliseconds idle{std::chrono::seconds(60)};          // no request in progress
  std::size_t max_request_body = kMaxRequestBody;
};

// What an exception a handler threw says, for the log: its what(), or a word for one that is no
// std::exception.
std::string failure_text(const std::exception_ptr& failure);

// Serves `socket` on its executor until the connection closes; `done` (if any) is called when the
// connection's coroutine has ended, with what it threw. The coroutine is spawned with a
// cancellation slot of its own, through which HTTP/1.1 cancels a handler whose client has left.
void spawn_connection(TcpSocket socket, std::shared_ptr<const Router> router, ConnectionLimits timeouts = {},
                      std::function<void(std::exception_ptr)> done = nullptr);

// The watches HTTP/1.1 keeps on a connection: the request head's time limit, and the client's
// leaving while a handler runs. One per connection, shared by its coroutine and by the
// completions of its watches, which may run after the coroutine has ended: those act only while
// `socket` is set and `generation` is still the one they were started in. Used on the
// connection's executor only.
struct ConnectionWatch {
  boost::asio::cancellation_signal leave;  // bound to the connection's coroutine
  TcpSocket* socket = nullptr;             // null once the coroutine has ended
  std::uint64_t generation = 0;            // advanced whenever a watch is over
  bool head_timed_out = false;
  bool client_left = false;
  bool peeking = false;                  // the client-leaving peek is armed
  LeavingWatchTicker* ticker = nullptr;  // arms it: one per io_context
  char peeked = 0;
};

// The two transports; `buffer` holds bytes already read from the connection. HTTP/1.1 serves on
// the caller's stream and buffer, which must outlive the call.
Awaitable<void> serve_http1(TcpStream& stream, boost::beast::flat_buffer& buffer, std::shared_ptr<const Router> router,
                            ConnectionLimits timeouts, std::shared_ptr<ConnectionWatch> watch);
Awaitable<void> serve_http2(TcpSocket socket, boost::beast::flat_buffer buffer, std::shared_ptr<const Router> router,
                            ConnectionLimits timeouts);

}  // namespace quorvane
