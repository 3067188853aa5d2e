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
#include "support/in_process_proxy.hpp"
#include "support/process.hpp"
#include "support/raw_socket.hpp"
#include "support/stats.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

// Sends client requests through the proxy to a scripted upstream and a scripted local LLM, then
// checks the response, what reached the upstream, the counters and the log. ProxyTest runs the
// proxy inside the test process, while ProxyProcessTest starts it as a child whose resident memory
// can be read from /proc. Replies are registered before the request that needs them, and the fakes
// go on recording requests until clear_requests(), so loops clear them before counting. Counters
// add up over a test, and log lines may trail the response, so several checks wait for them.
std::string classification(const std::string& intent, const std::string& confidence) {
  return R"({"intent": ")" + intent + R"(", "confidence": )" + confidence + R"(, "reasoning": "r"})";
}

// The usage figures are what the counters must show later: 12 in, 30 out, 42 in total.
const std::string kUpstreamAnswer =
    R"({"id":"up","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":30,"total_tokens":42}})";

// A chat request as a client sends it, with a JSON content type.
ClientResponse chat_to(const std::string& base_url, const std::string& body, std::vector<std::string> headers = {},
                       bool http2 = false) {
  // The JSON type is always added, so a test that needs another content type calls http_request
  // directly.
  headers.push_back("Content-Type: application/json");
  return http_request({.method = "POST",
                       .url = base_url + "/v1/chat/completions",
                       .headers = std::move(headers),
                       .body = body,
                       .http2 = http2,
                       .timeout = 10s});
}

// The handlers and forwards, on a server run in process.
class ProxyTest : public ::testing::Test {
 protected:
  // A listing limit of 2 makes a three-line user text long enough to be cut, and the fixed local
  // answer makes the local route's reply predictable. The upstream is given as a base URL, the LLM
  // as a complete endpoint.
  void SetUp() override {
    Config config = InProcessProxy::config(upstream_.base_url() + "/v1", llm_.base_url() + "/v1/chat/completions");
    config.text_compression.max_files_in_listing = 2;
    config.routing.local_answer = "fixed";
    proxy_ = std::make_unique<InProcessProxy>(std::move(config));
    ASSERT_TRUE(proxy_->ok());
  }

  ClientResponse chat(const std::string& body, std::vector<std::string> headers = {}, bool http2 = false) {
    return chat_to(proxy_->base_url(), body, std::move(headers), http2);
  }
  // Asks the running proxy over HTTP each time, so the result is a snapshot of that moment.
  Counters counters() { return fetch_counters(proxy_->base_url()); }
  std::string log() { return proxy_->log(); }

  // The proxy is declared last and so destroyed first, while both servers it may still be talking
  // to are alive.
  FakeHttpServer upstream_;
  FakeHttpServer llm_;
  std::unique_ptr<InProcessProxy> proxy_;
};

TEST_F(ProxyTest, BypassForwardsTheRequestAndRelaysTheAnswer) {
  upstream_.on("/v1/chat/completions", Reply::json(200, kUpstreamAnswer)
                                           .with_header("x-request-id", "abc")
                                           .with_header("x-ratelimit-remaining-tokens", "99")
                                           .with_header("x-upstream-private", "1"));
  // The space after the model and the trailing zero in 0.50 would not survive parsing and writing
  // the JSON again, so the equality check below proves that the bytes were passed on.
  const std::string body = R"({"model":"m", "messages":[{"role":"user","content":"hi"}],"seed":7,"temperature":0.50})";
  // The bypass value is in capitals here and in lower case in other tests; both must work.
  auto res = chat(body, {"Authorization: Bearer sk-1", "X-Quorvane-Bypass: TRUE", "X-Other: 1",
                         "OpenAI-Organization: org-1", "OpenAI-Project: proj-\xc3\xa9"});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kUpstreamAnswer);
  ASSERT_TRUE(res.header("content-type"));
  EXPECT_EQ(res.header("content-type"), "application/json");
  EXPECT_FALSE(res.header("x-quorvane-request-id")) << "only routed forwards copy the request id";
  ASSERT_TRUE(res.header("x-request-id"));
  EXPECT_EQ(res.header("x-request-id"), "abc");
  ASSERT_TRUE(res.header("x-ratelimit-remaining-tokens"));
  EXPECT_EQ(res.header("x-ratelimit-remaining-tokens"), "99");
  EXPECT_EQ(res.header("x-upstream-private"), "1") << "every end-to-end header comes back";

  auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].body, body) << "the client's bytes as they came";
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-1");
  EXPECT_EQ(requests[0].header("openai-organization"), "org-1");
  EXPECT_EQ(requests[0].header("openai-project"), "proj-\xc3\xa9") << "only authorization must be visible ASCII";
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("x-other"), "1");
  // The bypass header is meant for the proxy and stops there, while an unknown header such as
  // X-Other travels on.
  EXPECT_FALSE(requests[0].header("x-quorvane-bypass"));
  EXPECT_EQ(llm_.request_count(), 0u) << "bypass skips classification";

  // A bypassed request has a remote counter of its own and leaves remote.requests at 0, but it
  // still counts for its model and in requests_processed.
  EXPECT_TRUE(counters_include(counters(), {{"per_model.m.input_tokens", 12},
                                            {"per_model.m.output_tokens", 30},
                                            {"per_model.m.requests", 1},
                                            {"per_model.m.stream_requests", 0},
                                            {"per_model.m.total_tokens", 42},
                                            {"remote.bypass_requests", 1},
                                            {"remote.input_tokens", 12},
                                            {"remote.output_tokens", 30},
                                            {"remote.requests", 0},
                                            {"requests_processed", 1}}));
  EXPECT_NE(log().find("Chat completion request: model=m, messages=1, stream=false, bypass=true"), std::string::npos);
}

