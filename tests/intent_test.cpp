/*
 * Pins the text forms of Intent and Route, and the local flag that PipelineResult::make derives
 * from a route. A table fixes which spellings Intent::from_str accepts, and a round trip then ties
 * that parser to name(). The tests share no state, so they can run in any order.
 */
#include "types/intent.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// Input that matches no name yields Unknown instead of an error. Nothing is trimmed or normalised
// besides case: "simple_code" and "simplecode" both match, but a space or hyphen in place of the
// underscore does not.
TEST(IntentTest, FromStrUpperCasesThenComparesExactly) {
  struct Case {
    std::string text;
    Intent expected;
  };
  const Case cases[] = {
      {"shell", Intent::Shell},
      {"Shell", Intent::Shell},
      {"SHELL", Intent::Shell},
      {"simple_code", Intent::SimpleCode},
      {"SimpleCode", Intent::SimpleCode},
      {"simplecode", Intent::SimpleCode},
      {"debug", Intent::Debug},
      {"Architecture", Intent::Architecture},
      {"exploration", Intent::Exploration},
      {"review", Intent::Review},
      {"meta", Intent::Meta},
      {"vision", Intent::Vision},
      {"simple code", Intent::Unknown},
      {"simple-code", Intent::Unknown},
      {"SHELL ", Intent::Unknown},
      {" shell", Intent::Unknown},
      {"", Intent::Unknown},
      {"unknown", Intent::Unknown},
      {"UNKNOWN", Intent::Unknown},
      {"architectures", Intent::Unknown},
      // Full Unicode mapping, which an ASCII-only upper-casing would miss: the long s becomes S,
      // the dotless i becomes I, and the sharp s grows to SS before the comparison.
      {"\xC5\xBFhell", Intent::Shell},    // ſhell
      {"v\xC4\xB1sion", Intent::Vision},  // vısion
      {"me\xC3\x9F", Intent::Unknown},    // meß → MESS
      {"deb\xC3\xBCg", Intent::Unknown},  // debüg
      {"\xFF\xFE", Intent::Unknown},      // not UTF-8
  };
  // The quotes in the failure message make stray spaces visible, as in "SHELL ".
  for (const auto& c : cases) EXPECT_EQ(Intent::from_str(c.text), c.expected) << '"' << c.text << '"';
}

TEST(IntentTest, NamesRoundTrip) {
  for (auto v : Intent::all()) EXPECT_EQ(Intent::from_str(Intent(v).name()), Intent(v)) << Intent(v).name();
  // The round trip would still pass if name() and from_str changed a spelling together, so the
  // literal text is checked too.
  EXPECT_EQ(Intent(Intent::SimpleCode).name(), "SIMPLE_CODE");
  EXPECT_EQ(fmt::format("{}", Intent(Intent::Vision)), "VISION");
}

TEST(RouteTest, Names) {
  EXPECT_EQ(Route(Route::LocalOnly).name(), "local_only");
  EXPECT_EQ(Route(Route::LocalThenRemote).name(), "local_then_remote");
  EXPECT_EQ(Route(Route::RemoteOnly).name(), "remote_only");
  EXPECT_EQ(fmt::format("{}", Route(Route::Cached)), "cached");
}

TEST(PipelineResultTest, LocalExactlyForLocalOnly) {
  for (auto route : {Route::LocalOnly, Route::LocalThenRemote, Route::RemoteOnly, Route::Cached}) {
    // Only the route varies between passes, so a difference in local comes from it alone;
    // LocalThenRemote must give false.
    auto result = PipelineResult::make({Intent::Shell, 0.9f, "r", std::nullopt}, {}, {}, {}, route);
    EXPECT_EQ(result.local, route == Route::LocalOnly) << Route(route).name();
    EXPECT_EQ(result.route, route);
  }
}

}  // namespace
}  // namespace quorvane
