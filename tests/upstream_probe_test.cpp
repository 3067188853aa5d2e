/*
 * Checks how a probe target is derived from an upstream URL, and what a TCP probe logs when the
 * peer accepts, refuses or stays silent. The probe cases share a fixture that routes logging into
 * a capture sink, drives the probe on its own io_context and hands back the captured line for
 * comparison. Each case first sets up a loopback port in the wanted state, then probes it and
 * compares level and text exactly.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "log/log.hpp"
#include "proxy/upstream_probe.hpp"
#include "support/process.hpp"

namespace quorvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ProbeTargetTest, UsesTheUrlsOwnHostAndPort) {
  struct Case {
    std::string_view url, target;
  };
  // An explicit port wins; otherwise http gives 80, and https or a missing scheme gives 443. The
  // path is dropped, and IPv6 hosts keep their brackets so the port stays separable.
  const Case cases[] = {
      {"https://api.openai.com/v1", "api.openai.com:443"},
      {"http://127.0.0.1:9000/v1", "127.0.0.1:9000"},
      {"http://example.test/v1", "example.test:80"},
      {"https://example.test:8443", "example.test:8443"},
      {"http://[::1]:9000/v1", "[::1]:9000"},
      {"api.example.test/v1", "api.example.test:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_target(c.url), c.target) << c.url;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::CaptureSink>();
    // Debug level lets lower-severity lines reach the sink too, so an unexpected extra one breaks
    // the single-line check in probe().
    log::install(log::Filter::at(log::Level::Debug), {sink_});
  }
  void TearDown() override { log::install(log::Filter::at(log::Level::Info), {}); }

  // Runs one probe to completion and returns its single log line.
  log::CaptureSink::Line probe(const std::string& target, std::chrono::milliseconds deadline = 5s) {
    probe_upstream(ctx_.get_executor(), target, deadline);
    // Returns as soon as the context runs out of work, so 10s is a cap, not a wait. The context is
    // then stopped and is not restarted here, so call probe() once per test.
    ctx_.run_for(10s);
    auto lines = sink_->lines();
    EXPECT_EQ(lines.size(), 1u);
    // EXPECT_EQ does not abort, so an empty capture must not reach front().
    return lines.empty() ? log::CaptureSink::Line{} : lines.front();
  }

  asio::io_context ctx_;
  std::shared_ptr<log::CaptureSink> sink_;
};

TEST_F(ProbeTest, ReachableTargetLogsAtInfo) {
  // Port 0 lets the kernel pick a free port. No accept call is needed: the kernel completes the
  // handshake for a listening socket.
  asio::ip::tcp::acceptor acceptor(ctx_, {asio::ip::make_address("127.0.0.1"), 0});
  auto target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto line = probe(target);
  EXPECT_EQ(line.level, log::Level::Info);
  EXPECT_EQ(line.target, "quorvane::server");
  EXPECT_EQ(line.message, "TCP probe " + target + " → reachable");
}

TEST_F(ProbeTest, RefusedTargetLogsTheOsError) {
  testing::ClosedPort closed;
  auto target = "127.0.0.1:" + std::to_string(closed.port());
  auto line = probe(target);
  EXPECT_EQ(line.level, log::Level::Error);
  // 111 is ECONNREFUSED on Linux, so this expectation is platform-specific.
  EXPECT_EQ(line.message, "TCP probe " + target + " → unreachable: Connection refused (os error 111)");
}

TEST_F(ProbeTest, SilentTargetTimesOut) {
  // A listener whose accept queue is full drops further connection attempts without answering.
  asio::io_context side;
  asio::ip::tcp::acceptor acceptor(side, {asio::ip::make_address("127.0.0.1"), 0});
  // Listening again shrinks the backlog set by the constructor, so a few connections fill it.
  acceptor.listen(0);
  std::vector<int> fillers;
  // Non-blocking connects return at once, even when unanswered. The descriptors stay open until
  // the probe is done so the queue remains full.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    auto ep = acceptor.local_endpoint();
    ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
    fillers.push_back(fd);
  }
  auto target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  {
    // The premise: this kernel leaves a connection to a full queue unanswered (Linux drops the SYN).
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    auto ep = acceptor.local_endpoint();
    ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 200);
    ::close(fd);
    // poll returns 0 when 200 ms pass with no answer; any other result means the premise fails.
    // GTEST_SKIP returns from the test, so the fillers are closed first.
    if (ready != 0) {
      for (int f : fillers) ::close(f);
      GTEST_SKIP() << "a connection to a full accept queue is answered here; no silent target to probe";
    }
  }
  auto line = probe(target, 300ms);
  EXPECT_EQ(line.level, log::Level::Error);
  // The deadline is printed in whole seconds, so 300 ms shows as 0s.
  EXPECT_EQ(line.message, "TCP probe " + target + " → timed out (0s)");
  for (int fd : fillers) ::close(fd);
}

}  // namespace
}  // namespace quorvane