// An upstream error is relayed like any other answer: status 429 and its body reach the client,
// and the upstream's x-request-id comes back under the proxy's own header name.
TEST_F(ProxyTest, RoutedForwardSendsProcessedMessagesAndCopiesTheRequestId) {
  llm_.on("/v1/chat/completions", Reply::json(200, llm_reply(classification("REVIEW", "0.9"))));
  upstream_.on("/v1/chat/completions", Reply::json(429, R"({"error":"slow down"})").with_header("x-request-id", "r-1"));
  auto res = chat(R"({"model":"m","messages":[{"role":"system","content":"s\nt\nu"},)"
                  R"({"role":"user","content":[{"type":"text","text":"a\nb\nc"}]}],"tools":[{"type":"function",)"
                  R"("function":{"name":"f","description":"d","parameters":{}}}]})");
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body, R"({"error":"slow down"})");
  ASSERT_TRUE(res.header("x-quorvane-request-id"));
  EXPECT_EQ(res.header("x-quorvane-request-id"), "r-1");

  ASSERT_EQ(upstream_.request_count(), 1u);
  // The system message keeps its three lines. The user message had a single text part; it arrives
  // as a plain string, cut to the limit of 2 from SetUp behind the marker line.
  EXPECT_EQ(upstream_.requests()[0].body,
            R"({"model":"m","messages":[{"role":"system","content":"s\nt\nu"},)"
            R"({"role":"user","content":"[Output truncated: 3 lines -> showing first 2]\na\nb\n"}],)"
            R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{}}}]})");
  EXPECT_NE(log().find("Intent: REVIEW, Route: local_then_remote, Local: false"), std::string::npos) << log();
  // The 429 body carries no usage, so the tokens stay at 0 while the request itself is counted.
  EXPECT_TRUE(counters_include(counters(), {{"remote.bypass_requests", 0},
                                            {"remote.input_tokens", 0},
                                            {"remote.output_tokens", 0},
                                            {"remote.requests", 1}}));
}

