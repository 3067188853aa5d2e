// The LLM classification: the prompt it sends, what it does without user text, and how the
// model's free-text answer is read.

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "intent/intent_classifier.hpp"
#include "log/log.hpp"
#include "support/fake_http_server.hpp"
#include "support/io_thread.hpp"
#include "types/chat_json.hpp"
#include "types/json_writer.hpp"

namespace quorvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::Reply;

using testing::IoThread;

// The expected text is held as separate lines so that a failing comparison can be traced to one of
// them. Any edit to the prompt, even to white space, has to be repeated here.
TEST(ClassificationPrompt, IsTheFixedTextByteForByte) {
  const std::vector<std::string_view> lines = {
      "You are an intent classifier for a code assistant.",
      "Classify the user's request into one of these categories:",
      "",
      "- SHELL: File operations, greps, listings, basic scripting (ls, find, grep, cat, etc.)",
      "- SIMPLE_CODE: One-liner fixes, syntax questions, regex help, small code changes",
      "- DEBUG: Error log analysis, stack trace investigation, debugging help",
      "- ARCHITECTURE: Design discussions, refactoring plans, new features, system design",
      R"(- EXPLORATION: "How does this work?", "Find where X is defined", understanding codebases)",
      "- REVIEW: Code review, security audit, performance analysis",
      "- META: Questions about the AI itself, conversation management",
      "- VISION: User references an image, screenshot, or diagram",
      "",
      "Respond with a JSON object:",
      R"({"intent": "CATEGORY", "confidence": 0.0-1.0, "reasoning": "brief explanation", "sub_intent": optional})",
      "",
      "Only output the JSON, nothing else.",
  };
  // The newline goes between entries and not after the last, so the prompt must end right after
  // "nothing else."; the empty entries become its blank lines.
  std::string expected;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) expected += '\n';
    expected += lines[i];
  }
  // The length is pinned apart from the text, so an edit made alike to the prompt and to the list
  // above still fails until the number is changed too.
  EXPECT_EQ(IntentClassifier::classification_prompt().size(), 872u);
  EXPECT_EQ(IntentClassifier::classification_prompt(), expected);
  EXPECT_EQ(IntentClassifier::system_instruction(),
            "You are a JSON-only response bot. Respond with valid JSON only, no markdown.");
  EXPECT_EQ(IntentClassifier::system_instruction().size(), 76u);
}

// A reply of the local LLM server whose first choice says `content`.
std::string reply_saying(std::string_view content) {
  // Going through the writer escapes `content`, which is usually JSON itself: an answer of
  // {"intent":"META"} has to travel as a quoted string inside the reply, not as a nested object.
  JsonWriter w;
  w.begin_object();
  w.key("id").string("c").key("object").string("chat.completion").key("created").number(1).key("model").string("m");
  w.key("choices").begin_array().begin_object().key("index").number(0);
  w.key("message").begin_object().key("role").string("assistant").key("content").string(content).end_object();
  w.key("finish_reason").string("stop").end_object().end_array();
  // The token counts matter to no test here, but the client rejects a reply without "usage" as
  // unparsable, so they have to be present.
  w.key("usage").begin_object().key("prompt_tokens").number(1).key("completion_tokens").number(1);
  w.key("total_tokens").number(2).end_object().end_object();
  return std::move(w).take();
}

ChatMessage text_message(MessageRole role, std::string text) {
  return ChatMessage{role, MessageContent::text(std::move(text))};
}

// Each test scripts a reply on `server_`, calls classify(), and then looks at the result and at
// the requests the server recorded. The call is a coroutine that `io_` runs to its end, so the
// recorded requests can be read as soon as classify() returns. `io_` is declared after `server_`
// and is therefore destroyed before it.
class LlmClassificationTest : public ::testing::Test {
 protected:
  // The failure tests make the client log ERROR lines; with the filter off and no sinks they stay
  // out of the test output.
  void SetUp() override { log::install(*log::Filter::parse("off"), {}); }

