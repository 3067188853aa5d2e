/*
 * Escapes text byte by byte into a double-quoted form, so that an error payload stays on one line.
 */
#include "error/diagnostic.hpp"

#include <fmt/format.h>

namespace quorvane {

std::string diagnostic_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    // Unsigned, because UTF-8 bytes are negative where char is signed and would pass the `c <
    // 0x20` test below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace quorvane
