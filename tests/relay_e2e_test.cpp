// What travels through the real binary, both ways: the relay of every other path under /v1/, and
// the headers of the chat paths. Each case checks what the upstream received and what the client
// got, byte for byte where bytes matter.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/stats.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

// Headers a client sends, of every kind the proxy must tell apart.
const std::vector<std::string> kClientHeaders = {
    "Authorization: Bearer sk-test",
    "User-Agent: OpenAI/JS 7.74.1",
    "X-Stainless-OS: Linux",
    "Accept: application/json",
    "Accept-Language: de",
    "Session-Id: s-1",
    "X-Session-Affinity: a-1",
    "X-Client-Request-Id: c-1",
    "Accept-Encoding: gzip, br",
    "Connection: keep-alive, X-Hop",
    "X-Hop: gone",
    "Keep-Alive: timeout=5",
    "TE: trailers",
    "Proxy-Authorization: Basic Zm9vOmJhcg==",
    "X-Quorvane-Bypass: true",
};
// What of them must arrive, as sent.
const std::vector<std::pair<std::string, std::string>> kTravelling = {
    {"authorization", "Bearer sk-test"}, {"user-agent", "OpenAI/JS 7.74.1"}, {"x-stainless-os", "Linux"},
    {"accept", "application/json"},      {"accept-language", "de"},          {"session-id", "s-1"},
    {"x-session-affinity", "a-1"},       {"x-client-request-id", "c-1"},
};
// And what must not.
const std::vector<std::string> kStaying = {"x-hop", "keep-alive", "te", "proxy-authorization", "x-quorvane-bypass"};

// The end-to-end headers of an upstream answer, and one that only concerns its connection.
Reply with_answer_headers(Reply reply) {
  return std::move(reply)
      .with_header("x-request-id", "req-9")
      .with_header("openai-processing-ms", "12")
      .with_header("x-upstream-private", "kept")
      .with_header("set-cookie", "a=1")
      .with_header("keep-alive", "timeout=9");
}

class Relay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    upstream_ = new FakeHttpServer();
    ProxyOptions options;
    options.upstream_url = upstream_->base_url() + "/v1";
    options.upstream_timeout_secs = 5;
    options.server_yaml = "  max-body-mb: 1\n  models: both\n";
    options.yaml = "logging:\n  level: debug\n";
    proxy_ = start_proxy(options).release();
  }
  static void TearDownTestSuite() {
    delete proxy_;
    delete upstream_;
    proxy_ = nullptr;
    upstream_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(proxy_, nullptr);
    upstream_->clear_replies();
    upstream_->clear_requests();
  }

  static ClientResponse send(std::string method, const std::string& target, std::string body = {},
                             std::vector<std::string> headers = kClientHeaders) {
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return http_request({.method = std::move(method),
                         .url = proxy_->base_url() + target,
                         .headers = headers,
                         .body = body,
                         .timeout = 10s});
  }
  static RecordedRequest only_request() {
    EXPECT_TRUE(upstream_->wait_for_requests(1, 5s));
    auto all = upstream_->requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? RecordedRequest{} : all.front();
  }
  static void expect_client_headers_travelled(const RecordedRequest& got) {
    for (const auto& [name, value] : kTravelling) EXPECT_EQ(got.header(name), value) << name;
    for (const auto& name : kStaying) EXPECT_FALSE(got.header(name)) << name;
    EXPECT_EQ(got.header("accept-encoding"), "identity");
  }
  static void expect_answer_headers_relayed(const ClientResponse& res) {
    EXPECT_EQ(res.header("x-request-id"), "req-9");
    EXPECT_EQ(res.header("openai-processing-ms"), "12");
    EXPECT_EQ(res.header("x-upstream-private"), "kept");
    EXPECT_EQ(res.header("set-cookie"), "a=1");
    EXPECT_FALSE(res.header("keep-alive"));
    EXPECT_EQ(res.header("x-quorvane-route"), "bypass");
    EXPECT_EQ(res.header_count("access-control-allow-origin"), 1);
  }

  static FakeHttpServer* upstream_;
  static RunningProxy* proxy_;
};
FakeHttpServer* Relay::upstream_ = nullptr;
RunningProxy* Relay::proxy_ = nullptr;

