// Faults of the upstream, the local LLM and the clients, each run through the real binary: what the
// client gets, what /stats and the log say, that the proxy goes on serving, and that it does not
// keep descriptors (sockets to the upstream, to clients) that the fault should have released.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "support/fake_http_server.hpp"
#include "support/h2_connection.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/raw_socket.hpp"
#include "support/stats.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

const std::string kPath = "/v1/chat/completions";

// The proxy runs one worker per core and hands accepted connections to them in turn.
constexpr unsigned kWorkers = 2;

// What the fd check tolerates above the baseline. Before both readings every worker's pools are
// primed the same way (see `prime_pools`), so the proxy should be back at the baseline exactly;
// but a pooled connection the server closed is let go only once the client notices, and the
// check must not depend on when that is. Every fault below happens kRepeats times, more than the
// slack, so that one descriptor kept per fault still shows.
constexpr std::size_t kFdAllowance = 2;
constexpr std::size_t kRepeats = 3;

const std::string kUpstreamAnswer =
    R"({"id":"up","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":30,"total_tokens":42}})";
const std::string kCallFailed =
    R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )";
const std::string kReadFailed =
    R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to read upstream response: )";

const std::string kArchitecture = llm_reply(R"({"intent": "ARCHITECTURE", "confidence": 0.9, "reasoning": "r"})");

// A streamed request asks for usage itself, so that the client is owed every byte the upstream sends.
std::string request_body(const std::string& model, const std::string& text, bool stream = false) {
  return R"({"model":")" + model + R"(","messages":[{"role":"user","content":")" + text + R"("}])" +
         (stream ? R"(,"stream":true,"stream_options":{"include_usage":true}})" : "}");
}

// Compares bodies too large to print.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at byte " << (diff.first - got.begin());
}

// ---- /stats as numbers ----------------------------------------------------------------------

// ---- The fixture ------------------------------------------------------------------------------

class FaultFixture : public ::testing::Test {
 protected:
  // Without an upstream URL or LLM endpoint of its own, the proxy uses the fakes; the timeouts
  // default to 5 s (upstream) and 2 s (LLM).
  void start(ProxyOptions options = {}) {
    proxy_.reset();
    upstream_live_ = options.upstream_url.empty();
    llm_live_ = options.llm_endpoint.empty();
    if (upstream_live_) options.upstream_url = upstream_.base_url() + "/v1";
    if (llm_live_) options.llm_endpoint = llm_.base_url() + kPath;
    if (!options.upstream_timeout_secs) options.upstream_timeout_secs = 5;
    if (!options.llm_timeout_secs) options.llm_timeout_secs = 2;
    options.workers = kWorkers;
    proxy_ = start_proxy(options);
    ASSERT_NE(proxy_, nullptr);
  }

  // Leaves every worker with what it keeps for good: the pools of the upstream client and of the
  // LLM client and one keep-alive connection in each to its fake. Bypass requests reach the
  // upstream client's pools, pipeline requests the LLM client's; kWorkers connections in a row
  // reach every worker. Faults destroy pooled connections (a transfer aborted takes its
  // connection with it), which would hide a leak if the pools were not primed again before
  // counting.
  void prime_pools() {
    for (unsigned i = 0; i < kWorkers; ++i) {
      if (upstream_live_) upstream_.push(kPath, Reply::json(200, kUpstreamAnswer));
      chat(request_body("warm", "hello"), {"X-Quorvane-Bypass: true"});
    }
    for (unsigned i = 0; i < kWorkers; ++i) {
      if (llm_live_) llm_.push(kPath, Reply::json(200, kArchitecture));
      if (upstream_live_) upstream_.push(kPath, Reply::json(200, kUpstreamAnswer));
      chat(request_body("warm", "warm up"));
    }
  }

  // Primes the pools, then takes the baselines: descriptors, counters and the log position.
  void warm_up() {
    upstream_.clear_replies();
    llm_.clear_replies();
    prime_pools();
    upstream_.clear_requests();
    llm_.clear_requests();
    counters_before_ = counters();
    fd_baseline_ = settled_fd_count();
    log_mark_ = proxy_->process->out().size();
  }

  // The proxy closes its end of a client connection a moment after the client has closed it.
  std::size_t settled_fd_count() {
    std::size_t n = fds().size();
    for (auto until = Clock::now() + 300ms; Clock::now() < until; std::this_thread::sleep_for(20ms))
      n = std::min(n, fds().size());
    return n;
  }

  ClientResponse chat(const std::string& body, std::vector<std::string> headers = {}, bool http2 = false,
                      std::chrono::milliseconds timeout = 10s) {
    headers.push_back("Content-Type: application/json");
    return http_request({.method = "POST",
                         .url = proxy_->base_url() + kPath,
                         .headers = std::move(headers),
                         .body = body,
                         .http2 = http2,
                         .timeout = timeout});
  }

  Counters counters() { return read_counters(http_request({.url = proxy_->base_url() + "/stats"}).body); }
  Counters counters_moved() { return moved(counters_before_, counters()); }

  std::vector<std::string> fds() { return open_fds(proxy_->process->pid()); }

