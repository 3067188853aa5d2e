/*
 * Checks that a conversation is given an intent by keywords alone: the latest user message is
 * lower-cased and searched for substrings, and the earliest group with a hit supplies intent,
 * confidence and reason. Small helpers build the messages, constants hold the complete expected
 * results, and most tests pass a table of both through expect_cases to
 * FastClassifier::classify_fast. The last two tests cover the Unicode case mapping by itself, on
 * plain strings and on message content. The tests share only constants, so they can run in any
 * order.
 */
#include "intent/fast_classifier.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "types/text_case.hpp"

namespace quorvane {

// GoogleTest finds this by argument-dependent lookup, which searches the namespace of
// IntentClassification but not an unnamed one inside it, so it must stay out here. It makes a
// failed comparison readable.
inline void PrintTo(const IntentClassification& c, std::ostream* os) {
  *os << c.intent.name() << ' ' << c.confidence << " \"" << c.reasoning << '"'
      << (c.sub_intent ? " sub_intent=" + *c.sub_intent : "");
}

namespace {

ChatMessage msg(MessageRole role, MessageContent content) { return {role, std::move(content), {}, {}, {}}; }
ChatMessage user(std::string text) { return msg(MessageRole::User, MessageContent::text(std::move(text))); }
ChatMessage user_parts(std::vector<ContentPart> parts) {
  return msg(MessageRole::User, MessageContent::parts(std::move(parts)));
}
ChatMessage assistant(std::string text) { return msg(MessageRole::Assistant, MessageContent::text(std::move(text))); }
ChatMessage system(std::string text) { return msg(MessageRole::System, MessageContent::text(std::move(text))); }

// Complete expected results, in the group order that the tests below assume, where 'error in' is
// called group 3, the place of kSimpleCode.
const IntentClassification kShell{Intent::Shell, 0.8f, "Matched shell-related keywords", std::nullopt};
const IntentClassification kMeta{Intent::Meta, 0.9f, "Matched meta-question keywords", std::nullopt};
const IntentClassification kSimpleCode{Intent::SimpleCode, 0.7f, "Matched simple code keywords", std::nullopt};
const IntentClassification kDebug{Intent::Debug, 0.75f, "Matched debug/error keywords", std::nullopt};
const IntentClassification kVision{Intent::Vision, 0.8f, "Matched vision-related keywords", std::nullopt};
const IntentClassification kReview{Intent::Review, 0.7f, "Matched review/analysis keywords", std::nullopt};
const IntentClassification kArchitecture{Intent::Architecture, 0.7f, "Matched architecture/design keywords",
                                         std::nullopt};
const IntentClassification kExploration{Intent::Exploration, 0.7f, "Matched exploration/understanding keywords",
                                        std::nullopt};
// This and kNoUser differ only in their reason, so that text alone tells a search that found
// nothing from a conversation with no user text to search.
const IntentClassification kDefault{Intent::Unknown, 0.3f, "No patterns matched, using default", std::nullopt};
const IntentClassification kNoUser{Intent::Unknown, 0.3f, "No user message found", std::nullopt};

struct Case {
  const char* what;
  std::vector<ChatMessage> messages;
  IntentClassification expected;
};

// A failure is reported at the line in here, so the trace with the row's name is what identifies
// it; EXPECT_EQ lets the remaining rows run.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FastClassifier::classify_fast(c.messages), c.expected);
  }
}

TEST(FastClassifier, EachGroupGivesItsIntentConfidenceAndReason) {
  expect_cases({
      {"shell", {user("List the files")}, kShell},
      {"meta", {user("What is your name")}, kMeta},
      {"simple code", {user("Can you simplify it")}, kSimpleCode},
      {"debug", {user("An error occurred")}, kDebug},
      {"vision", {user("See attached")}, kVision},
      {"review", {user("Please audit this module")}, kReview},
      {"architecture", {user("Refactor the parser")}, kArchitecture},
      {"exploration", {user("Explain this function")}, kExploration},
      {"nothing matches", {user("thanks, that was helpful")}, kDefault},
  });
}

