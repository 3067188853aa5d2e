// The whole proxy path through the real binary, against a fake upstream and a fake local LLM.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

std::string classification(const std::string& intent, const std::string& confidence) {
  return R"({"intent": ")" + intent + R"(", "confidence": )" + confidence + R"(, "reasoning": "r"})";
}

const std::string kUpstreamAnswer =
    R"({"id":"up","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":30,"total_tokens":42}})";

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_ = start_proxy("llm:\n  endpoint: \"" + llm_.base_url() + "/v1/chat/completions\"\n  timeout-secs: 2\n"
                         "text-compression:\n  max-files-in-listing: 2\n",
                         {}, "  upstream-url: \"" + upstream_.base_url() + "/v1\"\n  upstream-timeout-secs: 5\n");
    ASSERT_NE(proxy_, nullptr);
  }

  ClientResponse chat(const std::string& body, std::vector<std::string> headers = {}, bool http2 = false) {
    headers.push_back("Content-Type: application/json");
    return http_request({.method = "POST", .url = proxy_->base_url() + "/v1/chat/completions",
                         .headers = std::move(headers), .body = body, .http2 = http2, .timeout = 10s});
  }
  std::string stats() { return http_request({.url = proxy_->base_url() + "/stats"}).body; }
  std::string log() { return proxy_->process->out(); }

  FakeHttpServer upstream_;
  FakeHttpServer llm_;
  std::unique_ptr<RunningProxy> proxy_;
};

TEST_F(ProxyTest, BypassForwardsTheRequestAndRelaysTheAnswer) {
  upstream_.on("/v1/chat/completions", Reply::json(200, kUpstreamAnswer)
                                           .with_header("x-request-id", "abc")
                                           .with_header("x-ratelimit-remaining-tokens", "99")
                                           .with_header("x-upstream-private", "1"));
  const std::string body = R"({"model":"m", "messages":[{"role":"user","content":"hi"}],"seed":7,"temperature":0.50})";
  auto res = chat(body, {"Authorization: Bearer sk-1", "X-Quorvane-Bypass: TRUE", "X-Other: 1",
                         "OpenAI-Organization: org-1", "OpenAI-Project: proj-\xc3\xa9"});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kUpstreamAnswer);
  ASSERT_NE(res.header("content-type"), nullptr);
  EXPECT_EQ(*res.header("content-type"), "application/json");
  EXPECT_EQ(res.header("x-quorvane-request-id"), nullptr) << "only routed forwards copy the request id";
  ASSERT_NE(res.header("x-request-id"), nullptr);
  EXPECT_EQ(*res.header("x-request-id"), "abc");
  ASSERT_NE(res.header("x-ratelimit-remaining-tokens"), nullptr);
  EXPECT_EQ(*res.header("x-ratelimit-remaining-tokens"), "99");
  EXPECT_EQ(res.header("x-upstream-private"), nullptr);

  auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].body, body) << "the client's bytes as they came";
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-1");
  EXPECT_EQ(requests[0].header("openai-organization"), "org-1");
  EXPECT_FALSE(requests[0].header("openai-project")) << "a value beyond visible ASCII is not passed on";
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_FALSE(requests[0].header("x-other"));
  EXPECT_FALSE(requests[0].header("x-quorvane-bypass"));
  EXPECT_EQ(llm_.request_count(), 0u) << "bypass skips classification";

  EXPECT_NE(stats().find(R"("per_model":{"m":{"input_tokens":12,"output_tokens":30,"requests":1,"stream_requests":0,)"
                         R"("total_tokens":42}},"remote":{"bypass_requests":1,"input_tokens":12,"output_tokens":30,)"
                         R"("requests":0,)"),
            std::string::npos)
      << stats();
  EXPECT_NE(stats().find(R"("requests_processed":1,)"), std::string::npos);
  EXPECT_NE(log().find("Chat completion request: model=m, messages=1, stream=false, bypass=true"), std::string::npos);
}