  // The log written since the warm-up.
  std::string log() const {
    std::string all = proxy_->process->out();
    return all.size() > log_mark_ ? all.substr(log_mark_) : std::string();
  }
  // Lines since the warm-up at `level` from `target` whose message matches `message` whole.
  std::vector<std::string> lines(const std::string& level, const std::string& target,
                                 const std::string& message) const {
    const std::regex re("^\\S+ +" + level + " (?:\\S+ )?" + target + ": " + message + "$");
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);)
      if (std::regex_match(line, re)) out.push_back(line);
    return out;
  }
  // Waits until at least `n` such lines exist (some are written after the response has gone) and
  // returns them all.
  std::vector<std::string> await_lines(const std::string& level, const std::string& target, const std::string& message,
                                       std::size_t n, std::chrono::milliseconds timeout = 5s) const {
    auto deadline = Clock::now() + timeout;
    auto found = lines(level, target, message);
    while (found.size() < n && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      found = lines(level, target, message);
    }
    return found;
  }

  // The proxy answers its service routes over both protocols and, with a live upstream, forwards.
  void expect_still_serving() {
    for (bool http2 : {false, true}) {
      auto health = http_request({.url = proxy_->base_url() + "/health", .http2 = http2});
      EXPECT_EQ(health.status, 200) << "http2=" << http2;
      EXPECT_EQ(health.body, R"({"service":"quorvane","status":"healthy","version":"0.1.0"})");
    }
    if (!upstream_live_) return;
    upstream_.push(kPath, Reply::json(200, kUpstreamAnswer));
    auto res = chat(request_body("after", "still there?"), {"X-Quorvane-Bypass: true"});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, kUpstreamAnswer);
  }

  // Primes the pools again (keeping those requests out of later counter readings), then waits
  // for the descriptor count to come back to the baseline.
  void expect_fds_released(std::chrono::milliseconds timeout = 5s) {
    const Counters before = counters();
    prime_pools();
    add(counters_before_, moved(before, counters()));
    auto deadline = Clock::now() + timeout;
    auto open = fds();
    while (open.size() > fd_baseline_ + kFdAllowance && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      open = fds();
    }
    std::string listing;
    for (const auto& f : open) listing += "\n  " + f;
    EXPECT_LE(open.size(), fd_baseline_ + kFdAllowance)
        << "baseline " << fd_baseline_ << " descriptors, now " << open.size() << ":" << listing;
  }

  FakeHttpServer upstream_;
  FakeHttpServer llm_;
  std::unique_ptr<RunningProxy> proxy_;
  bool upstream_live_ = true;
  bool llm_live_ = true;
  std::size_t fd_baseline_ = 0;
  Counters counters_before_;
  std::size_t log_mark_ = 0;
};

class FaultTest : public FaultFixture {};

const std::string kServer = "quorvane::server";
const std::string kProbe = "TCP probe \\S+ \u2192 (reachable|unreachable: .+|timed out \\(5s\\))";

// ---- 1. The upstream refuses the connection ------------------------------------------------------

TEST_F(FaultTest, RefusedUpstreamConnectionIsA502EveryWay) {
  ClosedPort closed;
  ASSERT_NO_FATAL_FAILURE(start({.upstream_url = closed.url() + "/v1"}));
  warm_up();
  llm_.on(kPath, Reply::json(200, kArchitecture));

  for (std::size_t i = 0; i < kRepeats; ++i) {
    std::vector<ClientResponse> answers = {
        chat(request_body("b", "hi"), {"X-Quorvane-Bypass: true"}),
        chat(request_body("r", "please refactor this module")),
        chat(request_body("s", "hi", true)),
        chat(request_body("s", "hi", true), {}, true),
    };
    for (const auto& res : answers) {
      EXPECT_EQ(res.status, 502);
      EXPECT_THAT(res.body, StartsWith(kCallFailed));
      EXPECT_THAT(res.body, ::testing::EndsWith("\"}}"));
      ASSERT_TRUE(res.header("content-type"));
      EXPECT_EQ(res.header("content-type"), "application/json");
    }
  }

  EXPECT_EQ(await_lines("ERROR", kServer,
                        "Non-stream connect failed \\(model=r elapsed=\\d+\\.\\ds body_bytes=~\\d+ connect=true "
                        "timeout=false\\): .+",
                        kRepeats)
                .size(),
            kRepeats)
      << log();
  EXPECT_EQ(await_lines("ERROR", kServer,
                        "Stream connect failed \\(model=s elapsed=\\d+\\.\\ds body_bytes=~2 connect=true timeout=false "
                        "body=false decode=false\\): .+ \\| debug: .+",
                        2 * kRepeats)
                .size(),
            2 * kRepeats)
      << log();
  // Every failed stream starts its own probe; the bypass and routed forwards start none.
  EXPECT_EQ(await_lines("(ERROR|INFO)", kServer, kProbe, 2 * kRepeats).size(), 2 * kRepeats) << log();
  // The bypass forward logs nothing of its failure.
  EXPECT_THAT(log(), Not(HasSubstr("model=b "))) << log();

  // Streams are counted before they are sent; failed forwards are not counted at all.
  EXPECT_EQ(counters_moved(), (Counters{{"per_model.s.stream_requests", 2 * kRepeats},
                                        {"remote.stream_requests", 2 * kRepeats},
                                        {"requests_processed", 4 * kRepeats}}));
  expect_still_serving();
  expect_fds_released();
}

// ---- 2. The upstream accepts and never answers ----------------------------------------------------

