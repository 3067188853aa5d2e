// The local LLM client against a fake LLM server: the exact request it posts, and every way a call
// can fail with the error and ERROR line each produces.

#include "llm/llm_client.hpp"

#include <chrono>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/status_text.hpp"
#include "log/log.hpp"
#include "support/fake_http_server.hpp"
#include "support/io_thread.hpp"
#include "support/process.hpp"
#include "types/chat_json.hpp"

namespace quorvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::Reply;

using testing::IoThread;

// As a string_view it has to be converted with std::string(kPath) wherever it is appended to a
// std::string.
constexpr std::string_view kPath = "/v1/chat/completions";
// A complete reply that the client accepts. "usage" has to stay the last member, because a test
// below cuts the text there and closes the object again.
const std::string kReply = R"({"id":"c1","object":"chat.completion","created":7,"model":"local","choices":[{"index":0,)"
                           R"("message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],)"
                           R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";

ChatMessage message(MessageRole role, std::string text) {
  return ChatMessage{role, MessageContent::text(std::move(text))};
}

// A test scripts `server_`, runs a call on `io_` to its end, then compares the result, the
// recorded requests and the log lines in `capture_`. Tests that make several calls clear
// `capture_` before each one when they count lines per call.
class LlmClientTest : public ::testing::Test {
 protected:
  // Every test gets a fresh sink. Capturing from Debug upward lets llm_lines() notice extra lines
  // of a lower level too, not just the expected errors.
  void SetUp() override {
    capture_ = std::make_shared<log::CaptureSink>();
    log::install(log::Filter::at(log::Level::Debug), {capture_});
  }
  // Replaces the sink, so that later tests in the same process do not go on logging into this
  // one's.
  void TearDown() override { log::install(*log::Filter::parse("off"), {}); }

  LlmClient client(std::string endpoint, std::uint64_t timeout_secs = 10) {
    LlmConfig config;
    config.endpoint = std::move(endpoint);
    config.timeout_secs = timeout_secs;
    auto made = LlmClient::create(config);
    // Throws because the ASSERT macros can be used only in functions returning void; GoogleTest
    // reports the exception as a failure of the running test.
    if (!made) throw std::runtime_error(made.error().text());
    return *made;
  }

  LlmClient::Result call(const LlmClient& llm, std::optional<std::string> system_prompt = "sys") {
    return io_.run(llm.chat_completion({message(MessageRole::User, "hi")}, std::nullopt, std::move(system_prompt)));
  }

  // The client's lines about one call. The reachability lines (a change seen by any call, logged
  // once per process and endpoint) are left out: server_e2e_test checks them.
  std::vector<std::string> llm_lines() const {
    // Besides collecting the messages, this checks target and level of each line it keeps, so a
    // test that merely asks whether the list is empty or has one entry still covers both.
    std::vector<std::string> out;
    for (const auto& line : capture_->lines()) {
      if (line.message.starts_with("Local model at ")) continue;
      EXPECT_EQ(line.target, "quorvane::llm");
      EXPECT_EQ(line.level, log::Level::Error);
      out.push_back(line.message);
    }
    return out;
  }

  FakeHttpServer server_;
  IoThread io_;
  std::shared_ptr<log::CaptureSink> capture_;
};

