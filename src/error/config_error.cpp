/*
 * Builds configuration errors through one factory per variant and renders them. Each factory fixes
 * the diagnostic form of its payload at construction, so text(), causes() and diagnostic() later
 * only combine stored strings. A parse error also keeps the reader's YamlError, so its position
 * stays available as numbers.
 */
#include "error/config_error.hpp"

#include <fmt/format.h>

#include "types/escape.hpp"

namespace quorvane {

std::string YamlError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

ConfigError ConfigError::file_read(const IoError& e) { return ConfigError(Kind::FileRead, e.text(), e.diagnostic()); }

ConfigError ConfigError::parse(const YamlError& e) {
  ConfigError error(Kind::Parse, e.text(), fmt::format("Error({})", diagnostic_quote(e.text())));
  error.yaml_ = e;
  return error;
}

ConfigError ConfigError::not_found(std::string message) {
  // Quoted before `message` is moved from on the next line.
  auto d = diagnostic_quote(message);
  return ConfigError(Kind::NotFound, std::move(message), std::move(d));
}

ConfigError ConfigError::validation(std::string message, std::string key, std::string fix) {
  auto d = diagnostic_quote(message);
  ConfigError error(Kind::Validation, std::move(message), std::move(d));
  error.key_ = std::move(key);
  error.fix_ = std::move(fix);
  return error;
}

std::string ConfigError::text() const {
  switch (kind_) {
    case Kind::FileRead:
      return "Failed to read configuration file: " + message_;
    case Kind::Parse:
      return "Failed to parse configuration: " + message_;
    case Kind::NotFound:
      return message_;
    case Kind::Validation:
      return "Invalid configuration: " + message_;
  }
  return message_;
}

std::vector<std::string> ConfigError::causes() const {
  if (kind_ == Kind::FileRead || kind_ == Kind::Parse) return {message_};
  return {};
}

std::string ConfigError::diagnostic() const {
  // Indexed by Kind, so the names must stay in the enum's declaration order.
  static constexpr const char* kNames[] = {"FileRead", "Parse", "NotFound", "Validation"};
  return fmt::format("{}({})", kNames[static_cast<int>(kind_)], payload_debug_);
}

}  // namespace quorvane
