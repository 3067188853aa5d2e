#include "types/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvane {
namespace {

using namespace std::string_view_literals;

// Each trim strips its own set and nothing more: the callers depend on the differences.
TEST(Ascii, EachTrimStripsItsOwnSet) {
  struct Case {
    std::string_view in, blanks, ascii_space;
  };
  const Case cases[] = {
      {" \ta b\t ", "a b", "a b"},
      {"\r\nvalue\r\n", "\r\nvalue\r\n", "value"},
      {"\v\fx\v\f", "\v\fx\v\f", "x"},
      {"\t \r\n", "\r\n", ""},
      // No byte beyond ASCII is white space, a no-break space least of all.
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
      {"\0x\0"sv, "\0x\0"sv, "\0x\0"sv},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_blanks(c.in), c.blanks) << c.in;
    EXPECT_EQ(trim_ascii_space(c.in), c.ascii_space) << c.in;
  }
}

TEST(Ascii, IequalsFoldsAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Charset", "charSET", true},
      {"AZ", "az", true},
      {"utf-8", "UTF-8", true},
      {"", "", true},
      {"json", "json ", false},
      // Characters 0x20 apart that are not letters, and letters beyond ASCII, stay apart.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

// CR, LF and NUL are found at every offset of strings around the word size; the other low bytes
// and bytes beyond ASCII are not taken for them.
TEST(Ascii, HasLineBreakFindsCrLfAndNulAnywhere) {
  for (std::size_t size = 1; size <= 25; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (const char c : {'\r', '\n', '\0'}) {
        std::string s(size, 'v');
        s[at] = c;
        EXPECT_TRUE(has_line_break(s)) << size << " " << at << " " << int(c);
      }
      for (const char c : {'\t', '\v', '\f', '\x01', '\x0e', '\x7f', '\x80', '\x8d', '\xff'}) {
        std::string s(size, 'v');
        s[at] = c;
        // Another low byte before the break must not hide it.
        EXPECT_FALSE(has_line_break(s)) << size << " " << at << " " << int(c);
        s.back() = '\n';
        EXPECT_TRUE(has_line_break(s)) << size << " " << at << " " << int(c);
      }
    }
  }
  EXPECT_FALSE(has_line_break(""));
}

}  // namespace
}  // namespace quorvane
