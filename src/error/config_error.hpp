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

  friend bool operator==(const YamlError&, const YamlError&) = default;

  // "{message} at line {line} column {column}", or the message alone without a position.
  std::string text() const;
};

class ConfigError {
 public:
  enum class Kind { FileRead, Parse, NotFound, Validation };

  static ConfigError file_read(const IoError& e);
  static ConfigError parse(const YamlError& e);
  static ConfigError not_found(std::string message);
  // `key`, when given, is the YAML key the message is about, as written in the file
  // ("routing.confidence-threshold"), and `fix` what a person would change, in a few words.
  static ConfigError validation(std::string message, std::string key = {}, std::string fix = {});

  Kind kind() const { return kind_; }
  // The carried message of NotFound and Validation; the wrapped error's text otherwise.
  const std::string& message() const { return message_; }
  // Parse: the reader's error, with its position. Empty for the other kinds.
  const YamlError& yaml() const { return yaml_; }
  // Validation: the key and the fix, when the validator named them.
  const std::string& key() const { return key_; }
  const std::string& fix() const { return fix_; }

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
  YamlError yaml_;
  std::string key_;
  std::string fix_;
};

}  // namespace quorvane