TEST_F(FaultTest, SilentUpstreamTimesOutEveryWay) {
  ASSERT_NO_FATAL_FAILURE(start({.upstream_timeout_secs = 1}));
  warm_up();
  upstream_.on(kPath, Reply::never_answer());
  llm_.on(kPath, Reply::json(200, kArchitecture));

  // All at once: the timeouts run in parallel, and kRepeats of each are held open together.
  struct Timed {
    ClientResponse res;
    Clock::duration took;
  };
  auto timed = [this](std::string body, std::vector<std::string> headers, bool http2) {
    return std::async(std::launch::async, [=, this] {
      auto t0 = Clock::now();
      auto res = chat(body, headers, http2);
      return Timed{std::move(res), Clock::now() - t0};
    });
  };
  std::vector<std::future<Timed>> pending;
  for (std::size_t i = 0; i < kRepeats; ++i) {
    pending.push_back(timed(request_body("b", "hi"), {"X-Quorvane-Bypass: true"}, false));
    pending.push_back(timed(request_body("r", "please refactor this module"), {}, false));
    pending.push_back(timed(request_body("s", "hi", true), {}, i % 2 == 1));
  }
  for (auto& p : pending) {
    Timed t = p.get();
    EXPECT_EQ(t.res.status, 502);
    EXPECT_THAT(t.res.body, StartsWith(kCallFailed));
    EXPECT_GE(t.took, 900ms);
    EXPECT_LT(t.took, 5s);
  }

  auto routed = await_lines("ERROR", kServer,
                            "Non-stream connect failed \\(model=r elapsed=(\\d+\\.\\d)s body_bytes=~\\d+ connect=false "
                            "timeout=true\\): .+",
                            kRepeats);
  EXPECT_EQ(routed.size(), kRepeats) << log();
  for (const auto& line : routed) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex("elapsed=(\\d+\\.\\d)s")));
    EXPECT_GE(std::stod(m[1]), 0.9) << line;
    EXPECT_LT(std::stod(m[1]), 5.0) << line;
  }
  EXPECT_EQ(await_lines("ERROR", kServer,
                        "Stream connect failed \\(model=s elapsed=\\d+\\.\\ds body_bytes=~2 connect=false timeout=true "
                        "body=false decode=false\\): .+ \\| debug: .+",
                        kRepeats)
                .size(),
            kRepeats)
      << log();
  EXPECT_EQ(await_lines("(ERROR|INFO)", kServer, kProbe, kRepeats).size(), kRepeats) << log();
  EXPECT_THAT(log(), Not(HasSubstr("model=b "))) << log();

  EXPECT_EQ(counters_moved(), (Counters{{"per_model.s.stream_requests", kRepeats},
                                        {"remote.stream_requests", kRepeats},
                                        {"requests_processed", 3 * kRepeats}}));
  upstream_.clear_replies();
  expect_still_serving();
  expect_fds_released();
}

// ---- 3. The upstream's connection dies inside a non-streamed body ------------------------------

TEST_F(FaultTest, UpstreamBodyCutShortIsAReadFailure) {
  ASSERT_NO_FATAL_FAILURE(start());
  warm_up();
  llm_.on(kPath, Reply::json(200, kArchitecture));
  // The usage lies within the part that arrives: none of it may be counted.
  const std::string body =
      R"({"id":"cut","usage":{"prompt_tokens":12,"completion_tokens":30},"pad":")" + std::string(4096, 'x') + "\"}";
  const std::size_t sent = body.find("\"pad\"");

  struct Case {
    const char* name;
    bool bypass;
    Reply::Drop drop;
  };
  const Case cases[] = {
      {"bypass, reset", true, Reply::Drop::Reset},
      {"bypass, close", true, Reply::Drop::Close},
      {"routed, reset", false, Reply::Drop::Reset},
      {"routed, close", false, Reply::Drop::Close},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.on(kPath, Reply::json(200, body).drop_after_body_bytes(sent, c.drop, 50ms));
    for (std::size_t i = 0; i < kRepeats; ++i) {
      auto res = c.bypass ? chat(request_body("b", "hi"), {"X-Quorvane-Bypass: true"})
                          : chat(request_body("r", "please refactor this module"));
      EXPECT_EQ(res.status, 502);
      EXPECT_THAT(res.body, StartsWith(kReadFailed));
    }
  }
  // The head had arrived: a lost body is not a connection failure and is not logged.
  EXPECT_THAT(lines("ERROR", kServer, ".*"), ::testing::IsEmpty());
  EXPECT_EQ(counters_moved(), (Counters{{"requests_processed", 4 * kRepeats}}));
  upstream_.clear_replies();
  expect_still_serving();
  expect_fds_released();
}

// ---- 4. The upstream's connection is reset inside a stream ---------------------------------------

class FaultStreamTest : public FaultFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(FaultStreamTest, UpstreamResetMidStreamIsCountedAndCutsTheClientOff) {
  ASSERT_NO_FATAL_FAILURE(start());
  warm_up();
  const std::vector<Chunk> chunks = {
      {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"},
      {"data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":9}}\n\n", 5ms},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n", 5ms},
      {"", 50ms},  // a pause, so that the reset destroys nothing still in flight
  };
  std::string sent;
  for (const auto& c : chunks) sent += c.data;
  upstream_.on(kPath, Reply::sse(chunks).drop_after(chunks.size(), Reply::Drop::Reset));

  for (std::size_t i = 0; i < kRepeats; ++i) {
    auto res = chat(request_body("s", "hi", true), {}, GetParam());
    EXPECT_NE(res.curl_code, 0) << "the client must see the stream break, not end";
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, sent);
  }

  EXPECT_EQ(await_lines("ERROR", kServer,
                        "Stream mid-response disconnect \\(model=s elapsed=\\d+\\.\\ds bytes=" +
                            std::to_string(sent.size()) + " connect=false timeout=false\\): .+",
                        kRepeats)
                .size(),
            kRepeats)
      << log();
  EXPECT_TRUE(lines("INFO", kServer, "Stream complete .*").empty()) << log();
  // The usage that arrived before the reset counts.
  EXPECT_EQ(counters_moved(), (Counters{{"per_model.s.input_tokens", 5 * kRepeats},
                                        {"per_model.s.output_tokens", 9 * kRepeats},
                                        {"per_model.s.stream_requests", kRepeats},
                                        {"remote.stream_input_tokens", 5 * kRepeats},
                                        {"remote.stream_mid_errors", kRepeats},
                                        {"remote.stream_output_tokens", 9 * kRepeats},
                                        {"remote.stream_requests", kRepeats},
                                        {"requests_processed", kRepeats}}));
  upstream_.clear_replies();
  expect_still_serving();
  expect_fds_released();
}

