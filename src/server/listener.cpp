#include "server/listener.hpp"

#include <malloc.h>

#include <charconv>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "error/io_error.hpp"
#include "http/async.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = log::targets::kServer;

tl::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535)
    return tl::unexpected(std::string("invalid socket address syntax"));
  return static_cast<std::uint16_t>(value);
}

// Accepts on the calling thread's context and hands each connection to the next worker.
Awaitable<void> accept_loop(TcpAcceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& workers,
                            std::shared_ptr<const Router> router, ConnectionLimits limits) {
  std::size_t next = 0;
  SteadyTimer backoff(acceptor.get_executor());
  std::uint64_t failures = 0;  // in the current run of failed accepts
  for (;;) {
    auto& worker = *workers[next++ % workers.size()];
    boost::system::error_code ec;
    TcpSocket socket = co_await acceptor.async_accept(worker, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      // Out of descriptors and the like: keep serving once some are free again. A burst is
      // reported once, not at every retry.
      if (failures++ == 0) log::error(kTarget, "Failed to accept connection: {}", ec.message());
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    if (failures > 0) {
      log::info(kTarget, "Accepting connections again after {} failed attempts", failures);
      failures = 0;
    }
    spawn_connection(std::move(socket), router, limits);
  }
}

// Calls `tick` every `period` for as long as the executor runs.
template <class Tick>
Awaitable<void> every(std::chrono::seconds period, Tick tick) {
  SteadyTimer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    tick();
  }
}

// glibc keeps what the worker threads free in their own arenas, so after a burst of thousands of
// streams the process would stay at its peak size for good. When the allocator holds this much
// free memory, it is handed back to the system.
constexpr std::size_t kFreeMemoryToReturn = std::size_t{32} * 1024 * 1024;
constexpr std::chrono::seconds kFreeMemoryCheck{5};

void return_free_memory() {
  if (::mallinfo2().fordblks >= kFreeMemoryToReturn) ::malloc_trim(0);
}

// Asio re-programs its reactor's timer (a system call) whenever a timer it is given is due before
// all the others. On a busy worker most connections are waiting for the upstream with no timer of
// their own, so the read timeout of the next request, the client's timeouts and the waits that never
// expire would each be the earliest and cost that call. A timer kept pending a few seconds ahead
// is always earlier than theirs; it costs a wake-up every few seconds instead.
constexpr std::chrono::seconds kNearTimerPeriod{5};

}  // namespace

tl::expected<SocketAddress, std::string> SocketAddress::parse(std::string_view text) {
  const auto bad = tl::unexpected(std::string("invalid socket address syntax"));
  SocketAddress out;
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  auto address = out.v6 ? asio::ip::address(asio::ip::make_address_v6(host, ec))
                        : asio::ip::address(asio::ip::make_address_v4(host, ec));
  if (ec || host.empty()) return bad;
  auto p = parse_port(port);
  if (!p) return tl::unexpected(p.error());
  out.ip = address.to_string();
  out.port = *p;
  return out;
}

std::string SocketAddress::to_string() const {
  return v6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port);
}

tl::expected<std::unique_ptr<Listener>, Error> Listener::bind(const SocketAddress& addr) {
  std::unique_ptr<Listener> listener(new Listener());
  TcpAcceptor& acceptor = listener->acceptor_;
  tcp::endpoint endpoint(asio::ip::make_address(addr.ip), addr.port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) endpoint = acceptor.local_endpoint(ec);
  if (ec) return tl::unexpected(Error::io(IoError::from(ec)));
  listener->local_ = addr;
  listener->local_.port = endpoint.port();
  return listener;
}

Listener::~Listener() = default;

void Listener::stop() {
  asio::post(context_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    context_.stop();
  });
}

void Listener::run(std::shared_ptr<const Router> router, unsigned configured, ConnectionLimits limits) {
  const unsigned n = configured > 0 ? configured : std::max(1u, std::thread::hardware_concurrency());
  auto& workers = workers_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) {
    workers.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*workers.back()));
  }
  for (auto& w : workers) {
    asio::co_spawn(*w, every(kNearTimerPeriod, [] {}), asio::detached);
    threads.emplace_back([ctx = w.get()] { ctx->run(); });
  }

  asio::co_spawn(context_, accept_loop(acceptor_, workers, std::move(router), limits), asio::detached);
  asio::co_spawn(context_, every(kFreeMemoryCheck, return_free_memory), asio::detached);
  context_.run();  // until `stop`
  for (auto& g : guards) g.reset();
  for (auto& w : workers) w->stop();
  for (auto& t : threads) t.join();
  // The connections' coroutines are destroyed with the workers' io_contexts, with the listener,
  // after the accepting context has let go of any socket meant for them.
}

}  // namespace quorvane
