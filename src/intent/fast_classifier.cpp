#include "intent/fast_classifier.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "types/text_case.hpp"

namespace quorvane {

namespace {

struct Group {
  Intent intent;
  float confidence;
  std::string_view reasoning;
};

constexpr std::array<Group, 8> kGroups = {{
    {Intent::Shell, 0.8f, "Matched shell-related keywords"},
    {Intent::Meta, 0.9f, "Matched meta-question keywords"},
    {Intent::SimpleCode, 0.7f, "Matched simple code keywords"},
    {Intent::Debug, 0.75f, "Matched debug/error keywords"},
    {Intent::Vision, 0.8f, "Matched vision-related keywords"},
    {Intent::Review, 0.7f, "Matched review/analysis keywords"},
    {Intent::Architecture, 0.7f, "Matched architecture/design keywords"},
    {Intent::Exploration, 0.7f, "Matched exploration/understanding keywords"},
}};

struct Keyword {
  std::string_view text;  // trailing spaces are part of the keyword
  std::uint8_t group;     // index into kGroups
};

// In test order: the groups in table order, so an earlier group wins over any later one wherever
// the keywords stand in the text.
constexpr Keyword kKeywords[] = {
    {"list the", 0},
    {"show files", 0},
    {"ls ", 0},
    {"dir ", 0},
    {"find ", 0},
    {"grep ", 0},
    {"count files", 0},
    {"how many", 0},
    {"search for", 0},
    {"look for", 0},
    {"run ", 0},
    {"execute ", 0},
    {"build", 0},
    {"compile", 0},
    {"test", 0},

    {"who are you", 1},
    {"what are you", 1},
    {"about you", 1},
    {"your name", 1},
    {"your capabilities", 1},
    {"limitations", 1},

    {"fix ", 2},
    {"error in", 2},
    {"syntax", 2},
    {"regex", 2},
    {"how do i ", 2},
    {"what is the ", 2},
    {"what does", 2},
    {"help me ", 2},
    {"one-liner", 2},
    {"shorten", 2},
    {"simplify", 2},

    {"error", 3},
    {"exception", 3},
    {"stack trace", 3},
    {"crash", 3},
    {"bug", 3},
    {"failed to", 3},
    {"not working", 3},
    {"why is it", 3},
    {"debug", 3},

    {"screenshot", 4},
    {"image", 4},
    {"picture", 4},
    {"photo", 4},
    {"diagram", 4},
    {"look at this", 4},
    {"see attached", 4},
    {"see the", 4},

    {"review", 5},
    {"audit", 5},
    {"security", 5},
    {"performance", 5},
    {"analyze", 5},
    {"check ", 5},
    {"assess", 5},
    {"evaluate", 5},

    {"design", 6},
    {"refactor", 6},
    {"architecture", 6},
    {"improve", 6},
    {"restructure", 6},
    {"pattern", 6},
    {"new feature", 6},
    {"implement", 6},
    {"plan ", 6},

    {"how does", 7},
    {"how does this work", 7},
    {"where is", 7},
    {"find where", 7},
    {"understand", 7},
    {"explain", 7},
    {"document", 7},
    {"show me the", 7},
};

constexpr float kDefaultConfidence = 0.3f;
constexpr std::size_t kKeywordCount = std::size(kKeywords);
constexpr std::uint8_t kNoGroup = kGroups.size();

// The keywords by their first two bytes, so that one pass over the text finds every keyword that
// occurs in it. Because the table lists the groups in test order, "the first keyword in table
// order that occurs" is the lowest group of any keyword that occurs, wherever it stands.
struct KeywordIndex {
  std::array<std::uint64_t, 65536 / 64> pair_present{};  // a bit per (first, second) byte pair
  std::array<std::uint8_t, 257> first_begin{};           // by_first[first_begin[b]..first_begin[b+1])
  std::array<std::uint8_t, kKeywordCount> by_first{};    // keyword indices, table order within a byte

  constexpr KeywordIndex() {
    for (const Keyword& k : kKeywords) {
      const unsigned pair = static_cast<unsigned char>(k.text[0]) << 8 | static_cast<unsigned char>(k.text[1]);
      pair_present[pair / 64] |= std::uint64_t{1} << (pair % 64);
      ++first_begin[static_cast<unsigned char>(k.text[0]) + 1];
    }
    for (std::size_t b = 1; b < first_begin.size(); ++b) first_begin[b] += first_begin[b - 1];
    std::array<std::uint8_t, 256> filled{};
    for (std::size_t i = 0; i < kKeywordCount; ++i) {
      const auto b = static_cast<unsigned char>(kKeywords[i].text[0]);
      by_first[first_begin[b] + filled[b]++] = static_cast<std::uint8_t>(i);
    }
  }
};

constexpr KeywordIndex kIndex;

static_assert(
    [] {
      for (const Keyword& k : kKeywords)
        if (k.text.size() < 2) return false;
      return kKeywordCount < 256;
    }(),
    "the index needs two bytes per keyword and byte-sized keyword numbers");

// The lowest group with a keyword in `text`, or kNoGroup.
std::uint8_t lowest_matching_group(std::string_view text) {
  std::uint8_t best = kNoGroup;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const unsigned pair = p[i] << 8 | p[i + 1];
    if ((kIndex.pair_present[pair / 64] >> (pair % 64) & 1) == 0) continue;
    for (std::size_t j = kIndex.first_begin[p[i]]; j < kIndex.first_begin[p[i] + 1]; ++j) {
      const Keyword& k = kKeywords[kIndex.by_first[j]];
      if (k.group >= best || k.text.size() > n - i) continue;
      if (std::memcmp(p + i, k.text.data(), k.text.size()) == 0) {
        best = k.group;
        if (best == 0) return best;  // nothing can come before the first group
      }
    }
  }
  return best;
}

IntentClassification unknown(std::string_view reasoning) {
  return {Intent::Unknown, kDefaultConfidence, std::string(reasoning), std::nullopt};
}

}  // namespace

const ChatMessage* latest_user_message(const std::vector<ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->role == MessageRole::User) return &*it;
  return nullptr;
}

IntentClassification FastClassifier::classify_fast(const std::vector<ChatMessage>& messages) {
  const ChatMessage* message = latest_user_message(messages);
  // Lower-casing never empties a text, so emptiness can be judged on the original content.
  if (message == nullptr || message->content.is_empty()) return unknown("No user message found");

  // Lower-cased and joined once, then searched for all keywords in one pass.
  const std::string text = lower_text_content(message->content);
  const std::uint8_t found = lowest_matching_group(text);
  if (found != kNoGroup) {
    const Group& group = kGroups[found];
    return {group.intent, group.confidence, std::string(group.reasoning), std::nullopt};
  }
  return unknown("No patterns matched, using default");
}

}  // namespace quorvane
