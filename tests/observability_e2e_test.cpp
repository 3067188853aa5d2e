// /metrics and /dashboard through the real binary, after traffic through a fake upstream: the
// exposition is accepted by promtool and agrees with /stats; the page is one self-contained file.
// (What the page shows in a browser is checked by tests/ui, in `make ui-check`.)

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/stats.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kPath = "/v1/chat/completions";

std::string answer_with_usage(int prompt, int completion) {
  return R"({"id":"up","choices":[],"usage":{"prompt_tokens":)" + std::to_string(prompt) + R"(,"completion_tokens":)" +
         std::to_string(completion) + "}}";
}

// `promtool check metrics` over `body`: success when it exits 0 and reports no problem.
::testing::AssertionResult promtool_accepts(const std::string& body) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0)
    return ::testing::AssertionFailure()
           << "promtool is not installed: it comes with Debian's prometheus package, which "
              "scripts/install-deps.sh installs (make deps, or make test)";
  TempDir dir;
  const auto input = dir.write("metrics.txt", body);
  const auto output = dir.path() / "promtool.txt";
  const std::string command = "promtool check metrics < '" + input.string() + "' > '" + output.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream report_file(output);
  const std::string report((std::istreambuf_iterator<char>(report_file)), std::istreambuf_iterator<char>());
  if (status != 0 || !report.empty())
    return ::testing::AssertionFailure() << "promtool check metrics (status " << status << "):\n" << report;
  return ::testing::AssertionSuccess();
}

class Observability : public ::testing::Test {
 protected:
  void start(const std::string& yaml = "") {
    proxy_ = start_proxy({.upstream_url = upstream_.base_url() + "/v1",
                          .upstream_timeout_secs = 5,
                          .llm_endpoint = llm_.base_url() + kPath,
                          .llm_timeout_secs = 5,
                          .yaml = yaml});
    ASSERT_NE(proxy_, nullptr);
  }
  ClientResponse chat(const std::string& body, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return http_request({.method = "POST",
                         .url = proxy_->base_url() + kPath,
                         .headers = std::move(headers),
                         .body = body,
                         .timeout = 10s});
  }
  ClientResponse get(const std::string& path) { return http_request({.url = proxy_->base_url() + path}); }
  // /metrics once both peers have been probed (the first scrape starts the probes).
  std::string scrape_after_probes() {
    std::string body;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      body = get("/metrics").body;
      if (body.find("quorvane_peer_reachable{peer=\"local_model\"") != std::string::npos &&
          body.find("quorvane_peer_reachable{peer=\"upstream\"") != std::string::npos)
        break;
      std::this_thread::sleep_for(50ms);
    }
    return body;
  }

  FakeHttpServer upstream_;
  FakeHttpServer llm_;
  std::unique_ptr<RunningProxy> proxy_;
};

