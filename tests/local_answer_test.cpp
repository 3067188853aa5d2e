// The pieces of a local answer: the model name written back into the local server's JSON, the
// fixed answer as a stream, and the classification cache that keeps a task on one route.

#include <gtest/gtest.h>
#include <simdjson.h>

#include "pipeline/classification_cache.hpp"
#include "proxy/local_answer.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

TEST(TopLevelModel, OnlyTheTopLevelMemberIsReplaced) {
  struct Case {
    std::string_view json;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {R"({"model":"local.gguf","x":1})", R"({"model":"gpt-x","x":1})"},
      {R"( { "id" : "a", "model" :  "local" , "choices":[]} )",
       R"( { "id" : "a", "model" :  "gpt-x" , "choices":[]} )"},
      // A nested "model", or one inside a string, is the answer's content, not its label.
      {R"({"choices":[{"model":"m"}],"meta":{"model":"n"},"model":"local"})",
       R"({"choices":[{"model":"m"}],"meta":{"model":"n"},"model":"gpt-x"})"},
      {R"({"content":"say \"model\":\"x\", then","model":"local"})",
       R"({"content":"say \"model\":\"x\", then","model":"gpt-x"})"},
      {R"({"a\"model":"k","model":"lo\"cal"})", R"({"a\"model":"k","model":"gpt-x"})"},
      // Every one of duplicate keys, whichever a client's parser keeps.
      {R"({"model":"local","x":{"model":"n"},"model" : "local2"})",
       R"({"model":"gpt-x","x":{"model":"n"},"model" : "gpt-x"})"},
      // The key as a parser reads it, however it is spelled.
      {R"({"mod\u0065l":"local","x":1})", R"({"mod\u0065l":"gpt-x","x":1})"},
      // Nothing to replace: left to the caller to pass on unchanged.
      {R"({"choices":[{"model":"m"}]})", std::nullopt},
      {R"({"model":null})", std::nullopt},
      {R"(["model","x"])", std::nullopt},
      {R"({"model":"unterminated)", std::nullopt},
      {R"({"model":"local",})", std::nullopt},
      {R"({"model":"local"} {})", std::nullopt},
      {R"({"model":"local","model":1})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = with_top_level_model(c.json, "gpt-x");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << got.value_or("");
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  // The client's name is written as a JSON string, whatever it holds.
  EXPECT_EQ(with_top_level_model(R"({"model":"l"})", "a\"b\n"), R"({"model":"a\"b\n"})");
}

TEST(FixedLocalAnswer, StreamsTheSentenceThenTheEnd) {
  for (bool usage : {false, true}) {
    SCOPED_TRACE(usage);
    const std::string events = local_answer_events("qwen", 12, 1700000000, usage);
    ASSERT_TRUE(events.ends_with("data: [DONE]\n\n"));
    simdjson::dom::parser parser;
    std::string text, finish;
    int usage_events = 0;
    for (std::size_t at = 0; at < events.size();) {
      const std::size_t end = events.find("\n\n", at);
      ASSERT_NE(end, std::string::npos);
      std::string line = events.substr(at, end - at);
      at = end + 2;
      ASSERT_TRUE(line.starts_with("data: ")) << line;
      if (line == "data: [DONE]") continue;
      auto doc = parser.parse(line.substr(6));
      ASSERT_FALSE(doc.error()) << line;
      EXPECT_EQ(std::string_view(doc["object"]), "chat.completion.chunk");
      EXPECT_EQ(std::string_view(doc["model"]), "qwen");
      for (auto choice : doc["choices"].get_array()) {
        if (auto content = choice["delta"]["content"]; !content.error()) text += std::string_view(content);
        if (auto reason = choice["finish_reason"].get_string(); !reason.error()) finish = std::string(reason.value());
      }
      if (!doc["usage"].error()) {
        ++usage_events;
        EXPECT_EQ(std::uint64_t(doc["usage"]["prompt_tokens"]), 12u);
        EXPECT_EQ(doc["choices"].get_array().size(), 0u);
      }
    }
    EXPECT_EQ(text, "Task handled locally by QUORVANE.");
    EXPECT_EQ(finish, "stop");
    EXPECT_EQ(usage_events, usage ? 1 : 0);
  }
}

TEST(ClassificationCacheTest, RemembersWithinItsLifetimeAndEvictsTheLeastRecentlyUsed) {
  using Clock = ClassificationCache::Clock;
  const auto t0 = Clock::now();
  ClassificationCache cache(2, 60s);
  auto made = [](const char* reasoning) { return IntentClassification{Intent::Shell, 0.9f, reasoning, std::nullopt}; };
  cache.insert("list the files", made("a"), t0);
  cache.insert("refactor parse()", made("b"), t0);
  ASSERT_TRUE(cache.find("list the files", t0 + 10s));  // now the most recently used
  cache.insert("a third task", made("c"), t0 + 10s);
  EXPECT_FALSE(cache.find("refactor parse()", t0 + 10s)) << "the least recently used goes first";
  ASSERT_TRUE(cache.find("list the files", t0 + 20s));
  EXPECT_EQ(cache.find("list the files", t0 + 20s)->reasoning, "a");
  EXPECT_FALSE(cache.find("list the files ", t0 + 20s)) << "only the same text";
  // Past its lifetime an entry is not used, and is dropped.
  EXPECT_FALSE(cache.find("a third task", t0 + 71s));
  EXPECT_EQ(cache.size(), 1u);
  // A new classification of the same text replaces the old one.
  cache.insert("list the files", made("d"), t0 + 80s);
  EXPECT_EQ(cache.find("list the files", t0 + 80s)->reasoning, "d");
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace quorvane
