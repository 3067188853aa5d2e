/*
 * Pins down how a classified intent and its confidence turn into a route, and the exact log line
 * that explains the choice. Most tests hand a RoutingConfig and a table of rows to expect_cases,
 * which runs each row through one IntentClassifier and compares both route and message. The rows
 * show the order of the rules: the local list, the remote list, the confidence threshold, then a
 * table by intent. The fixture reinstalls the logging setup around each test, and its capture sink
 * must be cleared between decisions.
 */
#include "intent/intent_classifier.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace quorvane {

// GoogleTest finds this by argument-dependent lookup, which would not see it inside the unnamed
// namespace below. A failed comparison then prints the route's name.
inline void PrintTo(Route route, std::ostream* os) { *os << route.name(); }

namespace {

struct Case {
  Intent intent;
  float confidence;
  Route route;
  // The whole expected message, compared exactly; it also labels the row when a check fails.
  std::string line;
};

// Both lists have the same type, so swapping them still compiles and reverses the meaning of a
// test.
RoutingConfig settings(std::vector<std::string> local, std::vector<std::string> remote, float threshold,
                       bool fallback_to_remote) {
  return {std::move(local), std::move(remote), threshold, fallback_to_remote};
}

class RoutingDecision : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<log::CaptureSink>();
    // Trace lets lines of every level through, so an unexpected extra one breaks the count in
    // expect_cases.
    log::install(log::Filter::at(log::Level::Trace), {capture_});
  }
  // Logging is set up outside the fixture object, so it is switched off here and the sink detached
  // before the next test.
  void TearDown() override { log::install(*log::Filter::parse("off"), {}); }

  // Each decision must give the route and exactly one DEBUG line under the intent target.
  void expect_cases(const RoutingConfig& routing, const std::vector<Case>& cases) {
    const IntentClassifier classifier(routing);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      // Without this, lines from earlier rows would add to the count of one.
      capture_->clear();
      EXPECT_EQ(classifier.make_routing_decision({c.intent, c.confidence, "why", std::nullopt}), c.route);
      const auto lines = capture_->lines();
      // Must be an ASSERT, since lines[0] is read next. It leaves only this function: the
      // remaining rows are skipped, but the calling test goes on.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, log::Level::Debug);
      EXPECT_EQ(lines[0].target, "quorvane::intent");
      EXPECT_EQ(lines[0].message, c.line);
    }
  }

  std::shared_ptr<log::CaptureSink> capture_;
};

