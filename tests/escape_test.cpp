#include "types/escape.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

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
