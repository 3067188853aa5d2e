#include "types/escape.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// The walk goes sixteen bytes at a time where it can: every byte, at every offset of a long text
// and in its short tail, is escaped exactly as it is alone.
TEST(Escaping, EveryByteAtEveryOffsetOfALongText) {
  for (const Escaping how : {Escaping::Json, Escaping::Debug, Escaping::LogLine}) {
    for (unsigned byte = 0; byte < 256; ++byte) {
      std::string alone;
      append_escaped(alone, std::string(1, static_cast<char>(byte)), how);
      for (std::size_t at = 0; at < 40; ++at) {
        std::string text(40, 'a');
        text[at] = static_cast<char>(byte);
        std::string out;
        append_escaped(out, text, how);
        const std::string want = std::string(at, 'a') + alone + std::string(39 - at, 'a');
        ASSERT_EQ(out, want) << "form " << static_cast<int>(how) << " byte " << byte << " at " << at;
      }
    }
  }
}

// One text through each form: which bytes each escapes, and how.
TEST(Escaping, EachFormOfOneText) {
  const std::string_view text = "q\" b\\ \n\r\t \b\f \x01\x1b\x1f \x7f \xc3\xa9 ";
  const std::string nul_text("a\0b", 3);
  struct Case {
    Escaping how;
    std::string_view want, want_nul;
  };
  const Case cases[] = {
      {Escaping::Json,
       R"(q\" b\\ \n\r\t \b\f \u0001\u001b\u001f )"
       "\x7f \xc3\xa9 ",
       R"(a\u0000b)"},
      {Escaping::Debug,
       R"(q\" b\\ \n\r\t \u{8}\u{c} \u{1}\u{1b}\u{1f} \u{7f} )"
       "\xc3\xa9 ",
       R"(a\0b)"},
      {Escaping::LogLine,
       R"(q" b\ \n\r\t \b\f \u0001\u001b\u001f \u007f )"
       "\xc3\xa9 ",
       R"(a\u0000b)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    std::string out = "<";  // appended to, not replaced
    append_escaped(out, text, c.how);
    EXPECT_EQ(std::string_view(out).substr(1), c.want);
    EXPECT_EQ(out.front(), '<');
    out.clear();
    append_escaped(out, nul_text, c.how);
    EXPECT_EQ(out, c.want_nul);
  }
  EXPECT_EQ(diagnostic_quote("say \"hi\"\n"), R"("say \"hi\"\n")");
  std::string json;
  append_json_string(json, "a\"b");
  EXPECT_EQ(json, R"("a\"b")");
}

}  // namespace
}  // namespace quorvane