TEST_F(ProxyTest, RoutedForwardSendsProcessedMessagesAndCopiesTheRequestId) {
  llm_.on("/v1/chat/completions", Reply::json(200, llm_reply(classification("REVIEW", "0.9"))));
  upstream_.on("/v1/chat/completions", Reply::json(429, R"({"error":"slow down"})").with_header("x-request-id", "r-1"));
  auto res = chat(R"({"model":"m","messages":[{"role":"system","content":"s\nt\nu"},)"
                  R"({"role":"user","content":[{"type":"text","text":"a\nb\nc"}]}],"tools":[{"type":"function",)"
                  R"("function":{"name":"f","description":"d","parameters":{}}}]})");
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body, R"({"error":"slow down"})");
  ASSERT_NE(res.header("x-quorvane-request-id"), nullptr);
  EXPECT_EQ(*res.header("x-quorvane-request-id"), "r-1");

  ASSERT_EQ(upstream_.request_count(), 1u);
  EXPECT_EQ(upstream_.requests()[0].body,
            R"({"model":"m","messages":[{"role":"system","content":"s\nt\nu"},)"
            R"({"role":"user","content":"[Output truncated: 3 lines -> showing first 2]\na\nb\n"}],)"
            R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{}}}]})");
  EXPECT_NE(log().find("Intent: REVIEW, Route: local_then_remote, Local: false"), std::string::npos) << log();
  EXPECT_NE(stats().find(R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":1,)"),
            std::string::npos)
      << stats();
}

// Request shapes real clients send, through every forward. Bypass sends the client's bytes; the
// stream forward the same bytes with usage reporting asked for in front; the routed forward
// rewrites the user messages only, so every other member must arrive as written.
TEST_F(ProxyTest, ClientShapesReachTheUpstreamOnEveryPath) {
  llm_.on("/v1/chat/completions", Reply::json(200, llm_reply(classification("ARCHITECTURE", "0.9"))));
  upstream_.on("/v1/chat/completions", Reply::json(200, kUpstreamAnswer));
  struct Shape {
    const char* name;
    std::string members;                // the request's members after "model"
    std::vector<std::string> verbatim;  // must reach the upstream byte for byte on every path
  };
  const std::string schema = R"({"type":"object", "properties":{"zeta":{"type":"string"},"alpha":{"type":"number"}}})";
  const std::string tool_call = R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
                                R"("function":{"name":"ls","arguments":"{\"path\":\".\"}"}}]})";
  const std::string image = R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo=","detail":"high"}})";
  const std::string audio = R"({"type":"input_audio","input_audio":{"data":"UklGRg==","format":"wav"}})";
  const Shape shapes[] = {
      {"tools without description or parameters, structured output",
       R"("messages":[{"role":"developer","content":"be brief"},{"role":"user","content":"design a cache"}],)"
       R"("tools":[{"type":"function","function":{"name":"todo_read"}},{"type":"function","function":{"name":"ls",)"
       R"("description":"list","parameters":)" + schema + R"(,"strict":true}}],"tool_choice":"auto",)"
       R"("response_format":{"type":"json_schema","json_schema":{"name":"r","schema":)" + schema + R"(}},)"
       R"("max_completion_tokens":300,"seed":7,"user":"u-1","metadata":{"k":"v"},"store":false,)"
       R"("parallel_tool_calls":true,"reasoning_effort":"low","stop":"END")",
       {R"("parameters":)" + schema + R"(,"strict":true)", R"("response_format":{"type":"json_schema","json_schema":{"name":"r","schema":)" + schema,
        R"({"type":"function","function":{"name":"todo_read"}})", R"("max_completion_tokens":300)", R"("seed":7)",
        R"("user":"u-1")", R"("metadata":{"k":"v"})", R"("store":false)", R"("parallel_tool_calls":true)",
        R"("reasoning_effort":"low")", R"("stop":"END")", R"({"role":"developer","content":"be brief"})"}},
      {"tool-call history",
       R"("messages":[{"role":"user","content":"explain the architecture"},)" + tool_call +
           R"(,{"role":"tool","content":"a.txt","tool_call_id":"call_1"}],"logprobs":true,"top_logprobs":2)",
       {tool_call, R"({"role":"tool","content":"a.txt","tool_call_id":"call_1"})", R"("logprobs":true)",
        R"("top_logprobs":2)"}},
      {"image and audio parts",
       R"("messages":[{"role":"user","content":[{"type":"text","text":"what does this design show"},)" + image + "," +
           audio + "]}]",
       {image, audio}},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string body = R"({"model":"m", )" + shape.members + "}";
    const std::string streamed = R"({"model":"m", "stream":true, )" + shape.members + "}";
    struct Path {
      const char* name;
      std::string sent;
      std::vector<std::string> headers;
      std::optional<std::string> forwarded;  // the exact upstream body, where it is known
    } paths[] = {
        {"bypass", body, {"X-Quorvane-Bypass: true"}, body},
        {"routed", body, {}, std::nullopt},
        {"stream", streamed, {}, R"({"stream_options":{"include_usage":true},"model":"m", "stream":true, )" + shape.members + "}"},
    };
    for (const auto& path : paths) {
      SCOPED_TRACE(path.name);
      upstream_.clear_requests();
      auto res = chat(path.sent, path.headers);
      EXPECT_EQ(res.status, 200) << res.body;
      ASSERT_EQ(upstream_.request_count(), 1u);
      const std::string got = upstream_.requests()[0].body;
      if (path.forwarded) EXPECT_EQ(got, *path.forwarded);
      for (const auto& piece : shape.verbatim) EXPECT_NE(got.find(piece), std::string::npos) << piece << "\nin " << got;
    }
  }
  EXPECT_EQ(llm_.request_count(), std::size(shapes)) << "only the routed requests are classified";
}

