#include "server/server.hpp"

#include <malloc.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include "log/log.hpp"
#include "server/chat_handler.hpp"
#include "server/connection.hpp"
#include "server/router.hpp"
#include "server/upstream_forward.hpp"
#include "server/service_routes.hpp"

namespace quorvane {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "quorvane::server";
// Distinct from the status 1 of ordinary start-up failures.
constexpr int kClonePipelineFailedStatus = 3;

tl::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535)
    return tl::unexpected(std::string("invalid socket address syntax"));
  return static_cast<std::uint16_t>(value);
}

std::shared_ptr<Router> build_router(std::shared_ptr<const AppState> state) {
  auto router = std::make_shared<Router>();
  router->add("/v1/chat/completions", [state](HttpRequest& req) { return chat_completions_handler(req, state); });
  router->add("/v1/models", [state](HttpRequest&) { return models_handler(state); });
  router->add("/health", [](HttpRequest&) { return health_handler(); });
  router->add("/stats", [state](HttpRequest&) { return stats_handler(state); });
  return router;
}

// Accepts on the calling thread's context and hands each connection to the next worker.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& workers,
                                  std::shared_ptr<const Router> router, ConnectionLimits limits) {
  std::size_t next = 0;
  asio::steady_timer backoff(acceptor.get_executor());
  std::uint64_t failures = 0;  // in the current run of failed accepts
  for (;;) {
    auto& worker = *workers[next++ % workers.size()];
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(worker, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Out of descriptors and the like: keep serving once some are free again. A burst is
      // reported once, not at every retry.
      if (failures++ == 0) log::error(kTarget, "Failed to accept connection: {}", ec.message());
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (failures > 0) {
      log::info(kTarget, "Accepting connections again after {} failed attempts", failures);
      failures = 0;
    }
    asio::co_spawn(worker, serve_connection(std::move(socket), router, limits), asio::detached);
  }
}

// Calls `tick` every `period` for as long as the executor runs.
template <class Tick>
asio::awaitable<void> every(std::chrono::seconds period, Tick tick) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    tick();
  }
}

// glibc keeps what the worker threads free in their own arenas, so after a burst of thousands of
// streams the process would stay at its peak size for good. When the allocator holds this much
// free memory, it is handed back to the system.
constexpr std::size_t kFreeMemoryToReturn = 32 * 1024 * 1024;
constexpr std::chrono::seconds kFreeMemoryCheck{5};

void return_free_memory() {
  if (::mallinfo2().fordblks >= kFreeMemoryToReturn) ::malloc_trim(0);
}

// Asio re-programs its reactor's timer (a system call) whenever a timer it is given is due before
// all the others. On a busy worker most connections are waiting for the upstream with no timer of
// their own, so the read timeout of the next request, libcurl's timeouts and the waits that never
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

tl::expected<Server, Error> Server::create(Config config) {
  auto addr = SocketAddress::parse(config.server.bind);
  if (!addr) return tl::unexpected(Error::config(ConfigError::validation("Invalid bind address: " + addr.error())));

  auto pipeline = Pipeline::create(config);
  if (!pipeline) return tl::unexpected(std::move(pipeline.error()));

  HttpClientSettings settings;
  // Zero here is libcurl's "no limit"; a forward with a zero timeout stops at once by its own
  // deadline.
  settings.request_timeout = std::chrono::duration_cast<std::chrono::seconds>(
      upstream_timeout(config.server.upstream_timeout_secs).value_or(std::chrono::milliseconds(0)));
  auto client = HttpClient::create(settings);
  if (!client) return tl::unexpected(Error::config(ConfigError::validation(client.error())));

  auto state = std::make_shared<AppState>(
      AppState{std::move(config), std::move(*pipeline), std::move(*client), std::make_shared<LockedCounter>(),
               std::make_shared<LockedStats>()});
  return Server(std::move(state), std::move(*addr));
}

Error Server::run() && {
  auto copy = state_->clone();
  if (!copy) {
    fmt::print(stderr, "Failed to clone pipeline: {}\n", copy.error().diagnostic());
    std::fflush(stderr);
    std::exit(kClonePipelineFailedStatus);
  }
  auto shared = std::make_shared<const AppState>(std::move(*copy));
  auto router = build_router(shared);

  log::info(kTarget, "Starting QUORVANE proxy server on {}", addr_.to_string());

  asio::io_context acceptor_context(1);
  tcp::acceptor acceptor(acceptor_context);
  tcp::endpoint endpoint(asio::ip::make_address(addr_.ip), addr_.port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::io(IoError::from(ec));

  const auto configured = static_cast<unsigned>(shared->config.server.workers);
  const unsigned n = configured > 0 ? configured : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> workers;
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

  ConnectionLimits limits;
  limits.max_request_body = static_cast<std::size_t>(shared->config.server.max_body_mb) * 1024 * 1024;
  asio::co_spawn(acceptor_context, accept_loop(acceptor, workers, router, limits), asio::detached);
  asio::co_spawn(acceptor_context, every(kFreeMemoryCheck, return_free_memory), asio::detached);
  acceptor_context.run();  // serves until the process ends
  for (auto& g : guards) g.reset();
  for (auto& w : workers) w->stop();
  for (auto& t : threads) t.join();
  return Error::io(IoError::other("the accept loop stopped"));
}

}  // namespace quorvane
