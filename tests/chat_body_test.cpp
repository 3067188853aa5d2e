/*
 * Checks both ends of a chat request's passage: what is accepted from the client, and what a
 * streamed body looks like once usage reporting is asked for. The decoding tests build an
 * HttpRequest by hand and look at either the parsed request or the ready-made error reply, so no
 * server runs. The usage test compares exact bytes, then parses the result again with the chat
 * request reader. Most cases sit in tables, with the input traced on failure.
 */
#include <gtest/gtest.h>

#include "proxy/chat_body.hpp"
#include "proxy/stream_forward.hpp"
#include "types/chat_json.hpp"

namespace quorvane {
namespace {

TEST(ChatBodyTest, JsonContentTypes) {
  for (std::string_view ok : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                              "application/vnd.api+json", " application/json "})
    EXPECT_TRUE(is_json_content_type(ok)) << ok;
  // A structured suffix needs a name before it: "application/vnd.api+json" passes above, while
  // "application/+json" does not. The top-level type counts too, so "text/json" is refused.
  for (std::string_view bad : {"", "text/json", "application/jsonx", "application/+json", "json", "text/plain",
                               "application/x-www-form-urlencoded"})
    EXPECT_FALSE(is_json_content_type(bad)) << bad;
}

TEST(ChatBodyTest, RejectionsCarryTheirStatusAndPlainText) {
  struct Case {
    const char* content_type;  // null: no header
    std::string body;
    bool too_large;
    int status;
    std::string text_prefix;
  };
  const std::string valid = R"({"model":"m","messages":[]})";
  // The rows also fix which check wins. The oversized row has an empty body, yet expects 413 and
  // not the 400 that an empty body gets by itself. Broken JSON gives 400; well-formed JSON of the
  // wrong shape, such as "[1,2]", gives 422.
  const Case cases[] = {
      {nullptr, valid, false, 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", valid, false, 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "", true, 413, "Failed to buffer the request body: length limit exceeded"},
      {"application/json", R"({"model":"m","messages":[)", false, 400, "Failed to parse the request body as JSON: "},
      {"application/json", "", false, 400, "Failed to parse the request body as JSON: "},
      {"application/json", "[1,2]", false, 422, "Failed to deserialize the JSON body into the target type: "},
      {"application/json", R"({"model":"m","messages":[{"role":"USER","content":"x"}]})", false, 422,
       "Failed to deserialize the JSON body into the target type: messages[0].role: unknown variant `USER`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpRequest req;
    req.method = "POST";
    if (c.content_type) req.headers.emplace_back("content-type", c.content_type);
    req.body = c.body;
    req.body_too_large = c.too_large;
    auto decoded = decode_chat_body(req);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().status, c.status);
    // Only the start is compared, since the parser's own detail may follow. A body shorter than
    // the prefix simply compares unequal, as substr clamps the length.
    EXPECT_EQ(decoded.error().body.substr(0, c.text_prefix.size()), c.text_prefix);
    ASSERT_NE(find_header(decoded.error().headers, "content-type"), nullptr);
    EXPECT_EQ(*find_header(decoded.error().headers, "content-type"), "text/plain; charset=utf-8");
  }
}

TEST(ChatBodyTest, AcceptsARequest) {
  HttpRequest req;
  req.headers.emplace_back("content-type", "application/json; charset=utf-8");
  req.body = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"seed":3})";
  auto decoded = decode_chat_body(req);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->model, "m");
  ASSERT_EQ(decoded->messages.size(), 1u);
  EXPECT_EQ(decoded->messages[0].content.text_content(), "hi");
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// The streamed body asks for usage in front of the client's own bytes; a body that already names
// the key (as null) is written anew rather than given the key twice.
TEST(UsageReportingTest, AddsStreamOptionsWithoutTouchingTheRest) {
  struct Case {
    std::string body, sent;
  };
  // The key goes right after the opening brace, so leading white space and inner spacing survive;
  // a null value is replaced where it stands, between "messages" and "seed".
  const Case cases[] = {
      {R"({"model":"m","messages":[],"stream":true,"seed":1})",
       R"({"stream_options":{"include_usage":true},"model":"m","messages":[],"stream":true,"seed":1})"},
      {" \n{ \"model\" : \"m\", \"messages\" : [] }",
       " \n{\"stream_options\":{\"include_usage\":true}, \"model\" : \"m\", \"messages\" : [] }"},
      {R"({"model":"m","messages":[],"stream_options":null,"seed":1})",
       R"({"model":"m","messages":[],"stream_options":{"include_usage":true},"seed":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string sent = with_usage_reporting(c.body);
    EXPECT_EQ(sent, c.sent);
    auto again = read_chat_request(sent);
    ASSERT_TRUE(again) << again.error().text();
    // The empty second member means that nothing besides include_usage was read back.
    EXPECT_EQ(again->stream_options, (StreamOptions{true, {}}));
  }
}

}  // namespace
}  // namespace quorvane
