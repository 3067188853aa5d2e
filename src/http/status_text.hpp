#pragma once
// Status codes as people read them in log lines and error texts: the number, a space and the
// standard reason phrase ("503 Service Unavailable"). A code without a registered phrase reads
// "599 <unknown status code>", so the text never depends on what a server chose to send.

#include <string>
#include <string_view>

namespace quorvane {

// The registered reason phrase of `code`, or empty when it has none.
std::string_view standard_reason(int code);

// "{code} {phrase}", or "{code} <unknown status code>".
std::string status_with_reason(int code);

// A 2xx status: the peer did what was asked.
constexpr bool is_success_status(int code) { return code >= 200 && code <= 299; }

}  // namespace quorvane
