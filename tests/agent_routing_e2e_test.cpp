// Routing for coding agents, through the real binary: streamed requests classified, local_only
// answered by the local model (a fake that classifies, streams and calls tools), a task's tool
// loop kept on one route by the classification cache, and the fallback when the local model fails.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/stats.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kPath = "/v1/chat/completions";
const std::string kUpstreamAnswer =
    R"({"id":"up","model":"gpt-client","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":30,"total_tokens":42}})";
const std::string kUpstreamEvents =
    Reply::sse_event(R"({"id":"up","choices":[{"delta":{"content":"remote"}}]})") + "data: [DONE]\n\n";

// The routing lists spelled out: a routing section without them would empty them.
const std::string kRouting =
    "routing:\n  local-only-intents: [SHELL, META]\n  remote-only-intents: [ARCHITECTURE, EXPLORATION]\n";

// ---- The fake local model ---------------------------------------------------------------------

bool is_classification(const RecordedRequest& r) { return r.body.find("User request:") != std::string::npos; }

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One event of the local model's stream: its own model name, as a local server writes it.
std::string local_event(const std::string& choices, const std::string& extra = "") {
  return Reply::sse_event(R"({"id":"loc","object":"chat.completion.chunk","model":"local-gguf","choices":)" + choices +
                          extra + "}");
}

// Classifies by keywords of the user's text, and answers as a model: a tool call while the
// conversation holds fewer than two tool results, then text. Streams when asked, with usage when
// asked. Texts with "break it" fail before answering, with "cut it" break off after the first event.
Reply local_model(const RecordedRequest& r) {
  if (is_classification(r)) {
    const std::string_view text = std::string_view(r.body).substr(r.body.find("User request:"));
    std::string intent = "ARCHITECTURE", confidence = "0.9";
    if (text.find("list the files") != std::string_view::npos)
      intent = "SHELL", confidence = "0.95";
    else if (text.find("review") != std::string_view::npos)
      intent = "REVIEW";
    return Reply::json(
        200, llm_reply(R"({"intent": ")" + intent + R"(", "confidence": )" + confidence + R"(, "reasoning": "r"})"));
  }
  if (r.body.find("break it") != std::string::npos) return Reply::json(500, R"({"error":"model not loaded"})");
  if (r.body.find("not json") != std::string::npos) return Reply::text(200, "<html>busy</html>", "text/html");
  if (r.body.find("named twice") != std::string::npos)
    return Reply::json(200, R"({"model":"local-gguf","choices":[{"index":0,"message":{"role":"assistant",)"
                            R"("content":"ok"},"finish_reason":"stop"}],"model":"local-gguf"})");
  const bool stream = r.body.find(R"("stream":true)") != std::string::npos;
  const bool usage = r.body.find(R"("include_usage":true)") != std::string::npos;
  const std::size_t results = count(r.body, R"("role":"tool")");
  const std::string call = R"({"index":0,"id":"call_)" + std::to_string(results) +
                           R"(","type":"function","function":{"name":"run","arguments":"{\"cmd\":\"ls\"}"}})";
  if (!stream) {
    const std::string message = results < 2 ? R"({"role":"assistant","content":null,"tool_calls":[)" + call + "]}"
                                            : R"({"role":"assistant","content":"done locally"})";
    return Reply::json(200, R"({"id":"loc","object":"chat.completion","model":"local-gguf","choices":[{"index":0,)"
                            R"("message":)" +
                                message + R"(,"finish_reason":")" + (results < 2 ? "tool_calls" : "stop") +
                                R"("}],"usage":{"prompt_tokens":100,"completion_tokens":7,"total_tokens":107}})");
  }
  std::vector<Chunk> chunks;
  chunks.push_back({local_event(R"([{"index":0,"delta":{"role":"assistant"}}])")});
  if (results < 2) {
    chunks.push_back({local_event(R"([{"index":0,"delta":{"tool_calls":[)" + call + "]}}]")});
    chunks.push_back({local_event(R"([{"index":0,"delta":{},"finish_reason":"tool_calls"}])")});
  } else {
    chunks.push_back({local_event(R"([{"index":0,"delta":{"content":"done locally"}}])")});
    chunks.push_back({local_event(R"([{"index":0,"delta":{},"finish_reason":"stop"}])")});
  }
  if (usage)
    chunks.push_back({local_event("[]", R"(,"usage":{"prompt_tokens":100,"completion_tokens":7,"total_tokens":107})")});
  chunks.push_back({"data: [DONE]\n\n"});
  Reply reply = Reply::sse(std::move(chunks));
  if (r.body.find("cut it") != std::string::npos) reply.drop_after(1);
  return reply;
}