// Request shapes real clients send, through every forward. Bypass sends the client's bytes; the
// stream forward the same bytes with usage reporting asked for in front; the routed forward
// rewrites the user messages only, so every other member must arrive as written.
TEST_F(ProxyTest, ClientShapesReachTheUpstreamOnEveryPath) {
  // ARCHITECTURE takes a remote route, so the routed requests reach the upstream instead of being
  // answered locally.
  llm_.on("/v1/chat/completions", Reply::json(200, llm_reply(classification("ARCHITECTURE", "0.9"))));
  upstream_.on("/v1/chat/completions", Reply::json(200, kUpstreamAnswer));
  struct Shape {
    const char* name;
    std::string members;                // the request's members after "model"
    std::vector<std::string> verbatim;  // must reach the upstream byte for byte on every path
  };
  // The uneven space and `zeta` before `alpha` are deliberate: sorting the keys or writing the
  // schema out again would change it, and the byte-for-byte search would then fail.
  const std::string schema = R"({"type":"object", "properties":{"zeta":{"type":"string"},"alpha":{"type":"number"}}})";
  // Has a null content and arguments that are themselves escaped JSON, two things that rewriting a
  // message could easily alter.
  const std::string tool_call = R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
                                R"("function":{"name":"ls","arguments":"{\"path\":\".\"}"}}]})";
  const std::string image =
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo=","detail":"high"}})";
  const std::string audio = R"({"type":"input_audio","input_audio":{"data":"UklGRg==","format":"wav"}})";
  const Shape shapes[] = {
      {"tools without description or parameters, structured output",
       R"("messages":[{"role":"developer","content":"be brief"},{"role":"user","content":"design a cache"}],)"
       R"("tools":[{"type":"function","function":{"name":"todo_read"}},{"type":"function","function":{"name":"ls",)"
       R"("description":"list","parameters":)" +
           schema +
           R"(,"strict":true}}],"tool_choice":"auto",)"
           R"("response_format":{"type":"json_schema","json_schema":{"name":"r","schema":)" +
           schema +
           R"(}},)"
           R"("max_completion_tokens":300,"seed":7,"user":"u-1","metadata":{"k":"v"},"store":false,)"
           R"("parallel_tool_calls":true,"reasoning_effort":"low","stop":"END")",
       {R"("parameters":)" + schema + R"(,"strict":true)",
        R"("response_format":{"type":"json_schema","json_schema":{"name":"r","schema":)" + schema,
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
    // The space after the model lets the exact comparison on the bypass path notice any change of
    // spacing.
    const std::string body = R"({"model":"m", )" + shape.members + "}";
    const std::string streamed = R"({"model":"m", "stream":true, )" + shape.members + "}";
    struct Path {
      const char* name;
      std::string sent;
      std::vector<std::string> headers;
      // Left empty for the routed path, where the user messages may be rewritten; there the
      // verbatim pieces are the whole check.
      std::optional<std::string> forwarded;  // the exact upstream body, where it is known
    } paths[] = {
        {"bypass", body, {"X-Quorvane-Bypass: true"}, body},
        {"routed", body, {}, std::nullopt},
        {"stream",
         streamed,
         {},
         R"({"stream_options":{"include_usage":true},"model":"m", "stream":true, )" + shape.members + "}"},
    };
    for (const auto& path : paths) {
      SCOPED_TRACE(path.name);
      // Drops what the previous path recorded, so that index 0 below is the request just sent.
      upstream_.clear_requests();
      auto res = chat(path.sent, path.headers);
      EXPECT_EQ(res.status, 200) << res.body;
      ASSERT_EQ(upstream_.request_count(), 1u);
      const std::string got = upstream_.requests()[0].body;
      if (path.forwarded) {
        EXPECT_EQ(got, *path.forwarded);
      }
      for (const auto& piece : shape.verbatim) EXPECT_NE(got.find(piece), std::string::npos) << piece << "\nin " << got;
    }
  }
  // Three shapes over three paths make nine requests, yet the LLM sees three: bypassed and
  // streamed requests go past the classifier.
  EXPECT_EQ(llm_.request_count(), std::size(shapes)) << "only the routed requests are classified";
}

// SHELL at 0.95 is answered by the proxy itself, with the fixed text chosen in SetUp.
TEST_F(ProxyTest, LocalRouteAnswersWithoutTheUpstream) {
  llm_.on("/v1/chat/completions", Reply::json(200, llm_reply(classification("SHELL", "0.95"))));
  auto res = chat(R"({"model":"client-model","messages":[{"role":"user","content":"list the files here"},)"
                  R"({"role":"assistant","content":"abc"}]})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(upstream_.request_count(), 0u);
  // 19 bytes / 4 = 4, 3 bytes / 4 = 0.
  auto created_at = res.body.find(R"("created":)");
  // The value of `created` is not known beforehand, so the body is compared in two pieces, up to
  // this member and from `id` onwards.
  ASSERT_NE(created_at, std::string::npos) << res.body;
  EXPECT_EQ(res.body.substr(0, created_at),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Task handled locally by QUORVANE.",)"
            R"("role":"assistant"}}],)");
  auto id_at = res.body.find(R"(,"id":)");
  // The model is the local one, not the `client-model` that was asked for. The answer text has 33
  // bytes, and 33 / 4 = 8 completion tokens; with the 4 prompt tokens that makes 12.
  EXPECT_EQ(res.body.substr(id_at),
            R"(,"id":"quorvane-local","model":"qwen2-vl-7b-instruct-q4_k_m","object":"chat.completion",)"
            R"("usage":{"completion_tokens":8,"prompt_tokens":4,"total_tokens":12}})");
  EXPECT_TRUE(counters_include(counters(), {{"local.input_tokens_estimated", 4}, {"local.requests", 1}}));
}

// A 500 from the LLM must not reach the client. The keyword classifier takes over, finds
// ARCHITECTURE in the user's text, and the request goes upstream as usual.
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
  ClosedPort closed;
  auto dead = closed.url();
  // The fixture's proxy has a working upstream, so this test starts another one as a child
  // process, aimed at the closed port.
  auto proxy = start_proxy({.upstream_url = dead + "/v1"});
  ASSERT_NE(proxy, nullptr);
  auto res = http_request({.method = "POST",
                           .url = proxy->base_url() + "/v1/chat/completions",
                           .headers = {"Content-Type: application/json", "X-Quorvane-Bypass: true"},
                           .body = R"({"model":"m","messages":[]})"});
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(
      res.body.rfind(R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )", 0),
      0u)
      << res.body;

  // Takes the stream forward instead, which must also end in a 502 and logs the details checked
  // below.
  auto streamed = http_request({.method = "POST",
                                .url = proxy->base_url() + "/v1/chat/completions",
                                .headers = {"Content-Type: application/json"},
                                .body = R"({"model":"m","messages":[],"stream":true})"});
  EXPECT_EQ(streamed.status, 502);
  auto target = dead.substr(7);
  // The probe's result may be logged after the client has its 502, so this waits. The output
  // checked afterwards is read once the line is there.
  EXPECT_TRUE(proxy->process->wait_for_output("TCP probe " + target + " → unreachable: Connection refused", 10s))
      << proxy->process->out();
  auto out = proxy->process->out();
  EXPECT_NE(out.find("Stream connect failed (model=m elapsed="), std::string::npos);
  EXPECT_NE(out.find("connect=true timeout=false body=false decode=false): "), std::string::npos) << out;
  // Both requests count as processed. The failed stream is counted as a stream request, while the
  // failed bypass leaves its counter at 0.
  EXPECT_TRUE(
      counters_include(fetch_counters(proxy->base_url()),
                       {{"remote.stream_requests", 1}, {"remote.bypass_requests", 0}, {"requests_processed", 2}}));
}

TEST_F(ProxyTest, BodyRejectionsAreNotCounted) {
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    long status;
  };
  // One case per kind of refusal: wrong content type, one byte over 2 MiB, JSON that breaks off,
  // and two that are valid JSON but not a valid chat request, for their shape and for an unknown
  // role.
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
    // An empty list stands for the usual JSON content type, so that a case fails for its body and
    // not for a missing header.
    if (headers.empty()) headers.push_back("Content-Type: application/json");
    auto res = http_request(
        {.method = "POST", .url = proxy_->base_url() + "/v1/chat/completions", .headers = headers, .body = c.body});
    EXPECT_EQ(res.status, c.status);
    ASSERT_TRUE(res.header("content-type"));
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
    // The reason the client got is in the log, once, as a warning of the server.
    EXPECT_TRUE(proxy_->wait_for_log(
        "quorvane::server: Rejected chat completion request: " + std::to_string(c.status) + " " + res.body, 5s))
        << log();
  }
  EXPECT_EQ(log().find("secret-text"), std::string::npos) << "a rejected request itself is never logged";
  // Counts warnings over the whole log, because the wait above is satisfied by one match and would
  // not notice a rejection logged twice.
  std::size_t warnings = 0;
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);)
    warnings += line.starts_with("WARN ") && line.find("Rejected chat completion request") != std::string::npos;
  EXPECT_EQ(warnings, std::size(cases));
  EXPECT_TRUE(counters_include(counters(), {{"requests_processed", 0}}));
  // The search is case-sensitive: the rejection lines have a lower-case `chat`, so a match could
  // come only from the line written for an accepted request.
  EXPECT_EQ(log().find("Chat completion request"), std::string::npos);
}

