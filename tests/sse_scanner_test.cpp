#include <gtest/gtest.h>

#include "server/sse_tap.hpp"

namespace quorvane {
namespace {

struct Counted {
  std::uint64_t prompt = 0, completion = 0;
  int lines = 0;
};

// Feeds `body` in pieces of `step` bytes (0: all at once).
Counted scan(std::string_view body, std::size_t step = 0) {
  SseUsageScanner scanner;
  Counted c;
  auto on_usage = [&](std::uint64_t p, std::uint64_t q) {
    c.prompt += p;
    c.completion += q;
    ++c.lines;
  };
  if (step == 0) step = body.size() + 1;
  for (std::size_t i = 0; i < body.size(); i += step) scanner.feed(body.substr(i, step), on_usage);
  return c;
}

TEST(SseScannerTest, CountsUsageLinesOnly) {
  struct Case {
    const char* what;
    std::string body;
    std::uint64_t prompt, completion;
    int lines;
  };
  const Case cases[] = {
      {"usage line", "data: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":30}}\n\n", 12, 30, 1},
      {"crlf", "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\r\n", 1, 2, 1},
      {"two usage chunks", "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n"
                           "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n", 4, 6, 2},
      {"zero and zero", "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n", 0, 0, 0},
      {"zero and five", "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":5}}\n", 0, 5, 1},
      {"prompt missing", "data: {\"usage\":{\"completion_tokens\":5}}\n", 0, 0, 0},
      {"negative", "data: {\"usage\":{\"prompt_tokens\":-1,\"completion_tokens\":5}}\n", 0, 0, 0},
      {"fraction", "data: {\"usage\":{\"prompt_tokens\":1.5,\"completion_tokens\":5}}\n", 0, 0, 0},
      {"no space after colon", "data:{\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n", 0, 0, 0},
      {"done", "data: [DONE]\n", 0, 0, 0},
      {"not json", "data: {usage\n", 0, 0, 0},
      {"no line feed yet", "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}", 0, 0, 0},
      {"comment and event lines", ": keep-alive\nevent: x\ndata: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":8}}\n",
       7, 8, 1},
      {"max u64", "data: {\"usage\":{\"prompt_tokens\":18446744073709551615,\"completion_tokens\":1}}\n",
       18446744073709551615ull, 1, 1},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {0, 1, 2, 7, 64}) {
      SCOPED_TRACE(testing::Message() << c.what << " step " << step);
      auto counted = scan(c.body, step);
      EXPECT_EQ(counted.prompt, c.prompt);
      EXPECT_EQ(counted.completion, c.completion);
      EXPECT_EQ(counted.lines, c.lines);
    }
  }
}

TEST(SseScannerTest, LineBufferIsBounded) {
  SseUsageScanner scanner;
  int lines = 0;
  auto on_usage = [&](std::uint64_t, std::uint64_t) { ++lines; };
  // Exactly 65,536 buffered bytes stay.
  std::string at_limit = "data: " + std::string(SseUsageScanner::kMaxBufferedLine - 6, 'x');
  scanner.feed(at_limit, on_usage);
  EXPECT_EQ(scanner.buffered(), SseUsageScanner::kMaxBufferedLine);
  // One more byte empties the buffer, and the rest of that line is never read as a line.
  scanner.feed("y", on_usage);
  EXPECT_EQ(scanner.buffered(), 0u);
  scanner.feed("data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n", on_usage);
  EXPECT_EQ(lines, 0);
  // The next line is read normally.
  scanner.feed("data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n", on_usage);
  EXPECT_EQ(lines, 1);
  // A long stream without line feeds never holds more than the bound.
  for (int i = 0; i < 100; ++i) {
    scanner.feed(std::string(10000, 'z'), on_usage);
    EXPECT_LE(scanner.buffered(), SseUsageScanner::kMaxBufferedLine);
  }
}

}  // namespace
}  // namespace quorvane