  // The endpoint is built for each call from the fake server's own base URL. The timeout of 10
  // seconds turns a reply that does not come into a failed call instead of a hanging test.
  IntentClassifier classifier() {
    LlmConfig config;
    config.endpoint = server_.base_url() + "/v1/chat/completions";
    config.timeout_secs = 10;
    return IntentClassifier(*LlmClient::create(config), RoutingConfig{});
  }

  // The classifier is a named local, and `messages` belongs to the caller, so both outlive the
  // coroutine: run() hands back the finished result before either can go away.
  IntentClassifier::Result classify(const std::vector<ChatMessage>& messages) {
    const auto c = classifier();
    return io_.run(c.classify(messages));
  }

  FakeHttpServer server_;
  IoThread io_;
};

TEST_F(LlmClassificationTest, SendsThePromptWithTheLatestUserTextUnderTheSystemInstruction) {
  server_.on("/v1/chat/completions",
             Reply::json(200, reply_saying(R"({"intent":"EXPLORATION","confidence":0.9,"reasoning":"where"})")));
  // The wanted message is neither the first user message nor the last message of the list: an
  // older request stands before it and a tool result after it. Picking by position alone would
  // fail.
  const std::vector<ChatMessage> messages = {
      text_message(MessageRole::User, "an older request"),
      text_message(MessageRole::Assistant, "an answer"),
      ChatMessage{MessageRole::User,
                  MessageContent::parts({ContentPart::text("Where is \"Foo\""),
                                         ContentPart::image("http://127.0.0.1/x.png"), ContentPart::text("DEFINED?")})},
      text_message(MessageRole::Tool, "tool output after it"),
  };
  auto result = classify(messages);
  ASSERT_TRUE(result) << result.error().text();
  // The JSON number 0.9 is narrowed to single precision, which is why it can be compared exactly
  // with 0.9f.
  EXPECT_EQ(*result, (IntentClassification{Intent::Exploration, 0.9f, "where", std::nullopt}));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The body is read back into messages before comparing, so this test depends on what was sent
  // and not on the order or spacing of the JSON members.
  auto sent = read_chat_request(requests[0].body);
  ASSERT_TRUE(sent) << requests[0].body;
  // The two text parts are joined with one newline and the image between them leaves no trace.
  // Quotes and capitals come through unchanged, so "DEFINED?" is not lowered.
  const std::string prompt =
      std::string(IntentClassifier::classification_prompt()) + "\n\nUser request:\nWhere is \"Foo\"\nDEFINED?";
  EXPECT_EQ(sent->messages, (std::vector<ChatMessage>{
                                text_message(MessageRole::System, std::string(IntentClassifier::system_instruction())),
                                text_message(MessageRole::User, prompt)}));
  EXPECT_FALSE(sent->tools);
}

TEST_F(LlmClassificationTest, WithoutUserTextAnswersUnknownWithoutAsking) {
  // These are an empty conversation, one without a user message, one whose latest user message is
  // empty, and one whose user message has no parts. The third shows that there is no fallback:
  // "earlier text" is not used in place of the empty latest message.
  const std::vector<std::vector<ChatMessage>> conversations = {
      {},
      {text_message(MessageRole::System, "be brief"), text_message(MessageRole::Assistant, "hello")},
      {text_message(MessageRole::User, "earlier text"), text_message(MessageRole::User, "")},
      {ChatMessage{MessageRole::User, MessageContent::parts({})}},
  };
  for (const auto& messages : conversations) {
    auto result = classify(messages);
    ASSERT_TRUE(result);
    // Having nothing to classify is a successful result with confidence 0, not an error, so a
    // caller has to look at the intent to notice it.
    EXPECT_EQ(*result, (IntentClassification{Intent::Unknown, 0.0f, "No user message found", std::nullopt}));
  }
  // Checked after the loop, so the count covers all the conversations together.
  EXPECT_EQ(server_.request_count(), 0u);
}

