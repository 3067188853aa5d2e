// The pipeline per route, with the fake HTTP server standing in for the local LLM server: what it
// hands back and the log lines it writes on the way.

#include "pipeline/pipeline.hpp"

#include <chrono>
#include <future>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "intent/fast_classifier.hpp"
#include "log/log.hpp"
#include "support/fake_http_server.hpp"
#include "support/io_thread.hpp"
#include "support/process.hpp"
#include "types/json_writer.hpp"

namespace quorvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::Reply;

using testing::IoThread;

// Builds a Pipeline from the test's config, runs requests through it as coroutines on an IoThread,
// and compares the result and the captured log lines with what the canned LLM answer should lead
// to. The tests share config_: SetUp points it at the fake server, and process() creates a new
// pipeline from it on every call, so a test has to change config_ before it calls process(). Log
// lines pile up in capture_, which is why the tests that run several cases clear it between them.
constexpr std::string_view kPath = "/v1/chat/completions";

// The local LLM server's reply carrying `answer` as the first choice's text.
std::string llm_reply(std::string_view answer) {
  // The answer is written as a JSON string, so a classification object arrives escaped inside
  // `content` and has to be parsed a second time after the reply itself.
  JsonWriter w;
  w.begin_object().key("id").string("c").key("object").string("chat.completion").key("created").number(1);
  w.key("model").string("m").key("choices").begin_array().begin_object().key("index").number(0);
  w.key("message").begin_object().key("role").string("assistant").key("content").string(answer).end_object();
  w.key("finish_reason").string("stop").end_object().end_array();
  w.key("usage").begin_object().key("prompt_tokens").number(1).key("completion_tokens").number(1);
  w.key("total_tokens").number(2).end_object().end_object();
  return std::move(w).take();
}

ChatMessage text_message(MessageRole role, std::string text) {
  return ChatMessage{role, MessageContent::text(std::move(text))};
}

// Lines count from 1 and each ends in a newline, so numbered_lines(20) is an exact prefix of
// numbered_lines(25). The truncation check relies on that.
std::string numbered_lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

class PipelineTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so the server, config and sink start
  // fresh; the log has to be installed again to point at this test's sink.
  void SetUp() override {
    capture_ = std::make_shared<log::CaptureSink>();
    log::install(log::Filter::at(log::Level::Debug), {capture_});
    config_.llm.endpoint = server_.base_url() + std::string(kPath);
    config_.llm.timeout_secs = 10;
  }
  // Replaces the filter and drops the sink, so that nothing logged after this test lands in its
  // capture.
  void TearDown() override { log::install(*log::Filter::parse("off"), {}); }

  // Registering the path again replaces the earlier answer, which lets a loop script a different
  // intent for each case.
  void llm_answers(std::string_view answer) { server_.on(std::string(kPath), Reply::json(200, llm_reply(answer))); }

  // Errors from creating the pipeline and from running it become exceptions carrying the error
  // text; GoogleTest reports them as a failure of the calling test. The pipeline is a local, and
  // run() hands back the finished result before it goes out of scope.
  PipelineResult process(ProcessRequest request) {
    auto pipeline = Pipeline::create(config_);
    if (!pipeline) throw std::runtime_error(pipeline.error().text());
    auto result = io_.run((*pipeline)->process(std::move(request)));
    if (!result) throw std::runtime_error(result.error().text());
    return *result;
  }

  // The pipeline's own lines, which must all be INFO but for the fallback WARN.
  std::vector<std::string> pipeline_lines() const {
    // Keeps the order of capture and leaves out lines of other targets, such as quorvane::llm, so
    // a test can address the stages by position.
    std::vector<std::string> out;
    for (const auto& line : capture_->lines())
      if (line.target == "quorvane::pipeline") out.push_back(line.message);
    return out;
  }

  // The elapsed time differs from run to run, so it is matched as digits. regex_match needs the
  // whole line to fit, so extra text at either end fails too.
  static void expect_completed_line(const std::string& line, std::string_view intent, std::string_view route) {
    const std::regex pattern(fmt::format(R"(Pipeline completed in \d+ms, intent={}, route={})", intent, route));
    EXPECT_TRUE(std::regex_match(line, pattern)) << line;
  }

  // Members are destroyed in reverse order, so io_ goes before the server that its coroutines talk
  // to.
  FakeHttpServer server_;
  IoThread io_;
  Config config_;
  std::shared_ptr<log::CaptureSink> capture_;
};