std::string user_request(const std::string& text, bool stream, const std::string& more_messages = "") {
  return R"({"model":"gpt-client","messages":[{"role":"user","content":")" + text + R"("})" + more_messages +
         R"(],"tools":[{"type":"function","function":{"name":"run","parameters":{"type":"object"}}}])" +
         (stream ? R"(,"stream":true,"stream_options":{"include_usage":true}})" : "}");
}

// The model names of every JSON object in a body, or of every event of a stream.
std::vector<std::string> models_in(const std::string& body) {
  std::vector<std::string> models;
  simdjson::dom::parser parser;
  auto read = [&](std::string_view json) {
    auto doc = parser.parse(json);
    if (doc.error()) return;
    if (auto m = doc["model"].get_string(); !m.error()) models.emplace_back(m.value());
  };
  if (!body.starts_with("data: ")) {
    read(body);
    return models;
  }
  for (std::size_t at = 0; at < body.size();) {
    std::size_t end = body.find('\n', at);
    if (end == std::string::npos) end = body.size();
    std::string_view line(body.data() + at, end - at);
    if (line.starts_with("data: {")) read(line.substr(6));
    at = end + 1;
  }
  return models;
}

class AgentRouting : public ::testing::Test {
 protected:
  void start(const std::string& routing_keys) {
    llm_.answer_with(kPath, local_model);
    upstream_.answer_with(kPath, [](const RecordedRequest& r) {
      return r.body.find(R"("stream":true)") != std::string::npos ? Reply::sse({{kUpstreamEvents}})
                                                                  : Reply::json(200, kUpstreamAnswer);
    });
    proxy_ = start_proxy({.upstream_url = upstream_.base_url() + "/v1",
                          .upstream_timeout_secs = 5,
                          .llm_endpoint = llm_.base_url() + kPath,
                          .llm_timeout_secs = 5,
                          .llm_yaml = "  model: \"local-gguf\"\n",
                          .yaml = kRouting + routing_keys});
    ASSERT_NE(proxy_, nullptr);
  }
  ClientResponse chat(const std::string& body, std::vector<std::string> headers = {}, bool http2 = false) {
    headers.push_back("Content-Type: application/json");
    return http_request({.method = "POST",
                         .url = proxy_->base_url() + kPath,
                         .headers = std::move(headers),
                         .body = body,
                         .http2 = http2,
                         .timeout = 10s});
  }
  std::size_t classifications() const {
    std::size_t n = 0;
    for (const auto& r : llm_.requests()) n += is_classification(r);
    return n;
  }
  std::size_t local_answers() const { return llm_.request_count() - classifications(); }
  void clear() {
    llm_.clear_requests();
    upstream_.clear_requests();
  }

  FakeHttpServer upstream_;
  FakeHttpServer llm_;
  std::unique_ptr<RunningProxy> proxy_;
};