// An image part is enough to make the model worth asking, unlike the message with no parts at all
// in the test above. The prompt then simply stops after its "User request:" heading.
TEST_F(LlmClassificationTest, ImageOnlyMessageIsClassifiedWithEmptyUserText) {
  server_.on("/v1/chat/completions", Reply::json(200, reply_saying(R"({"intent":"VISION","confidence":1})")));
  auto result = classify({ChatMessage{MessageRole::User, MessageContent::parts({ContentPart::image("a.png")})}});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->intent, Intent::Vision);
  // at() throws if no request was recorded, where operator[] would be undefined behaviour.
  auto sent = read_chat_request(server_.requests().at(0).body);
  ASSERT_TRUE(sent);
  // Index 1 is the user message, since the system instruction takes index 0. Its content has to be
  // plain text rather than a list of parts for as_text() to give a value.
  EXPECT_TRUE(sent->messages.at(1).content.as_text()->ends_with("\n\nUser request:\n"));
}

// Two kinds of error are told apart. A failed call passes the client's own Llm error through
// unchanged, while a 200 reply that holds no usable answer becomes an Intent error.
TEST_F(LlmClassificationTest, FailuresOfTheCallAndEmptyAnswersAreErrors) {
  const std::vector<ChatMessage> messages = {text_message(MessageRole::User, "list the files")};

  server_.push("/v1/chat/completions", Reply::text(500, "boom"));
  auto failed = classify(messages);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::llm("Request failed with status 500 Internal Server Error: boom"));

  std::string no_choices = reply_saying("x");
  // Cuts from "[{" through "}]" and leaves "choices":[]. The second argument is a length, so it is
  // the end position, plus 2 for the bracket pair, minus the start. It works because the content
  // "x" contains neither pair.
  no_choices.replace(no_choices.find("[{"), no_choices.find("}]") + 2 - no_choices.find("[{"), "[]");
  for (const std::string& reply : {no_choices, reply_saying("")}) {
    server_.push("/v1/chat/completions", Reply::json(200, reply));
    auto result = classify(messages);
    ASSERT_FALSE(result) << reply;
    // A reply without choices and a reply with empty content end alike, as an answer with no JSON
    // in it.
    EXPECT_EQ(result.error().kind(), Error::Kind::Intent);
    EXPECT_TRUE(
        result.error().text().starts_with("Intent classification error: Failed to parse intent classification: "))
        << result.error().text();
  }
}

// One row of the table below: `name` labels a failure through SCOPED_TRACE, and `answer` is the
// model's text exactly as the parser receives it.
struct ParseCase {
  std::string name;
  std::string answer;
  std::optional<IntentClassification> expected;  // nullopt: a parse error
};

// The defaults are what the parser fills in for missing keys, so a row spells out just the fields
// its answer sets.
IntentClassification cls(Intent intent, float confidence, std::string reasoning = "No reasoning provided",
                         std::optional<std::string> sub_intent = std::nullopt) {
  return {intent, confidence, std::move(reasoning), std::move(sub_intent)};
}

