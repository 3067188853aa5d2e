#pragma once
// The listening socket and the threads that serve it: connections are accepted on the thread that
// calls `run` and handed in turn to one worker thread per core, each with an io_context of its
// own, where they are served (HTTP/1.1 or cleartext HTTP/2) by the router given.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "error/error.hpp"
#include "http/async.hpp"
#include "server/connection.hpp"
#include "server/router.hpp"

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

class Listener {
 public:
  // Binds `addr` and listens; port 0 takes any free port (see `local_address`). An Io error when
  // the address cannot be bound.
  static tl::expected<std::unique_ptr<Listener>, Error> bind(const SocketAddress& addr);

  // The bound address, with the port the system chose for port 0.
  const SocketAddress& local_address() const { return local_; }

  // Serves `router` on `workers` threads (0: one per core) until `stop`, then stops the workers,
  // ending the connections they still serve, and returns.
  void run(std::shared_ptr<const Router> router, unsigned workers, ConnectionLimits limits);

  // Ends `run` (or makes a later `run` return at once); safe from any thread.
  void stop();

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  Listener() : acceptor_(context_) {}

  // The workers outlive the accepting context: an accept still pending when that context is
  // destroyed holds a socket of the worker it was meant for.
  std::vector<std::unique_ptr<boost::asio::io_context>> workers_;
  boost::asio::io_context context_{1};
  TcpAcceptor acceptor_;
  SocketAddress local_;
};

}  // namespace quorvane
