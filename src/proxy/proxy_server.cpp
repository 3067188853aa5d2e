/*
 * Builds the proxy's shared state from the configuration, maps its paths to handlers and runs the
 * listener. `create` does what can fail on a bad configuration, `run` then copies the state, binds
 * and blocks while serving, and `stop` ends it from another thread. `run` and `stop` meet in the
 * control block, whose mutex guards both the listener pointer and the stopped flag.
 */
#include "proxy/proxy_server.hpp"

#include "log/log.hpp"
#include "log/targets.hpp"
#include "proxy/chat_handler.hpp"
#include "proxy/relay.hpp"
#include "proxy/service_routes.hpp"
#include "proxy/upstream_probe.hpp"

namespace quorvane {

namespace {
constexpr std::string_view kTarget = log::targets::kServer;
}  // namespace

// Each handler that needs the state captures the shared pointer by value, so the state lives at
// least as long as the router.
std::shared_ptr<Router> build_router(const std::shared_ptr<const AppState>& state) {
  auto router = std::make_shared<Router>();
  router->add("/v1/chat/completions", [state](HttpRequest& req) { return chat_completions_handler(req, state); });
  router->add("/v1/models", [state](HttpRequest& req) { return models_handler(req, state); });
  router->add("/health", [](HttpRequest&) { return health_handler(); });
  router->add("/stats", [state](HttpRequest&) { return stats_handler(state); });
  router->add("/metrics", [state](HttpRequest&) { return metrics_handler(state); });
  router->add("/dashboard", [](HttpRequest&) { return dashboard_handler(); });
  // Takes the paths under /v1/ that have no route of their own, such as /v1/embeddings, and passes
  // them to the upstream.
  router->add_prefix("/v1/", [state](HttpRequest& req) { return relay_handler(req, state); });
  return router;
}

tl::expected<SocketAddress, Error> listen_address(const Config& config) {
  auto addr = SocketAddress::parse(config.server.bind);
  if (!addr) return tl::unexpected(Error::config(ConfigError::validation("Invalid bind address: " + addr.error())));
  return std::move(*addr);
}

tl::expected<Server, Error> Server::create(Config config) {
  auto addr = listen_address(config);
  if (!addr) return tl::unexpected(std::move(addr.error()));

  auto pipeline = Pipeline::create(config);
  if (!pipeline) return tl::unexpected(std::move(pipeline.error()));

  auto upstream = Upstream::create(config.server);
  if (!upstream) return tl::unexpected(Error::config(ConfigError::validation(upstream.error())));

  // Stays null unless local answers come from the model.
  std::shared_ptr<const Upstream> local_model;
  if (config.routing.local_answer == "model") {
    auto built = Upstream::local_model(config.llm, config.server);
    if (!built) return tl::unexpected(Error::config(ConfigError::validation(built.error())));
    local_model = std::move(*built);
  }

  // Built before the state because the next statement moves both `config` and `*upstream` away,
  // and the probe targets are read from them.
  auto peers = PeerStatus::create((*upstream)->probe_target(), probe_target(config.llm.endpoint));
  auto state =
      std::make_shared<AppState>(AppState{std::move(config), std::move(*pipeline), std::move(*upstream),
                                          std::make_shared<Stats>(), std::move(local_model), std::move(peers)});
  return Server(std::move(state), std::move(*addr));
}

tl::expected<void, ServeFailure> Server::run(const std::function<void(const SocketAddress&)>& on_listening) {
  auto copy = state_->clone();
  if (!copy) return tl::unexpected(ServeFailure{ServeFailure::Kind::ClonePipeline, std::move(copy.error())});
  auto shared = std::make_shared<const AppState>(std::move(*copy));
  auto router = build_router(shared);

  log::info(kTarget, "Starting QUORVANE proxy server on {}", addr_.to_string());
  auto listener = Listener::bind(addr_);
  if (!listener) return tl::unexpected(ServeFailure{ServeFailure::Kind::Bind, std::move(listener.error())});
  {
    std::lock_guard lock(control_->mu);
    control_->listener = listener->get();
    // A `stop` that came before the bind found no listener and could only set the flag, so it is
    // carried out here. The flag is never cleared, so a later `run` on this server ends the same
    // way.
    if (control_->stopped) (*listener)->stop();
  }
  if (on_listening) on_listening((*listener)->local_address());

  ConnectionLimits limits;
  // Megabytes to bytes, widened before multiplying so that the product is not computed in a
  // narrower type: 10 becomes 10485760.
  limits.max_request_body = static_cast<std::size_t>(shared->config.server.max_body_mb) * 1024 * 1024;
  (*listener)->run(std::move(router), static_cast<unsigned>(shared->config.server.workers), limits);
  // The pointer is cleared under the lock before the listener goes out of scope, so a late `stop`
  // finds null rather than a destroyed listener.
  std::lock_guard lock(control_->mu);
  control_->listener = nullptr;
  return {};
}

// Holding the lock during the call keeps `run` from clearing the pointer and destroying the
// listener meanwhile. Calling it again, or with nothing running, only sets the flag.
void Server::stop() {
  std::lock_guard lock(control_->mu);
  control_->stopped = true;
  if (control_->listener != nullptr) control_->listener->stop();
}

}  // namespace quorvane
