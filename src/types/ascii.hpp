#pragma once
// ASCII text helpers for protocol tokens: header names and values, media types, charset names,
// proxy lists, log directives. No locale is consulted, and bytes outside ASCII are neither white
// space nor letters, so UTF-8 passes through unchanged. Header-only, so that the log library can
// use them without linking the types library.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quorvane {

// Space and horizontal tab: HTTP's optional white space.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

// White space as the C locale's isspace has it: space, tab, line feed, vertical tab, form feed and
// carriage return.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `s` without the characters for which `strip` holds at either end.
template <class Strip>
constexpr std::string_view trim_if(std::string_view s, Strip strip) {
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::string_view trim_blanks(std::string_view s) { return trim_if(s, is_blank); }
constexpr std::string_view trim_ascii_space(std::string_view s) { return trim_if(s, is_ascii_space); }

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` with its ASCII letters lower-cased, as header names are kept.
inline std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equality with the ASCII letters folded: "Charset" equals "charset", "É" only itself.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Whether `s` holds a carriage return, a line feed or a NUL: a header name or value that does can
// end its line early, or be cut short, wherever it is written. Header fields pass here on every
// request, so the common case is tested eight bytes at a time: a word none of whose bytes is below
// 14 holds none of the three.
inline bool has_line_break(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if (((word - kOnes * 14) & ~word & (kOnes * 0x80)) != 0) break;  // some byte is below 14
  }
  for (; i < s.size(); ++i)
    if (s[i] == '\r' || s[i] == '\n' || s[i] == '\0') return true;
  return false;
}

}  // namespace quorvane