// A request forwarded as it came (bypassed, or streamed while streams are not classified) is only
// outlined, never read whole: its rejections are still those of a routed one, word for word.
TEST_F(ProxyTest, ForwardedAsItCameIsRejectedAlike) {
  // The faults sit in different depths: broken JSON, a bad role, a text part without its text in
  // the second message, a missing model, a name that is not a string, and a number where a flag
  // belongs.
  const std::string bodies[] = {
      R"({"model":"m","messages":[)",
      R"({"model":"m","messages":[{"role":"USER","content":"x"}]})",
      R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"user","content":[{"type":"text"}]}]})",
      R"({"messages":[{"role":"user","content":"a"}]})",
      R"({"model":"m","messages":[{"role":"user","content":"x","name":5}],"stream":null})",
      R"({"model":"m","messages":[],"stream":false,"stream_options":{"include_usage":1}})",
  };
  // The routed answer serves as the expected value for the bypassed one, so the two paths are
  // compared with each other and not with fixed wording.
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    auto routed = chat(body);
    auto bypassed = chat(body, {"X-Quorvane-Bypass: true"});
    EXPECT_TRUE(routed.status == 400 || routed.status == 422) << routed.status;
    EXPECT_EQ(bypassed.status, routed.status);
    EXPECT_EQ(bypassed.body, routed.body);
  }
  auto streamed = chat(R"({"model":"m","stream":true,"messages":[{"role":"USER","content":"x"}]})");
  EXPECT_EQ(streamed.status, 422);
  // Columns count from 1: 47 bytes come before the opening quote of `USER`, which makes it column
  // 48.
  EXPECT_EQ(streamed.body,
            "Failed to deserialize the JSON body into the target type: messages[0].role: unknown variant `USER`, "
            "expected one of `system`, `user`, `assistant`, `tool`, `developer`, `function` at line 1 column 48");
  EXPECT_EQ(upstream_.request_count(), 0u);
}

