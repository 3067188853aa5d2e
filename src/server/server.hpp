#pragma once
// The proxy server: `Server::create` turns the configuration into the shared state and the listen
// address; `Server::run` binds the listener and serves HTTP/1.1 and cleartext HTTP/2 on it.

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "error/error.hpp"
#include "server/app_state.hpp"

namespace quorvane {

// An IP address and a port, as "bind" names them ("127.0.0.1:8080", "[::1]:8080").
struct SocketAddress {
  std::string ip;  // without brackets
  std::uint16_t port = 0;
  bool v6 = false;

  // Accepts only IPv4:port and [IPv6]:port; the error is the parser's reason.
  static tl::expected<SocketAddress, std::string> parse(std::string_view text);
  std::string to_string() const;
};

class Server {
 public:
  // Fails with Config(Validation("Invalid bind address: …")) or, when the outgoing client cannot
  // be built, Config(Validation(client error)).
  static tl::expected<Server, Error> create(Config config);

  // Logs the start line, binds and serves on one worker thread per core, accepting on the
  // calling thread. Returns only when binding fails, with an Io error.
  Error run() &&;

  const SocketAddress& addr() const { return addr_; }
  const std::shared_ptr<AppState>& state() const { return state_; }

 private:
  Server(std::shared_ptr<AppState> state, SocketAddress addr) : state_(std::move(state)), addr_(std::move(addr)) {}
  std::shared_ptr<AppState> state_;
  SocketAddress addr_;
};

}  // namespace quorvane