TEST_F(Relay, EveryMethodPathQueryAndBodyGoesAsSentAndTheAnswerComesBackAsGiven) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string content_type, answer;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/responses?include=reasoning", R"({"model":"m", "input":"hi","x":[1.50]})", 200,
       "application/json; charset=utf-8", R"({"id":"resp_1","object":"response","usage":{"input_tokens":5}})"},
      {"GET", "/v1/responses/resp_1?stream=false", "", 200, "application/json", R"({"id":"resp_1"})"},
      {"POST", "/v1/responses/resp_1/cancel", "", 200, "application/json", R"({"id":"resp_1","status":"cancelled"})"},
      {"DELETE", "/v1/files/file-1", "", 200, "application/json", R"({"deleted":true})"},
      {"GET", "/v1/models/gpt-x", "", 200, "application/json", R"({"id":"gpt-x","object":"model"})"},
      {"POST", "/v1/some/new/endpoint", R"({"a":1})", 201, "application/vnd.example+json", R"({"ok":1})"},
      {"POST", "/v1/responses", R"({"model":"m"})", 429, "application/json", R"({"error":{"message":"slow down"}})"},
      {"GET", "/v1/files/file-1/content", "", 401, "text/plain; charset=utf-8", "no key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    upstream_->clear_requests();
    const std::string path = c.target.substr(0, c.target.find('?'));
    upstream_->on(path, with_answer_headers(Reply::fixed(c.status, c.answer, {{"content-type", c.content_type}}))
                            .with_header("retry-after", "3"));
    auto res = send(c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
    EXPECT_EQ(res.header("content-type"), c.content_type);
    EXPECT_EQ(res.header("retry-after"), "3");
    EXPECT_TRUE(res.header("content-length")) << "an answer with a length keeps one";
    expect_answer_headers_relayed(res);

    const RecordedRequest got = only_request();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.body, c.body);
    expect_client_headers_travelled(got);
    if (c.body.empty() && c.method != "POST") {
      EXPECT_FALSE(got.header("content-length")) << "a bodiless request states no length";
    }
  }
}

