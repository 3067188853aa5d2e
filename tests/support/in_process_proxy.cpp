/*
 * Runs a `Server` on a thread of its own and captures its log in memory. The constructor blocks
 * until that thread reports the bound port, or 0 if the start failed; the destructor stops the
 * server, joins the thread and only then detaches the capture.
 */
#include "support/in_process_proxy.hpp"

#include <future>

#include <gtest/gtest.h>

namespace quorvane::testing {

Config InProcessProxy::config(std::string upstream_url, std::string llm_endpoint) {
  Config config;
  config.server.upstream_url = std::move(upstream_url);
  config.server.upstream_timeout_secs = 5;
  config.server.workers = 2;
  config.llm.endpoint = std::move(llm_endpoint);
  config.llm.timeout_secs = 2;
  return config;
}

InProcessProxy::InProcessProxy(Config config) {
  // Installed before the server is created, so lines logged during creation are captured too.
  log::install(log::Filter::at(log::Level::Info), {log_});
  config.server.bind = "127.0.0.1:0";
  auto server = Server::create(std::move(config));
  if (!server) {
    ADD_FAILURE() << "the server cannot be created: " << server.error().diagnostic();
    return;
  }
  server_ = std::make_unique<Server>(std::move(*server));
  // The thread uses this promise by reference, which holds only because the constructor waits for
  // the value before returning.
  std::promise<std::uint16_t> bound;
  auto port = bound.get_future();
  thread_ = std::thread([this, &bound] {
    bool told = false;
    auto served = server_->run([&](const SocketAddress& addr) {
      told = true;
      bound.set_value(addr.port);
    });
    // Without this the constructor would wait forever after a failed start. `told` prevents
    // setting the promise twice, which would throw.
    if (!told) {
      ADD_FAILURE() << "the server did not start: " << (served ? "stopped" : served.error().error.diagnostic());
      bound.set_value(0);
    }
  });
  port_ = port.get();
}

InProcessProxy::~InProcessProxy() {
  if (server_) {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  log::install(log::Filter::at(log::Level::Info), {});
}

std::string InProcessProxy::log() const {
  std::string out;
  for (const auto& line : log_->lines()) {
    out += log::level_name(line.level);
    out += ' ';
    out += line.target;
    out += ": ";
    out += line.message;
    out += '\n';
  }
  return out;
}

// The log is searched before the deadline is checked, so a zero timeout still looks once.
bool InProcessProxy::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quorvane::testing