INSTANTIATE_TEST_SUITE_P(FaultMatrix, FaultStreamTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Http2" : "Http1"; });

// ---- 4b. A long generation: the upstream timeout bounds silence in a stream, not its length ------

TEST_F(FaultTest, StreamsEndWhenTheUpstreamEndsThemOrFallsSilent) {
  ASSERT_NO_FATAL_FAILURE(start({.upstream_timeout_secs = 1}));
  warm_up();
  const std::string piece = "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n";
  // 2.4 s of events, none more than 300 ms after the last: longer than the timeout, never silent.
  std::vector<Chunk> steady;
  std::string steady_sent;
  for (int i = 0; i < 8; ++i) {
    steady.push_back({piece, i == 0 ? 0ms : 300ms});
    steady_sent += piece;
  }
  steady.push_back({"data: [DONE]\n\n", 300ms});
  steady_sent += "data: [DONE]\n\n";
  // One event, then silence past the timeout.
  const std::vector<Chunk> stalling = {{piece, 0ms}, {piece, 3000ms}};

  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "h2" : "h1");
    upstream_.push(kPath, Reply::sse(steady));
    auto t0 = Clock::now();
    auto whole = chat(request_body("long", "hi", true), {}, http2);
    EXPECT_EQ(whole.curl_code, 0);
    EXPECT_EQ(whole.body, steady_sent);
    EXPECT_GE(Clock::now() - t0, 2s) << "the stream took its full time";

    upstream_.push(kPath, Reply::sse(stalling));
    auto cut = chat(request_body("stall", "hi", true), {}, http2);
    EXPECT_NE(cut.curl_code, 0) << "the client must see the stream break, not end";
    EXPECT_EQ(cut.body.rfind(piece, 0), 0u) << "what came before the silence is relayed";
  }
  EXPECT_EQ(await_lines(
                "INFO", kServer,
                "Stream complete \\(model=long elapsed=2\\.\\ds bytes=" + std::to_string(steady_sent.size()) + "\\)", 2)
                .size(),
            2u)
      << log();
  auto silent = await_lines("ERROR", kServer,
                            "Stream mid-response disconnect \\(model=stall elapsed=(\\d+\\.\\d)s bytes=" +
                                std::to_string(piece.size()) + " connect=false timeout=true\\): .+",
                            2);
  ASSERT_EQ(silent.size(), 2u) << log();
  for (const auto& line : silent) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex("elapsed=(\\d+\\.\\d)s")));
    EXPECT_GE(std::stod(m[1]), 0.9) << line;
    EXPECT_LT(std::stod(m[1]), 2.9) << line;
  }

  // A non-streamed answer keeps the whole-exchange limit, however steadily it arrives.
  upstream_.push(kPath, Reply::sse(steady));
  auto limited = chat(request_body("json", "hi"), {"X-Quorvane-Bypass: true"});
  EXPECT_EQ(limited.status, 502);
  EXPECT_THAT(limited.body, StartsWith(kReadFailed));

  EXPECT_EQ(counters_moved(), (Counters{{"per_model.long.stream_requests", 2},
                                        {"per_model.stall.stream_requests", 2},
                                        {"remote.stream_mid_errors", 2},
                                        {"remote.stream_requests", 4},
                                        {"requests_processed", 5}}));
  expect_still_serving();
  expect_fds_released();
}

// ---- 4c. A zero upstream timeout means no time at all, as the LLM's does ----------------------

TEST_F(FaultTest, ZeroUpstreamTimeoutStopsEveryForwardAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start({.upstream_timeout_secs = 0}));
  warm_up();
  upstream_.on(kPath, Reply::json(200, kUpstreamAnswer).with_head_delay(2000ms));
  llm_.on(kPath, Reply::json(200, kArchitecture));
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "h2" : "h1");
    for (const auto& [body, headers] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {request_body("b", "hi"), {"X-Quorvane-Bypass: true"}},
             {request_body("r", "please refactor this module"), {}},
             {request_body("s", "hi", true), {}}}) {
      auto res = chat(body, headers, http2);
      EXPECT_EQ(res.status, 502) << body;
      EXPECT_THAT(res.body, StartsWith(kCallFailed));
    }
  }
  EXPECT_EQ(await_lines("ERROR", kServer, "Non-stream connect failed \\(model=r .* timeout=true\\): .+", 2).size(), 2u)
      << log();
}

// ---- 5. Large non-streamed answers ------------------------------------------------------------------

// A chat completion of exactly `size` bytes whose usage comes last.
std::string large_answer(std::size_t size) {
  const std::string head = R"({"id":"big","choices":[{"index":0,"message":{"role":"assistant","content":")";
  const std::string tail = R"("}}],"usage":{"prompt_tokens":7,"completion_tokens":11}})";
  return head + std::string(size - head.size() - tail.size(), 'z') + tail;
}