TEST(ParseClassificationResponse, ReadsTheAnswerAsTheKeyTableSays) {
  // This is also the result for valid JSON without a usable key, such as [] or {"intent":3}. Those
  // rows succeed; an error is expected where no valid JSON can be cut out of the text.
  const IntentClassification unknown = cls(Intent::Unknown, 0.0f);
  const std::string debug_object = R"({"intent": "DEBUG", "confidence": 0.85, "reasoning": "stack trace"})";
  const IntentClassification debug = cls(Intent::Debug, 0.85f, "stack trace");
  // A value of the wrong type counts as missing and does not spoil the other keys. Confidence is
  // passed on without a range check, as the rows with 7 and -2.5 show, so users of the result
  // cannot rely on 0 to 1. In the row with two objects, the text from the first brace to the last
  // includes the word "or", which makes it invalid JSON.
  const std::vector<ParseCase> cases = {
      // Where the JSON is found.
      {"bare object", debug_object, debug},
      {"json fence with words around it", "Here you go:\n```json\n" + debug_object + "\n```\nAnything else?", debug},
      {"json fence, bracket inside the object",
       "```json\n{\"intent\":\"SHELL\",\"confidence\":0.9,\"reasoning\":\"lists [files]\"}\n```",
       cls(Intent::Shell, 0.9f, "lists [files]")},
      {"json fence, bracket after the fence", "```json\n{\"intent\":\"SHELL\"}\n```\nsee [1]",
       cls(Intent::Shell, 0.0f)},
      {"json fence holding an array", "```json\n[1, 2]\n```", unknown},
      {"json fence never closed", "```json\n{\"intent\":\"META\"}", cls(Intent::Meta, 0.0f)},
      {"json fence with nothing after it", "{\"intent\":\"REVIEW\"} then ```json", cls(Intent::Review, 0.0f)},
      {"plain fence", "```\n{\"intent\":\"VISION\",\"confidence\":1}\n```", cls(Intent::Vision, 1.0f)},
      {"object inside prose", "I'd say {\"intent\":\"meta\"} fits.", cls(Intent::Meta, 0.0f)},
      {"first brace to last brace", "{\"intent\":\"SHELL\"} or {\"intent\":\"META\"}", std::nullopt},
      {"braces the wrong way round", "} nothing {", std::nullopt},
      {"brackets the wrong way round", "] nothing [", std::nullopt},
      {"empty array", "[]", unknown},
      {"string after Unicode white space", "\u00A0\u3000\"DEBUG\"\u2003\n", unknown},
      {"empty answer", "", std::nullopt},
      {"prose only", "I cannot classify this.", std::nullopt},
      {"truncated object", "{\"intent\": \"DEBUG\"", std::nullopt},
      // How the keys are read.
      {"intent in snake case", R"({"intent":"simple_code"})", cls(Intent::SimpleCode, 0.0f)},
      {"intent in camel case", R"({"intent":"SimpleCode"})", cls(Intent::SimpleCode, 0.0f)},
      {"intent with a space", R"({"intent":"simple code"})", unknown},
      {"intent as a number", R"({"intent":3})", unknown},
      {"confidence as a string", R"({"confidence":"0.9"})", unknown},
      {"confidence as an integer", R"({"confidence":7})", cls(Intent::Unknown, 7.0f)},
      {"confidence rounded to single precision", R"({"confidence":0.1})", cls(Intent::Unknown, 0.1f)},
      {"confidence negative, not clamped", R"({"confidence":-2.5})", cls(Intent::Unknown, -2.5f)},
      {"confidence null", R"({"confidence":null})", unknown},
      {"reasoning null", R"({"intent":"DEBUG","reasoning":null})", cls(Intent::Debug, 0.0f)},
      {"sub_intent present", R"({"sub_intent":"grep"})", cls(Intent::Unknown, 0.0f, "No reasoning provided", "grep")},
      {"sub_intent null", R"({"sub_intent":null})", unknown},
      {"sub_intent not a string", R"({"sub_intent":["grep"]})", unknown},
      {"other keys ignored", R"({"intent":"META","extra":{"a":[1]},"confidence":0.5})", cls(Intent::Meta, 0.5f)},
      {"a repeated key counts with its last value", R"({"intent":"SHELL","intent":"META"})", cls(Intent::Meta, 0.0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = IntentClassifier::parse_classification_response(c.answer);
    if (c.expected) {
      // A failing ASSERT leaves the whole test function, so the rows after it are not run.
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(*result, *c.expected);
    } else {
      // The message is evaluated when the assertion fails, which is exactly when `result` holds a
      // value, so reading the intent there is valid.
      ASSERT_FALSE(result) << result->intent.name();
      EXPECT_EQ(result.error().kind(), Error::Kind::Intent);
      // Just the prefix is pinned; the detail after it may change freely.
      EXPECT_TRUE(
          result.error().text().starts_with("Intent classification error: Failed to parse intent classification: "))
          << result.error().text();
    }
  }
}

}  // namespace
}  // namespace quorvane