// The body limit is a setting: a screenshot-sized body passes, one over the limit is refused over
// both protocols without being buffered.
TEST(BodyLimit, ConfiguredLimitIsHonoured) {
  FakeHttpServer upstream;
  upstream.on("/v1/chat/completions", Reply::json(200, kUpstreamAnswer));
  // The limit is set to 3 MiB through the server settings, above the 2 MiB at which the other
  // fixture's proxy refuses.
  auto proxy = start_proxy({.upstream_url = upstream.base_url() + "/v1", .server_yaml = "  max-body-mb: 3\n"});
  ASSERT_NE(proxy, nullptr);
  const std::string head = R"({"model":"m","messages":[{"role":"user","content":")";
  // Pads the text so that the whole body has exactly `size` bytes; the 4 stands for the closing
  // quote, brace, bracket and brace. The size must be at least the length of the head plus 4, or
  // the unsigned subtraction wraps around.
  auto body_of = [&](std::size_t size) { return head + std::string(size - head.size() - 4, 'x') + R"("}]})"; };
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "h2" : "h1");
    upstream.clear_requests();
    // Exactly 3 MiB is still accepted, so the limit is inclusive; the refused body below is one
    // byte longer.
    const std::string fits = body_of(3 * 1024 * 1024);
    auto ok = http_request({.method = "POST",
                            .url = proxy->base_url() + "/v1/chat/completions",
                            .headers = {"Content-Type: application/json", "X-Quorvane-Bypass: true"},
                            .body = fits,
                            .http2 = http2});
    EXPECT_EQ(ok.status, 200);
    ASSERT_EQ(upstream.request_count(), 1u);
    // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 3 MiB.
    EXPECT_TRUE(upstream.requests()[0].body == fits) << "the body must arrive whole";
    auto refused = http_request({.method = "POST",
                                 .url = proxy->base_url() + "/v1/chat/completions",
                                 .headers = {"Content-Type: application/json"},
                                 .body = body_of(3 * 1024 * 1024 + 1),
                                 .http2 = http2});
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
  }
}

// The parameter says whether the client speaks HTTP/2, so the inherited fixture serves each stream
// test once per protocol.
class StreamTest : public ProxyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StreamTest, RelaysSseByteForByteAndCountsUsage) {
  const std::string usage = R"(data: {"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":9}})";
  // The pieces cover what a line-based reader can trip over: an SSE comment, CRLF line ends, and a
  // usage line that breaks off after 20 bytes and goes on in the next chunk.
  std::vector<Chunk> chunks = {
      {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n", 0ms},
      {": comment\r\n\r\n", 5ms},
      {usage.substr(0, 20), 5ms},  // the usage line split across two chunks
      {usage.substr(20) + "\n\n", 5ms},
      {"data: [DONE]\n\n", 5ms},
  };
  std::string sent;
  for (const auto& c : chunks) sent += c.data;
  // The status is 201 instead of the usual 200, so the check below shows that the upstream's
  // status is passed on.
  upstream_.on("/v1/chat/completions", Reply::sse(chunks, 201));

  // A client that asks for usage gets the upstream's bytes as they are and its request goes up as
  // it came. One that does not is asked for by the proxy, which counts the usage event but keeps
  // it from the client.
  struct Case {
    // The first request already asks for usage and must go up unchanged, extra member included.
    // The second starts with a space, and the usage option is inserted right after the opening
    // brace; its client gets everything but the usage event.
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
      ASSERT_TRUE(res.header(name)) << name;
      EXPECT_EQ(res.header(name), value);
    }
    ASSERT_EQ(upstream_.request_count(), 1u);
    EXPECT_EQ(upstream_.requests()[0].body, c.forwarded);
  }
  EXPECT_EQ(llm_.request_count(), 0u);

  // Two streams at 5 and 9 tokens give 10 and 18, so the usage event is counted even where the
  // client does not get to see it. Despite the bypass header, both count as stream requests.
  EXPECT_TRUE(counters_include(counters(), {{"per_model.s.input_tokens", 10},
                                            {"per_model.s.output_tokens", 18},
                                            {"per_model.s.requests", 0},
                                            {"per_model.s.stream_requests", 2},
                                            {"remote.stream_input_tokens", 10},
                                            {"remote.stream_mid_errors", 0},
                                            {"remote.stream_output_tokens", 18},
                                            {"remote.stream_requests", 2}}));
  // Waits, because the client can have the last byte before this line is written.
  EXPECT_TRUE(proxy_->wait_for_log("Stream complete (model=s elapsed=", 5s));
}