TEST_F(FaultTest, LargeAnswersAreRelayedWholeAndCounted) {
  ASSERT_NO_FATAL_FAILURE(start());
  warm_up();
  llm_.on(kPath, Reply::json(200, kArchitecture));
  struct Case {
    std::size_t size;
    bool bypass;
    bool http2;
    std::string model;
  };
  const Case cases[] = {
      {2u << 20, true, false, "b2"},
      {(3u << 20) + 17, true, true, "b3"},
      {(3u << 20) + 17, false, false, "r3"},
      {(3u << 20) + 17, false, true, "r3h2"},
  };
  Counters expected{{"requests_processed", std::size(cases)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const std::string answer = large_answer(c.size);
    upstream_.on(kPath, Reply::json(200, answer));
    auto res = c.bypass ? chat(request_body(c.model, "hi"), {"X-Quorvane-Bypass: true"}, c.http2, 30s)
                        : chat(request_body(c.model, "please refactor this module"), {}, c.http2, 30s);
    EXPECT_EQ(res.curl_code, 0);
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(same_bytes(res.body, answer));
    const std::string m = "per_model." + c.model + ".";
    add(expected, {{m + "requests", 1},
                   {m + "input_tokens", 7},
                   {m + "output_tokens", 11},
                   {"remote.input_tokens", 7},
                   {"remote.output_tokens", 11},
                   {c.bypass ? "remote.bypass_requests" : "remote.requests", 1}});
  }
  EXPECT_EQ(counters_moved(), expected);
  upstream_.clear_replies();
  expect_still_serving();
  expect_fds_released();
}

// ---- 6. An SSE line far longer than the tap's line buffer ----------------------------------------

TEST_F(FaultTest, OverlongSseLineIsRelayedAndTheUsageAfterItCounted) {
  ASSERT_NO_FATAL_FAILURE(start());
  warm_up();
  const std::string content(200 * 1024, 'y');
  const std::string long_line = "data: {\"choices\":[{\"delta\":{\"content\":\"" + content + "\"}}]}\n\n";
  const std::string usage = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":9}}\n\n";
  const std::string done = "data: [DONE]\n\n";
  const std::size_t third = long_line.size() / 3;

  struct Case {
    std::string model;
    std::vector<Chunk> chunks;
    bool http2;
  };
  const std::vector<Case> cases = {
      // The long line whole in one upstream chunk, the usage in the next.
      {"whole", {{long_line}, {usage, 10ms}, {done, 5ms}}, false},
      // The long line in pieces, the usage riding on the piece that ends it.
      {"split",
       {{long_line.substr(0, third)},
        {long_line.substr(third, third), 10ms},
        {long_line.substr(2 * third) + usage + done, 10ms}},
       false},
      {"split_h2",
       {{long_line.substr(0, third)},
        {long_line.substr(third, third), 10ms},
        {long_line.substr(2 * third) + usage + done, 10ms}},
       true},
  };
  Counters expected{{"requests_processed", cases.size()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    std::string sent;
    for (const auto& chunk : c.chunks) sent += chunk.data;
    upstream_.on(kPath, Reply::sse(c.chunks));
    auto res = chat(request_body(c.model, "hi", true), {}, c.http2, 30s);
    EXPECT_EQ(res.curl_code, 0);
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(same_bytes(res.body, sent));
    EXPECT_EQ(await_lines("INFO", kServer,
                          "Stream complete \\(model=" + c.model +
                              " elapsed=\\d+\\.\\ds bytes=" + std::to_string(sent.size()) + "\\)",
                          1)
                  .size(),
              1u)
        << log();
    // Only the long line itself is skipped; the complete line after it is read as usual.
    const std::string m = "per_model." + c.model + ".";
    add(expected, {{m + "stream_requests", 1},
                   {m + "input_tokens", 5},
                   {m + "output_tokens", 9},
                   {"remote.stream_requests", 1},
                   {"remote.stream_input_tokens", 5},
                   {"remote.stream_output_tokens", 9}});
  }
  EXPECT_EQ(counters_moved(), expected);
  upstream_.clear_replies();
  expect_still_serving();
  expect_fds_released();
}

// ---- 7. The local LLM fails: the keyword classifier decides ----------------------------------------

TEST_F(FaultTest, FailingLocalLlmFallsBackToKeywords) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: nothing listens at the endpoint
    std::string llm_error;       // the LLM client's ERROR line; empty: none
    std::string warning;         // the pipeline's WARN line; empty: none
    std::string intent;          // the handler's decision line
  };
  const std::string fallback = ", falling back to fast classifier";
  const std::string keywords = "Intent: ARCHITECTURE, Route: remote_only, Local: false";
  const std::vector<Case> cases = {
      {"refused", std::nullopt, "LLM request error: .+", "LLM classification failed: HTTP request error: .+" + fallback,
       keywords},
      {"never answers", Reply::never_answer(), "LLM request error: .+",
       "LLM classification failed: HTTP request error: .+" + fallback, keywords},
      {"500", Reply::text(500, "boom"), "LLM request failed: 500 Internal Server Error - boom",
       "LLM classification failed: LLM inference error: Request failed with status 500 Internal Server Error: boom" +
           fallback,
       keywords},
      {"200, not JSON", Reply::text(200, "<html>busy</html>", "text/html"), "",
       "LLM classification failed: LLM inference error: Failed to parse LLM response: .+" + fallback, keywords},
      {"200, JSON but no chat completion", Reply::json(200, R"({"status":"ok"})"), "",
       "LLM classification failed: LLM inference error: Failed to parse LLM response: .+" + fallback, keywords},
      {"200, answer without JSON", Reply::json(200, llm_reply("It is about a module, I think.")), "",
       "LLM classification failed: Intent classification error: Failed to parse intent classification: .+" + fallback,
       keywords},
      // Valid JSON without the keys is a classification (UNKNOWN, 0), not a failure: no fallback.
      {"200, JSON answer without intent", Reply::json(200, llm_reply(R"({"mood": "fine"})")), "", "",
       "Intent: UNKNOWN, Route: remote_only, Local: false"},
  };
  // Only the refused case needs a proxy of its own (pointed at a closed port); the others share
  // one and change the fake's answer.
  ClosedPort closed;
  std::optional<bool> started_refused;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool refused = !c.reply;
    if (started_refused != refused) {
      ASSERT_NO_FATAL_FAILURE(start({.llm_endpoint = refused ? closed.url() + kPath : "", .llm_timeout_secs = 1}));
      started_refused = refused;
    }
    warm_up();
    if (c.reply) llm_.on(kPath, *c.reply);
    upstream_.on(kPath, Reply::json(200, kUpstreamAnswer));

    // At once, so that the silent LLM costs its timeout only once.
    std::vector<std::future<std::pair<ClientResponse, Clock::duration>>> pending;
    for (std::size_t i = 0; i < kRepeats; ++i) {
      pending.push_back(std::async(std::launch::async, [this] {
        auto t0 = Clock::now();
        auto res = chat(request_body("m", "please refactor this module"));
        return std::pair{std::move(res), Clock::now() - t0};
      }));
    }
    for (auto& p : pending) {
      auto [res, took] = p.get();
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, kUpstreamAnswer);
      EXPECT_LT(took, 5s);
    }
    EXPECT_EQ(llm_.request_count(), c.reply ? kRepeats : 0u);
    ASSERT_EQ(upstream_.request_count(), kRepeats);
    EXPECT_THAT(upstream_.requests()[0].body, HasSubstr("please refactor this module"));

    EXPECT_EQ(await_lines("INFO", kServer, c.intent, kRepeats).size(), kRepeats) << log();
    EXPECT_EQ(lines("ERROR", "quorvane::llm", ".*").size(), c.llm_error.empty() ? 0u : kRepeats) << log();
    if (!c.llm_error.empty()) {
      EXPECT_EQ(lines("ERROR", "quorvane::llm", c.llm_error).size(), kRepeats) << log();
    }
    EXPECT_EQ(lines("WARN", "quorvane::pipeline", ".*").size(), c.warning.empty() ? 0u : kRepeats) << log();
    if (!c.warning.empty()) {
      EXPECT_EQ(lines("WARN", "quorvane::pipeline", c.warning).size(), kRepeats) << log();
    }
    EXPECT_EQ(lines("ERROR", kServer, ".*").size(), 0u) << log();

    EXPECT_EQ(counters_moved(), (Counters{{"per_model.m.input_tokens", 12 * kRepeats},
                                          {"per_model.m.output_tokens", 30 * kRepeats},
                                          {"per_model.m.requests", kRepeats},
                                          {"remote.input_tokens", 12 * kRepeats},
                                          {"remote.output_tokens", 30 * kRepeats},
                                          {"remote.requests", kRepeats},
                                          {"requests_processed", kRepeats}}));
    expect_still_serving();
    expect_fds_released();
    llm_.clear_requests();
    upstream_.clear_requests();
  }
}

