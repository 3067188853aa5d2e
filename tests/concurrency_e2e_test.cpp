// Many clients at once through the real binary: bypass, routed and streamed requests over both
// protocols while /stats is read. Every request must be answered whole and every one counted once.
// Under the ThreadSanitizer build this is the test that puts the workers, the statistics locks and
// the HTTP clients under contention.

#include <atomic>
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
  constexpr int kRounds = 8;   // each round: one bypass, one routed, one streamed request
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::string> errors(kClients);

  std::thread stats_reader([&] {
    while (!done.load()) {
      auto res = http_request({.url = proxy->base_url() + "/stats", .http2 = false});
      if (res.status != 200 || res.body.find("\"requests_processed\":") == std::string::npos) failures += 1;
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
  EXPECT_TRUE(counters_include(fetch_counters(proxy->base_url()), {{"requests_processed", 3 * n},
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
                                                                   {"per_model.s.stream_requests", n}}));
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