TEST_P(StreamTest, MidStreamDropIsCountedAndCutsTheClientOff) {
  // Three chunks are scripted and the connection drops after two, with no proper end of the
  // stream.
  upstream_.on("/v1/chat/completions",
               Reply::sse({{"data: {}\n\n", 0ms}, {"data: {}\n\n", 5ms}, {"data: {}\n\n", 5ms}}).drop_after(2));
  auto res =
      chat(R"({"model":"s","messages":[],"stream":true,"stream_options":{"include_usage":false}})", {}, GetParam());
  // The client must see a broken transfer; a clean end would pass a cut-off answer for a complete
  // one.
  EXPECT_NE(res.curl_code, 0);
  const std::string sent = "data: {}\n\ndata: {}\n\n";
  // Over HTTP/2 libcurl may drop data that arrives together with the reset: a prefix is all it owes.
  if (GetParam())
    EXPECT_EQ(sent.rfind(res.body, 0), 0u) << res.body;
  else
    EXPECT_EQ(res.body, sent);
  // The client turned usage off explicitly, and the proxy respects that instead of asking for it
  // on its own.
  EXPECT_EQ(upstream_.requests()[0].body,
            R"({"model":"s","messages":[],"stream":true,"stream_options":{"include_usage":false}})");
  EXPECT_TRUE(proxy_->wait_for_log("Stream mid-response disconnect (model=s elapsed=", 5s)) << log();
  EXPECT_TRUE(counters_include(counters(), {{"remote.stream_mid_errors", 1}}));
  // The proxy keeps serving.
  EXPECT_EQ(http_request({.url = proxy_->base_url() + "/health", .http2 = GetParam()}).status, 200);
}

// An error reply to a stream request is not dressed up as an event stream: it keeps its JSON
// content type and its length of 19 bytes.
TEST_P(StreamTest, NonSuccessStatusIsRelayedAsTheUpstreamFramedIt) {
  upstream_.on("/v1/chat/completions", Reply::json(401, R"({"error":"bad key"})"));
  auto res = chat(R"({"model":"s","messages":[],"stream":true})", {}, GetParam());
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, R"({"error":"bad key"})");
  EXPECT_EQ(res.header("content-type"), "application/json");
  EXPECT_EQ(res.header("content-length"), "19");
  EXPECT_TRUE(proxy_->wait_for_log("Stream upstream returned non-2xx: 401 Unauthorized (model=s)", 5s));
}

// Runs each stream test over both protocols and names the variants, so that a failure report shows
// which one broke.
INSTANTIATE_TEST_SUITE_P(Protocols, StreamTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Http2" : "Http1"; });

}  // namespace
}  // namespace quorvane::testing

namespace quorvane::testing {
namespace {

// Reads the resident set size from Linux's /proc, which gives it in kB; stol skips the leading
// blanks and stops before the unit. Returns -1 if the process has no such line or the file cannot
// be opened.
long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// What a process shows from outside (its memory) needs the binary in a process of its own.
class ProxyProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No LLM is configured here. The tests on this fixture send bypassed requests, streams, or
    // paths other than chat, none of which gets classified.
    proxy_ = start_proxy({.upstream_url = upstream_.base_url() + "/v1", .upstream_timeout_secs = 5});
    ASSERT_NE(proxy_, nullptr);
  }
  ClientResponse chat(const std::string& body, std::vector<std::string> headers = {}, bool http2 = false) {
    return chat_to(proxy_->base_url(), body, std::move(headers), http2);
  }

  FakeHttpServer upstream_;
  std::unique_ptr<RunningProxy> proxy_;
};

