#pragma once
// The proxy server: `Server::create` turns the configuration into the shared state and the listen
// address; `Server::run` builds the router over the proxy's routes, binds the listener and serves
// HTTP/1.1 and cleartext HTTP/2 on it until `stop`.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <tl/expected.hpp>

#include "error/error.hpp"
#include "proxy/app_state.hpp"
#include "server/listener.hpp"

namespace quorvane {

// Why `Server::run` did not serve.
struct ServeFailure {
  enum class Kind {
    ClonePipeline,  // the router's copy of the state could not build its pipeline
    Bind,           // the listener could not be bound (an Io error)
  };
  Kind kind;
  Error error;
};

class Server {
 public:
  // Fails with Config(Validation("Invalid bind address: …")) or, when the outgoing client cannot
  // be built, Config(Validation(client error)).
  static tl::expected<Server, Error> create(Config config);

  // Copies the state for the router, logs the start line, binds and serves on one worker thread
  // per core (or `server.workers`), accepting on the calling thread. Once bound, `on_listening`
  // is told the address (with the port the system chose when the configuration names port 0).
  // Returns after `stop`, or at once with the failure that kept it from serving.
  tl::expected<void, ServeFailure> run(const std::function<void(const SocketAddress&)>& on_listening = {});

  // Ends `run`, from any thread; a `run` still to bind returns as soon as it has.
  void stop();

  const SocketAddress& addr() const { return addr_; }
  const std::shared_ptr<AppState>& state() const { return state_; }

 private:
  // What `stop` reaches, shared so that a moved server still reaches its listener.
  struct Control {
    std::mutex mu;
    Listener* listener = nullptr;
    bool stopped = false;
  };

  Server(std::shared_ptr<AppState> state, SocketAddress addr) : state_(std::move(state)), addr_(std::move(addr)) {}
  std::shared_ptr<AppState> state_;
  SocketAddress addr_;
  std::shared_ptr<Control> control_ = std::make_shared<Control>();
};

// The listen address the server section's "bind" names; Config(Validation("Invalid bind address:
// …")) when it is not an IP address with a port.
tl::expected<SocketAddress, Error> listen_address(const Config& config);

// The router over the proxy's routes, in their order, each handler sharing `state`.
std::shared_ptr<Router> build_router(const std::shared_ptr<const AppState>& state);

}  // namespace quorvane
