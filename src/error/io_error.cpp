/*
 * Turns system error codes into IoError values and renders them; code 0 marks a failure without an
 * errno, and both renderings then leave the number out.
 */
#include "error/io_error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "types/escape.hpp"

namespace quorvane {

IoError IoError::from(const std::error_code& ec) {
  // Only these categories are read as errno values; the number of another category would be
  // misread as one, so just its message is kept.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return from_errno(ec.value());
  return IoError{0, ec.message()};
}

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return IoError{err, text};
}

std::string IoError::text() const {
  if (code == 0) return message;
  return fmt::format("{} (os error {})", message, code);
}

std::string IoError::diagnostic() const {
  if (code == 0) return fmt::format("Custom {{ message: {} }}", diagnostic_quote(message));
  return fmt::format("Os {{ code: {}, message: {} }}", code, diagnostic_quote(message));
}

}  // namespace quorvane
