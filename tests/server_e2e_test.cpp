// The real binary, started on a free loopback port: start-up, its output and exit, and connections.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "support/fake_http_server.hpp"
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
  // Where requests go, and where to look.
  const std::string local_model = proxy->closed.url() + "/v1/chat/completions";
  EXPECT_NE(out.find("quorvane: Upstream: " + proxy->closed.url() + "/v1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("quorvane: Local model: " + local_model + " (model "), std::string::npos) << out;
  EXPECT_NE(out.find("quorvane: Dashboard: " + proxy->base_url() + "/dashboard\n"), std::string::npos) << out;
  // Nothing listens at the local model's port: the probe at start says so, and what follows.
  ASSERT_TRUE(proxy->process->wait_for_output("is unreachable", 10s)) << proxy->process->out();
  EXPECT_NE(proxy->process->out().find(" WARN "), std::string::npos);
  EXPECT_NE(proxy->process->out().find("quorvane::llm: Local model at " + local_model + " is unreachable ("),
            std::string::npos)
      << proxy->process->out();
  EXPECT_NE(proxy->process->out().find("): classification falls back to keywords and local answers go upstream"),
            std::string::npos);
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << "NO_COLOR=1 must switch colours off";
}

// The key that used to choose the outgoing client, whatever it says, starts the server with one
// WARN asking for it to go; --check-config passes it, with the same words on stderr.
TEST(StartUp, RetiredUpstreamClientKeyIsWarnedAboutOnce) {
  const std::string warning =
      "server.upstream-client no longer selects anything: quorvane has one outgoing client; remove the key";
  auto proxy = start_proxy({.server_yaml = "  upstream-client: curl\n"});
  ASSERT_NE(proxy, nullptr);
  const auto out = proxy->process->out();
  const auto at = out.find(warning);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(warning, at + 1), std::string::npos) << out;
  const std::string line = out.substr(out.rfind('\n', at) + 1, out.find('\n', at) - out.rfind('\n', at) - 1);
  EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("quorvane::config: " + warning)) << line;

  Process check({{"--check-config", "-c", "quorvane.yaml"}, proxy->dir.path(), {}});
  EXPECT_EQ(check.wait(10s), 0) << check.err();
  EXPECT_EQ(check.out(), "Configuration OK: quorvane.yaml\n");
  EXPECT_EQ(check.err(), "Warning: " + warning + "\n");
}

// The process starts itself once more with a larger per-thread cache of freed blocks for glibc:
// the same process, arguments and output, with what GLIBC_TUNABLES held kept, and a count given
// there left as it is.
TEST(StartUp, RunsWithMoreFreedBlocksKeptPerThread) {
  // The process's environment as it started, NULs and all: glibc cuts the variable's copy there
  // at the first tunable it reads, so each one is looked for on its own.
  const auto environment_of = [](int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> expected;
    std::string absent;
  };
  const Case cases[] = {
      {{}, {"GLIBC_TUNABLES=glibc.malloc.tcache_count=64"}, ""},
      {{"GLIBC_TUNABLES=glibc.malloc.arena_max=4"},
       {"GLIBC_TUNABLES=glibc.malloc.arena_max=4", "glibc.malloc.tcache_count=64"},
       ""},
      {{"GLIBC_TUNABLES=glibc.malloc.tcache_count=7"},
       {"GLIBC_TUNABLES=glibc.malloc.tcache_count=7"},
       "glibc.malloc.tcache_count=64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.front());
    auto proxy = start_proxy({.env = c.env});
    ASSERT_NE(proxy, nullptr);
    const std::string environment = environment_of(proxy->process->pid());
    for (const auto& part : c.expected) {
      EXPECT_NE(environment.find(part), std::string::npos) << part;
    }
    if (!c.absent.empty()) {
      EXPECT_EQ(environment.find(c.absent), std::string::npos);
    }
    const auto out = proxy->process->out();
    const auto first = out.find("Starting QUORVANE v0.1.0");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("Starting QUORVANE v0.1.0", first + 1), std::string::npos) << out;
  }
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
  // The search order and the dashboard, in the README's words.
  for (const char* words : {"read once at start-up: --config PATH (default quorvane.yaml), else",
                            "config/default.yaml in the working directory, else $XDG_CONFIG_HOME/quorvane/config.yaml"})
    EXPECT_NE(help.out().find(words), std::string::npos) << help.out();
  EXPECT_NE(help.out().find("http://127.0.0.1:8080/dashboard"), std::string::npos) << help.out();

  Process unknown({{"--frobnicate"}, empty.path(), {}});
  EXPECT_EQ(unknown.wait(10s), 2);
  EXPECT_FALSE(unknown.err().empty());

  Process missing_value({{"--config"}, empty.path(), {}});
  EXPECT_EQ(missing_value.wait(10s), 2);
}

