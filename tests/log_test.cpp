/*
 * Checks how log filters are read from text, which events reach the sinks, and how a line is laid
 * out. The filter tests parse a directive string and question the result with pairs of level and
 * target. The facade tests install a filter and a capturing sink, log through the free functions,
 * and read back what arrived. The output tests format records built by hand at a fixed time, so
 * whole strings can be compared. The installed filter and sinks outlive a single call, so the
 * fixture sets them before each of its tests and replaces them afterwards.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "main/log_output.hpp"
#include "types/escape.hpp"

namespace quorvane::log {
namespace {

using L = Level;

// One question put to a parsed filter, with the answer it must give for an event of this level and
// target.
struct Probe {
  Level level;
  const char* target;
  bool passes;
};

struct FilterCase {
  const char* text;
  std::vector<Probe> probes;
};

// A directive covers its own target and those nested below it by "::". With
// "warn,quorvane::server=debug", Debug passes for quorvane::server::h2, but quorvane::serverx
// merely shares the leading letters, so it falls to the default warn and Debug is dropped.
TEST(LogFilter, ParsesDirectivesAndMatchesTargets) {
  const std::vector<FilterCase> cases = {
      {"info", {{L::Info, "quorvane", true}, {L::Debug, "quorvane", false}, {L::Error, "other", true}}},
      {" DeBuG ", {{L::Debug, "x", true}, {L::Trace, "x", false}}},
      {"off", {{L::Error, "quorvane", false}}},
      {"warn,quorvane::server=debug",
       {{L::Debug, "quorvane::server", true},
        {L::Debug, "quorvane::server::h2", true},
        {L::Debug, "quorvane::serverx", false},
        {L::Info, "quorvane", false},
        {L::Warn, "quorvane", true}}},
      // The longest matching target wins, whatever the order of the directives.
      {"quorvane::server=trace, quorvane=error",
       {{L::Trace, "quorvane::server", true}, {L::Warn, "quorvane::config", false}, {L::Error, "quorvane", true}}},
      {"quorvane=error,quorvane::server=off",
       {{L::Error, "quorvane::server", false}, {L::Error, "quorvane::llm", true}}},
      // Without a default directive, other targets are dropped.
      {"quorvane::llm=info", {{L::Info, "quorvane::llm", true}, {L::Error, "quorvane", false}}},
      // A bare target admits all its levels.
      {"quorvane::intent", {{L::Trace, "quorvane::intent", true}, {L::Error, "hyper", false}}},
      // A later directive for the same target replaces the earlier one.
      {"info,error", {{L::Info, "x", false}, {L::Error, "x", true}}},
      {"info,,quorvane = debug,", {{L::Debug, "quorvane", true}, {L::Debug, "other", false}}},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.text);
    // A failed parse must end the test here, since the probes below dereference the optional.
    ASSERT_TRUE(filter.has_value()) << c.text;
    for (const auto& p : c.probes) {
      EXPECT_EQ(filter->enabled(p.level, p.target), p.passes)
          << "filter '" << c.text << "', " << level_name(p.level) << " " << p.target;
    }
  }
}

TEST(LogFilter, RejectsMalformedText) {
  // One bad directive rejects the whole text, as "info,bad target" shows. Empty entries are
  // skipped beside a real directive, but a text of nothing else, such as " , ", is refused.
  for (const char* text : {"", " , ", "=", "=info", "quorvane=", "quorvane=loud", "a=b=info", "quor vane",
                           "quorvane/server=info", "info,bad target"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << "'" << text << "'";
  }
}

TEST(LogFilter, ChoiceFallsBackToInfoSilently) {
  LoggingConfig config;
  config.level = "warn";
  // Without an override the configured warn decides, so Info is dropped.
  EXPECT_FALSE(choose_log_filter(config, std::nullopt).enabled(L::Info, "quorvane"));
  // The second argument takes precedence over the config: "debug" admits Debug although the
  // configured level is still warn.
  EXPECT_TRUE(choose_log_filter(config, std::string("debug")).enabled(L::Debug, "quorvane"));

  // (A bare unknown word would parse, as a target name.)
  config.level = "quorvane=chatty";
  // A level that does not parse yields a usable filter at info, not an error.
  Filter fallback = choose_log_filter(config, std::nullopt);
  EXPECT_TRUE(fallback.enabled(L::Info, "quorvane"));
  EXPECT_FALSE(fallback.enabled(L::Debug, "quorvane"));
}

TEST(LogEscape, ControlCharactersBecomeJsonEscapes) {
  std::string out;
  append_escaped(out, "a\nb\r\tc\x1b[31m\x7f\x01 \"q\" \\ \xc3\xa9", Escaping::LogLine);
  EXPECT_EQ(out, "a\\nb\\r\\tc\\u001b[31m\\u007f\\u0001 \"q\" \\ \xc3\xa9");
}

class LogFacade : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture keeps its own shared pointer, so the captured lines stay readable even after
    // another install drops the sink.
    capture_ = std::make_shared<CaptureSink>();
    install(Filter::at(Level::Info), {capture_});
  }
  // Leaves a filter that admits nothing and no sinks, so later tests do not log into this capture.
  void TearDown() override { install(*Filter::parse("off"), {}); }
  std::shared_ptr<CaptureSink> capture_;
};

TEST_F(LogFacade, OutsideInputCannotForgeASecondLine) {
  // The argument carries a real line feed; the captured message must hold a backslash and an "n"
  // in its place, still as a single entry.
  info("quorvane::server", "model {}", "gpt\n2026-12-15T00:00:00Z ERROR forged");
  auto lines = capture_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_EQ(lines[0].target, "quorvane::server");
  EXPECT_EQ(lines[0].message, "model gpt\\n2026-12-15T00:00:00Z ERROR forged");
}

TEST_F(LogFacade, FilterAppliesToEventsAndDirectWrites) {
  // The formatting helpers and the direct write must both pass through the filter, so of these
  // three calls just the warning is captured.
  debug("quorvane", "hidden {}", 1);
  write(Level::Debug, "quorvane", "hidden too");
  warn("quorvane", "shown {}", 2);
  EXPECT_FALSE(enabled(Level::Debug, "quorvane"));
  auto lines = capture_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "shown 2");

  // Cleared first because "shown 2" is still held; after that, an empty capture proves that
  // install replaced the old sinks instead of adding to them.
  capture_->clear();
  install(Filter::at(Level::Info), {});
  info("quorvane", "after reinstall");
  EXPECT_TRUE(capture_->lines().empty());
}

TEST(LogOutput, LineLayoutAndColours) {
  // 2026-12-15T13:47:35.123456Z
  auto time = std::chrono::system_clock::time_point(std::chrono::microseconds(1797342455123456));
  Record record{Level::Warn, "quorvane::config", "careful", time};
  // The level is right-aligned to five characters, hence two spaces before WARN. The last argument
  // becomes a field between level and target, and an empty one leaves no extra space behind.
  EXPECT_EQ(format_log_line(record, false, "42"), "2026-12-15T13:47:35.123456Z  WARN 42 quorvane::config: careful");
  EXPECT_EQ(format_log_line(record, true, ""),
            "2026-12-15T13:47:35.123456Z \x1b[33m WARN\x1b[0m quorvane::config: careful");
  // ERROR fills all five characters, so no padding appears inside the colour codes.
  record.level = Level::Error;
  EXPECT_EQ(format_log_line(record, true, "7"),
            "2026-12-15T13:47:35.123456Z \x1b[31mERROR\x1b[0m 7 quorvane::config: careful");
  EXPECT_EQ(daily_log_file_name("quorvane.log", time), "quorvane.log.2026-12-15");
}

TEST(LogOutput, JsonLineLayout) {
  auto time = std::chrono::system_clock::time_point(std::chrono::microseconds(1797342455123456));
  // The message holds a backslash followed by "n", not a line feed. JSON escapes that backslash
  // and the quotes once more, so a JSON reader gets exactly this text back.
  Record record{Level::Info, "quorvane::server", "model \"a\\nb\"", time};
  EXPECT_EQ(format_json_log_line(record),
            R"({"time":"2026-12-15T13:47:35.123456Z","level":"INFO","target":"quorvane::server",)"
            R"("message":"model \"a\\nb\""})");
  EXPECT_EQ(log_format_named("json"), LogFormat::Json);
  EXPECT_EQ(log_format_named("pretty"), LogFormat::Pretty);
}

// Colours only on a terminal, and there only while NO_COLOR is unset or empty.
TEST(LogOutput, ColoursOnATerminalWithoutNoColor) {
  const char* saved = std::getenv("NO_COLOR");
  // Copied before the first setenv, which may invalidate the pointer getenv returned.
  std::string saved_value = saved ? saved : "";
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(log_colors_wanted(true));
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(log_colors_wanted(true));
  EXPECT_FALSE(log_colors_wanted(false));
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(log_colors_wanted(true));
  EXPECT_FALSE(log_colors_wanted(false));
  // Restores just a value that existed before; otherwise the unsetenv above has already left the
  // variable absent.
  if (saved) ::setenv("NO_COLOR", saved_value.c_str(), 1);
}

}  // namespace
}  // namespace quorvane::log
