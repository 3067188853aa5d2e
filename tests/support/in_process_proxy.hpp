#pragma once
// A quorvane server run inside the test process, on a free port of 127.0.0.1: the same routes,
// handlers and transports as the binary, without a process to start, a configuration file to
// write or a log to scrape. Tests that look at the process itself (its descriptors, its memory,
// its log output, its exit) start the binary instead (see `start_proxy`).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "log/log.hpp"
#include "proxy/proxy_server.hpp"

namespace quorvane::testing {

class InProcessProxy {
 public:
  // Serves `config` with "bind" replaced by 127.0.0.1:0; fails the running test (and `ok` is
  // false) if it cannot start. The upstream and the LLM default to a closed port, like the
  // binary's tests, when the configuration still names the built-in defaults.
  explicit InProcessProxy(Config config);
  ~InProcessProxy();  // stops the server and waits for it
  InProcessProxy(const InProcessProxy&) = delete;
  InProcessProxy& operator=(const InProcessProxy&) = delete;

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const AppState& state() const { return *server_->state(); }

  // What the server logged at INFO and above since it was made, one line per event as
  // "LEVEL target: message" (the process's log lines without their time). The capture is the
  // process-wide log output, so only one in-process server may run at a time.
  std::string log() const;
  // True once a logged line contains `text`; false on timeout.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const;

  // A configuration for tests: two workers, short timeouts (upstream 5 s, LLM 2 s), and the
  // given upstream base URL and LLM endpoint.
  static Config config(std::string upstream_url, std::string llm_endpoint);

 private:
  std::shared_ptr<log::CaptureSink> log_ = std::make_shared<log::CaptureSink>();
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace quorvane::testing