TEST_F(LlmClientTest, PostsOnlyTheDocumentedMembersToTheEndpointAsConfigured) {
  server_.on("/any/path", Reply::json(200, kReply));
  LlmConfig config;
  config.endpoint = server_.base_url() + "/any/path?key=1";  // used as is: nothing appended
  config.model = "qwen-local";
  config.temperature = 0.25f;
  // 0.25 and 0.5 are exact in binary, so they print without rounding digits in the bodies compared
  // below. The three settings that follow get distinctive values that must not show up there.
  config.top_p = 0.5f;
  config.top_k = 7;
  config.repeat_penalty = 2.5f;
  config.max_context = 99;
  auto llm = LlmClient::create(config);
  ASSERT_TRUE(llm);

  // The system prompt is a separate argument, and the client puts it in front as a message of its
  // own. The second call passes none, and its body has no system message at all.
  auto with_system = io_.run(llm->chat_completion({message(MessageRole::User, "hi")}, std::nullopt, "sys"));
  ASSERT_TRUE(with_system) << with_system.error().text();
  EXPECT_EQ(*with_system, *read_chat_response(kReply));

  // The parameters are raw JSON, so they have to appear in the body as the object {} and not as a
  // quoted string.
  Tool tool{"function", {"ls", "list files", RawJson{"{}"}}};
  auto with_tools = io_.run(llm->chat_completion(
      {message(MessageRole::User, "a"), message(MessageRole::Assistant, "b")}, std::vector<Tool>{tool}, std::nullopt));
  ASSERT_TRUE(with_tools) << with_tools.error().text();

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/any/path?key=1");
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  // Compared as raw text, which pins the order of the members and the absence of any others.
  // "tools" is left out entirely when none are given, not sent as null.
  EXPECT_EQ(requests[0].body,
            R"({"model":"qwen-local","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],)"
            R"("temperature":0.25,"top_p":0.5,"stream":false})");
  EXPECT_EQ(requests[1].body,
            R"({"model":"qwen-local","messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}],)"
            R"("temperature":0.25,"top_p":0.5,"stream":false,)"
            R"("tools":[{"type":"function","function":{"name":"ls","description":"list files","parameters":{}}}]})");
  EXPECT_TRUE(llm_lines().empty());
}

TEST_F(LlmClientTest, LargeRequestArrivesWhole) {
  // A pasted log makes the classification prompt large; it must reach the server in one piece.
  server_.on(std::string(kPath), Reply::json(200, kReply));
  // 300 * 1024 is 307,200 bytes of a single letter, so the search at the end finds the text only
  // if the whole run arrived unbroken.
  const std::string text(300 * 1024, 'x');
  // One client serves all six calls; a new one for each call would give its connections no chance
  // to be reused.
  const auto llm = client(server_.base_url() + std::string(kPath), 5);
  // Several in a row, so that pooled connections are reused (and replaced) under a large body.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto result = io_.run(llm.chat_completion({message(MessageRole::User, text)}, std::nullopt, std::nullopt));
    ASSERT_TRUE(result) << error_chain(result.error());
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 6u);
  for (const auto& r : requests) EXPECT_NE(r.body.find(text), std::string::npos);
}

TEST_F(LlmClientTest, ConnectionRefusedAndBadUrlAreHttpErrors) {
  testing::ClosedPort closed;
  // "not a url" passes LlmClient::create, or client() would throw. The address is found to be bad
  // when the call is made, and is reported just like a refused connection.
  for (std::string endpoint : {closed.url() + "/v1/chat/completions", std::string("not a url")}) {
    SCOPED_TRACE(endpoint);
    // Keeps the count of one line tied to the current endpoint.
    capture_->clear();
    auto result = call(client(endpoint));
    ASSERT_FALSE(result);
    // An ASSERT rather than an EXPECT, since http_error() is dereferenced below and belongs to
    // this kind of error.
    ASSERT_EQ(result.error().kind(), Error::Kind::Http);
    EXPECT_TRUE(result.error().text().starts_with("HTTP request error: "));
    const auto lines = llm_lines();
    ASSERT_EQ(lines.size(), 1u);
    // A prefix check, because the log line may go on after the error's own text.
    EXPECT_TRUE(lines[0].starts_with("LLM request error: " + result.error().http_error()->text())) << lines[0];
  }
}

TEST_F(LlmClientTest, ServerThatNeverAnswersFailsThroughTheClientTimeout) {
  server_.on(std::string(kPath), Reply::never_answer());
  const auto started = std::chrono::steady_clock::now();
  auto result = call(client(server_.base_url() + std::string(kPath), 1));
  const auto elapsed = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().kind(), Error::Kind::Http) << result.error().text();
  EXPECT_TRUE(result.error().http_error()->is_timeout());
  // The lower bound shows that the client really waited out its 1 second. The upper one leaves
  // room for a slow machine, yet stays well under the fixture's default of 10, so the configured
  // value must have been used.
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 5s);
  const auto lines = llm_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("LLM request error: ")) << lines[0];
  EXPECT_NE(lines[0].find("Timeout"), std::string::npos) << lines[0];
}