// Each route, streamed and not, with the new settings off (as before them) and on.
TEST_F(AgentRouting, EachRouteStreamedAndNotWithTheSettingsOffAndOn) {
  struct Case {
    const char* text;
    bool stream;
    bool bypass;
    const char* route;  // x-quorvane-route
    const char* where;  // "upstream", "model" (the local model) or "fixed"
  };
  struct Setting {
    const char* name;
    std::string keys;
    std::vector<Case> cases;
  };
  const Setting settings[] = {
      {"off, fixed answer",
       "  local-answer: fixed\n",
       {
           {"list the files", false, false, "local_only", "fixed"},
           {"list the files", true, false, "bypass", "upstream"},  // streams are not classified
           {"refactor the parser", false, false, "remote_only", "upstream"},
           {"please review this", false, false, "local_then_remote", "upstream"},
           {"list the files", false, true, "bypass", "upstream"},
       }},
      {"classified streams, fixed answer",
       "  classify-streams: true\n  local-answer: fixed\n",
       {
           {"list the files", true, false, "local_only", "fixed"},
           {"refactor the parser", true, false, "remote_only", "upstream"},
       }},
      {"classified streams, model answer (the default)",
       "  classify-streams: true\n",
       {
           {"list the files", false, false, "local_only", "model"},
           {"list the files", true, false, "local_only", "model"},
           {"refactor the parser", true, false, "remote_only", "upstream"},
           {"please review this", true, false, "local_then_remote", "upstream"},
           {"list the files", true, true, "bypass", "upstream"},
       }},
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.name);
    ASSERT_NO_FATAL_FAILURE(start(setting.keys));
    for (const auto& c : setting.cases) {
      SCOPED_TRACE(std::string(c.text) + (c.stream ? ", streamed" : "") + (c.bypass ? ", bypassed" : ""));
      clear();
      std::vector<std::string> headers;
      if (c.bypass) headers.push_back("X-Quorvane-Bypass: true");
      auto res = chat(user_request(c.text, c.stream), headers);
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.header("x-quorvane-route"), c.route);
      EXPECT_EQ(res.header("content-type"), c.stream ? "text/event-stream" : "application/json");
      const std::string where = c.where;
      EXPECT_EQ(upstream_.request_count(), where == "upstream" ? 1u : 0u);
      EXPECT_EQ(local_answers(), where == "model" ? 1u : 0u);
      const bool streams_classified = setting.keys.find("classify-streams") != std::string::npos;
      EXPECT_EQ(classifications(), c.bypass || (c.stream && !streams_classified) ? 0u : 1u);
      if (where == "upstream") {
        EXPECT_EQ(res.body, c.stream ? kUpstreamEvents : kUpstreamAnswer);
      } else {
        // The client sees the model it asked for, in every event; the fixed answer names the
        // local model, as it always has.
        const auto models = models_in(res.body);
        ASSERT_FALSE(models.empty()) << res.body;
        for (const auto& m : models) EXPECT_EQ(m, where == "model" ? "gpt-client" : "local-gguf") << res.body;
      }
      if (where == "model") {
        // The local model got the client's request, tools and all, under its own name.
        const std::string sent = llm_.requests().back().body;
        EXPECT_EQ(sent, [&] {
          std::string b = user_request(c.text, c.stream);
          b.replace(b.find("gpt-client"), 10, "local-gguf");
          return b;
        }());
      }
      if (c.stream && where == "upstream" && std::string(c.route) != "bypass") {
        // A routed stream carries the processed messages and asks for usage.
        EXPECT_THAT(upstream_.requests().back().body, HasSubstr(R"("stream_options":{"include_usage":true})"));
      }
    }
  }
}

