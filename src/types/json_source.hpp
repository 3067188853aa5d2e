#pragma once
// The raw text of a JSON document, walked beside simdjson's DOM. The DOM keeps values but neither
// their source locations nor their bytes, and the chat reader needs both: a failure names the
// line and column of the offending value, and members a record does not name are forwarded
// exactly as written.
//
// Positions are found only once a read has failed: the reader records the route to the offending
// value (member ordinals and array indices) and `locate` walks the text again along it. The same
// walk, held to the JSON grammar of RFC 8259 and to the parser's limits, tells what is wrong and
// where in a document that the parser rejected.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::json_source {

// A 1-based line and a 1-based byte column within it.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
};

// The position of byte `offset` of `text`; an offset past the end stands for the end.
Position position_of(std::string_view text, std::size_t offset);

// Where and how a text departs from the JSON grammar: `what` is a static description, `offset`
// the byte where the departure was seen.
struct GrammarFault {
  const char* what;
  std::size_t offset;
};

// The first fault of `text` read as one JSON value with optional surrounding white space, or
// nullopt when it is well-formed. Besides the grammar, nesting deeper than the parser allows,
// integers beyond 64 bits and numbers beyond the double range are faults, as they are to the
// parser.
std::optional<GrammarFault> first_fault(std::string_view text);

// One step of the route to a value: a member of an object (by key and by its ordinal among all
// members, which also tells repeated keys apart) or an element of an array.
struct RouteStep {
  std::string key;  // empty for array elements
  std::uint32_t ordinal = 0;
  bool element = false;
};

enum class Anchor {
  Value,      // the first character of the value
  Close,      // the closing bracket of the value
  MemberKey,  // the key of member `member` of the object
};

// The offset of the anchored spot of the value at the end of `route`, or nullopt if the route does
// not lead anywhere (it always does in a document the parser accepted).
std::optional<std::size_t> locate(std::string_view text, const std::vector<RouteStep>& route, Anchor anchor,
                                  std::uint32_t member);

// A cursor over a document the parser has already accepted, stepped alongside the DOM: each record
// and list steps it over its members in the order the DOM yields them (the source order), and
// whatever is not descended into is skipped whole. It only finds boundaries; it does not validate,
// though on any text it stays within the bounds.
class RawCursor {
 public:
  explicit RawCursor(std::string_view text) : s_(text) {}

  std::size_t offset() const { return i_; }

  // Steps over the value at the cursor and returns its bytes.
  std::string_view skip_value();

  // Steps into the object or array at the cursor.
  void enter();

  // Moves to the next member of the object entered last, stepping over its key and colon; false
  // (and past the closing brace) when there is none. `key` is the key as written, quotes included.
  bool next_member(std::string_view& key);

  // Moves to the next element of the array entered last; false (and past the bracket) at its end.
  bool next_element() { return next_item(']'); }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  void ws();
  bool next_item(char close);
  void skip_string();

  std::string_view s_;
  std::size_t i_ = 0;
};

// The reader steps the cursor once per member of every request, so the steps are inline: a call
// per step costs measurably there.

inline std::string_view RawCursor::skip_value() {
  ws();
  const std::size_t start = i_;
  if (at_end()) return {};
  const char c = s_[i_];
  if (c == '"') {
    skip_string();
  } else if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (!at_end()) {
      const char d = s_[i_];
      if (d == '"') {
        skip_string();
        continue;
      }
      ++i_;
      if (d == '{' || d == '[')
        ++depth;
      else if ((d == '}' || d == ']') && --depth == 0)
        break;
    }
  } else {
    while (!at_end() && std::strchr(",:}] \t\r\n", s_[i_]) == nullptr) ++i_;
  }
  return s_.substr(start, i_ - start);
}

inline void RawCursor::enter() {
  ws();
  if (!at_end()) ++i_;
}

inline bool RawCursor::next_member(std::string_view& key) {
  if (!next_item('}')) return false;
  const std::size_t start = i_;
  skip_string();
  key = s_.substr(start, i_ - start);
  ws();
  if (!at_end()) ++i_;  // the colon
  ws();
  return true;
}

inline void RawCursor::ws() {
  while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
}

inline bool RawCursor::next_item(char close) {
  ws();
  if (at_end()) return false;
  if (s_[i_] == close) {
    ++i_;
    return false;
  }
  if (s_[i_] == ',') ++i_;
  ws();
  return !at_end();
}

// A quote ends the string unless an odd number of backslashes stands before it.
inline void RawCursor::skip_string() {
  const std::size_t open = i_++;
  while (!at_end()) {
    const void* q = std::memchr(s_.data() + i_, '"', s_.size() - i_);
    if (q == nullptr) {
      i_ = s_.size();
      return;
    }
    const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(q) - s_.data());
    std::size_t slashes = 0;
    while (quote - slashes > open + 1 && s_[quote - slashes - 1] == '\\') ++slashes;
    i_ = quote + 1;
    if (slashes % 2 == 0) return;
  }
}

}  // namespace quorvane::json_source