TEST_F(ProxyTest, LocalRouteAnswersWithoutTheUpstream) {
  llm_.on("/v1/chat/completions", Reply::json(200, llm_reply(classification("SHELL", "0.95"))));
  auto res = chat(R"({"model":"client-model","messages":[{"role":"user","content":"list the files here"},)"
                  R"({"role":"assistant","content":"abc"}]})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(upstream_.request_count(), 0u);
  // 19 bytes / 4 = 4, 3 bytes / 4 = 0.
  auto created_at = res.body.find(R"("created":)");
  ASSERT_NE(created_at, std::string::npos) << res.body;
  EXPECT_EQ(res.body.substr(0, created_at),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Task handled locally by QUORVANE.",)"
            R"("role":"assistant"}}],)");
  auto id_at = res.body.find(R"(,"id":)");
  EXPECT_EQ(res.body.substr(id_at),
            R"(,"id":"quorvane-local","model":"qwen2-vl-7b-instruct-q4_k_m","object":"chat.completion",)"
            R"("usage":{"completion_tokens":8,"prompt_tokens":4,"total_tokens":12}})");
  EXPECT_NE(stats().find(R"("local":{"input_tokens_estimated":4,"requests":1})"), std::string::npos);
}

TEST_F(ProxyTest, LlmDownFallsBackToKeywords) {
  llm_.on("/v1/chat/completions", Reply::text(500, "boom"));
  upstream_.on("/v1/chat/completions", Reply::json(200, kUpstreamAnswer));
  auto res = chat(R"({"model":"m","messages":[{"role":"user","content":"please refactor this module"}]})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(upstream_.request_count(), 1u);
  EXPECT_NE(log().find("LLM classification failed: "), std::string::npos) << log();
  EXPECT_NE(log().find("Intent: ARCHITECTURE, Route: remote_only, Local: false"), std::string::npos) << log();
}

TEST_F(ProxyTest, UpstreamFailuresBecome502) {
  // A refused connection: the routed forward logs it, the client gets the JSON error.
  auto dead = "http://127.0.0.1:" + std::to_string(free_port());
  auto proxy = start_proxy("", {}, "  upstream-url: \"" + dead + "/v1\"\n");
  ASSERT_NE(proxy, nullptr);
  auto res = http_request({.method = "POST", .url = proxy->base_url() + "/v1/chat/completions",
                           .headers = {"Content-Type: application/json", "X-Quorvane-Bypass: true"},
                           .body = R"({"model":"m","messages":[]})"});
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body.rfind(R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )", 0), 0u)
      << res.body;

  auto streamed = http_request({.method = "POST", .url = proxy->base_url() + "/v1/chat/completions",
                                .headers = {"Content-Type: application/json"},
                                .body = R"({"model":"m","messages":[],"stream":true})"});
  EXPECT_EQ(streamed.status, 502);
  auto target = dead.substr(7);
  EXPECT_TRUE(proxy->process->wait_for_output("TCP probe " + target + " → unreachable: Connection refused", 10s))
      << proxy->process->out();
  auto out = proxy->process->out();
  EXPECT_NE(out.find("Stream connect failed (model=m elapsed="), std::string::npos);
  EXPECT_NE(out.find("connect=true timeout=false body=false decode=false): "), std::string::npos) << out;
  auto s = http_request({.url = proxy->base_url() + "/stats"}).body;
  EXPECT_NE(s.find(R"("stream_requests":1,)"), std::string::npos) << s;
}

TEST_F(ProxyTest, BodyRejectionsAreNotCounted) {
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    long status;
  };
  const Case cases[] = {
      {{"Content-Type: text/plain"}, R"({"model":"m","messages":[]})", 415},
      {{}, std::string(2 * 1024 * 1024 + 1, ' '), 413},
      {{}, R"({"model":"m","messages":[)", 400},
      {{}, R"([1])", 422},
      {{}, R"({"model":"m","messages":[{"role":"USER","content":"secret-text"}]})", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::vector<std::string> headers = c.headers;
    if (headers.empty()) headers.push_back("Content-Type: application/json");
    auto res = http_request({.method = "POST", .url = proxy_->base_url() + "/v1/chat/completions",
                             .headers = headers, .body = c.body});
    EXPECT_EQ(res.status, c.status);
    ASSERT_NE(res.header("content-type"), nullptr);
    EXPECT_EQ(*res.header("content-type"), "text/plain; charset=utf-8");
    // The reason the client got is in the log, once, as a warning of the server.
    EXPECT_TRUE(proxy_->process->wait_for_output(
        "quorvane::server: Rejected chat completion request: " + std::to_string(c.status) + " " + res.body, 5s))
        << log();
  }
  EXPECT_EQ(log().find("secret-text"), std::string::npos) << "a rejected request itself is never logged";
  std::size_t warnings = 0;
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);)
    warnings += line.find(" WARN ") != std::string::npos && line.find("Rejected chat completion request") != std::string::npos;
  EXPECT_EQ(warnings, std::size(cases));
  EXPECT_NE(stats().find(R"("requests_processed":0,)"), std::string::npos);
  EXPECT_EQ(log().find("Chat completion request"), std::string::npos);
}