TEST_F(ProxyProcessTest, SlowClientOnALongStreamKeepsMemoryBounded) {
  // 32 MiB of SSE, offered as fast as the upstream can write it.
  std::vector<Chunk> chunks(512, Chunk{"data: " + std::string(64 * 1024 - 8, 'x') + "\n\n"});
  // Each chunk is exactly 64 KiB, as `data: ` and the two newlines fill the 8 bytes left out of
  // the padding; 512 of them make 32 MiB.
  upstream_.on("/v1/chat/completions", Reply::sse(std::move(chunks)));
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks resident in its quarantine (256 MiB by default), so RSS
  // would measure the allocator's churn rather than what the proxy holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Replaces the proxy started by SetUp. Options already in the environment are kept, with the
  // quarantine size added at the end.
  proxy_ = start_proxy({.upstream_url = upstream_.base_url() + "/v1",
                        .env = {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=1"}});
  ASSERT_NE(proxy_, nullptr);
#endif
  // Taken after a possible restart, so that both readings belong to the same process.
  const long before = rss_kib(proxy_->process->pid());

  // The small receive buffer leaves the kernel little room to hide the slow reading, so the
  // pressure soon reaches the proxy.
  RawSocket client(proxy_->port, {.receive_buffer = 4096});
  ASSERT_TRUE(client.connected());
  const std::string body = R"({"model":"s","messages":[],"stream":true})";
  ASSERT_TRUE(
      client.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body));

  // Read a trickle for a while: the proxy must hold back the upstream, not buffer for us.
  std::string received;
  // At most 150 reads of 1 KiB, about 150 KiB spread over at least 1.5 seconds, a tiny part of the
  // 32 MiB on offer. An empty read means that the stream ended too early.
  for (int i = 0; i < 150; ++i) {
    std::string piece = client.read_some(1024);
    ASSERT_FALSE(piece.empty()) << "the stream stopped after " << received.size() << " bytes";
    received += piece;
    std::this_thread::sleep_for(10ms);
  }
  // Read while the stream is still open; once the client has closed, the proxy could already have
  // let its buffers go.
  const long during = rss_kib(proxy_->process->pid());
  client.close();
  // What arrived is the stream's head and then its events, unchanged (chunked framing aside).
  const auto body_at = received.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(received.find("data: xxxxxxxx", body_at), std::string::npos);
  // The set holds the hex digits and line ends of the chunk framing plus the characters of `data:
  // x`. A byte outside it after the head would mean that the stream was altered.
  EXPECT_EQ(received.find_first_not_of("0123456789abcdef\r\ndat: x", body_at + 4), std::string::npos);
  EXPECT_LT(during - before, 12 * 1024) << "RSS grew from " << before << " KiB to " << during << " KiB";
  // The upstream was held back: socket buffers on the way take a few MiB, not the 32 MiB offered.
  EXPECT_LT(upstream_.chunks_written(), 400u) << "the proxy read the upstream faster than its client";
  EXPECT_EQ(http_request({.url = proxy_->base_url() + "/health"}).status, 200);
}

// After large answers, read whole for their usage on every worker, the memory they took goes back:
// neither the parsers that read them nor the allocator keep it.
TEST_F(ProxyProcessTest, LargeAnswersLeaveNoMemoryBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory for its own checks";
#endif
  // The usage stands behind 48 MiB of text, so the proxy has to get through the whole answer to
  // count it.
  const std::string big = R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":")" +
                          std::string(48 * 1024 * 1024, 'a') +
                          R"("}}],"usage":{"prompt_tokens":1,"completion_tokens":2}})";
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  // Both workers serve small answers before the baseline, so that their arenas and parsers exist.
  upstream_.on("/v1/chat/completions", Reply::json(200, R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(chat(body, {"X-Quorvane-Bypass: true"}).status, 200);
  // Measured after the warm-up, so that what the workers set up once is not taken for memory left
  // behind.
  const long before = rss_kib(proxy_->process->pid());
  upstream_.on("/v1/chat/completions", Reply::json(200, big));
  // A second endpoint with a large answer of 12 MiB, whose usage comes first and uses a different
  // member name.
  upstream_.on("/v1/responses",
               Reply::json(200, R"({"usage":{"input_tokens":1},"x":")" + std::string(12 * 1024 * 1024, 'b') + R"("})"));
  upstream_.on("/v1/small", Reply::json(200, "{}"));

  // Two at a time, so that each worker reads some.
  for (int round = 0; round < 3; ++round) {
    // Three rounds of two clients give six answers of 48 MiB and six of 12 MiB. The threads
    // capture locals by reference, which holds because they are joined before the round ends.
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c)
      clients.emplace_back([&] {
        EXPECT_EQ(chat(body, {"X-Quorvane-Bypass: true"}).body.size(), big.size());
        auto relayed = http_request({.method = "POST",
                                     .url = proxy_->base_url() + "/v1/responses",
                                     .headers = {"Content-Type: application/json"},
                                     .body = "{}",
                                     .timeout = 20s});
        EXPECT_EQ(relayed.status, 200);
      });
    for (auto& t : clients) t.join();
  }
  EXPECT_EQ(http_request({.url = proxy_->base_url() + "/v1/small"}).status, 200);
  const long after = rss_kib(proxy_->process->pid());
  // The limit of 6 MiB is far below the size of one large answer, so even a single one kept in
  // memory fails the test.
  EXPECT_LT(after - before, 6 * 1024) << "RSS went from " << before << " KiB to " << after << " KiB";
}

}  // namespace
}  // namespace quorvane::testing

