/*
 * Walks JSON text byte by byte to say where something is. One Scanner serves two uses:
 * `first_fault` runs it over a whole document and reports the reason and offset at which it
 * stopped, while `locate` drives the same steps along a recorded route, skipping earlier siblings.
 * Both give byte offsets, which `position_of` turns into a line and column. The scanner's state is
 * its offset and first error, and a step that fails leaves the offset at or near the fault, so
 * nothing may move it before it is read.
 */
#include "types/json_source.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <simdjson.h>

namespace quorvane::json_source {

namespace {

// The parser's nesting limit; deeper documents are rejected by both.
constexpr std::size_t kMaxDepth = simdjson::DEFAULT_MAX_DEPTH;

// A walk held to the grammar: each step fails, keeping the first reason, where the text departs
// from it. `locate` uses its steps on text the parser accepted, where none fails.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  std::size_t offset() const { return i_; }
  const char* error() const { return error_; }

  // Checks that the whole text is one JSON value with optional surrounding whitespace.
  bool document() {
    ws();
    if (!value()) return false;
    ws();
    if (i_ != s_.size()) return fail("trailing characters");
    return true;
  }

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Skips white space even when `c` is not there, and records no error on a mismatch. `locate`
  // depends on this only for its boolean result.
  bool consume(char c) {
    ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // Consumes one complete value, however deeply nested (iteratively: depth is bounded by
  // kMaxDepth, not by the stack).
  bool value() {
    // Holds the kinds of the open containers, so that a closing bracket can be matched with its
    // opener.
    std::vector<char> open;  // '[' or '{' per open container
    // Each pass starts one value. A container that is not empty goes round again for its first
    // element, while a scalar or an empty container falls through to the inner loop. In `[1,]` the
    // comma leads back here, and the `]` is then refused as "expected value".
    for (;;) {
      ws();
      if (at_end()) return fail("EOF while parsing a value");
      char c = s_[i_];
      if (c == '[' || c == '{') {
        // Tested before the push, so at most kMaxDepth containers are open at once.
        if (open.size() >= kMaxDepth) return fail("recursion limit exceeded");
        ++i_;
        open.push_back(c);
        ws();
        if (at_end()) return fail(c == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (s_[i_] == (c == '[' ? ']' : '}')) {
          ++i_;
          open.pop_back();
        } else if (c == '{') {
          if (!member_key()) return false;
          continue;
        } else {
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // A value is complete: close containers or move to the next element.
      for (;;) {
        if (open.empty()) return true;
        ws();
        bool list = open.back() == '[';
        if (at_end()) return fail(list ? "EOF while parsing a list" : "EOF while parsing an object");
        char d = s_[i_];
        if (d == ',') {
          ++i_;
          // In an object the next key and colon are read here, so the outer loop finds itself at a
          // value in both kinds of container.
          if (!list && !member_key()) return false;
          break;
        }
        if (d == (list ? ']' : '}')) {
          ++i_;
          open.pop_back();
          continue;
        }
        return fail(list ? "expected `,` or `]`" : "expected `,` or `}`");
      }
    }
  }

  // A member's key and colon, leaving the scanner at its value.
  bool member_key() {
    ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (s_[i_] != '"') return fail("key must be a string");
    if (!string()) return false;
    ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (s_[i_] != ':') return fail("expected `:`");
    ++i_;
    return true;
  }

  // The caller has already seen the opening quote, which is stepped over unchecked.
  bool string() {
    ++i_;  // the opening quote
    while (!at_end()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x80) {
        ++i_;
      } else if (!utf8()) {
        return false;
      }
    }
    return fail("EOF while parsing a string");
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  bool fail(const char* what) {
    // The first reason stands, since it belongs to the place where the walk stopped.
    if (error_ == nullptr) error_ = what;
    return false;
  }

  // Needs a character at the cursor; `value` has ruled out the end of the text.
  bool scalar() {
    char c = s_[i_];
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (std::string_view word : {"true", "false", "null"}) {
      if (c != word[0]) continue;
      for (char w : word) {
        if (at_end()) return fail("EOF while parsing a value");
        if (s_[i_] != w) return fail("expected ident");
        ++i_;
      }
      // What follows the word is not examined here. In `truex` the `x` is refused by whoever
      // expects a comma, a bracket or the end.
      return true;
    }
    return fail("expected value");
  }

  bool digits() {
    std::size_t start = i_;
    while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    // False when no digit was read, which is how `1.` and `1e` are refused.
    return i_ > start;
  }

  bool number() {
    std::size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (at_end()) return fail("EOF while parsing a value");
    if (s_[i_] == '0') {
      ++i_;
      // A leading zero stands alone: `0.5` and `0` pass, `01` does not.
      if (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') return fail("invalid number");
    } else if (!digits()) {
      return fail("invalid number");
    }
    bool integral = true;
    if (!at_end() && s_[i_] == '.') {
      ++i_;
      integral = false;
      if (!digits()) return fail(at_end() ? "EOF while parsing a value" : "invalid number");
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      integral = false;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return fail(at_end() ? "EOF while parsing a value" : "invalid number");
    }
    // The parser holds integers in 64 bits and rejects wider ones, and rejects infinite doubles.
    std::string token(s_.substr(start, i_ - start));
    bool in_range;
    // The sign picks the type, so 18446744073709551615 still fits as unsigned, while one more is
    // out of range, as is -9223372036854775809.
    if (integral && token[0] == '-') {
      std::int64_t v;
      in_range = std::from_chars(token.data(), token.data() + token.size(), v).ec == std::errc{};
    } else if (integral) {
      std::uint64_t v;
      in_range = std::from_chars(token.data(), token.data() + token.size(), v).ec == std::errc{};
    } else {
      // strtod needs the terminating null of the token's copy. It returns infinity for `1e400`; a
      // value too small to represent comes back finite and passes.
      in_range = std::isfinite(std::strtod(token.c_str(), nullptr));
    }
    if (!in_range) {
      // Goes back so that the fault is placed at the number's first character, not behind its
      // last.
      i_ = start;
      return fail("number out of range");
    }
    return true;
  }

  // Returns the value of four hex digits, or -1 with the offset unmoved. For `00e9` the steps give
  // 0, 0, 14 and 14 * 16 + 9 = 233.
  int hex4() {
    if (s_.size() - i_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    i_ += 4;
    return v;
  }

  // Only checks the escape and steps over it; the decoded character is not kept.
  bool escape() {
    ++i_;
    if (at_end()) return fail("EOF while parsing a string");
    char e = s_[i_++];
    if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) return true;
    if (e != 'u') return fail("invalid escape");
    int cp = hex4();
    if (cp < 0) return fail("invalid escape");
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (s_.size() - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') return fail("unexpected end of hex escape");
      i_ += 2;
      int low = hex4();
      if (low < 0) return fail("invalid escape");
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
    }
    return true;
  }

  // Steps over one multi-byte character, or fails with the offset still at its lead byte.
  bool utf8() {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    unsigned char c = b(0);
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // Lead bytes below 0xC2 are continuation bytes or overlong forms, and those above 0xF4 lie
    // beyond U+10FFFF. The length test must precede the reads of the following bytes.
    if (c < 0xC2 || c > 0xF4 || s_.size() - i_ < n) return fail("invalid unicode code point");
    for (std::size_t k = 1; k < n; ++k)
      if ((b(k) & 0xC0) != 0x80) return fail("invalid unicode code point");
    // The second byte is narrowed for four leads: after 0xE0 and 0xF0 to exclude overlong forms,
    // after 0xED surrogates, and after 0xF4 code points above U+10FFFF.
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F) || (c == 0xF0 && b(1) < 0x90) ||
        (c == 0xF4 && b(1) > 0x8F))
      return fail("invalid unicode code point");
    i_ += n;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  const char* error_ = nullptr;
};

}  // namespace

Position position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}

std::optional<GrammarFault> first_fault(std::string_view text) {
  Scanner sc(text);
  if (sc.document() || sc.error() == nullptr) return std::nullopt;
  return GrammarFault{sc.error(), sc.offset()};
}

// With `{"a":1,"b":[2,3]}` and a route of member 1, then element 1, the walk skips `"a":1,`, steps
// over the key `"b":`, enters the array, skips `2,` and gives offset 14, the `3`.
std::optional<std::size_t> locate(std::string_view text, const std::vector<RouteStep>& route, Anchor anchor,
                                  std::uint32_t member) {
  Scanner sc(text);
  // Enters a container and passes `count` members with their commas, stopping at the next one.
  // Since a comma is required after each, a count that reaches past the last member fails.
  auto skip_members = [&](std::uint32_t count, bool object) {
    if (!sc.consume(object ? '{' : '[')) return false;
    for (std::uint32_t k = 0; k < count; ++k) {
      if (object && !sc.member_key()) return false;
      if (!sc.value() || !sc.consume(',')) return false;
    }
    sc.ws();
    return true;
  };
  for (const auto& step : route) {
    if (!skip_members(step.ordinal, !step.element)) return std::nullopt;
    if (!step.element && !sc.member_key()) return std::nullopt;
  }
  sc.ws();
  switch (anchor) {
    case Anchor::Value:
      return sc.offset();
    case Anchor::Close:
      if (!sc.value()) return std::nullopt;
      // `value` stops one past the closing bracket. In the example above, the array of `b` gives
      // 16 - 1 = 15.
      return sc.offset() - 1;
    case Anchor::MemberKey:
      // Stops before the key is read, so the offset is that of its opening quote.
      if (!skip_members(member, true)) return std::nullopt;
      return sc.offset();
  }
  return std::nullopt;
}

}  // namespace quorvane::json_source