// The body limit is a setting: a screenshot-sized body passes, one over the limit is refused over
// both protocols without being buffered.
TEST(BodyLimit, ConfiguredLimitIsHonoured) {
  FakeHttpServer upstream;
  upstream.on("/v1/chat/completions", Reply::json(200, kUpstreamAnswer));
  auto proxy = start_proxy("", {}, "  upstream-url: \"" + upstream.base_url() + "/v1\"\n  max-body-mb: 3\n");
  ASSERT_NE(proxy, nullptr);
  const std::string head = R"({"model":"m","messages":[{"role":"user","content":")";
  auto body_of = [&](std::size_t size) { return head + std::string(size - head.size() - 4, 'x') + R"("}]})"; };
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "h2" : "h1");
    upstream.clear_requests();
    const std::string fits = body_of(3 * 1024 * 1024);
    auto ok = http_request({.method = "POST", .url = proxy->base_url() + "/v1/chat/completions",
                            .headers = {"Content-Type: application/json", "X-Quorvane-Bypass: true"},
                            .body = fits, .http2 = http2});
    EXPECT_EQ(ok.status, 200);
    ASSERT_EQ(upstream.request_count(), 1u);
    EXPECT_TRUE(upstream.requests()[0].body == fits) << "the body must arrive whole";
    auto refused = http_request({.method = "POST", .url = proxy->base_url() + "/v1/chat/completions",
                                 .headers = {"Content-Type: application/json"}, .body = body_of(3 * 1024 * 1024 + 1),
                                 .http2 = http2});
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
  }
}

