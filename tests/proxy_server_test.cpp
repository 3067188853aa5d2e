// The server as a value a caller starts and stops: port 0 bound and reported, `stop` from another
// thread, and the failures `run` returns instead of ending the process.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "proxy/proxy_server.hpp"
#include "support/http_client.hpp"
#include "support/in_process_proxy.hpp"
#include "support/process.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

Server make_server(const std::string& bind, const ClosedPort& closed) {
  Config config = InProcessProxy::config(closed.url() + "/v1", closed.url() + "/v1/chat/completions");
  config.server.bind = bind;
  auto server = Server::create(std::move(config));
  if (!server) throw std::runtime_error(server.error().diagnostic());
  return std::move(*server);
}

TEST(ServerTest, ServesOnTheChosenPortUntilStopped) {
  ClosedPort closed;
  Server server = make_server("127.0.0.1:0", closed);
  std::promise<std::uint16_t> bound;
  auto served = std::async(std::launch::async,
                           [&] { return server.run([&](const SocketAddress& addr) { bound.set_value(addr.port); }); });
  const std::uint16_t port = bound.get_future().get();
  ASSERT_NE(port, 0);
  EXPECT_EQ(http_request({.url = "http://127.0.0.1:" + std::to_string(port) + "/health"}).status, 200);
  server.stop();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get());
  // The port is released.
  EXPECT_NE(http_request({.url = "http://127.0.0.1:" + std::to_string(port) + "/health", .timeout = 2s}).curl_code, 0);
}

TEST(ServerTest, StopBeforeRunEndsItOnceBound) {
  ClosedPort closed;
  Server server = make_server("127.0.0.1:0", closed);
  server.stop();
  bool listening = false;
  auto served =
      std::async(std::launch::async, [&] { return server.run([&](const SocketAddress&) { listening = true; }); });
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get());
  EXPECT_TRUE(listening);
}

TEST(ServerTest, ABindFailureIsReturned) {
  ClosedPort closed;
  ClosedPort taken;  // bound by this test, so not free to listen on
  Server server = make_server("127.0.0.1:" + std::to_string(taken.port()), closed);
  auto served = server.run();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().kind, ServeFailure::Kind::Bind);
  EXPECT_EQ(served.error().error.diagnostic().rfind("Io(", 0), 0u) << served.error().error.diagnostic();
}

}  // namespace
}  // namespace quorvane::testing
