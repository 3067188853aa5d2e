#pragma once
// The runtime types every coroutine and I/O object of the program is written with: Asio's, bound
// to the concrete executor of an io_context instead of the type-erased `any_io_executor`.
//
// Every context here is an io_context (one per worker thread, see server/listener.cpp), so the
// erasure buys nothing, and it is paid on every completion: each resumption copies, moves and
// destroys erased executors and reaches the context through an indirect call. The concrete
// executor is a pointer, copied for free and called directly.
//
// A coroutine is an `Awaitable<T>` and awaits operations with `use_awaitable` (Asio's own token
// makes an `awaitable<T, any_io_executor>`, which an `Awaitable` cannot await). Redirect_error,
// as_tuple and co_spawn take these as they take Asio's.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>

namespace quorvane {

using Executor = boost::asio::io_context::executor_type;

template <class T = void>
using Awaitable = boost::asio::awaitable<T, Executor>;

inline constexpr boost::asio::use_awaitable_t<Executor> use_awaitable{};

using TcpSocket = boost::asio::ip::tcp::socket::rebind_executor<Executor>::other;
using TcpAcceptor = boost::asio::ip::tcp::acceptor::rebind_executor<Executor>::other;
using TcpResolver = boost::asio::ip::tcp::resolver::rebind_executor<Executor>::other;
using SteadyTimer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                      boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;
// A socket with Beast's timeouts, in place of `boost::beast::tcp_stream`.
using TcpStream = boost::beast::basic_stream<boost::asio::ip::tcp, Executor>;

}  // namespace quorvane