TEST_F(Relay, StreamsPassThroughUnchangedAndTheirUsageIsCounted) {
  const std::vector<std::string> events = {
      "event: response.created\ndata: {\"type\":\"response.created\",\"sequence_number\":0,\"response\":"
      "{\"id\":\"r\",\"usage\":null}}\n\n",
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"sequence_number\":1,"
      "\"delta\":\"usage\"}\n\n",
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"sequence_number\":2,\"response\":"
      "{\"id\":\"r\",\"usage\":{\"input_tokens\":11,\"output_tokens\":4,\"total_tokens\":15}}}\n\n",
  };
  std::vector<Chunk> chunks;
  std::string whole;
  for (const auto& e : events) {
    // Split inside the event, so that a line spans two chunks.
    chunks.push_back({e.substr(0, e.size() / 2)});
    chunks.push_back({e.substr(e.size() / 2)});
    whole += e;
  }
  upstream_->on("/v1/responses", Reply::sse(chunks, 200, {{"content-type", "text/event-stream; charset=utf-8"}}));
  const Counters before = fetch_counters(proxy_->base_url());
  auto res = send("POST", "/v1/responses", R"({"model":"m","input":"hi","stream":true})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, whole);
  EXPECT_EQ(res.header("content-type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(res.header("x-quorvane-route"), "bypass");
  EXPECT_EQ(only_request().body, R"({"model":"m","input":"hi","stream":true})");
  EXPECT_TRUE(
      counters_include(moved(before, fetch_counters(proxy_->base_url())), {{"relayed.responses.requests", 1},
                                                                           {"relayed.responses.input_tokens", 11},
                                                                           {"relayed.responses.output_tokens", 4}}));
}

TEST_F(Relay, UsageOfJsonAnswersIsCountedPerEndpoint) {
  upstream_->on("/v1/embeddings",
                Reply::json(200, R"({"object":"list","data":[],"usage":{"prompt_tokens":8,"total_tokens":8}})"));
  upstream_->on("/v1/completions",
                Reply::json(200, R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":6}})"));
  upstream_->on("/v1/responses", Reply::json(200, R"({"usage":{"input_tokens":2,"output_tokens":9}})"));
  upstream_->on("/v1/responses/resp_1", Reply::json(200, R"({"usage":{"input_tokens":2,"output_tokens":9}})"));
  const Counters before = fetch_counters(proxy_->base_url());
  // A stored response read back reports the usage counted when it was made.
  EXPECT_EQ(send("GET", "/v1/responses/resp_1").status, 200);
  EXPECT_EQ(send("POST", "/v1/embeddings", R"({"input":"x"})").status, 200);
  EXPECT_EQ(send("POST", "/v1/completions", R"({"prompt":"x"})").status, 200);
  EXPECT_EQ(send("POST", "/v1/responses", R"({"input":"x"})").status, 200);
  const std::string metrics = http_request({.url = proxy_->base_url() + "/metrics"}).body;
  // (No other test of this suite reaches the embeddings.)
  EXPECT_NE(metrics.find("\nquorvane_relayed_requests_total{endpoint=\"embeddings\",outcome=\"ok\"} 1\n"),
            std::string::npos);
  EXPECT_NE(metrics.find("\nquorvane_relayed_tokens_total{endpoint=\"embeddings\",direction=\"input\"} 8\n"),
            std::string::npos);
  EXPECT_TRUE(
      counters_include(moved(before, fetch_counters(proxy_->base_url())), {{"relayed.embeddings.requests", 1},
                                                                           {"relayed.embeddings.input_tokens", 8},
                                                                           {"relayed.completions.input_tokens", 3},
                                                                           {"relayed.completions.output_tokens", 6},
                                                                           {"relayed.responses.requests", 2},
                                                                           {"relayed.responses.input_tokens", 2},
                                                                           {"relayed.responses.output_tokens", 9}}));
}

TEST_F(Relay, FailuresAreTheProxysOwnAnswersAndSaySo) {
  // Over the body limit: refused before anything is sent.
  auto big = send("POST", "/v1/files", std::string(1024 * 1024 + 1, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.header("x-quorvane-route"), "bypass");
  EXPECT_EQ(upstream_->request_count(), 0u);

  // An upstream that cuts the connection without an answer.
  upstream_->on("/v1/responses", Reply::hangup());
  auto cut = send("POST", "/v1/responses", R"({"input":"x"})");
  EXPECT_EQ(cut.status, 502);
  EXPECT_EQ(cut.header("x-quorvane-route"), "bypass");
  EXPECT_NE(cut.body.find("UPSTREAM_ERROR"), std::string::npos) << cut.body;

  // Paths outside /v1/ are not relayed, and say so in the log.
  upstream_->clear_requests();
  EXPECT_EQ(send("GET", "/v2/models").status, 404);
  EXPECT_EQ(send("DELETE", "/v1").status, 404);
  EXPECT_TRUE(proxy_->process->wait_for_output("No route for GET /v2/models", 5s));
  EXPECT_TRUE(proxy_->process->wait_for_output("No route for DELETE /v1", 5s));
  EXPECT_EQ(upstream_->request_count(), 0u);
}

TEST_F(Relay, AClientThatLeavesMidStreamReleasesTheUpstream) {
  std::vector<Chunk> chunks = {{"data: {\"type\":\"response.created\"}\n\n"}};
  for (int i = 0; i < 50; ++i) chunks.push_back({"data: {\"type\":\"x\"}\n\n", 100ms});
  upstream_->on("/v1/responses", Reply::sse(chunks));
  ClientRequest request{.method = "POST",
                        .url = proxy_->base_url() + "/v1/responses",
                        .headers = {"Content-Type: application/json"},
                        .body = R"({"stream":true})",
                        .timeout = 10s,
                        .stop = [](std::string_view body) { return !body.empty(); }};
  auto res = http_request(request);
  EXPECT_TRUE(res.stopped);
  EXPECT_TRUE(upstream_->wait_for_open_connections(0, 3s)) << "the upstream stream was not given up";
  EXPECT_LT(upstream_->chunks_written(), 40u);
}

TEST_F(Relay, ModelListCanNameTheUpstreamsModelsAndTheLocalOne) {
  upstream_->on("/v1/models", Reply::json(200, R"({"object":"list","data":[{"id":"gpt-x","object":"model"}]})"));
  auto res = send("GET", "/v1/models");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"object":"list","data":[{"id":"gpt-x","object":"model"},{"created":1700000000,)"
                      R"("id":"qwen2-vl-7b-instruct-q4_k_m","object":"model","owned_by":"quorvane"}]})");
  EXPECT_EQ(only_request().header("authorization"), "Bearer sk-test");

  upstream_->on("/v1/models", Reply::json(401, R"({"error":"no key"})"));
  auto refused = send("GET", "/v1/models");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"no key"})");
}

TEST_F(Relay, ChatPathsPassHeadersBothWays) {
  const std::string answer = R"({"id":"c","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})";
  upstream_->on("/v1/chat/completions",
                with_answer_headers(Reply::fixed(200, answer, {{"content-type", "application/json; charset=utf-8"}})));
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  auto res = send("POST", "/v1/chat/completions", body);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, answer);
  EXPECT_EQ(res.header("content-type"), "application/json; charset=utf-8");
  expect_answer_headers_relayed(res);
  const RecordedRequest got = only_request();
  EXPECT_EQ(got.body, body);
  expect_client_headers_travelled(got);

  // A streamed request: its stream keeps the upstream's content type; an error answering it
  // comes back as the upstream framed it.
  upstream_->clear_requests();
  upstream_->on("/v1/chat/completions",
                with_answer_headers(Reply::sse({{Reply::sse_event(R"({"choices":[]})")}, {"data: [DONE]\n\n"}}, 200,
                                               {{"content-type", "text/event-stream; charset=utf-8"}})));
  const std::string streamed =
      R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"user","content":"hi"}]})";
  auto stream = send("POST", "/v1/chat/completions", streamed);
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.header("content-type"), "text/event-stream; charset=utf-8");
  expect_answer_headers_relayed(stream);
  expect_client_headers_travelled(only_request());

  upstream_->on("/v1/chat/completions", Reply::fixed(429, R"({"error":{"message":"slow"}})",
                                                     {{"content-type", "application/json"}, {"retry-after", "7"}}));
  auto limited = send("POST", "/v1/chat/completions", streamed);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"error":{"message":"slow"}})");
  EXPECT_EQ(limited.header("content-type"), "application/json");
  EXPECT_EQ(limited.header("retry-after"), "7");
  EXPECT_TRUE(limited.header("content-length"));
  EXPECT_EQ(limited.header("x-quorvane-route"), "bypass");
}