namespace quorvane::testing {
namespace {

// An HTTP/2 header block made of one-byte references to a 4 KB dynamic-table entry decodes to
// gigabytes. The stream is reset once its fields run far past the head bound; memory stays flat.
TEST_F(ProxyProcessTest, Http2HeaderBombIsCutOffWithMemoryBounded) {
  // Builds an HTTP/2 frame by hand: three bytes of payload length, one of type, one of flags and
  // four of stream id, high byte first, then the payload. A client library would not send a header
  // block like this one.
  auto frame = [](std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    std::string f;
    for (int shift : {16, 8, 0}) f.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(flags));
    for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((stream >> shift) & 0xff));
    return f + payload;
  };
  // :method POST, :scheme http, :path /, :authority x; then "x-bomb: 4000 bytes", indexed.
  std::string block =
      std::string("\x83\x86\x84\x41\x01x", 6) + std::string("\x40\x06x-bomb\x7f\xa1\x1e", 11) + std::string(4000, 'a');
  // The connection preface and SETTINGS come first, as the protocol demands. HEADERS on stream 1
  // carries no flags, so the block stays open and CONTINUATION frames may follow. The explicit
  // string length is needed because the payload begins with a NUL.
  std::string bytes =
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, std::string("\0\1\0\1\0\0", 6)) + frame(1, 0, 1, block);
  // Sixteen frames of 16000 one-byte references are 256,000 copies of a value of 4000 bytes, about
  // 1 GB once decoded. No frame ends the block, so the proxy has to act before it is complete.
  for (int i = 0; i < 16; ++i) bytes += frame(9, 0, 1, std::string(16000, '\xbe'));  // CONTINUATION

  const long before = rss_kib(proxy_->process->pid());
  RawSocket client(proxy_->port);
  ASSERT_TRUE(client.connected());
  client.send(bytes);  // the proxy may stop reading once it has reset the stream
  std::string got;
  bool reset = false;
  // Ends at the expected reset or when a read brings nothing more. Frames can be split over reads,
  // so the bytes are collected and scanned again from the start each time.
  while (!reset) {
    std::string piece = client.read_some();
    if (piece.empty()) break;
    got += piece;
    for (std::size_t at = 0; at + 9 <= got.size();) {
      // The casts matter where char is signed: a length byte of 0x80 or more would otherwise turn
      // negative.
      const std::size_t length =
          (std::uint8_t(got[at]) << 16) | (std::uint8_t(got[at + 1]) << 8) | std::uint8_t(got[at + 2]);
      // The frame has not fully arrived yet, so scanning stops until the next read adds to it.
      if (at + 9 + length > got.size()) break;
      // Type 3 is RST_STREAM; bytes 5 to 8 hold the stream id, and its payload is the 4-byte error
      // code compared next.
      if (got[at + 3] == 3 && got.compare(at + 5, 4, std::string("\0\0\0\1", 4)) == 0 && length == 4)
        reset = got.compare(at + 9, 4, std::string("\0\0\0\x0b", 4)) == 0;  // ENHANCE_YOUR_CALM
      at += 9 + length;
    }
  }
  // The client socket is still open here, so the reading covers the proxy while it holds the
  // connection.
  const long during = rss_kib(proxy_->process->pid());
  EXPECT_TRUE(reset) << "no RST_STREAM with ENHANCE_YOUR_CALM for the stream";
  // 16 MiB is a small fraction of the 1 GB that the block would decode to, so storing the decoded
  // fields would go far past it.
  EXPECT_LT(during - before, 16 * 1024) << "RSS grew from " << before << " KiB to " << during << " KiB";
  EXPECT_EQ(http_request({.url = proxy_->base_url() + "/health"}).status, 200);
  // The request was cut off before its headers were complete, so nothing may have been forwarded.
  EXPECT_EQ(upstream_.request_count(), 0u);
}

TEST_F(ProxyTest, LargeRequestsArriveWholeOnReusedConnections) {
  upstream_.on("/v1/chat/completions", Reply::json(200, kUpstreamAnswer));
  // 1500 KiB stays under the 2 MiB limit of this fixture, yet is large enough to arrive in many
  // reads.
  const std::string text(1500 * 1024, 'a');
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":")" + text + R"("}]})";
  // HTTP/1.1 only: libcurl 7.88 fails a second prior-knowledge HTTP/2 request on a kept
  // connection (against nginx too); HTTP/2 streams sharing a connection are covered with a client
  // of our own in the listener tests.
  for (bool http2 : {false}) {
    upstream_.clear_requests();
    // The session is created outside the loop so that its connection is kept from one request to
    // the next; left-over bytes of one body would then spoil the following request.
    ClientSession session;
    for (int i = 0; i < 4; ++i) {
      auto res = session.request({.method = "POST",
                                  .url = proxy_->base_url() + "/v1/chat/completions",
                                  .headers = {"Content-Type: application/json", "X-Quorvane-Bypass: true"},
                                  .body = body,
                                  .http2 = http2,
                                  .timeout = 10s});
      ASSERT_EQ(res.status, 200) << "request " << i << ", curl code " << res.curl_code;
    }
    EXPECT_EQ(session.connections_opened(), 1) << "the four requests shared one connection";
    auto requests = upstream_.requests();
    ASSERT_EQ(requests.size(), 4u);
    // As with the large bodies above, EXPECT_TRUE keeps a failure from printing megabytes of text.
    for (const auto& r : requests) EXPECT_TRUE(r.body == body) << "a body arrived changed";
  }
}

}  // namespace
}  // namespace quorvane::testing
