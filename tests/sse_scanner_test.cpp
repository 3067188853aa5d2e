#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/sse_tap.hpp"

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
      {"two usage chunks",
       "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n"
       "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n",
       4, 6, 2},
      {"escaped name", "data: {\"us\\u0061ge\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n", 3, 4, 1},
      {"content only", "data: {\"choices\":[{\"delta\":{\"content\":\"usage\"}}]}\n", 0, 0, 0},
      {"zero and zero", "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n", 0, 0, 0},
      {"zero and five", "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":5}}\n", 0, 5, 1},
      {"prompt missing", "data: {\"usage\":{\"completion_tokens\":5}}\n", 0, 0, 0},
      {"negative", "data: {\"usage\":{\"prompt_tokens\":-1,\"completion_tokens\":5}}\n", 0, 0, 0},
      {"fraction", "data: {\"usage\":{\"prompt_tokens\":1.5,\"completion_tokens\":5}}\n", 0, 0, 0},
      {"no space after colon", "data:{\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n", 0, 0, 0},
      {"done", "data: [DONE]\n", 0, 0, 0},
      {"not json", "data: {usage\n", 0, 0, 0},
      {"no line feed yet", "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}", 0, 0, 0},
      {"comment and event lines",
       ": keep-alive\nevent: x\ndata: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":8}}\n", 7, 8, 1},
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
  // Exactly the bound's bytes stay.
  std::string at_limit = "data: " + std::string(SseLineReader::kMaxLine - 6, 'x');
  scanner.feed(at_limit, on_usage);
  EXPECT_EQ(scanner.buffered(), SseLineReader::kMaxLine);
  // One more byte empties the buffer, and the rest of that line is never read as a line.
  scanner.feed("y", on_usage);
  EXPECT_EQ(scanner.buffered(), 0u);
  scanner.feed("data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n", on_usage);
  EXPECT_EQ(lines, 0);
  // The next line is read normally.
  scanner.feed("data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n", on_usage);
  EXPECT_EQ(lines, 1);
  // A long stream without line feeds never holds more than the bound, and the start of a line
  // that is not data is not held at all.
  scanner.feed("data: ", on_usage);
  for (int i = 0; i < 200; ++i) {
    scanner.feed(std::string(10000, 'z'), on_usage);
    EXPECT_LE(scanner.buffered(), SseLineReader::kMaxLine);
  }
  scanner.feed("\n: comment", on_usage);
  EXPECT_EQ(scanner.buffered(), 0u);
}

// Feeds `body` in pieces of `step` bytes: the lines read whole, and the body put back together
// from those lines, the bytes let through and what is held at the end.
struct Split {
  std::vector<std::string> lines;
  std::string body;
};
Split split_lines(std::string_view body, std::size_t step) {
  SseLineReader reader;
  Split out;
  for (std::size_t i = 0; i < body.size(); i += step) {
    reader.feed(
        body.substr(i, step),
        [&](std::string_view line) {
          out.lines.emplace_back(line);
          out.body.append(line).push_back('\n');
        },
        [&](std::string_view bytes) { out.body.append(bytes); });
    EXPECT_LE(reader.held(), SseLineReader::kMaxLine);
  }
  out.body += reader.take_held();
  return out;
}

TEST(SseLineReaderTest, HoldsDataAndBlankLinesAndKeepsEveryByte) {
  const std::string overlong = "data: " + std::string(2 * SseLineReader::kMaxLine, 'x');
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> lines;  // read whole whatever the split
  };
  const Case cases[] = {
      {"data and blank lines", "data: a\n\ndata:b\r\n\r\n", {"data: a", "", "data:b\r", "\r"}},
      {"other lines are not held", ": ping\nevent: x\ndata: y\n", {"data: y"}},
      {"a last line without its line feed", "data: a\ndata: b", {"data: a"}},
      {"an overlong data line is not read", overlong + "\ndata: after\n", {"data: after"}},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, SseLineReader::kMaxLine / 3}) {
      if (step < 64 && c.body.size() > 4096) continue;
      SCOPED_TRACE(testing::Message() << c.what << " step " << step);
      const Split got = split_lines(c.body, step);
      EXPECT_EQ(got.body, c.body);
      std::vector<std::string> data_lines;
      for (const auto& line : got.lines)
        if (line.starts_with("data:") || line.empty() || line == "\r") data_lines.push_back(line);
      EXPECT_EQ(data_lines, c.lines);
    }
  }
}

// Passes `body` through the filter in pieces of `step` bytes (0: all at once), as the tap does:
// what each call leaves, then what is held at the end.
std::string filtered(std::string_view body, std::size_t step = 0) {
  UsageEventFilter filter;
  std::string out;
  if (step == 0) step = body.size() + 1;
  for (std::size_t i = 0; i < body.size(); i += step) {
    std::string chunk(body.substr(i, step));
    filter.filter(chunk);
    out += chunk;
  }
  return out + filter.take_held();
}