// ---- 8. The client goes away in the middle of a stream -----------------------------------------

std::string raw_chat(const std::string& body, const std::string& extra_headers = "") {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(FaultTest, ClientLeavingMidStreamReleasesTheUpstream) {
  ASSERT_NO_FATAL_FAILURE(start());
  warm_up();
  const std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n";
  struct Case {
    std::string model;
    Reply reply;
    bool http2;
  };
  // Events keep coming: the next write to the client fails.
  const Reply steady = Reply::sse(std::vector<Chunk>(300, Chunk{event, 10ms}));
  // The upstream thinks for a long while after its first event: nothing is written that could
  // fail, and the upstream must still be let go.
  const Reply pausing = Reply::sse({{event}, {event, 30s}});
  const std::vector<Case> cases = {
      {"steady", steady, false},
      {"pausing", pausing, false},
      {"steady_h2", steady, true},
      {"pausing_h2", pausing, true},
  };
  Counters expected{{"requests_processed", cases.size() * kRepeats}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    upstream_.on(kPath, c.reply);
    for (std::size_t i = 0; i < kRepeats; ++i) {
      if (c.http2) {
        // The client gives up once the first event is in and closes its connection.
        auto res = http_request({.method = "POST",
                                 .url = proxy_->base_url() + kPath,
                                 .headers = {"Content-Type: application/json"},
                                 .body = request_body(c.model, "hi", true),
                                 .http2 = true,
                                 .timeout = 10s,
                                 .stop = [&](std::string_view body) { return body.find(event) != std::string::npos; }});
        EXPECT_TRUE(res.stopped) << "curl code " << res.curl_code;
        EXPECT_THAT(res.body, StartsWith(event));
        continue;
      }
      RawSocket client(proxy_->port);
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send(raw_chat(request_body(c.model, "hi", true))));
      auto got = client.read_until([&](const std::string& s) { return s.find(event) != std::string::npos; });
      ASSERT_THAT(got, HasSubstr(event));
    }
    EXPECT_TRUE(upstream_.wait_for_requests(kRepeats, 5s));
    expect_fds_released(3s);
    upstream_.clear_requests();
    add(expected, {{"per_model." + c.model + ".stream_requests", kRepeats}, {"remote.stream_requests", kRepeats}});
  }
  // A client that leaves is neither an upstream failure nor a completed stream.
  EXPECT_EQ(lines("ERROR", kServer, ".*").size(), 0u) << log();
  EXPECT_EQ(lines("INFO", kServer, "Stream complete .*").size(), 0u) << log();
  EXPECT_EQ(counters_moved(), expected);
  upstream_.clear_replies();
  expect_still_serving();
}

// ---- 9. The client sends its body slowly --------------------------------------------------------