class StreamTest : public ProxyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StreamTest, RelaysSseByteForByteAndCountsUsage) {
  const std::string usage = R"(data: {"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":9}})";
  std::vector<Chunk> chunks = {
      {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n", 0ms},
      {": comment\r\n\r\n", 5ms},
      {usage.substr(0, 20), 5ms},  // the usage line split across two chunks
      {usage.substr(20) + "\n\n", 5ms},
      {"data: [DONE]\n\n", 5ms},
  };
  std::string sent;
  for (const auto& c : chunks) sent += c.data;
  upstream_.on("/v1/chat/completions", Reply::sse(chunks, 201));

  // A client that asks for usage gets the upstream's bytes as they are and its request goes up as
  // it came. One that does not is asked for by the proxy, which counts the usage event but keeps
  // it from the client.
  struct Case {
    std::string request, forwarded, received;
  } cases[] = {
      {R"({"model":"s", "messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true,"x":1}})",
       R"({"model":"s", "messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true,"x":1}})",
       sent},
      {R"( {"model":"s", "messages":[{"role":"user","content":"hi"}],"stream":true})",
       R"( {"stream_options":{"include_usage":true},"model":"s", "messages":[{"role":"user","content":"hi"}],"stream":true})",
       "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n: comment\r\n\r\ndata: [DONE]\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    upstream_.clear_requests();
    auto res = chat(c.request, {"X-Quorvane-Bypass: true"}, GetParam());
    EXPECT_EQ(res.curl_code, 0);
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, c.received);
    for (auto [name, value] : {std::pair{"content-type", "text/event-stream"}, std::pair{"cache-control", "no-cache"},
                               std::pair{"x-accel-buffering", "no"}}) {
      ASSERT_NE(res.header(name), nullptr) << name;
      EXPECT_EQ(*res.header(name), value);
    }
    ASSERT_EQ(upstream_.request_count(), 1u);
    EXPECT_EQ(upstream_.requests()[0].body, c.forwarded);
  }
  EXPECT_EQ(llm_.request_count(), 0u);

  auto s = stats();
  EXPECT_NE(s.find(R"("per_model":{"s":{"input_tokens":10,"output_tokens":18,"requests":0,"stream_requests":2,)"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find(R"("stream_input_tokens":10,"stream_mid_errors":0,"stream_output_tokens":18,"stream_requests":2,)"),
            std::string::npos)
      << s;
  EXPECT_TRUE(proxy_->process->wait_for_output("Stream complete (model=s elapsed=", 5s));
}