// An agent's tool loop against the local model: three turns on the same task, each streamed, the
// first two answered with a tool call and the last with text. The task is classified once.
TEST_F(AgentRouting, LocalToolLoopStaysLocalAndIsClassifiedOnce) {
  ASSERT_NO_FATAL_FAILURE(
      start("  classify-streams: true\n  local-answer: model\n  classification-cache-entries: 64\nlogging:\n  level: "
            "debug\n"));
  const std::string task = "list the files in src";
  std::string history;
  for (int turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE(turn);
    auto res = chat(user_request(task, true, history));
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header("x-quorvane-route"), "local_only");
    EXPECT_TRUE(res.body.ends_with("data: [DONE]\n\n")) << res.body;
    for (const auto& m : models_in(res.body)) EXPECT_EQ(m, "gpt-client");
    const std::string id = "call_" + std::to_string(turn);
    if (turn < 2) {
      EXPECT_THAT(res.body, HasSubstr(R"("tool_calls":[{"index":0,"id":")" + id +
                                      R"(","type":"function",)"
                                      R"("function":{"name":"run","arguments":"{\"cmd\":\"ls\"}"}}])"));
      history += R"(,{"role":"assistant","content":null,"tool_calls":[{"id":")" + id +
                 R"(","type":"function","function":{"name":"run","arguments":"{\"cmd\":\"ls\"}"}}]},)"
                 R"({"role":"tool","tool_call_id":")" +
                 id + R"(","content":"a.c\nb.c"})";
    } else {
      EXPECT_THAT(res.body, HasSubstr(R"("delta":{"content":"done locally"})"));
    }
  }
  EXPECT_EQ(classifications(), 1u) << "one classification per task";
  EXPECT_EQ(local_answers(), 3u);
  EXPECT_EQ(upstream_.request_count(), 0u);
  // The local server's own usage counts (100 prompt tokens a turn).
  EXPECT_TRUE(
      counters_include(fetch_counters(proxy_->base_url()),
                       {{"local.requests", 3}, {"local.input_tokens_estimated", 300}, {"remote.stream_requests", 0}}));
  EXPECT_TRUE(proxy_->process->wait_for_output("quorvane::pipeline: Classification cache hit: intent=SHELL", 5s))
      << proxy_->process->out();
}

// The local model failing: before its answer starts, the request goes upstream as the client
// sent it; after, the client's stream breaks off as an upstream's would.
TEST_F(AgentRouting, LocalModelFailuresFallBackOrBreakTheStream) {
  ASSERT_NO_FATAL_FAILURE(start("  classify-streams: true\n  local-answer: model\n"));
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    clear();
    const std::string body = user_request("list the files, then break it", stream);
    auto res = chat(body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("x-quorvane-route"), "fallback");
    EXPECT_EQ(res.body, stream ? kUpstreamEvents : kUpstreamAnswer);
    ASSERT_EQ(upstream_.request_count(), 1u);
    EXPECT_EQ(upstream_.requests()[0].body, body) << "the client's request, as it came";
  }
  EXPECT_TRUE(
      proxy_->process->wait_for_output("Local model failed before answering (status 500); forwarding upstream", 5s));

  // An answer that is not JSON is a failure too; one that names its model twice has both renamed.
  clear();
  const std::string not_json = user_request("list the files, not json", false);
  auto fell_back = chat(not_json);
  EXPECT_EQ(fell_back.status, 200);
  EXPECT_EQ(fell_back.header("x-quorvane-route"), "fallback");
  EXPECT_EQ(fell_back.body, kUpstreamAnswer);
  ASSERT_EQ(upstream_.request_count(), 1u);
  EXPECT_EQ(upstream_.requests()[0].body, not_json);
  clear();
  auto twice = chat(user_request("list the files, named twice", false));
  EXPECT_EQ(twice.status, 200);
  EXPECT_EQ(twice.header("x-quorvane-route"), "local_only");
  EXPECT_THAT(twice.body, Not(HasSubstr("local-gguf")));
  EXPECT_EQ(upstream_.request_count(), 0u);

  clear();
  auto cut = chat(user_request("list the files, but cut it", true));
  EXPECT_NE(cut.curl_code, 0) << "the client sees the stream break, not a clean end";
  EXPECT_THAT(cut.body, Not(HasSubstr("[DONE]")));
  EXPECT_EQ(upstream_.request_count(), 0u);
  EXPECT_TRUE(proxy_->process->wait_for_output("Local model stream broke (model=gpt-client", 5s));
  // Still serving.
  EXPECT_EQ(chat(user_request("list the files", true)).status, 200);
}

}  // namespace
}  // namespace quorvane::testing
