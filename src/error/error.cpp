/*
 * Turns the program-wide error into its text, cause list, diagnostic form and HTTP response. One
 * table indexed by kind supplies the name, prefix, code and status. Visiting the payload supplies
 * the rest: a plain string is used directly, while a wrapped error is asked for its own rendering.
 */
#include "error/error.hpp"

#include <fmt/format.h>

#include "types/escape.hpp"
#include "types/json_writer.hpp"

namespace quorvane {

namespace {

struct VariantInfo {
  std::string_view name;
  std::string_view prefix;
  std::string_view code;
  int status;
};

// Indexed by Error::Kind, in declaration order.
constexpr VariantInfo kVariants[] = {
    {"Config", "Configuration error: ", "CONFIG_ERROR", 500},
    {"Http", "HTTP request error: ", "HTTP_ERROR", 502},
    {"Json", "JSON error: ", "JSON_ERROR", 400},
    {"Llm", "LLM inference error: ", "LLM_ERROR", 502},
    {"Intent", "Intent classification error: ", "INTENT_ERROR", 500},
    {"Image", "Image processing error: ", "IMAGE_ERROR", 422},
    {"Io", "IO error: ", "IO_ERROR", 500},
    {"Timeout", "Timeout error: ", "TIMEOUT_ERROR", 504},
    {"InvalidRequest", "Invalid request: ", "INVALID_REQUEST", 400},
    {"Upstream", "Upstream error: ", "UPSTREAM_ERROR", 502},
    {"Routing", "Routing error: ", "ROUTING_ERROR", 500},
    {"ToolExecution", "Tool execution error: ", "TOOL_EXECUTION_ERROR", 500},
};

// There is no bounds check: a new Kind needs its row at the same position in kVariants.
const VariantInfo& info(Error::Kind k) { return kVariants[static_cast<int>(k)]; }

// Merges lambdas into one visitor. In the visits below the std::string overload wins over the
// generic `const auto&` one, since a non-template is preferred to a template on an equal match.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string HttpError::debug() const {
  static constexpr const char* kKinds[] = {"Connect", "Timeout", "Body", "Decode", "Request", "Builder"};
  std::string out = fmt::format("HttpError {{ kind: {}, url: {}, message: {}", kKinds[static_cast<int>(kind)],
                                diagnostic_quote(url), diagnostic_quote(message));
  // Without causes the `source` field is left out, as in HttpError { kind: Connect, url: "u",
  // message: "m" }.
  if (!cause_texts.empty()) {
    out += ", source: [";
    for (std::size_t i = 0; i < cause_texts.size(); ++i) {
      if (i) out += ", ";
      out += diagnostic_quote(cause_texts[i]);
    }
    out += "]";
  }
  out += " }";
  return out;
}

std::string JsonError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string_view Error::variant_name() const { return info(kind_).name; }
std::string_view Error::code() const { return info(kind_).code; }
int Error::status() const { return info(kind_).status; }

std::string Error::text() const {
  std::string out(info(kind_).prefix);
  std::visit(Overloaded{[&](const std::string& m) { out += m; }, [&](const auto& inner) { out += inner.text(); }},
             payload_);
  return out;
}

std::vector<std::string> Error::causes() const {
  return std::visit(Overloaded{[](const std::string&) { return std::vector<std::string>{}; },
                               [](const auto& inner) {
                                 // A wrapped FileRead error yields two entries: the ConfigError's
                                 // text with its prefix, then the bare I/O text.
                                 std::vector<std::string> out{inner.text()};
                                 for (auto& c : inner.causes()) out.push_back(c);
                                 return out;
                               }},
                    payload_);
}

std::string Error::diagnostic() const {
  std::string payload = std::visit(
      Overloaded{[](const std::string& m) { return diagnostic_quote(m); },
                 [](const ConfigError& e) { return e.diagnostic(); }, [](const HttpError& e) { return e.debug(); },
                 [](const JsonError& e) { return fmt::format("Error({})", diagnostic_quote(e.text())); },
                 [](const IoError& e) { return e.diagnostic(); }},
      payload_);
  return fmt::format("{}({})", variant_name(), payload);
}

// The client gets text() but neither the cause list nor the diagnostic form. Upstream("x") becomes
// status 502 with {"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: x"}}.
ErrorResponse to_http(const Error& e) {
  JsonWriter w;
  w.begin_object().key("error").begin_object();
  w.key("code").string(e.code());
  w.key("message").string(e.text());
  w.end_object().end_object();
  return ErrorResponse{e.status(), std::move(w).take()};
}

}  // namespace quorvane
