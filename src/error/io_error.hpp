#pragma once
// An operating-system I/O error, kept as a value.

#include <string>
#include <system_error>
#include <vector>

namespace quorvane {

struct IoError {
  int code = 0;         // errno value, 0 when the failure has none
  std::string message;  // the system's description

  static IoError from(const std::error_code& ec);
  static IoError from_errno(int err);
  static IoError other(std::string message) { return IoError{0, std::move(message)}; }

  // "Address already in use (os error 98)", or the message alone when there is no code.
  std::string text() const;
  // Os { code: 98, message: "Address already in use" }, or Custom { message: "…" }.
  std::string diagnostic() const;
  std::vector<std::string> causes() const { return {}; }

  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace quorvane