TEST_F(FaultTest, SlowlySentBodyArrivesWhole) {
  ASSERT_NO_FATAL_FAILURE(start());
  warm_up();
  upstream_.on(kPath, Reply::json(200, kUpstreamAnswer));
  const std::string body = request_body("slow", "a body that takes its time to arrive");
  constexpr std::size_t kPiece = 4;

  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    RawSocket client(proxy_->port);
    ASSERT_TRUE(client.connected());
    std::string head =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "X-Quorvane-Bypass: true\r\n";
    head +=
        chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    ASSERT_TRUE(client.send(head));
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
      std::this_thread::sleep_for(50ms);
      std::string piece = body.substr(at, kPiece);
      if (chunked) {
        std::ostringstream size;
        size << std::hex << piece.size();
        piece = size.str() + "\r\n" + piece + "\r\n";
      }
      ASSERT_TRUE(client.send(piece));
    }
    if (chunked) {
      ASSERT_TRUE(client.send("0\r\n\r\n"));
    }
    auto response = client.read_response();
    EXPECT_THAT(response, StartsWith("HTTP/1.1 200 "));
    EXPECT_THAT(response, ::testing::EndsWith("\r\n\r\n" + kUpstreamAnswer));
  }
  auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.body, body);
  EXPECT_EQ(counters_moved(), (Counters{{"per_model.slow.input_tokens", 24},
                                        {"per_model.slow.output_tokens", 60},
                                        {"per_model.slow.requests", 2},
                                        {"remote.bypass_requests", 2},
                                        {"remote.input_tokens", 24},
                                        {"remote.output_tokens", 60},
                                        {"requests_processed", 2}}));
  expect_still_serving();
  expect_fds_released();
}

// ---- 10. Many connections that send nothing, or half a request ------------------------------------

TEST_F(FaultTest, IdleConnectionsDoNotStarveTheProxy) {
  ASSERT_NO_FATAL_FAILURE(start());
  warm_up();
  const std::string partial_body = raw_chat(request_body("idle", "never finished"));
  const std::vector<std::string> openings = {
      "",                                                           // nothing at all
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n",  // half a head
      partial_body.substr(0, partial_body.size() - 10),             // the head and most of the body
      "PRI * HTTP/2.0\r\n",                                         // half the HTTP/2 preface
  };
  std::vector<std::unique_ptr<RawSocket>> idle;
  for (std::size_t i = 0; i < 500 + 3 * 20; ++i) {
    const std::string& opening = i < 500 ? openings[0] : openings[1 + (i - 500) / 20];
    auto s = std::make_unique<RawSocket>(proxy_->port);
    ASSERT_TRUE(s->connected()) << i;
    if (!opening.empty()) {
      ASSERT_TRUE(s->send(opening)) << i;
    }
    idle.push_back(std::move(s));
  }
  // Wait until the proxy holds them all (give or take a pooled connection).
  const std::size_t held = fd_baseline_ + idle.size() - kFdAllowance;
  auto deadline = Clock::now() + 10s;
  while (fds().size() < held && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_GE(fds().size(), held);

  upstream_.on(kPath, Reply::json(200, kUpstreamAnswer));
  for (bool http2 : {false, true}) {
    auto health = http_request({.url = proxy_->base_url() + "/health", .http2 = http2});
    EXPECT_EQ(health.status, 200);
    auto res = chat(request_body("busy", "hi"), {"X-Quorvane-Bypass: true"}, http2);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, kUpstreamAnswer);
  }
  // None of the unfinished requests reached a handler.
  EXPECT_EQ(upstream_.request_count(), 2u);
  EXPECT_EQ(counters_moved(), (Counters{{"per_model.busy.input_tokens", 24},
                                        {"per_model.busy.output_tokens", 60},
                                        {"per_model.busy.requests", 2},
                                        {"remote.bypass_requests", 2},
                                        {"remote.input_tokens", 24},
                                        {"remote.output_tokens", 60},
                                        {"requests_processed", 2}}));
  idle.clear();
  expect_fds_released();
  expect_still_serving();
}

// ---- 11. The client goes away before the answer has begun ---------------------------------------

// A loopback listener that never accepts. Connections to it complete (the kernel queues them) and
// then take no more than a small receive buffer of what is sent. When `queue_full`, the queue is
// filled first, so that a new connection attempt goes unanswered instead.
class StuckListener {
 public:
  explicit StuckListener(bool queue_full) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, queue_full ? 0 : 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on the loopback");
    port_ = ntohs(addr.sin_port);
    // With a backlog of 0 the queue holds one connection; the kernel drops SYNs beyond it.
    if (queue_full) filler_ = std::make_unique<RawSocket>(port_);
  }
  ~StuckListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::unique_ptr<RawSocket> filler_;
};

// Every way a client leaves: closing its HTTP/1.1 connection, resetting its HTTP/2 stream while
// the connection stays, closing its HTTP/2 connection. Each leaves a streamed and a non-streamed
// request (bypassed, so that it goes straight upstream, unless `classified`).
class LeavingClients {
 public:
  LeavingClients(std::uint16_t port, const std::string& text, bool classified) : h2_reset_(port), h2_close_(port) {
    for (bool stream : {false, true}) {
      if (classified && stream) continue;  // streams skip classification
      requests_ += 3;
      const std::string model = stream ? "leaving_stream" : "leaving";
      const std::string body = request_body(model, text, stream);
      const bool bypass = !classified && !stream;
      auto h1 = std::make_unique<RawSocket>(port);
      if (!h1->send(raw_chat(body, bypass ? "X-Quorvane-Bypass: true\r\n" : ""))) throw std::runtime_error("send");
      h1_.push_back(std::move(h1));
      std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"}};
      if (bypass) headers.emplace_back("x-quorvane-bypass", "true");
      reset_ids_.push_back(h2_reset_.submit(kPath, body, headers));
      h2_close_.submit(kPath, body, headers);
    }
  }
  std::size_t requests() const { return requests_; }
  std::size_t connections() const { return requests_ / 3 + 2; }
  // The HTTP/2 connection whose streams were reset stays open after `leave`.
  static constexpr std::size_t kOpenAfterLeaving = 1;