// A configuration start-up refuses: the diagnostic line, then one plain line naming the file, key
// or address and the likely fix, and status 1, before anything is logged. --check-config prints
// the same two lines.
TEST(StartUp, RefusalsSayWhatAndWhere) {
  TempDir dir;
  // No candidate anywhere: the per-user directory points into the empty temp dir.
  std::vector<std::string> env{"XDG_CONFIG_HOME=" + dir.path().string(), "HOME=" + dir.path().string()};
  dir.write("hostname.yaml", "server:\n  bind: \"localhost:8080\"\n");
  dir.write("invalid.yaml", "routing:\n  confidence-threshold: 1.01\n");
  dir.write("indented.yaml", "server:\n  bind: \"127.0.0.1:1\"\n   upstream-url: x\n");
  dir.write("typed.yaml", "server:\n  bind: [1]\n");
  dir.write("upstream.yaml", "server:\n  upstream-url: \"api.openai.com/v1\"\n");
  dir.write("endpoint.yaml", "llm:\n  endpoint: \"http:///v1/chat/completions\"\n");
  dir.write("format.yaml", "logging:\n  format: xml\n");
  std::filesystem::create_directory(dir.path() / "folder.yaml");
  struct Case {
    const char* name;
    std::string config;
    std::string diagnostic;
    std::string hint;
  } cases[] = {
      {"missing", "quorvane.yaml",
       "NotFound(\"Configuration file not found: \\\"quorvane.yaml\\\". Create one from config/default.yaml\")",
       "no configuration file: none of quorvane.yaml, config/default.yaml, " + dir.path().string() +
           "/quorvane/config.yaml exists (copy config/default.yaml to one of them, or name a file with --config)"},
      {"a folder", "folder.yaml", "FileRead(Os { code: 21, message: \"Is a directory\" })",
       "cannot read folder.yaml: Is a directory (os error 21) (--config must name a readable YAML file)"},
      {"host name for bind", "hostname.yaml",
       "Config(Validation(\"Invalid bind address: invalid socket address syntax\"))",
       "hostname.yaml: server.bind \"localhost:8080\" is not an IP address and port; write an address, such as "
       "127.0.0.1:8080 (a host name such as localhost is not looked up)"},
      {"out of range", "invalid.yaml", "Validation(\"routing.confidence_threshold must be between 0.0 and 1.0\")",
       "invalid.yaml: routing.confidence-threshold must be between 0.0 and 1.0"},
      {"indentation", "indented.yaml", "Parse(Error(\"invalid indentation in mapping at line 3 column 4\"))",
       "indented.yaml line 3: invalid indentation in mapping"},
      {"wrong type", "typed.yaml",
       "Parse(Error(\"server.bind: invalid type: sequence, expected a string at line 2 column 3\"))",
       "typed.yaml line 2: server.bind: invalid type: sequence, expected a string"},
      {"upstream without a scheme", "upstream.yaml",
       "Validation(\"server.upstream_url must be an http or https URL with a host\")",
       "upstream.yaml: server.upstream-url must be an http or https URL with a host, such as "
       "https://api.openai.com/v1"},
      {"endpoint without a host", "endpoint.yaml",
       "Validation(\"llm.endpoint must be an http or https URL with a host\")",
       "endpoint.yaml: llm.endpoint must be an http or https URL with a host, such as "
       "http://127.0.0.1:8081/v1/chat/completions"},
      {"log format", "format.yaml", "Validation(\"logging.format must be \\\"pretty\\\" or \\\"json\\\"\")",
       "format.yaml: logging.format must be \"pretty\" or \"json\""},
  };
  for (const auto& c : cases) {
    for (bool check : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (check ? ", --check-config" : ", start-up"));
      std::vector<std::string> args{"-c", c.config};
      if (check) args.insert(args.begin(), "--check-config");
      Process p({args, dir.path(), env});
      EXPECT_EQ(p.wait(10s), 1);
      EXPECT_EQ(p.err(), "Error: " + c.diagnostic + "\n" + c.hint + "\n");
      EXPECT_EQ(p.out(), "");
    }
  }
}