// The user text has 31 lines, more than the 20 that a remote route keeps, yet the messages must
// come back equal: the local route skips compression. The listing request also yields a ready `ls
// -la src` command.
TEST_F(PipelineTest, LocalOnlyRouteKeepsTheMessagesAndProposesCommands) {
  llm_answers(R"({"intent":"SHELL","confidence":0.95,"reasoning":"listing"})");
  const std::vector<ChatMessage> messages = {
      text_message(MessageRole::System, "be brief"),
      text_message(MessageRole::User, "List the files in src\n" + numbered_lines(30))};
  auto result = process({messages, {}, std::nullopt});

  EXPECT_EQ(result.classification, (IntentClassification{Intent::Shell, 0.95f, "listing", std::nullopt}));
  EXPECT_EQ(result.route, Route::LocalOnly);
  EXPECT_TRUE(result.local);
  EXPECT_EQ(result.messages, messages);
  EXPECT_EQ(result.local_commands, (std::vector<LocalCommand>{{"ls", {"-la", "src"}, std::nullopt, false}}));
  EXPECT_TRUE(result.image_results.empty());

  // Two lines, because this route has no compression stage to announce between the first stage and
  // the completion.
  const auto lines = pipeline_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Stage 1: Intent Classification");
  expect_completed_line(lines[1], "SHELL", "local_only");
}

