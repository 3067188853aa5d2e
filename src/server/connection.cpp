/*
 * Decides from a connection's first bytes which transport serves it. spawn_connection starts
 * serve_connection as a coroutine on the socket's executor; that one reads until the HTTP/2
 * preface is complete or ruled out, then hands over the connection with the bytes read so far. The
 * ConnectionWatch made here links the HTTP/1.1 transport to the coroutine's cancellation.
 */
#include "server/connection.hpp"

#include <cstring>
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>

#include "http/async.hpp"

namespace quorvane {

// `failure` must not be null, as rethrowing a null pointer is undefined; a connection that ended
// normally hands its `done` a null one, so test before calling.
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

Awaitable<void> serve_connection(TcpSocket socket, std::shared_ptr<const Router> router, ConnectionLimits timeouts,
                                 std::shared_ptr<ConnectionWatch> watch) {
  boost::system::error_code ec;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  TcpStream stream(std::move(socket));
  boost::beast::flat_buffer buffer;

  // Read until the bytes either complete the preface or stop matching it.
  for (;;) {
    auto data = static_cast<const char*>(buffer.data().data());
    std::size_t have = buffer.size();
    // Only the bytes at hand are compared: "P" still matches and reads on, "PO" of a POST fails at
    // its second byte.
    std::size_t cmp = std::min(have, kHttp2Preface.size());
    if (cmp > 0 && std::memcmp(data, kHttp2Preface.data(), cmp) != 0) break;  // not HTTP/2
    if (have >= kHttp2Preface.size()) {
      // Nothing has been consumed, so the buffer still begins with the preface when HTTP/2 takes
      // it over.
      co_await serve_http2(stream.release_socket(), std::move(buffer), std::move(router), timeouts);
      co_return;
    }
    stream.expires_after(timeouts.request_read);
    std::size_t n =
        co_await stream.async_read_some(buffer.prepare(4096), boost::asio::redirect_error(use_awaitable, ec));
    // The client closed, the read failed or its time ran out: no protocol is settled yet, so the
    // connection ends without an answer.
    if (ec) co_return;
    buffer.commit(n);
  }
  co_await serve_http1(stream, buffer, std::move(router), timeouts, std::move(watch));
}

}  // namespace

void spawn_connection(TcpSocket socket, std::shared_ptr<const Router> router, ConnectionLimits timeouts,
                      std::function<void(std::exception_ptr)> done) {
  auto watch = std::make_shared<ConnectionWatch>();
  // Taken before the socket is moved into the coroutine's arguments.
  auto executor = socket.get_executor();
  auto& slot_owner = *watch;
  // The completion keeps the watch, and with it the signal its slot belongs to, until the
  // coroutine has ended.
  boost::asio::co_spawn(executor, serve_connection(std::move(socket), std::move(router), timeouts, watch),
                        boost::asio::bind_cancellation_slot(
                            slot_owner.leave.slot(), [watch, done = std::move(done)](const std::exception_ptr& e) {
                              if (done) done(e);
                            }));
}

}  // namespace quorvane