// Every keyword, exactly as listed, decides for its own group: alone, upper-cased at the end of a
// long text and at its start. "find where" can never decide: "find " of the first group is in it.
TEST(FastClassifier, EveryKeywordDecidesForItsGroup) {
  const struct {
    IntentClassification expected;
    std::vector<std::string> keywords;
  } groups[] = {
      {kShell,
       {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many", "search for", "look for",
        "run ", "execute ", "build", "compile", "test", "find where"}},
      {kMeta, {"who are you", "what are you", "about you", "your name", "your capabilities", "limitations"}},
      {kSimpleCode,
       {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ", "one-liner",
        "shorten", "simplify"}},
      {kDebug, {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it", "debug"}},
      {kVision, {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the"}},
      {kReview, {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
      {kArchitecture,
       {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature", "implement",
        "plan "}},
      {kExploration,
       {"how does", "how does this work", "where is", "understand", "explain", "document", "show me the"}},
  };
  // The letter q occurs in no keyword, so the filler can neither match by itself nor complete a
  // different keyword where the two meet.
  const std::string filler(1001, 'q');
  for (const auto& group : groups) {
    for (const auto& keyword : group.keywords) {
      SCOPED_TRACE(keyword);
      const std::string upper = to_upper(keyword);
      EXPECT_EQ(FastClassifier::classify_fast({user(keyword)}), group.expected);
      // For a keyword such as "grep " the text now ends in a space, so trimming before the search
      // would lose the match.
      EXPECT_EQ(FastClassifier::classify_fast({user(filler + upper)}), group.expected);
      EXPECT_EQ(FastClassifier::classify_fast({user(upper + filler)}), group.expected);
    }
  }
}

// The order of the groups decides, not the position or number of hits. 'explain why the debugger
// crashes, then rebuild' contains explain, debug and crash, yet the 'build' that ends it makes it
// kShell.
TEST(FastClassifier, EarlierGroupWinsWhateverTheKeywordPosition) {
  expect_cases({
      {"meta before simple code", {user("Who are you and what is the plan?")}, kMeta},
      {"'fix ' before 'error'", {user("Fix the error in main")}, kSimpleCode},
      {"'error in' is group 3, before 'error'", {user("Error in line 3")}, kSimpleCode},
      {"vision before review", {user("Review this image")}, kVision},
      {"architecture before exploration", {user("Explain the architecture")}, kArchitecture},
      {"'find ' shadows 'find where'", {user("Find where Foo is defined")}, kShell},
      {"shell keyword at the very end", {user("explain why the debugger crashes, then rebuild")}, kShell},
  });
}

// There are no word boundaries: 'latest' holds 'test'. A boundary exists only where a keyword
// spells it out as a trailing space, and then a line feed does not stand in for it.
TEST(FastClassifier, KeywordsAreRawSubstringsOfTheLowerCasedText) {
  expect_cases({
      {"'test' inside 'latest'", {user("What's the latest version?")}, kShell},
      {"'bug' inside 'debugging'", {user("debugging")}, kDebug},
      {"upper case is lowered", {user("GREP for FIXME")}, kShell},
      {"'ls' needs its trailing space", {user("ls")}, kDefault},
      {"'ls ' with its space", {user("ls -la")}, kShell},
      {"a line feed is not a space", {user("ls\n-la")}, kDefault},
      // The Kelvin sign lower-cases to an ASCII 'k'; ASCII-only lowering would miss "check ".
      {"full Unicode lowering", {user("CHEC\u212A this")}, kReview},
      {"ASCII lowered in a non-ASCII text", {user("\u00DCber: GREP for it")}, kShell},
  });
}

// The search goes back to the last user message and stops there. If that one is empty the result
// is kNoUser, with no fall-back to earlier ones; a list with at least one part counts as content
// even if it holds no text, and gives kDefault.
TEST(FastClassifier, OnlyTheLatestUserMessageCounts) {
  expect_cases({
      {"later assistant message skipped", {user("List the files"), assistant("Sure.")}, kShell},
      {"earlier user message ignored", {user("debug this"), assistant("ok"), user("thanks")}, kDefault},
      {"keywords of other roles ignored", {system("run the build"), user("thanks"), assistant("grep for x")}, kDefault},
      {"no user message", {system("run the build"), assistant("grep for x")}, kNoUser},
      {"no messages", {}, kNoUser},
      {"empty latest text, earlier one matched", {user("debug this"), user("")}, kNoUser},
      {"empty parts list", {user("debug this"), user_parts({})}, kNoUser},
      {"image-only parts are not empty", {user_parts({ContentPart::image("https://h/a.png")})}, kDefault},
      {"an empty text part is not empty", {user_parts({ContentPart::text("")})}, kDefault},
  });
}

// 'how' and 'does it work' are joined with a line feed between them, so 'how does' is not in the
// result. Joining with a space would turn this row into kExploration.
TEST(FastClassifier, PartsAreLowerCasedAndJoinedByALineFeed) {
  const auto image = ContentPart::image("https://h/GREP%20x.png");
  expect_cases({
      {"keyword split over two parts",
       {user_parts({ContentPart::text("how"), ContentPart::text("does it work")})},
       kDefault},
      {"keyword in a later part, lowered",
       {user_parts({ContentPart::text("thanks"), image, ContentPart::text("WHO ARE YOU")})},
       kMeta},
      {"image URLs are not searched", {user_parts({image, ContentPart::text("thanks")})}, kDefault},
      // The joining line feed ends "ls" just as a space would not.
      {"the separator is not a space", {user_parts({ContentPart::text("ls"), ContentPart::text("-la")})}, kDefault},
  });
}

// Results may differ in byte length from the input: the Kelvin sign goes from three bytes to one,
// and U+0130 from two to three. The row of neighbours tests the edges of the letter ranges, since
// '@' and '[' sit beside 'A' and 'Z'. In the next row 17 ASCII letters precede the first non-ASCII
// character, so a mapping that starts on an ASCII path must still handle what follows.
TEST(TextCase, FullMappingWithAsciiFastPath) {
  struct {
    std::string in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"Hello, World_42", "hello, world_42", "HELLO, WORLD_42"},
      {"@AZ[`az{ @AZ[`az{~", "@az[`az{ @az[`az{~", "@AZ[`AZ{ @AZ[`AZ{~"},                 // letters' neighbours stay
      {"ABCDEFGHIJKLMNOPQ\u00C9", "abcdefghijklmnopq\u00E9", "ABCDEFGHIJKLMNOPQ\u00C9"},  // non-ASCII late
      {"Stra\u00DFe", "stra\u00DFe", "STRASSE"},  // one character upper-cases to two
      {"\u212A", "k", "\u212A"},                  // Kelvin sign lowers to ASCII
      {"\u0130", "i\u0307", "\u0130"},            // root locale, not Turkish
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2", "\u039F\u0394\u039F\u03A3"},  // final sigma
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3",
       "A\xFF"
       "B\xC3"},  // ill-formed bytes pass unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_lower(c.in), c.lower);
    EXPECT_EQ(to_upper(c.in), c.upper);
  }
}

// Lowering the content directly must give the same as joining first and lowering after. Sigma is
// the hard case, as its lower-case form depends on its neighbours: it is final after a letter with
// none following, but ordinary where the last part starts with it before an A.
TEST(TextCase, LowerTextContentEqualsLoweringTheJoinedText) {
  const MessageContent contents[] = {
      MessageContent::text("ABC \u03A3"),
      MessageContent::parts({}),
      MessageContent::parts({ContentPart::image("X")}),
      // A sigma at the end of one part is final both alone and before the joining line feed.
      MessageContent::parts({ContentPart::text("\u039F\u03A3"), ContentPart::image("X"), ContentPart::text(""),
                             ContentPart::text("\u03A3A Stra\u00DFE")}),
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(content.text_content());
    EXPECT_EQ(lower_text_content(content), to_lower(content.text_content()));
  }
}

}  // namespace
}  // namespace quorvane
