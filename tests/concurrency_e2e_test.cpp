// Many clients at once through the real binary: bypass, routed and streamed requests over both
// protocols while /stats and /metrics are read. Every request must be answered whole and every one
// counted once, in both: the workers count apart and a reading sums them. Under the
// ThreadSanitizer build this is the test that puts the workers, the statistics and the HTTP
// clients under contention.

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/stats.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kClassification =
    R"({"id":"x","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":)"
    R"({"role":"assistant","content":"{\"intent\": \"REVIEW\", \"confidence\": 0.9}"},"finish_reason":"stop"}]})";

// The upstream answers every request with this stream; the non-streamed forwards relay it as it is.
const std::vector<Chunk> kStream = {
    {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", 0ms},
    {"data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,", 1ms},
    {"\"completion_tokens\":9}}\n\ndata: [DONE]\n\n", 1ms},
};

std::string joined(const std::vector<Chunk>& chunks) {
  std::string all;
  for (const auto& c : chunks) all += c.data;
  return all;
}

TEST(Concurrency, MixedTrafficOverBothProtocolsIsAnsweredAndCountedExactly) {
  FakeHttpServer upstream;
  FakeHttpServer llm;
  upstream.on("/v1/chat/completions", Reply::sse(kStream));
  llm.on("/v1/chat/completions", Reply::json(200, kClassification));
  auto proxy = start_proxy({.upstream_url = upstream.base_url() + "/v1",
                            .upstream_timeout_secs = 20,
                            .llm_endpoint = llm.base_url() + "/v1/chat/completions",
                            .llm_timeout_secs = 10});
  ASSERT_NE(proxy, nullptr);
  const std::string url = proxy->base_url() + "/v1/chat/completions";
  const std::string expected = joined(kStream);

  constexpr int kClients = 6;  // half over HTTP/1.1, half over HTTP/2
  // Each round: one bypass, one routed, one streamed request; 3,510 requests in all, so that a
  // count lost or doubled between the workers' counters would show in the totals.
  constexpr int kRounds = 195;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::string> errors(kClients);

  std::thread stats_reader([&] {
    for (bool metrics = false; !done.load(); metrics = !metrics) {
      auto res = http_request({.url = proxy->base_url() + (metrics ? "/metrics" : "/stats"), .http2 = false});
      const char* counter = metrics ? "quorvane_requests_processed_total " : "\"requests_processed\":";
      if (res.status != 200 || res.body.find(counter) == std::string::npos) failures += 1;
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const bool http2 = c % 2 == 1;
      for (int round = 0; round < kRounds; ++round) {
        struct Kind {
          const char* body;
          const char* header;
        };
        const Kind kinds[] = {
            {R"({"model":"b","messages":[{"role":"user","content":"hi"}]})", "X-Quorvane-Bypass: true"},
            {R"({"model":"r","messages":[{"role":"user","content":"review this"}]})", "X-Other: 1"},
            {R"({"model":"s","messages":[{"role":"user","content":"hi"}],"stream":true,)"
             R"("stream_options":{"include_usage":true}})",
             "X-Other: 1"},
        };
        for (const auto& kind : kinds) {
          auto res = http_request({.method = "POST",
                                   .url = url,
                                   .headers = {"Content-Type: application/json", kind.header},
                                   .body = kind.body,
                                   .http2 = http2,
                                   .timeout = 30s});
          if (res.curl_code != 0 || res.status != 200 || res.body != expected) {
            failures += 1;
            errors[c] = std::string(kind.body) + " → curl " + std::to_string(res.curl_code) + ", status " +
                        std::to_string(res.status) + ", body " + res.body.substr(0, 200);
          }
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  stats_reader.join();

  EXPECT_EQ(failures.load(), 0);
  for (const auto& e : errors) EXPECT_EQ(e, "");

  const std::uint64_t n = kClients * kRounds;
  const Counters stats = fetch_counters(proxy->base_url());
  EXPECT_TRUE(counters_include(stats, {{"requests_processed", 3 * n},
                                       {"remote.bypass_requests", n},
                                       {"remote.stream_requests", n},
                                       {"remote.stream_input_tokens", 5 * n},
                                       {"remote.stream_output_tokens", 9 * n},
                                       {"remote.stream_mid_errors", 0},
                                       {"per_model.b.input_tokens", 0},
                                       {"per_model.b.output_tokens", 0},
                                       {"per_model.b.requests", n},
                                       {"per_model.b.stream_requests", 0},
                                       {"per_model.s.input_tokens", 5 * n},
                                       {"per_model.s.output_tokens", 9 * n},
                                       {"per_model.s.stream_requests", n},
                                       {"routes.bypass", 2 * n}}));
  // The routed third is counted under the route its classification chose.
  std::uint64_t routed = 0;
  for (const auto& [key, value] : stats)
    if (key.starts_with("routes.") && key != "routes.bypass") routed += value;
  EXPECT_EQ(routed, n);

  // /metrics sums the same counts, and what /stats does not show: how every request ended, the
  // upstream's answer times, the classifications.
  const auto metrics = metric_samples(http_request({.url = proxy->base_url() + "/metrics"}).body);
  const auto metric = [&](const std::string& series) {
    auto it = metrics.find(series);
    return it == metrics.end() ? -1.0 : it->second;
  };
  double answered = 0, not_ok = 0;
  for (const auto& [series, value] : metrics) {
    if (!series.starts_with("quorvane_chat_requests_total{")) continue;
    (series.find("outcome=\"ok\"") != std::string::npos ? answered : not_ok) += value;
  }
  EXPECT_EQ(answered, 3.0 * n);
  EXPECT_EQ(not_ok, 0);
  const std::map<std::string, double> want{
      {"quorvane_requests_processed_total", 3.0 * n},
      {"quorvane_chat_requests_total{route=\"bypass\",outcome=\"ok\"}", 2.0 * n},
      {"quorvane_model_requests_total{model=\"b\"}", 1.0 * n},
      {"quorvane_model_stream_requests_total{model=\"s\"}", 1.0 * n},
      {"quorvane_tokens_total{source=\"stream\",direction=\"input\"}", 5.0 * n},
      {"quorvane_tokens_total{source=\"stream\",direction=\"output\"}", 9.0 * n},
      {"quorvane_streams_started_total", 1.0 * n},
      {"quorvane_streams_completed_total", 1.0 * n},
      {"quorvane_streams_broken_total", 0},
      {"quorvane_peer_time_to_first_byte_seconds_count{peer=\"upstream\"}", 3.0 * n},
      {"quorvane_peer_errors_total{peer=\"upstream\",kind=\"status\"}", 0},
      {"quorvane_classification_seconds_count", 1.0 * n},
  };
  for (const auto& [series, value] : want) EXPECT_EQ(metric(series), value) << series;
  // Routed forwards count only when the answer carries usage, which this stream does not: they
  // show in the upstream's and the classifier's counts instead.
  EXPECT_EQ(upstream.request_count(), static_cast<std::size_t>(3 * kClients * kRounds));
  EXPECT_EQ(llm.request_count(), static_cast<std::size_t>(kClients * kRounds)) << "only routed requests classify";

  // A sanitizer report in the proxy (the ThreadSanitizer build) fails the test with its text.
  EXPECT_EQ(proxy->process->err().find("Sanitizer"), std::string::npos) << proxy->process->err();
  EXPECT_TRUE(proxy->process->running());
}

}  // namespace
}  // namespace quorvane::testing