TEST_P(StreamTest, MidStreamDropIsCountedAndCutsTheClientOff) {
  upstream_.on("/v1/chat/completions",
               Reply::sse({{"data: {}\n\n", 0ms}, {"data: {}\n\n", 5ms}, {"data: {}\n\n", 5ms}}).drop_after(2));
  auto res = chat(R"({"model":"s","messages":[],"stream":true,"stream_options":{"include_usage":false}})", {},
                  GetParam());
  EXPECT_NE(res.curl_code, 0);
  const std::string sent = "data: {}\n\ndata: {}\n\n";
  // Over HTTP/2 libcurl may drop data that arrives together with the reset: a prefix is all it owes.
  if (GetParam()) EXPECT_EQ(sent.rfind(res.body, 0), 0u) << res.body;
  else EXPECT_EQ(res.body, sent);
  EXPECT_EQ(upstream_.requests()[0].body,
            R"({"model":"s","messages":[],"stream":true,"stream_options":{"include_usage":false}})");
  EXPECT_TRUE(proxy_->process->wait_for_output("Stream mid-response disconnect (model=s elapsed=", 5s)) << log();
  EXPECT_NE(stats().find(R"("stream_mid_errors":1,)"), std::string::npos);
  // The proxy keeps serving.
  EXPECT_EQ(http_request({.url = proxy_->base_url() + "/health", .http2 = GetParam()}).status, 200);
}

TEST_P(StreamTest, NonSuccessStatusIsRelayedAsAStream) {
  upstream_.on("/v1/chat/completions", Reply::json(401, R"({"error":"bad key"})"));
  auto res = chat(R"({"model":"s","messages":[],"stream":true})", {}, GetParam());
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, R"({"error":"bad key"})");
  EXPECT_EQ(*res.header("content-type"), "text/event-stream");
  EXPECT_TRUE(proxy_->process->wait_for_output("Stream upstream returned non-2xx: 401 Unauthorized (model=s)", 5s));
}

INSTANTIATE_TEST_SUITE_P(Protocols, StreamTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Http2" : "Http1"; });

}  // namespace
}  // namespace quorvane::testing

namespace quorvane::testing {
namespace {

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST_F(ProxyTest, SlowClientOnALongStreamKeepsMemoryBounded) {
  // 32 MiB of SSE, offered as fast as the upstream can write it.
  std::vector<Chunk> chunks(512, Chunk{"data: " + std::string(64 * 1024 - 8, 'x') + "\n\n"});
  upstream_.on("/v1/chat/completions", Reply::sse(std::move(chunks)));
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks resident in its quarantine (256 MiB by default), so RSS
  // would measure the allocator's churn rather than what the proxy holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  proxy_ = start_proxy("", {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=1"},
                       "  upstream-url: \"" + upstream_.base_url() + "/v1\"\n");
  ASSERT_NE(proxy_, nullptr);
#endif
  const long before = rss_kib(proxy_->process->pid());

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(proxy_->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string body = R"({"model":"s","messages":[],"stream":true})";
  const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));

  // Read a trickle for a while: the proxy must hold back the upstream, not buffer for us.
  char buf[1024];
  std::size_t received = 0;
  for (int i = 0; i < 150; ++i) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    received += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(10ms);
  }
  const long during = rss_kib(proxy_->process->pid());
  ::close(fd);
  EXPECT_LT(received, 1u << 20);
  EXPECT_LT(during - before, 12 * 1024) << "RSS grew from " << before << " KiB to " << during << " KiB";
  EXPECT_EQ(http_request({.url = proxy_->base_url() + "/health"}).status, 200);
}

}  // namespace
}  // namespace quorvane::testing

namespace quorvane::testing {
namespace {

TEST_F(ProxyTest, LargeRequestsArriveWholeOnReusedConnections) {
  upstream_.on("/v1/chat/completions", Reply::json(200, kUpstreamAnswer));
  const std::string text(1500 * 1024, 'a');
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":")" + text + R"("}]})";
  for (int i = 0; i < 4; ++i) {
    auto res = chat(body, {"X-Quorvane-Bypass: true"});
    ASSERT_EQ(res.status, 200) << "request " << i;
  }
  auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) EXPECT_EQ(r.body, body);
}

}  // namespace
}  // namespace quorvane::testing
