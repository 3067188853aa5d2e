/*
 * Checks the forms in which an Error is shown to the outside: its code, HTTP status and text, the
 * JSON body made by to_http, the cause chain joined by error_chain, and the debug-like
 * diagnostic(). Errors are built through the factory functions, several of them wrapping a
 * ConfigError, HttpError or IoError, so the tests also show how a wrapped error's own text is
 * carried outward. The expected error numbers, such as 111 and 98, are Linux values.
 */
#include <gtest/gtest.h>

#include "error/error.hpp"

namespace quorvane {
namespace {

// The code can be a view because the rows fill it from string literals, which live as long as the
// program.
struct VariantCase {
  Error error;
  std::string_view code;
  int status;
  std::string text;
};

TEST(ErrorTest, EveryVariantHasItsCodeStatusAndText) {
  // Statuses follow where the fault lies: 400 for a bad request or bad JSON, 422 for an image, 502
  // for a failing remote service, 504 for a timeout and 500 for the rest.
  const VariantCase cases[] = {
      {Error::config(ConfigError::validation("m")), "CONFIG_ERROR", 500,
       "Configuration error: Invalid configuration: m"},
      {Error::http(HttpError{HttpError::Kind::Connect, "refused", {}, ""}), "HTTP_ERROR", 502,
       "HTTP request error: refused"},
      {Error::json(JsonError{"bad", 0, 0}), "JSON_ERROR", 400, "JSON error: bad"},
      {Error::llm("m"), "LLM_ERROR", 502, "LLM inference error: m"},
      {Error::intent("m"), "INTENT_ERROR", 500, "Intent classification error: m"},
      {Error::image("m"), "IMAGE_ERROR", 422, "Image processing error: m"},
      {Error::io(IoError::from_errno(ECONNREFUSED)), "IO_ERROR", 500, "IO error: Connection refused (os error 111)"},
      {Error::timeout("m"), "TIMEOUT_ERROR", 504, "Timeout error: m"},
      {Error::invalid_request("m"), "INVALID_REQUEST", 400, "Invalid request: m"},
      {Error::upstream("m"), "UPSTREAM_ERROR", 502, "Upstream error: m"},
      {Error::routing("m"), "ROUTING_ERROR", 500, "Routing error: m"},
      {Error::tool_execution("m"), "TOOL_EXECUTION_ERROR", 500, "Tool execution error: m"},
  };
  for (const auto& c : cases) {
    // Adds the row's text to failure output, since the loop shares the same source lines between
    // rows.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.status(), c.status);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

TEST(ErrorTest, HttpFormIsCompactJsonWithCodeThenMessage) {
  // The status is taken from the error, so the response line and the code in the body cannot
  // disagree here.
  auto res = to_http(Error::upstream("Failed to call upstream: refused"));
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(ErrorResponse::content_type, "application/json");
  EXPECT_EQ(res.body,
            R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: refused"}})");

  EXPECT_EQ(to_http(Error::upstream("")).body, R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: "}})");
  EXPECT_EQ(to_http(Error::invalid_request("a \"q\" \\ \n\x01")).body,
            R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: a \"q\" \\ \n\u0001"}})");
}

TEST(ErrorTest, ChainJoinsEveryCauseWithArrows) {
  // The two strings in braces are the client's causes, outermost first.
  HttpError client{
      HttpError::Kind::Connect, "error sending request", {"client error (Connect)", "Connection refused"}, ""};
  EXPECT_EQ(error_chain(client), "error sending request → client error (Connect) → Connection refused");
  EXPECT_EQ(error_chain(Error::upstream("x")), "Upstream error: x");
  // The first message appears twice on purpose: the wrapper's text already includes it, and the
  // wrapped HttpError then follows as a cause of its own.
  EXPECT_EQ(error_chain(Error::http(client)),
            "HTTP request error: error sending request → error sending request → client error (Connect) → "
            "Connection refused");
  // Three levels, Error, ConfigError and IoError, each repeating the text of the one below, so the
  // system message is printed three times.
  EXPECT_EQ(error_chain(Error::config(ConfigError::file_read(IoError::from_errno(ENOENT)))),
            "Configuration error: Failed to read configuration file: No such file or directory (os error 2) → "
            "Failed to read configuration file: No such file or directory (os error 2) → "
            "No such file or directory (os error 2)");
}

TEST(ErrorTest, DiagnosticFormNamesVariantsAndQuotesPayloads) {
  // The real newline in the payload is expected as a backslash and n, which keeps the diagnostic
  // on one line.
  EXPECT_EQ(Error::upstream("say \"hi\"\n").diagnostic(), R"(Upstream("say \"hi\"\n"))");
  // The validation payload is shown without its "Invalid configuration: " prefix, nested inside
  // the outer variant.
  EXPECT_EQ(Error::config(ConfigError::validation("Invalid bind address: invalid socket address syntax")).diagnostic(),
            R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
  EXPECT_EQ(Error::io(IoError::from_errno(EADDRINUSE)).diagnostic(),
            R"(Io(Os { code: 98, message: "Address already in use" }))");
  EXPECT_EQ(ConfigError::not_found("Configuration file not found: \"q.yaml\"").diagnostic(),
            R"(NotFound("Configuration file not found: \"q.yaml\""))");
}

}  // namespace
}  // namespace quorvane