TEST(RelayDefaults, AShellLikeRequestWithoutALocalModelGetsTheUpstreamsAnswer) {
  FakeHttpServer upstream;
  const std::string answer = R"({"id":"up","choices":[{"index":0,"message":{"role":"assistant","content":"ls"}}]})";
  upstream.on("/v1/chat/completions", Reply::json(200, answer));
  ProxyOptions options;
  options.upstream_url = upstream.base_url() + "/v1";  // and no local model: its port is closed
  auto proxy = start_proxy(options);
  ASSERT_TRUE(proxy);
  auto res = http_request({.method = "POST",
                           .url = proxy->base_url() + "/v1/chat/completions",
                           .headers = {"Content-Type: application/json"},
                           .body = R"({"model":"m","messages":[{"role":"user","content":"list the files here"}]})",
                           .timeout = 20s});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, answer);
  EXPECT_EQ(upstream.request_count(), 1u);
  EXPECT_EQ(res.header("x-quorvane-route"), "fallback");

  // An upstream error is relayed, not turned into a success.
  upstream.on("/v1/chat/completions", Reply::json(429, R"({"error":"busy"})").with_header("retry-after", "2"));
  auto limited = http_request({.method = "POST",
                               .url = proxy->base_url() + "/v1/chat/completions",
                               .headers = {"Content-Type: application/json"},
                               .body = R"({"model":"m","messages":[{"role":"user","content":"list the files"}]})",
                               .timeout = 20s});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("retry-after"), "2");
}

}  // namespace
}  // namespace quorvane::testing