// A timeout longer than the steady clock can count from now is no limit: the request is answered,
// not timed out at once by a deadline that overflowed.
TEST_F(LlmClientTest, TimeoutsBeyondTheClockAreNoLimit) {
  server_.on(std::string(kPath), Reply::json(200, kReply));
  // Counted in nanoseconds, 10,000,000,000 seconds is 10^19, above the signed 64-bit maximum of
  // about 9.22 * 10^18. The second value does not even fit a signed 64-bit count of seconds.
  for (const std::uint64_t secs : {std::uint64_t{10'000'000'000}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(secs);
    auto result = call(client(server_.base_url() + std::string(kPath), secs));
    ASSERT_TRUE(result) << error_chain(result.error());
  }
  EXPECT_TRUE(llm_lines().empty());
}

TEST_F(LlmClientTest, NonSuccessStatusIsAnLlmErrorWithStatusPhraseAndDecodedBody) {
  struct Case {
    Reply reply;
    std::string status;
    std::string body;
  };
  // The byte E9 is decoded by the declared charset, and FF, which is not valid UTF-8, becomes the
  // replacement character. The 302 is reported as a failure and not followed. An empty body still
  // leaves the separator at the end of the message.
  const std::vector<Case> cases = {
      {Reply::text(500, "boom"), "500 Internal Server Error", "boom"},
      {Reply::text(503, "caf\xE9", "text/plain; charset=ISO-8859-1"), "503 Service Unavailable", "caf\u00E9"},
      {Reply::text(429, "a\xFFz"), "429 Too Many Requests", "a\uFFFDz"},
      {Reply::json(599, ""), "599 <unknown status code>", ""},
      {Reply::json(302, R"({"x":1})"), "302 Found", R"({"x":1})"},
  };
  const auto llm = client(server_.base_url() + std::string(kPath));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    capture_->clear();
    // Setting the path again replaces the reply of the previous round.
    server_.on(std::string(kPath), c.reply);
    auto result = call(llm);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::llm("Request failed with status " + c.status + ": " + c.body));
    // The log line carries the same status and body as the error but in its own wording, with " -
    // " where the error has ": ".
    EXPECT_EQ(llm_lines(), std::vector<std::string>{"LLM request failed: " + c.status + " - " + c.body});
  }
  EXPECT_EQ(Error::llm("Request failed with status 500 Internal Server Error: boom").text(),
            "LLM inference error: Request failed with status 500 Internal Server Error: boom");
}

TEST_F(LlmClientTest, UnreadableSuccessReplyIsAnUnloggedParseError) {
  // Cuts at the comma before "usage" and adds the closing brace, which leaves valid JSON. The call
  // therefore fails over the missing member, not over broken syntax.
  std::string without_usage = kReply.substr(0, kReply.find(R"(,"usage")")) + "}";
  const std::vector<Reply> replies = {
      Reply::json(200, without_usage),
      Reply::json(200, "garbage"),
      Reply::json(200, ""),
      // The body breaks off after the head: a read failure, not a parse failure.
      Reply::sse({{kReply.substr(0, 20)}}).drop_after(1),
      // An answer far larger than any classification is not taken in whole.
      Reply::json(200, R"({"x":")" + std::string(5 * 1024 * 1024, 'a') + R"("})"),
  };
  const auto llm = client(server_.base_url() + std::string(kPath));
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.body);
    capture_->clear();
    server_.on(std::string(kPath), reply);
    auto result = call(llm);
    ASSERT_FALSE(result);
    // Even the body that breaks off midway is an Llm error with the parse prefix, not an Http
    // error, although the connection is what failed. None of these replies is logged, unlike a bad
    // status.
    EXPECT_EQ(result.error().kind(), Error::Kind::Llm);
    EXPECT_TRUE(result.error().text().starts_with("LLM inference error: Failed to parse LLM response: "))
        << result.error().text();
    EXPECT_TRUE(llm_lines().empty());
  }
}

TEST(StatusText, StandardPhrasesAndUnknownCodes) {
  // Being in the success range does not give 299 a phrase, and 1000, which is no three-digit code,
  // still yields text instead of failing.
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "200 OK"},
      {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},  // a code some servers use, not a registered one
      {444, "444 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {1000, "1000 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_with_reason(code), text);
}

}  // namespace
}  // namespace quorvane
