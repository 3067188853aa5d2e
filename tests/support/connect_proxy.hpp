#pragma once
// A tunnelling proxy on 127.0.0.1 for tests: it answers "CONNECT host:port" by connecting there
// and relaying bytes both ways until either side closes, and records each tunnel asked for. Any
// other request is refused with 405. Given an identity, it is reached over TLS (an https:// proxy)
// and the requests and tunnels travel inside that. It runs its own I/O thread; destruction closes
// everything.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"

namespace quorvane::testing {

class ConnectProxy {
 public:
  struct Tunnel {
    std::string target;                        // as the CONNECT line named it
    std::optional<std::string> authorization;  // the Proxy-Authorization value, if sent
  };

  // Binds an ephemeral port and starts serving; throws if binding fails or `tls` cannot be loaded.
  explicit ConnectProxy(std::optional<TlsIdentity> tls = std::nullopt);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT", or "https://HOST:PORT" with the identity's host.
  std::string url() const { return base_ + std::to_string(port_); }

  // Answers every CONNECT from now on with `status` (and no tunnel) instead of 200.
  void refuse_with(int status);
  std::vector<Tunnel> tunnels() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string base_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace quorvane::testing