TEST(UsageEventFilterTest, DropsTheUsageOnlyEventWhateverTheSplit) {
  const std::string text = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}],\"usage\":null}\n\n";
  const std::string usage =
      "data: {\"id\":\"c\",\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n\n";
  const std::string done = "data: [DONE]\n\n";
  struct Case {
    const char* what;
    std::string body, out;
  };
  const Case cases[] = {
      {"usage event between text and done", text + usage + done, text + done},
      {"crlf lines", "data: {\"choices\": [ ], \"usage\": {}}\r\n\r\n" + done, done},
      {"no space after the colon", "data:{\"choices\":[],\"usage\":{}}\n\n" + done, done},
      {"stream cut after the usage line", text + "data: {\"choices\":[],\"usage\":{}}\n", text},
      // Anything else is the client's: usage with choices, choices without usage, other fields.
      {"usage riding on a content chunk", "data: {\"choices\":[{\"delta\":{}}],\"usage\":{\"prompt_tokens\":1}}\n\n",
       "data: {\"choices\":[{\"delta\":{}}],\"usage\":{\"prompt_tokens\":1}}\n\n"},
      {"empty choices, usage null", "data: {\"choices\":[],\"usage\":null}\n\n",
       "data: {\"choices\":[],\"usage\":null}\n\n"},
      {"comment and event lines", ": ping\nevent: x\n\n" + done, ": ping\nevent: x\n\n" + done},
      {"not json", "data: {\"choices\":[] usage\n\n", "data: {\"choices\":[] usage\n\n"},
      {"a line without its line feed", text + "data: {\"choices\":[{", text + "data: {\"choices\":[{"},
      {"usage event text inside a content string",
       "data: {\"choices\":[{\"delta\":{\"content\":\"\\\"choices\\\":[]\"}}]}\n\n",
       "data: {\"choices\":[{\"delta\":{\"content\":\"\\\"choices\\\":[]\"}}]}\n\n"},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {0, 1, 2, 7, 64}) {
      SCOPED_TRACE(testing::Message() << c.what << " step " << step);
      EXPECT_EQ(filtered(c.body, step), c.out);
    }
  }
}

// The tap's one pass: the filter hands the lines that may carry usage to a scanner. Cut into three
// chunks at every pair of offsets, the body comes out without its usage event, whose usage is read
// once; the chunk of the whole body is compacted where it lies.
TEST(UsageEventFilterTest, ReadsAndDropsTheUsageEventAtEveryCut) {
  const std::string text = "data: {\"choices\":[{\"delta\":{\"content\":\"u\\u0075\"}}]}\r\n\r\n";
  const std::string usage = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\r\n\r\n";
  const std::string done = "data: [DONE]\r\n\r\n";
  const std::string body = text + usage + text + done;
  const auto pass = [](UsageEventFilter& filter, Counted& c, std::string& chunk) {
    filter.filter(chunk, [&](std::string_view line) {
      const auto candidate = SseUsageScanner::read_chat_candidate(line);
      if (candidate.usage) {
        c.prompt += candidate.usage->first;
        c.completion += candidate.usage->second;
        ++c.lines;
      }
      return candidate.usage_only;
    });
  };
  for (std::size_t i = 0; i <= body.size(); ++i) {
    for (std::size_t j = i; j <= body.size(); ++j) {
      SCOPED_TRACE(testing::Message() << "cuts at " << i << " and " << j);
      UsageEventFilter filter;
      Counted c;
      std::string out;
      for (std::string_view piece : {std::string_view(body).substr(0, i), std::string_view(body).substr(i, j - i),
                                     std::string_view(body).substr(j)}) {
        if (piece.empty()) continue;  // the tap never passes an empty chunk
        std::string chunk(piece);
        pass(filter, c, chunk);
        out += chunk;
      }
      out += filter.take_held();
      ASSERT_EQ(out, text + text + done);
      ASSERT_EQ(c.lines, 1);
      ASSERT_EQ(c.prompt, 3u);
      ASSERT_EQ(c.completion, 4u);
    }
  }
  UsageEventFilter filter;
  Counted c;
  std::string chunk = body;
  const char* storage = chunk.data();
  pass(filter, c, chunk);
  EXPECT_EQ(chunk, text + text + done);
  EXPECT_EQ(chunk.data(), storage) << "the kept lines move down in place";
}

TEST(UsageEventFilterTest, WholeLinesPassWithoutACopyAndLongLinesAreNotHeld) {
  UsageEventFilter filter;
  std::string chunk = "data: {\"choices\":[{\"delta\":{}}]}\n\n";
  chunk.reserve(4096);
  const char* storage = chunk.data();
  filter.filter(chunk);
  EXPECT_EQ(chunk.data(), storage) << "a chunk of whole lines is relayed as it is";

  // A line longer than the bound goes through as it comes, and the line after it is read again.
  std::string long_line = "data: " + std::string(SseLineReader::kMaxLine + 10, 'x');
  std::string first = long_line.substr(0, 1000);
  filter.filter(first);
  EXPECT_TRUE(first.empty()) << "the start of a line waits for its end";
  std::string rest = long_line.substr(1000);
  filter.filter(rest);
  EXPECT_EQ(first + rest, long_line) << "once over the bound, the held bytes go out";
  std::string more = "yyy\ndata: {\"choices\":[],\"usage\":{}}\n\n";
  filter.filter(more);
  EXPECT_EQ(more, "yyy\n");
  EXPECT_EQ(filter.take_held(), "");

  // The start of a line that is not data is not held either.
  std::string comment = ": keep-alive, no line feed yet";
  filter.filter(comment);
  EXPECT_EQ(comment, ": keep-alive, no line feed yet");
  std::string end = "\ndata: [DONE]\n\n";
  filter.filter(end);
  EXPECT_EQ(end, "\ndata: [DONE]\n\n");
}

}  // namespace
}  // namespace quorvane
