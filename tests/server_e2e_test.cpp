// The real binary, started on a free loopback port: start-up, its output and exit, and connections.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/raw_socket.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

TEST(StartUp, LogsItsStartLinesWithTheLoadedFile) {
  auto proxy = start_proxy();
  ASSERT_NE(proxy, nullptr);
  auto out = proxy->process->out();
  EXPECT_NE(out.find("INFO"), std::string::npos);
  EXPECT_NE(out.find("quorvane: Starting QUORVANE v0.1.0"), std::string::npos) << out;
  EXPECT_NE(out.find("Configuration loaded from: \"quorvane.yaml\""), std::string::npos) << out;
  EXPECT_NE(out.find("quorvane::server: Starting QUORVANE proxy server on 127.0.0.1:" + std::to_string(proxy->port)),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << "NO_COLOR=1 must switch colours off";
}

TEST(StartUp, VersionAndUsageErrorsNeedNoConfiguration) {
  TempDir empty;
  Process version({{"--version"}, empty.path(), {}});
  EXPECT_EQ(version.wait(10s), 0);
  EXPECT_EQ(version.out(), "quorvane 0.1.0\n");

  Process help({{"-h"}, empty.path(), {}});
  EXPECT_EQ(help.wait(10s), 0);
  EXPECT_NE(help.out().find("Local LLM preprocessor - guards the boundary between workspace and remote inference APIs"),
            std::string::npos);

  Process unknown({{"--frobnicate"}, empty.path(), {}});
  EXPECT_EQ(unknown.wait(10s), 2);
  EXPECT_FALSE(unknown.err().empty());

  Process missing_value({{"--config"}, empty.path(), {}});
  EXPECT_EQ(missing_value.wait(10s), 2);
}

TEST(StartUp, FailuresPrintTheDiagnosticFormAndExitWithOne) {
  TempDir dir;
  // No candidate anywhere: the per-user directory points into the empty temp dir.
  std::vector<std::string> env{"XDG_CONFIG_HOME=" + dir.path().string(), "HOME=" + dir.path().string()};
  Process missing({{}, dir.path(), env});
  EXPECT_EQ(missing.wait(10s), 1);
  EXPECT_EQ(missing.err(),
            "Error: NotFound(\"Configuration file not found: \\\"quorvane.yaml\\\". Create one from "
            "config/default.yaml\")\n");
  EXPECT_EQ(missing.out(), "");

  dir.write("hostname.yaml", "server:\n  bind: \"localhost:8080\"\n");
  Process hostname({{"-c", "hostname.yaml"}, dir.path(), env});
  EXPECT_EQ(hostname.wait(10s), 1);
  EXPECT_EQ(hostname.err(), "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n");

  dir.write("invalid.yaml", "routing:\n  confidence-threshold: 1.01\n");
  Process invalid({{"-c", "invalid.yaml"}, dir.path(), env});
  EXPECT_EQ(invalid.wait(10s), 1);
  EXPECT_EQ(invalid.err(), "Error: Validation(\"routing.confidence_threshold must be between 0.0 and 1.0\")\n");
}

TEST(StartUp, PortInUseFailsWithAnIoErrorAfterTheStartLines) {
  auto first = start_proxy();
  ASSERT_NE(first, nullptr);
  Process second({{"-c", "quorvane.yaml"}, first->dir.path(), {"NO_COLOR=1"}});
  EXPECT_EQ(second.wait(10s), 1);
  EXPECT_NE(second.err().find("Error: Io(Os { code: 98, message: \"Address already in use\" })"), std::string::npos)
      << second.err();
  auto out = second.out();
  EXPECT_NE(out.find("Starting QUORVANE v0.1.0"), std::string::npos);
  EXPECT_NE(out.find("Starting QUORVANE proxy server on"), std::string::npos);
}

// --check-config prints the file it read and exits, or prints start-up's own error line.
TEST(CheckConfig, ReportsTheFileOrStartUpsErrorLine) {
  TempDir dir;
  std::vector<std::string> env{"XDG_CONFIG_HOME=" + dir.path().string(), "HOME=" + dir.path().string()};
  dir.write("good.yaml", "server:\n  bind: \"127.0.0.1:1\"\n");
  dir.write("invalid.yaml", "routing:\n  confidence-threshold: 1.01\n");
  dir.write("hostname.yaml", "server:\n  bind: \"localhost:8080\"\n");
  dir.write("broken.yaml", "server: [\n");
  dir.write("fallback/config/default.yaml", "{}\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string cwd;  // below the temp dir
    int status;
    std::string out;
    std::string err;  // the whole of it, unless empty and `err_starts` says otherwise
    std::string err_starts = {};
  } cases[] = {
      {"valid", {"--check-config", "-c", "good.yaml"}, "", 0, "Configuration OK: good.yaml\n", ""},
      {"option after the path",
       {"--config", "good.yaml", "--check-config"},
       "",
       0,
       "Configuration OK: good.yaml\n",
       ""},
      {"fallback file",
       {"--check-config", "-c", "missing.yaml"},
       "fallback",
       0,
       "Configuration OK: config/default.yaml\n",
       ""},
      {"invalid value",
       {"--check-config", "-c", "invalid.yaml"},
       "",
       1,
       "",
       "Error: Validation(\"routing.confidence_threshold must be between 0.0 and 1.0\")\n"},
      {"bind address",
       {"--check-config", "-c", "hostname.yaml"},
       "",
       1,
       "",
       "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n"},
      {"not YAML", {"--check-config", "-c", "broken.yaml"}, "", 1, "", "", "Error: Parse("},
      {"missing",
       {"--check-config"},
       "",
       1,
       "",
       "Error: NotFound(\"Configuration file not found: \\\"quorvane.yaml\\\". Create one from "
       "config/default.yaml\")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p({c.args, dir.path() / c.cwd, env});
    EXPECT_EQ(p.wait(10s), c.status);
    EXPECT_EQ(p.out(), c.out);
    if (c.err_starts.empty())
      EXPECT_EQ(p.err(), c.err);
    else
      EXPECT_TRUE(p.err().starts_with(c.err_starts)) << p.err();
  }
}

// The check binds nothing: it passes while the configured port serves another instance, which
// keeps serving.
TEST(CheckConfig, PassesWhileTheConfiguredPortIsInUse) {
  auto running = start_proxy();
  ASSERT_NE(running, nullptr);
  Process check({{"--check-config", "-c", "quorvane.yaml"}, running->dir.path(), {}});
  EXPECT_EQ(check.wait(10s), 0) << check.err();
  EXPECT_EQ(check.out(), "Configuration OK: quorvane.yaml\n");
  EXPECT_EQ(check.err(), "");
  EXPECT_EQ(http_request({.url = running->base_url() + "/health"}).status, 200);
}

TEST(StartUp, FallsBackToConfigDefaultYamlAndSaysWhich) {
  TempDir dir;
  auto port = free_port();
  dir.write("config/default.yaml", "server:\n  bind: \"127.0.0.1:" + std::to_string(port) + "\"\n");
  Process p({{"-c", "missing.yaml"}, dir.path(), {"NO_COLOR=1"}});
  ASSERT_TRUE(p.wait_for_output("Starting QUORVANE proxy server", 20s)) << p.err();
  auto out = p.out();
  EXPECT_NE(out.find("Using default configuration from: \"config/default.yaml\""), std::string::npos) << out;
  EXPECT_NE(out.find("Configuration loaded from: \"config/default.yaml\""), std::string::npos) << out;
}

TEST(StartUp, LogLevelOptionOverridesTheFileAndColoursFollowNoColor) {
  // The file asks for warn: the INFO start lines vanish unless the option says otherwise.
  auto quiet = start_proxy({.yaml = "logging:\n  level: warn\n"});
  ASSERT_NE(quiet, nullptr);
  EXPECT_EQ(quiet->process->out().find("Starting QUORVANE"), std::string::npos);

  TempDir dir;
  auto port = free_port();
  dir.write("q.yaml", "server:\n  bind: \"127.0.0.1:" + std::to_string(port) + "\"\nlogging:\n  level: warn\n");
  Process loud({{"-c", "q.yaml", "--log-level", "quorvane::server=debug"}, dir.path(), {"NO_COLOR="}});
  ASSERT_TRUE(loud.wait_for_output("Starting QUORVANE proxy server", 20s)) << loud.out();
  EXPECT_EQ(loud.out().find("Starting QUORVANE v0.1.0"), std::string::npos) << "target quorvane is not enabled";
  EXPECT_NE(loud.out().find("\x1b["), std::string::npos) << "an empty NO_COLOR keeps colours";

  Process bad_filter({{"-c", "q.yaml", "--log-level", "quorvane=loud,=="}, dir.path(), {"NO_COLOR=1"}});
  ASSERT_TRUE(bad_filter.wait_for_output("Starting QUORVANE v0.1.0", 20s)) << "an unparsable filter means info";
}

TEST(StartUp, TerminationFlushesTheLogFile) {
  auto proxy = start_proxy({.yaml = "logging:\n  file: \"quorvane.log\"\n"});
  ASSERT_NE(proxy, nullptr);
  proxy->process->signal(SIGTERM);
  EXPECT_EQ(proxy->process->wait(10s), 128 + SIGTERM);
  std::string content;
  for (const auto& entry : std::filesystem::directory_iterator(proxy->dir.path())) {
    if (entry.path().filename().string().rfind("quorvane.log", 0) == 0) {
      std::ifstream in(entry.path());
      content.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  EXPECT_NE(content.find("Starting QUORVANE proxy server on"), std::string::npos) << content;
}

TEST(Connections, IdleAndPartialClientsDoNotStopOthers) {
  auto proxy = start_proxy();
  ASSERT_NE(proxy, nullptr);
  // A client that sends half a head and stalls must not block anyone else.
  RawSocket stalled(proxy->port);
  ASSERT_TRUE(stalled.connected());
  ASSERT_TRUE(stalled.send("GET /health HTTP/1.1\r\nHo"));
  EXPECT_EQ(http_request({.url = proxy->base_url() + "/health"}).status, 200);
  EXPECT_EQ(http_request({.url = proxy->base_url() + "/health", .http2 = true}).status, 200);
}

// Out of descriptors, the proxy says so once, waits, and serves again once some are free.
TEST(Connections, RunningOutOfDescriptorsIsReportedOnceAndSurvived) {
  auto proxy = start_proxy();
  ASSERT_NE(proxy, nullptr);
  const auto fds = open_fds(proxy->process->pid()).size();
  const std::string limit = std::to_string(fds + 8);
  const std::string pid = std::to_string(proxy->process->pid());
  ASSERT_EQ(std::system(("prlimit --nofile=" + limit + ":" + limit + " --pid " + pid).c_str()), 0);
  std::vector<std::unique_ptr<RawSocket>> held;
  for (int i = 0; i < 40; ++i) held.push_back(std::make_unique<RawSocket>(proxy->port));
  ASSERT_TRUE(proxy->process->wait_for_output("Failed to accept connection: Too many open files", 10s))
      << proxy->process->out();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // several retries of the same burst
  const std::string during = proxy->process->out();
  std::size_t reports = 0;
  for (auto at = during.find("Failed to accept connection"); at != std::string::npos;
       at = during.find("Failed to accept connection", at + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << during;
  held.clear();
  EXPECT_EQ(http_request({.url = proxy->base_url() + "/health", .timeout = std::chrono::seconds(10)}).status, 200);
  EXPECT_TRUE(proxy->process->wait_for_output("Accepting connections again after ", 10s)) << proxy->process->out();
}

// A request that cannot be read is told why before the connection closes, as nginx does.
TEST(Connections, MalformedRequestsGetAStatusBeforeTheClose) {
  auto proxy = start_proxy();
  ASSERT_NE(proxy, nullptr);
  struct Case {
    const char* what;
    std::string bytes;
    const char* status_line;
  };
  const Case cases[] = {
      {"not HTTP", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad header line", "GET /health HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"two different lengths", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"length and chunked",
       "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"bad chunk", "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      // What follows an unknown coding must not be read as a request of its own.
      {"unknown transfer coding",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n"
       "GET /health HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"request line too long", "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 URI Too Long\r\n"},
      {"head too large", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawSocket client(proxy->port);
    ASSERT_TRUE(client.connected());
    client.send(c.bytes);
    const std::string reply = client.read_until([](const std::string&) { return false; });  // to the close
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply.substr(0, 200);
    EXPECT_NE(reply.find("connection: close\r\n"), std::string::npos);
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << "one answer only: " << reply.substr(0, 400);
  }
  EXPECT_EQ(http_request({.url = proxy->base_url() + "/health"}).status, 200);
}

// A target in absolute form, as a client configured to use a proxy sends it, is routed by its path.
TEST(Connections, AbsoluteFormTargetsAreRoutedByTheirPath) {
  auto proxy = start_proxy();
  ASSERT_NE(proxy, nullptr);
  for (const std::string& target :
       {proxy->base_url() + "/health", proxy->base_url() + "/health?x=1", std::string("HTTP://example.test/health")}) {
    SCOPED_TRACE(target);
    RawSocket client(proxy->port);
    ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string reply = client.read_response();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find(R"({"service":"quorvane","status":"healthy","version":"0.1.0"})"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvane::testing
