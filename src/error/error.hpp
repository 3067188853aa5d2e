#pragma once
// The program-wide error: a closed set of twelve variants. Four wrap a lower-level error, which
// is also their cause; the other eight carry a message. Every variant has a text form, a code,
// an HTTP status and a diagnostic form; `to_http` is the one place an error becomes client-visible.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/config_error.hpp"
#include "error/io_error.hpp"

namespace quorvane {

// An error of the outgoing HTTP client. The kind tells how the transfer failed, as the upstream
// log lines report it; `cause_texts` holds the texts of the underlying errors, outermost first.
struct HttpError {
  enum class Kind { Connect, Timeout, Body, Decode, Request, Builder };
  Kind kind = Kind::Request;
  std::string message;
  std::vector<std::string> cause_texts;
  std::string url;
  bool after_head = false;  // the response head had arrived: the failure cut the body short

  std::string text() const { return message; }
  const std::vector<std::string>& causes() const { return cause_texts; }
  bool is_connect() const { return kind == Kind::Connect; }
  bool is_timeout() const { return kind == Kind::Timeout; }
  bool is_body() const { return kind == Kind::Body; }
  bool is_decode() const { return kind == Kind::Decode; }
  // The debug rendering used in diagnostic log lines.
  std::string debug() const;

  friend bool operator==(const HttpError&, const HttpError&) = default;
};

// An error of the JSON reader: description, path of the offending value, and position if known.
struct JsonError {
  std::string message;
  std::size_t line = 0;  // 1-based; 0 when unknown
  std::size_t column = 0;

  std::string text() const;
  std::vector<std::string> causes() const { return {}; }
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

class Error {
 public:
  enum class Kind {
    Config,
    Http,
    Json,
    Llm,
    Intent,
    Image,
    Io,
    Timeout,
    InvalidRequest,
    Upstream,
    Routing,
    ToolExecution
  };

  static Error config(ConfigError e) { return Error(Kind::Config, std::move(e)); }
  static Error http(HttpError e) { return Error(Kind::Http, std::move(e)); }
  static Error json(JsonError e) { return Error(Kind::Json, std::move(e)); }
  static Error io(IoError e) { return Error(Kind::Io, std::move(e)); }
  static Error llm(std::string m) { return Error(Kind::Llm, std::move(m)); }
  static Error intent(std::string m) { return Error(Kind::Intent, std::move(m)); }
  static Error image(std::string m) { return Error(Kind::Image, std::move(m)); }
  static Error timeout(std::string m) { return Error(Kind::Timeout, std::move(m)); }
  static Error invalid_request(std::string m) { return Error(Kind::InvalidRequest, std::move(m)); }
  static Error upstream(std::string m) { return Error(Kind::Upstream, std::move(m)); }
  static Error routing(std::string m) { return Error(Kind::Routing, std::move(m)); }
  static Error tool_execution(std::string m) { return Error(Kind::ToolExecution, std::move(m)); }

  Kind kind() const { return kind_; }
  std::string_view variant_name() const;
  std::string_view code() const;  // "UPSTREAM_ERROR", "INVALID_REQUEST", ...
  int status() const;             // 502, 400, ...
  std::string text() const;       // "Upstream error: {message}", "Configuration error: {inner}", ...
  // Texts of the causes, outermost first: the wrapped error and its own causes for Config, Http,
  // Json and Io; nothing for the message variants.
  std::vector<std::string> causes() const;
  // For example: Upstream("x"), Config(Validation("Invalid bind address: …")).
  std::string diagnostic() const;

  // The wrapped payloads; null when the variant carries something else.
  const ConfigError* config_error() const { return std::get_if<ConfigError>(&payload_); }
  const HttpError* http_error() const { return std::get_if<HttpError>(&payload_); }
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  const JsonError* json_error() const { return std::get_if<JsonError>(&payload_); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  using Payload = std::variant<std::string, ConfigError, HttpError, JsonError, IoError>;
  Error(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};

// The HTTP form of an error: the table's status, "content-type" "application/json", and the body
// {"error":{"code":…,"message":…}} written compactly.
struct ErrorResponse {
  int status;
  std::string body;
  static constexpr std::string_view content_type = "application/json";
};
ErrorResponse to_http(const Error& e);

// The error's text followed by the text of each cause, joined by " → ".
template <class E>
std::string error_chain(const E& e) {
  std::string out = e.text();
  for (const auto& cause : e.causes()) {
    out += " \u2192 ";
    out += cause;
  }
  return out;
}

}  // namespace quorvane
