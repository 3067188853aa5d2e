#pragma once
// Failure of loading the configuration file. A closed set of four variants; each has a one-line
// text form, an optional cause and a diagnostic form (variant name, payload in parentheses).

#include <string>
#include <vector>

#include "error/io_error.hpp"

namespace quorvane {

// An error of the YAML reader: its description and, when known, the 1-based position.
struct YamlError {
  std::string message;
  std::size_t line = 0;  // 0 when unknown
  std::size_t column = 0;

  // "{message} at line {line} column {column}", or the message alone without a position.
  std::string text() const;
};

class ConfigError {
 public:
  enum class Kind { FileRead, Parse, NotFound, Validation };

  static ConfigError file_read(const IoError& e);
  static ConfigError parse(const YamlError& e);
  static ConfigError not_found(std::string message);
  static ConfigError validation(std::string message);

  Kind kind() const { return kind_; }
  // The carried message of NotFound and Validation; the wrapped error's text otherwise.
  const std::string& message() const { return message_; }

  // "Failed to read configuration file: {error}", "Failed to parse configuration: {error}",
  // the NotFound message itself, "Invalid configuration: {message}".
  std::string text() const;
  // Texts of the causes, outermost first: the wrapped error for FileRead and Parse, none else.
  std::vector<std::string> causes() const;
  // For example: Validation("server.bind must not be empty").
  std::string diagnostic() const;

  friend bool operator==(const ConfigError&, const ConfigError&) = default;

 private:
  ConfigError(Kind k, std::string m, std::string d) : kind_(k), message_(std::move(m)), payload_debug_(std::move(d)) {}
  Kind kind_;
  std::string message_;
  std::string payload_debug_;  // diagnostic form of the payload
};

}  // namespace quorvane