// Every route and outcome, streams completed and broken, a name that needs escaping, and the
// peers' probes: the exposition is valid, and what /stats also counts reads the same in both.
TEST_F(Observability, MetricsAfterTrafficAreValidAndAgreeWithStats) {
  // The local model answers 404: classification falls back to keywords. The fixed local answer
  // keeps a local_only request off both peers.
  ASSERT_NO_FATAL_FAILURE(
      start("routing:\n  local-answer: fixed\n  local-only-intents: [SHELL, META]\n"
            "  remote-only-intents: [ARCHITECTURE, EXPLORATION]\n"));
  const std::string weird = "we\\\"ird\\nmodel";  // JSON text of: we"ird, a line feed, model
  const std::string stream_events =
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":20}}\n\n"
      "data: [DONE]\n\n";
  upstream_.push(kPath, Reply::json(200, answer_with_usage(12, 30)).with_head_delay(300ms));
  upstream_.push(kPath, Reply::json(200, answer_with_usage(1, 2)));
  upstream_.push(kPath, Reply::json(429, R"({"error":"slow down"})"));
  upstream_.push(kPath, Reply::json(200, answer_with_usage(5, 6)));
  upstream_.push(kPath, Reply::sse({{stream_events}}));
  upstream_.push(kPath, Reply::sse({{"data: {}\n\n"}, {"data: {}\n\n", 5ms}}).drop_after(1));
  struct Request {
    std::string body;
    bool bypass;
    std::string route;
    long status;  // 0: the stream is cut
  } requests[] = {
      {R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", true, "bypass", 200},
      {R"({"model":")" + weird + R"(","messages":[{"role":"user","content":"hi"}]})", true, "bypass", 200},
      {R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", true, "bypass", 429},
      {R"({"model":"m","messages":[{"role":"user","content":"design a cache"}]})", false, "remote_only", 200},
      {R"({"model":"s","stream":true,"messages":[{"role":"user","content":"hi"}]})", false, "bypass", 200},
      {R"({"model":"s","stream":true,"messages":[{"role":"user","content":"hi"}]})", false, "bypass", 0},
      {R"({"model":"m","messages":[{"role":"user","content":"list the files please"}]})", false, "local_only", 200},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.body);
    auto res =
        chat(r.body, r.bypass ? std::vector<std::string>{"X-Quorvane-Bypass: true"} : std::vector<std::string>{});
    if (r.status == 0) {
      EXPECT_NE(res.curl_code, 0);
      continue;
    }
    EXPECT_EQ(res.status, r.status) << res.body;
    EXPECT_EQ(res.header("x-quorvane-route"), r.route);
  }
  EXPECT_EQ(chat("not json").status, 400);
  EXPECT_EQ(upstream_.request_count(), 6u);

  const std::string body = scrape_after_probes();
  EXPECT_TRUE(promtool_accepts(body)) << body;
  auto res = get("/metrics");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");

  const auto m = metric_samples(body);
  const auto stats = fetch_counters(proxy_->base_url());
  const auto metric = [&](const std::string& series) {
    auto it = m.find(series);
    return it == m.end() ? -1.0 : it->second;
  };
  const auto stat = [&](const std::string& key) { return static_cast<double>(stats.at(key)); };
  // What both report.
  const std::pair<std::string, std::string> same[] = {
      {"quorvane_requests_processed_total", "requests_processed"},
      {"quorvane_tokens_total{source=\"remote\",direction=\"input\"}", "remote.input_tokens"},
      {"quorvane_tokens_total{source=\"remote\",direction=\"output\"}", "remote.output_tokens"},
      {"quorvane_tokens_total{source=\"stream\",direction=\"input\"}", "remote.stream_input_tokens"},
      {"quorvane_tokens_total{source=\"stream\",direction=\"output\"}", "remote.stream_output_tokens"},
      {"quorvane_tokens_total{source=\"local\",direction=\"input\"}", "local.input_tokens_estimated"},
      {"quorvane_model_requests_total{model=\"m\"}", "per_model.m.requests"},
      {"quorvane_model_tokens_total{model=\"m\",direction=\"input\"}", "per_model.m.input_tokens"},
      {"quorvane_model_tokens_total{model=\"m\",direction=\"output\"}", "per_model.m.output_tokens"},
      {"quorvane_model_stream_requests_total{model=\"s\"}", "per_model.s.stream_requests"},
      {"quorvane_model_tokens_total{model=\"s\",direction=\"input\"}", "per_model.s.input_tokens"},
      {"quorvane_streams_started_total", "remote.stream_requests"},
      {"quorvane_streams_broken_total", "remote.stream_mid_errors"},
  };
  for (const auto& [series, key] : same) EXPECT_EQ(metric(series), stat(key)) << series << " against " << key;
  EXPECT_EQ(stat("requests_processed"), 7);
  EXPECT_EQ(stat("per_model.m.input_tokens"), 12 + 5);
  EXPECT_EQ(stat("remote.stream_input_tokens"), 10);
  EXPECT_EQ(stat("local.requests"), 1);

  // What only /metrics reports.
  const std::map<std::string, double> only{
      {"quorvane_chat_requests_total{route=\"bypass\",outcome=\"ok\"}", 4},
      {"quorvane_chat_requests_total{route=\"bypass\",outcome=\"error_status\"}", 1},
      {"quorvane_chat_requests_total{route=\"remote_only\",outcome=\"ok\"}", 1},
      {"quorvane_chat_requests_total{route=\"local_only\",outcome=\"ok\"}", 1},
      {"quorvane_chat_requests_total{route=\"fallback\",outcome=\"ok\"}", 0},
      {"quorvane_chat_requests_rejected_total", 1},
      {"quorvane_model_requests_total{model=\"we\\\"ird\\nmodel\"}", 1},
      {"quorvane_streams_completed_total", 1},
      {"quorvane_streams_open", 0},
      {"quorvane_peer_errors_total{peer=\"upstream\",kind=\"status\"}", 1},
      {"quorvane_peer_errors_total{peer=\"upstream\",kind=\"body\"}", 1},
      {"quorvane_peer_errors_total{peer=\"upstream\",kind=\"connect\"}", 0},
      {"quorvane_peer_time_to_first_byte_seconds_count{peer=\"upstream\"}", 6},
      {"quorvane_peer_time_to_first_byte_seconds_bucket{peer=\"upstream\",le=\"+Inf\"}", 6},
      {"quorvane_peer_time_to_first_byte_seconds_count{peer=\"local_model\"}", 0},
      {"quorvane_classification_seconds_count", 2},
      {"quorvane_peer_reachable{peer=\"upstream\",target=\"127.0.0.1:" + std::to_string(upstream_.port()) + "\"}", 1},
      {"quorvane_peer_reachable{peer=\"local_model\",target=\"127.0.0.1:" + std::to_string(llm_.port()) + "\"}", 1},
      {"quorvane_build_info{version=\"0.1.0\"}", 1},
  };
  for (const auto& [series, value] : only) EXPECT_EQ(metric(series), value) << series;
  // The answer held back 300 ms is above the 0.25 s bucket; the sum counts it.
  EXPECT_LE(metric("quorvane_peer_time_to_first_byte_seconds_bucket{peer=\"upstream\",le=\"0.25\"}"), 5);
  EXPECT_GE(metric("quorvane_peer_time_to_first_byte_seconds_sum{peer=\"upstream\"}"), 0.3);
  EXPECT_GT(metric("quorvane_process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(metric("quorvane_process_open_fds"), 3);
  EXPECT_LT(metric("quorvane_process_open_fds"), 200);
}

// When the local model answers local_only requests, its failures and answer times count under
// its own peer, and a peer that refuses connections reads as unreachable.
TEST_F(Observability, LocalModelExchangesCountUnderTheirPeer) {
  llm_.answer_with(kPath, [](const RecordedRequest& r) {
    if (r.body.find("User request:") != std::string::npos)
      return Reply::json(200, llm_reply(R"({"intent": "SHELL", "confidence": 0.95, "reasoning": "r"})"));
    return Reply::json(503, R"({"error":"loading"})");
  });
  upstream_.on(kPath, Reply::json(200, answer_with_usage(3, 4)));
  ASSERT_NO_FATAL_FAILURE(start("routing:\n  local-only-intents: [SHELL]\n  local-answer: model\n"));
  auto res = chat(R"({"model":"m","messages":[{"role":"user","content":"list the files"}]})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("x-quorvane-route"), "fallback");

  const auto m = metric_samples(scrape_after_probes());
  EXPECT_EQ(m.at("quorvane_peer_errors_total{peer=\"local_model\",kind=\"status\"}"), 1);
  EXPECT_EQ(m.at("quorvane_peer_time_to_first_byte_seconds_count{peer=\"local_model\"}"), 1);
  EXPECT_EQ(m.at("quorvane_chat_requests_total{route=\"fallback\",outcome=\"ok\"}"), 1);
  EXPECT_EQ(m.at("quorvane_chat_requests_total{route=\"local_only\",outcome=\"ok\"}"), 0);
  EXPECT_EQ(m.at("quorvane_classification_seconds_count"), 1);
}

// A probe's result stands for ten seconds: scrapes in between open no connection.
TEST_F(Observability, ScrapesReuseAFreshProbe) {
  ASSERT_NO_FATAL_FAILURE(start());
  scrape_after_probes();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/metrics").status, 200);
  // The fake server may accept the probe's connection a moment after the probe saw it open.
  for (auto deadline = std::chrono::steady_clock::now() + 2s;
       std::chrono::steady_clock::now() < deadline &&
       llm_.connections_accepted() + upstream_.connections_accepted() < 3;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(upstream_.connections_accepted(), 1u);
  // The other is start-up's probe, which logs whether the local model is there.
  EXPECT_EQ(llm_.connections_accepted(), 2u);
  EXPECT_EQ(upstream_.request_count(), 0u) << "a probe sends nothing";
}

TEST_F(Observability, UnreachablePeersReadAsZero) {
  // The default proxy options point both peers at a closed port.
  proxy_ = start_proxy();
  ASSERT_NE(proxy_, nullptr);
  const std::string target = "127.0.0.1:" + std::to_string(proxy_->closed.port());
  const auto m = metric_samples(scrape_after_probes());
  EXPECT_EQ(m.at("quorvane_peer_reachable{peer=\"upstream\",target=\"" + target + "\"}"), 0);
  EXPECT_EQ(m.at("quorvane_peer_reachable{peer=\"local_model\",target=\"" + target + "\"}"), 0);
}

// The page is the file in the sources, served whole: nothing in it loads from elsewhere, client
// text never becomes markup, and it polls both statistics routes every two seconds.
TEST_F(Observability, DashboardIsOneSelfContainedPageThatPolls) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto res = get("/dashboard");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "text/html; charset=utf-8");
  ASSERT_TRUE(res.header("content-security-policy"));
  EXPECT_NE(res.header("content-security-policy")->find("default-src 'none'"), std::string::npos);
  std::ifstream source(std::string(QUORVANE_SOURCE_DIR) + "/src/proxy/dashboard.html", std::ios::binary);
  EXPECT_EQ(res.body, std::string(std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>()));

  const std::string& page = res.body;
  for (const char* absent : {"http://", "https://", "src=", "href=", "@import", "url(", "innerHTML", "outerHTML",
                             "insertAdjacentHTML", "document.write"})
    EXPECT_EQ(page.find(absent), std::string::npos) << absent;
  for (const char* present : {"<script>", "<style>", "fetch(\"/stats\"", "fetch(\"/metrics\"", "POLL_MS = 2000",
                              "setInterval(poll, POLL_MS)", "textContent"})
    EXPECT_NE(page.find(present), std::string::npos) << present;
}

}  // namespace
}  // namespace quorvane::testing