  // Lets the HTTP/2 connections send their requests until `done` holds.
  bool send_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      h2_reset_.run_until([] { return false; }, 10ms);
      h2_close_.run_until([] { return false; }, 10ms);
      if (done()) return true;
    }
    return false;
  }

  void leave() {
    h1_.clear();
    for (auto id : reset_ids_) h2_reset_.cancel(id);
    h2_reset_.run_until([] { return false; }, 20ms);  // sends the resets
    h2_close_.close();
  }

 private:
  std::vector<std::unique_ptr<RawSocket>> h1_;
  H2Connection h2_reset_;
  H2Connection h2_close_;
  std::vector<std::int32_t> reset_ids_;
  std::size_t requests_ = 0;
};

// The upstream call ends when the client leaves, in every phase it can be in, long before any
// timeout would end it (upstream 20 s, connect 10 s): the proxy's descriptors come back at once,
// nothing is logged as an upstream failure, and the upstream is not sent the request later.
TEST_F(FaultTest, ClientLeavingBeforeTheAnswerEndsTheUpstreamCall) {
  struct Phase {
    const char* name;
    std::unique_ptr<StuckListener> listener;  // the upstream, when not the fake
    std::size_t body_bytes = 0;               // filler text in each request
  };
  Phase phases[] = {
      {"connecting", std::make_unique<StuckListener>(true)},
      // More than the socket buffers on both sides take: the upstream is still being sent it.
      {"sending", std::make_unique<StuckListener>(false), 6 * 1024 * 1024},
      {"waiting for the head", nullptr},
  };
  for (auto& phase : phases) {
    SCOPED_TRACE(phase.name);
    ProxyOptions options{.upstream_timeout_secs = 20, .server_yaml = "  max-body-mb: 8\n"};
    if (phase.listener) options.upstream_url = phase.listener->url();
    ASSERT_NO_FATAL_FAILURE(start(options));
    upstream_.on(kPath, Reply::never_answer());
    const std::string text(phase.body_bytes, 'x');
    // The first round makes each worker's client pools; the second is measured against what
    // the first left.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first round" : "second round");
      const std::size_t before = settled_fd_count();
      const std::size_t marks = lines("INFO", kServer, "Client left .*").size();
      const std::size_t arrived = lines("INFO", kServer, "Chat completion request: .*").size();
      LeavingClients clients(proxy_->port, text, false);
      // Every request has reached its handler, and holds its client connection and upstream socket.
      const std::size_t busy = before + clients.connections() + clients.requests();
      ASSERT_TRUE(clients.send_until([&] {
        return lines("INFO", kServer, "Chat completion request: .*").size() == arrived + clients.requests() &&
               fds().size() >= busy;
      })) << fds().size()
          << " < " << busy;
      if (!phase.listener) {
        ASSERT_TRUE(upstream_.wait_for_requests(clients.requests(), 5s));
      }
      const auto left = Clock::now();
      clients.leave();
      if (round == 1) {
        const std::size_t released = before + LeavingClients::kOpenAfterLeaving;
        while (fds().size() > released && Clock::now() < left + 3s) std::this_thread::sleep_for(20ms);
        EXPECT_LE(fds().size(), released);
      }
      EXPECT_EQ(await_lines("INFO", kServer, "Client left before the response was ready; its request was cancelled",
                            marks + clients.requests())
                    .size(),
                marks + clients.requests());
    }
    if (!phase.listener) {
      EXPECT_TRUE(upstream_.wait_for_open_connections(0, 1s));
    }
    EXPECT_EQ(lines("ERROR", kServer, ".*").size(), 0u) << log();
    upstream_.clear_replies();
    upstream_.clear_requests();
  }
}

// The same holds while the request waits for its classification by the local LLM: the LLM call
// ends, and the request does not go on to the upstream as if the LLM had failed.
TEST_F(FaultTest, ClientLeavingDuringClassificationEndsTheLlmCall) {
  ASSERT_NO_FATAL_FAILURE(start({.llm_timeout_secs = 20}));
  llm_.on(kPath, Reply::never_answer());
  upstream_.on(kPath, Reply::json(200, kUpstreamAnswer));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first round" : "second round");
    llm_.clear_requests();
    const std::size_t before = settled_fd_count();
    LeavingClients clients(proxy_->port, "please refactor this module", true);
    ASSERT_TRUE(clients.send_until([&] { return llm_.request_count() == clients.requests(); }));
    clients.leave();
    EXPECT_TRUE(llm_.wait_for_open_connections(0, 3s));
    if (round == 1) {
      const std::size_t released = before + LeavingClients::kOpenAfterLeaving;
      for (auto until = Clock::now() + 3s; fds().size() > released && Clock::now() < until;)
        std::this_thread::sleep_for(20ms);
      EXPECT_LE(fds().size(), released);
    }
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(upstream_.request_count(), 0u);
  EXPECT_EQ(lines("ERROR", ".*", ".*").size(), 0u) << log();
  EXPECT_EQ(lines("WARN", ".*", ".*").size(), 0u) << log();
}

}  // namespace
}  // namespace quorvane::testing