// Covers both routes that go to the remote side: ARCHITECTURE is sent there even at confidence
// 0.2, and DEBUG at 0.9 goes local first.
TEST_F(PipelineTest, RemoteRoutesCompressTheUserMessages) {
  struct Case {
    std::string answer;
    Intent intent;
    Route route;
  };
  const std::vector<Case> cases = {
      {R"({"intent":"ARCHITECTURE","confidence":0.2})", Intent::Architecture, Route::RemoteOnly},
      {R"({"intent":"DEBUG","confidence":0.9})", Intent::Debug, Route::LocalThenRemote},
  };
  // The first two messages hold the same 25 lines under different roles, so a difference in the
  // outcome can come from the role alone. The third mixes text with an image.
  const std::vector<ChatMessage> messages = {
      text_message(MessageRole::User, numbered_lines(25)),
      text_message(MessageRole::Assistant, numbered_lines(25)),
      ChatMessage{MessageRole::User, MessageContent::parts({ContentPart::text("short"), ContentPart::image("a.png")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Without this the line count below would include the lines of the previous case.
    capture_->clear();
    llm_answers(c.answer);
    // Tools ride along untouched and change nothing.
    Tool tool{"function", {"ls", "list", RawJson{"{}"}}};
    for (auto tools : {std::optional<std::vector<Tool>>(), std::optional<std::vector<Tool>>({tool})}) {
      auto result = process({messages, {}, tools});
      EXPECT_EQ(result.tools, tools);
      EXPECT_EQ(result.classification.intent, c.intent);
      EXPECT_EQ(result.route, c.route);
      EXPECT_FALSE(result.local);
      EXPECT_TRUE(result.local_commands.empty());
      ASSERT_EQ(result.messages.size(), 3u);
      // The marker takes a line of its own, and the first 20 of the 25 lines follow it unchanged.
      EXPECT_EQ(*result.messages[0].content.as_text(),
                "[Output truncated: 25 lines -> showing first 20]\n" + numbered_lines(20));
      EXPECT_EQ(result.messages[1], messages[1]);
      EXPECT_EQ(result.messages[2], messages[2]) << "a message with an image keeps it; its short text is uncut";
    }
    const auto lines = pipeline_lines();
    // Two runs per case, without and with tools, at three lines each: classification, compression,
    // completion.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Stage 1: Intent Classification");
    EXPECT_EQ(lines[1], "Stage 2-4: Context Compression & Prompt Engineering");
    expect_completed_line(lines[2], c.intent.name(), c.route.name());
  }
}

TEST_F(PipelineTest, UnreachableLlmFallsBackToTheKeywordClassifier) {
  testing::ClosedPort closed;
  // Must come before process(), which reads config_ when it creates the pipeline.
  config_.llm.endpoint = closed.url() + "/v1/chat/completions";
  const std::vector<ChatMessage> messages = {text_message(MessageRole::User, "list the files please")};
  auto result = process({messages, {}, std::nullopt});

  EXPECT_EQ(result.classification,
            (IntentClassification{Intent::Shell, 0.8f, "Matched shell-related keywords", std::nullopt}));
  EXPECT_EQ(result.route, Route::LocalOnly);

  // The whole trail, in order, across the three targets.
  const auto lines = capture_->lines();
  // One line opens the classification, two come from the LLM client, then follow the fallback
  // warning, the routing decision and the completion.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].message, "Stage 1: Intent Classification");
  EXPECT_EQ(lines[1].level, log::Level::Error);
  EXPECT_EQ(lines[1].target, "quorvane::llm");
  EXPECT_TRUE(lines[1].message.starts_with("LLM request error: ")) << lines[1].message;
  // The first sign of this endpoint's server: it is not there (logged once, not per request).
  EXPECT_EQ(lines[2].level, log::Level::Warn);
  EXPECT_EQ(lines[2].target, "quorvane::llm");
  EXPECT_TRUE(lines[2].message.starts_with("Local model at " + config_.llm.endpoint + " is unreachable ("))
      << lines[2].message;
  EXPECT_EQ(lines[3].level, log::Level::Warn);
  EXPECT_EQ(lines[3].target, "quorvane::pipeline");
  // The middle part is the network error's own wording, so it is matched loosely.
  EXPECT_TRUE(std::regex_match(
      lines[3].message,
      std::regex("LLM classification failed: HTTP request error: .+, falling back to fast classifier")))
      << lines[3].message;
  EXPECT_EQ(lines[4].message, "Routing: SHELL -> LOCAL_ONLY (explicit)");
  expect_completed_line(lines[5].message, "SHELL", "local_only");
}

// The server replies with 200 and a well-formed chat completion, but its text is prose. The
// failure is therefore in reading the classification, and the warning says so instead of naming an
// HTTP error.
TEST_F(PipelineTest, UnusableAnswerAlsoFallsBack) {
  llm_answers("I think it is a shell question.");
  const std::vector<ChatMessage> messages = {text_message(MessageRole::User, "Explain the architecture")};
  auto result = process({messages, {}, std::nullopt});
  EXPECT_EQ(result.classification,
            (IntentClassification{Intent::Architecture, 0.7f, "Matched architecture/design keywords", std::nullopt}));
  const auto lines = pipeline_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[1].starts_with("LLM classification failed: Intent classification error: ")) << lines[1];
}

// No LLM answer is scripted here. A request count of zero and the absence of warnings together
// show that the LLM was not asked, rather than asked and then replaced by the fallback.
TEST_F(PipelineTest, NoUserMessageRoutesOnConfidenceZeroWithoutAskingTheLlm) {
  const std::vector<ChatMessage> messages = {text_message(MessageRole::System, "be brief")};
  auto result = process({messages, {}, std::nullopt});
  EXPECT_EQ(result.classification,
            (IntentClassification{Intent::Unknown, 0.0f, "No user message found", std::nullopt}));
  EXPECT_EQ(result.route, Route::RemoteOnly);
  EXPECT_EQ(server_.request_count(), 0u);
  for (const auto& line : capture_->lines()) EXPECT_NE(line.level, log::Level::Warn) << line.message;
}

TEST_F(PipelineTest, ImagesAreExaminedOnlyWhenTheStageIsEnabled) {
  llm_answers(R"({"intent":"VISION","confidence":0.9})");
  const std::vector<ImageInput> images = {{"shots/error.png", std::nullopt},
                                          {"assets/logo.svg", std::nullopt},
                                          {"https://127.0.0.1/diagram.jpg", std::nullopt}};
  const std::vector<ChatMessage> messages = {text_message(MessageRole::User, "what is wrong here?")};
  struct Case {
    bool enabled;
    std::vector<ImageInput> images;
    bool examined;
  };
  // The stage needs both the setting and at least one image; the second and third cases each take
  // one of them away.
  for (const auto& c : std::vector<Case>{{true, images, true}, {false, images, false}, {true, {}, false}}) {
    SCOPED_TRACE(fmt::format("enabled={} images={}", c.enabled, c.images.size()));
    capture_->clear();
    config_.image_pipeline.enabled = c.enabled;
    auto result = process({messages, c.images, std::nullopt});
    const auto lines = pipeline_lines();
    // The image stage adds one line between compression and completion, hence index 2 when it
    // runs.
    ASSERT_EQ(lines.size(), c.examined ? 4u : 3u);
    if (c.examined) {
      EXPECT_EQ(lines[2], "Stage 5-8: Image Processing (3 images)");
      const std::string kept = "Image passed relevance check, using compressed format";
      // Results come in the order of the input. A kept image carries its own URL along and is sent
      // compressed; the logo is judged decorative, so it has no URL to send and is dropped.
      const std::vector<ImageProcessingResult> expected = {
          {"shots/error.png", kept, std::nullopt, std::nullopt, "shots/error.png", ImageTransmission::Compressed},
          {"assets/logo.svg", "Decorative image (logo/icon/favicon)", std::nullopt, std::nullopt, std::nullopt,
           ImageTransmission::Drop},
          {"https://127.0.0.1/diagram.jpg", kept, std::nullopt, std::nullopt, "https://127.0.0.1/diagram.jpg",
           ImageTransmission::Compressed},
      };
      EXPECT_EQ(result.image_results, expected);
    } else {
      EXPECT_TRUE(result.image_results.empty());
    }
    expect_completed_line(lines.back(), "VISION", "local_then_remote");
  }
}

TEST_F(PipelineTest, OnePipelineServesRequestsFromSeveralThreadsAtOnce) {
  llm_answers(R"({"intent":"DEBUG","confidence":0.9})");
  // Turns off the capture from SetUp; this test looks at results and not at log lines.
  log::install(*log::Filter::parse("off"), {});
  auto pipeline = Pipeline::create(config_);
  ASSERT_TRUE(pipeline);
  // Declared after the pipeline and so destroyed before it.
  IoThread other;
  std::vector<std::future<Pipeline::Result>> results;
  for (int i = 0; i < 16; ++i) {
    ProcessRequest request{{text_message(MessageRole::User, "request " + std::to_string(i))}, {}, std::nullopt};
    // Odd requests run on io_ and even ones on `other`, so each thread gets eight coroutines of
    // the one pipeline.
    results.push_back((i % 2 ? io_ : other).spawn((*pipeline)->process(std::move(request))));
  }
  for (int i = 0; i < 16; ++i) {
    // Turns a hang into a failure. The 20 seconds exceed the 10-second LLM timeout from SetUp.
    ASSERT_EQ(results[i].wait_for(20s), std::future_status::ready);
    auto result = results[i].get();
    ASSERT_TRUE(result) << result.error().text();
    // Each request has its own text, so a result mixed up between threads would show here.
    EXPECT_EQ(*result->messages[0].content.as_text(), "request " + std::to_string(i));
  }
  EXPECT_EQ(server_.request_count(), 16u);
}

}  // namespace
}  // namespace quorvane
