#pragma once
// Helpers for the diagnostic form of errors: what is printed when an error ends the process.

#include <string>
#include <string_view>

namespace quorvane {

// `s` in double quotes with quotes, backslashes and control characters escaped
// ("\"", "\\", "\n", "\t", "\r", "\u{1b}").
std::string diagnostic_quote(std::string_view s);

}  // namespace quorvane