// Listed intents ignore the threshold, so SHELL at 0.0 still stays local. NaN compares false with
// everything, so a plain "confidence < threshold" would let it pass as confident; its row demands
// the low confidence route.
TEST_F(RoutingDecision, DefaultSettings) {
  // The closest float under 0.8f, printed as 0.79999995: one step down is enough to lose
  // LOCAL_THEN_REMOTE.
  const float below_threshold = std::nextafter(0.8f, 0.0f);
  expect_cases(
      RoutingConfig{},
      {
          {Intent::Shell, 0.0f, Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (explicit)"},
          {Intent::Meta, 0.95f, Route::LocalOnly, "Routing: META -> LOCAL_ONLY (explicit)"},
          {Intent::Architecture, 0.99f, Route::RemoteOnly, "Routing: ARCHITECTURE -> REMOTE_ONLY (explicit)"},
          {Intent::Exploration, 0.1f, Route::RemoteOnly, "Routing: EXPLORATION -> REMOTE_ONLY (explicit)"},
          // The threshold 0.8 and a confidence 0.8 are the same single-precision value.
          {Intent::Vision, 0.8f, Route::LocalThenRemote, "Routing: VISION -> LOCAL_THEN_REMOTE"},
          {Intent::Vision, below_threshold, Route::RemoteOnly,
           "Routing: VISION (0.79999995) -> REMOTE_ONLY (low confidence fallback)"},
          {Intent::SimpleCode, 0.7f, Route::RemoteOnly,
           "Routing: SIMPLE_CODE (0.7) -> REMOTE_ONLY (low confidence fallback)"},
          {Intent::Debug, 0.75f, Route::RemoteOnly, "Routing: DEBUG (0.75) -> REMOTE_ONLY (low confidence fallback)"},
          {Intent::Debug, 0.9f, Route::LocalThenRemote, "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
          {Intent::Review, 5.0f, Route::LocalThenRemote, "Routing: REVIEW -> LOCAL_THEN_REMOTE"},  // not clamped
          {Intent::Unknown, 0.3f, Route::RemoteOnly, "Routing: UNKNOWN (0.3) -> REMOTE_ONLY (low confidence fallback)"},
          {Intent::Unknown, 0.0f, Route::RemoteOnly, "Routing: UNKNOWN (0) -> REMOTE_ONLY (low confidence fallback)"},
          {Intent::Unknown, 0.95f, Route::RemoteOnly, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
          {Intent::Debug, std::numeric_limits<float>::quiet_NaN(), Route::RemoteOnly,
           "Routing: DEBUG (NaN) -> REMOTE_ONLY (low confidence fallback)"},
      });
}

// Empty lists rule out explicit matches, and 0.0 is not below a threshold of 0.0, so the table by
// intent decides. Only -0.5 and NaN still count as low confidence.
TEST_F(RoutingDecision, HighConfidenceTableWithEmptyListsAndZeroThreshold) {
  expect_cases(
      settings({}, {}, 0.0f, true),
      {
          {Intent::Shell, 0.0f, Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
          {Intent::Meta, 0.0f, Route::LocalOnly, "Routing: META -> LOCAL_ONLY (high confidence)"},
          {Intent::SimpleCode, 0.0f, Route::LocalThenRemote, "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
          {Intent::Review, 0.0f, Route::LocalThenRemote, "Routing: REVIEW -> LOCAL_THEN_REMOTE"},
          {Intent::Architecture, 0.0f, Route::RemoteOnly, "Routing: ARCHITECTURE -> REMOTE_ONLY"},
          {Intent::Exploration, 0.0f, Route::RemoteOnly, "Routing: EXPLORATION -> REMOTE_ONLY"},
          {Intent::Unknown, 0.0f, Route::RemoteOnly, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
          {Intent::Shell, -0.5f, Route::RemoteOnly, "Routing: SHELL (-0.5) -> REMOTE_ONLY (low confidence fallback)"},
          {Intent::Shell, std::numeric_limits<float>::quiet_NaN(), Route::RemoteOnly,
           "Routing: SHELL (NaN) -> REMOTE_ONLY (low confidence fallback)"},
      });
}

// The flag changes only doubtful cases: SHELL at 0.5 and UNKNOWN at 0.9 now try local first, while
// ARCHITECTURE at 0.9 stays remote.
TEST_F(RoutingDecision, WithoutUncertainFallbackDoubtGoesLocalThenRemote) {
  expect_cases(
      settings({}, {}, 0.8f, false),
      {
          {Intent::Shell, 0.5f, Route::LocalThenRemote, "Routing: SHELL (0.5) -> LOCAL_THEN_REMOTE (low confidence)"},
          {Intent::Unknown, 0.9f, Route::LocalThenRemote, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE"},
          {Intent::Architecture, 0.9f, Route::RemoteOnly, "Routing: ARCHITECTURE -> REMOTE_ONLY"},
      });
}

// The digits must be those of the float: 0.1f widened to double would print as
// 0.10000000149011612. Exponents and a trailing ".0" are ruled out too.
TEST_F(RoutingDecision, ConfidenceIsWrittenAsTheShortestPlainDecimal) {
  // Threshold 2 puts every case below it, so each line carries its confidence.
  expect_cases(
      settings({}, {}, 2.0f, true),
      {
          {Intent::Debug, 1.0f, Route::RemoteOnly, "Routing: DEBUG (1) -> REMOTE_ONLY (low confidence fallback)"},
          {Intent::Debug, 0.1f, Route::RemoteOnly, "Routing: DEBUG (0.1) -> REMOTE_ONLY (low confidence fallback)"},
          {Intent::Debug, 1e-7f, Route::RemoteOnly,
           "Routing: DEBUG (0.0000001) -> REMOTE_ONLY (low confidence fallback)"},
          {Intent::Debug, -3.0f, Route::RemoteOnly, "Routing: DEBUG (-3) -> REMOTE_ONLY (low confidence fallback)"},
      });
}

TEST_F(RoutingDecision, ListEntriesMatchNamesByAsciiCaseAndExactLength) {
  struct {
    std::vector<std::string> local;
    Intent intent;
    bool explicit_local;
  } cases[] = {
      {{"shell"}, Intent::Shell, true},
      {{"Shell"}, Intent::Shell, true},
      {{"simple_code"}, Intent::SimpleCode, true},
      {{" SHELL"}, Intent::Shell, false},
      {{"SHELL "}, Intent::Shell, false},
      {{"SHEL"}, Intent::Shell, false},
      {{"SIMPLE-CODE"}, Intent::SimpleCode, false},
      {{"SIMPLECODE"}, Intent::SimpleCode, false},                    // accepted by Intent::from_str, not here
      {{"\u017Fhell"}, Intent::Shell, false},                         // long s upper-cases to S, but only ASCII folds
      {{"cached", "remote_only", "", "shell"}, Intent::Shell, true},  // non-intents are skipped
  };
  for (const auto& c : cases) {
    // front() needs a non-empty list, so each row must name at least one entry.
    SCOPED_TRACE(c.local.front());
    const std::string name(c.intent.name());
    // Confidence 0.9 with an empty remote list: without an explicit match the high-confidence table
    // decides, and its lines never say "(explicit)".
    Case expected{c.intent, 0.9f, Route::LocalOnly, "Routing: " + name + " -> LOCAL_ONLY (explicit)"};
    // SHELL goes to LOCAL_ONLY with or without a match, so only the wording of the line tells the
    // two apart. For SIMPLE_CODE the route differs as well.
    if (!c.explicit_local && c.intent == Intent::Shell) {
      expected.line = "Routing: SHELL -> LOCAL_ONLY (high confidence)";
    } else if (!c.explicit_local) {
      expected = {c.intent, 0.9f, Route::LocalThenRemote, "Routing: " + name + " -> LOCAL_THEN_REMOTE"};
    }
    expect_cases(settings(c.local, {}, 0.8f, true), {expected});
  }
}

// REVIEW and DEBUG stand in both lists and stay local, REVIEW even at 0.1. SHELL is in neither, so
// it is local by the table and not "(explicit)".
TEST_F(RoutingDecision, LocalOnlyListIsTestedFirst) {
  expect_cases(settings({"REVIEW", "debug"}, {"review", "DEBUG", "VISION"}, 0.8f, true),
               {
                   {Intent::Review, 0.1f, Route::LocalOnly, "Routing: REVIEW -> LOCAL_ONLY (explicit)"},
                   {Intent::Debug, 0.9f, Route::LocalOnly, "Routing: DEBUG -> LOCAL_ONLY (explicit)"},
                   {Intent::Vision, 0.9f, Route::RemoteOnly, "Routing: VISION -> REMOTE_ONLY (explicit)"},
                   {Intent::Shell, 0.9f, Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
               });
}

TEST_F(RoutingDecision, NothingIsLoggedWhenDebugIsFiltered) {
  // Replaces the filter from SetUp but keeps the same sink, so an empty capture means the DEBUG
  // line was filtered out.
  log::install(*log::Filter::parse("quorvane::intent=info"), {capture_});
  const IntentClassifier classifier{RoutingConfig{}};
  // 0.5 is below the default 0.8, so the route is still the remote fallback: filtering the log
  // must not change the decision.
  EXPECT_EQ(classifier.make_routing_decision({Intent::Debug, 0.5f, "", std::nullopt}), Route::RemoteOnly);
  EXPECT_TRUE(capture_->lines().empty());
}

}  // namespace
}  // namespace quorvane
