#pragma once
// A tunnelling proxy on 127.0.0.1 for tests: it answers "CONNECT host:port" by connecting there
// and relaying bytes both ways until either side closes, and records each tunnel asked for. Any
// other request is refused with 405. It runs its own I/O thread; destruction closes everything.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

class ConnectProxy {
 public:
  struct Tunnel {
    std::string target;                        // as the CONNECT line named it
    std::optional<std::string> authorization;  // the Proxy-Authorization value, if sent
  };

  // Binds an ephemeral port and starts serving; throws if binding fails.
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers every CONNECT from now on with `status` (and no tunnel) instead of 200.
  void refuse_with(int status);
  std::vector<Tunnel> tunnels() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace quorvane::testing