TEST(StartUp, PortInUseFailsWithAnIoErrorAfterTheStartLines) {
  auto first = start_proxy();
  ASSERT_NE(first, nullptr);
  Process second({{"-c", "quorvane.yaml"}, first->dir.path(), {"NO_COLOR=1"}});
  EXPECT_EQ(second.wait(10s), 1);
  EXPECT_EQ(second.err(),
            "Error: Io(Os { code: 98, message: \"Address already in use\" })\ncannot listen on 127.0.0.1:" +
                std::to_string(first->port) +
                ": the address is in use (is another quorvane running? set server.bind)\n");
  auto out = second.out();
  EXPECT_NE(out.find("Starting QUORVANE v0.1.0"), std::string::npos);
  EXPECT_NE(out.find("Starting QUORVANE proxy server on"), std::string::npos);
}

// --check-config prints the file it read and exits (its refusals are start-up's, above).
TEST(CheckConfig, ReportsTheFileItRead) {
  TempDir dir;
  std::vector<std::string> env{"XDG_CONFIG_HOME=" + dir.path().string(), "HOME=" + dir.path().string()};
  dir.write("good.yaml", "server:\n  bind: \"127.0.0.1:1\"\n");
  dir.write("fallback/config/default.yaml", "{}\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string cwd;  // below the temp dir
    std::string out;
  } cases[] = {
      {"valid", {"--check-config", "-c", "good.yaml"}, "", "Configuration OK: good.yaml\n"},
      {"option after the path", {"--config", "good.yaml", "--check-config"}, "", "Configuration OK: good.yaml\n"},
      {"fallback file",
       {"--check-config", "-c", "missing.yaml"},
       "fallback",
       "Configuration OK: config/default.yaml\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p({c.args, dir.path() / c.cwd, env});
    EXPECT_EQ(p.wait(10s), 0);
    EXPECT_EQ(p.out(), c.out);
    EXPECT_EQ(p.err(), "");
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
  EXPECT_EQ(loud.out().find("\x1b["), std::string::npos) << "no colours into a file, NO_COLOR or not";

  Process bad_filter({{"-c", "q.yaml", "--log-level", "quorvane=loud,=="}, dir.path(), {"NO_COLOR=1"}});
  ASSERT_TRUE(bad_filter.wait_for_output("Starting QUORVANE v0.1.0", 20s)) << "an unparsable filter means info";
}

std::string read_log_file(const std::filesystem::path& dir) {
  std::string content;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("quorvane.log", 0) == 0) {
      std::ifstream in(entry.path(), std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  return content;
}

TEST(StartUp, TerminationFlushesTheLogFile) {
  auto proxy = start_proxy({.yaml = "logging:\n  file: \"quorvane.log\"\n"});
  ASSERT_NE(proxy, nullptr);
  proxy->process->signal(SIGTERM);
  EXPECT_EQ(proxy->process->wait(10s), 128 + SIGTERM);
  const std::string content = read_log_file(proxy->dir.path());
  EXPECT_NE(content.find("Starting QUORVANE proxy server on"), std::string::npos) << content;
}

// Colours go to a terminal only, and never when NO_COLOR is set or into the log file. A terminal
// is given by script(1); the start-up ends by itself, on a port another instance holds.
TEST(Logging, ColoursOnlyOnATerminal) {
  if (std::system("command -v script > /dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is not installed";
  auto first = start_proxy({.yaml = "logging:\n  file: \"quorvane.log\"\n"});
  ASSERT_NE(first, nullptr);
  const auto dir = first->dir.path();
  for (bool no_color : {false, true}) {
    SCOPED_TRACE(no_color ? "NO_COLOR=1" : "NO_COLOR unset");
    const std::string env = no_color ? "env NO_COLOR=1" : "env -u NO_COLOR";
    const std::string command = "cd '" + dir.string() + "' && " + env + " timeout 20 script -qec \"'" +
                                QUORVANE_BINARY + "' -c quorvane.yaml\" tty.out > /dev/null 2>&1";
    EXPECT_NE(std::system(command.c_str()), 0) << "the port is taken";
    std::ifstream in(dir / "tty.out", std::ios::binary);
    const std::string screen(std::istreambuf_iterator<char>(in), {});
    ASSERT_NE(screen.find("Starting QUORVANE proxy server"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("\x1b[32m INFO\x1b[0m") != std::string::npos, !no_color) << screen;
  }
  const std::string file = read_log_file(dir);
  EXPECT_NE(file.find("Starting QUORVANE proxy server"), std::string::npos);
  EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
}

// logging.format json: one object per line, on the console and in the file, with the time,
// level, target and message; a message that holds quotes and a line feed stays one line.
TEST(Logging, JsonFormatWritesOneObjectPerLine) {
  auto proxy = start_proxy({.yaml = "logging:\n  format: json\n  file: \"quorvane.log\"\n"});
  ASSERT_NE(proxy, nullptr);
  ASSERT_TRUE(proxy->process->wait_for_output("is unreachable", 10s)) << proxy->process->out();
  // A model name with a quote and a line feed reaches the log through the chat request line.
  http_request({.method = "POST",
                .url = proxy->base_url() + "/v1/chat/completions",
                .headers = {"Content-Type: application/json"},
                .body = R"({"model":"m\"x\ny","messages":[{"role":"user","content":"hi"}]})",
                .timeout = 10s});
  ASSERT_TRUE(proxy->process->wait_for_output("Chat completion request", 10s));
  proxy->process->signal(SIGTERM);
  proxy->process->wait(10s);
  for (const auto& [where, text] :
       {std::pair{"console", proxy->process->out()}, std::pair{"file", read_log_file(proxy->dir.path())}}) {
    SCOPED_TRACE(where);
    std::istringstream lines(text);
    std::size_t count = 0;
    bool saw_model = false;
    simdjson::dom::parser parser;
    for (std::string line; std::getline(lines, line);) {
      ++count;
      simdjson::dom::object object;
      ASSERT_EQ(parser.parse(line).get(object), simdjson::SUCCESS) << line;
      std::vector<std::string> keys;
      for (auto field : object) keys.emplace_back(field.key);
      EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "target", "message"})) << line;
      std::string_view message;
      ASSERT_EQ(object["message"].get(message), simdjson::SUCCESS);
      if (message.find("model=m\"x\\ny,") != std::string_view::npos) saw_model = true;
    }
    EXPECT_GE(count, 5u) << text;
    EXPECT_TRUE(saw_model) << text;
  }
}

// The local model's reachability is logged when first known and again each time a call finds it
// changed; the calls in between add no line.
TEST(Logging, LocalModelReachabilityChangesAreLoggedOnce) {
  FakeHttpServer upstream;
  upstream.on("/v1/chat/completions", Reply::json(200, R"({"id":"up","choices":[]})"));
  auto llm = std::make_unique<FakeHttpServer>();
  llm->on("/v1/chat/completions",
          Reply::json(200, llm_reply(R"({"intent": "ARCHITECTURE", "confidence": 0.9, "reasoning": "r"})")));
  auto proxy = start_proxy(
      {.upstream_url = upstream.base_url() + "/v1", .llm_endpoint = llm->base_url() + "/v1/chat/completions"});
  ASSERT_NE(proxy, nullptr);
  ASSERT_TRUE(proxy->process->wait_for_output("is reachable", 10s)) << proxy->process->out();
  auto chat = [&] {
    return http_request({.method = "POST",
                         .url = proxy->base_url() + "/v1/chat/completions",
                         .headers = {"Content-Type: application/json"},
                         .body = R"({"model":"m","messages":[{"role":"user","content":"design the layers"}]})",
                         .timeout = 10s})
        .status;
  };
  EXPECT_EQ(chat(), 200);
  llm.reset();  // the local model goes away
  EXPECT_EQ(chat(), 200);
  EXPECT_EQ(chat(), 200);
  ASSERT_TRUE(proxy->process->wait_for_output("is unreachable", 10s)) << proxy->process->out();
  const std::string out = proxy->process->out();
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(" is reachable: requests are classified by it"), 1u) << out;
  EXPECT_EQ(count(" is unreachable ("), 1u) << out;
  EXPECT_LT(out.find(" is reachable"), out.find(" is unreachable")) << out;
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
