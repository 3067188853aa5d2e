/*
 * Turns the body of an HTTP request into a chat request, or into the error response to send
 * instead. The checks run in a fixed order, content type, size, then parsing, so a body that is
 * both mistyped and too large gets 415, not 413. Syntax errors give 400, other read errors 422.
 */
#include "proxy/chat_body.hpp"

#include "types/ascii.hpp"
#include "types/chat_json.hpp"

namespace quorvane {

// Parsing happens in the body's own buffer, so the slack reserved there must cover the reader's
// padding.
static_assert(kRequestBodySlack >= kJsonReadPadding, "request bodies must be parseable in place");

bool is_json_content_type(std::string_view content_type) {
  std::string_view media = trim_blanks(content_type.substr(0, content_type.find(';')));
  auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = media.substr(0, slash), subtype = media.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // At least one character must precede the suffix: "problem+json" passes, a bare "+json" does
  // not.
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

tl::expected<ChatRequestRead, HttpResponse> decode_chat_body(HttpRequest& request, ChatDepth depth) {
  const std::string* content_type = request.header("content-type");
  if (content_type == nullptr || !is_json_content_type(*content_type))
    return tl::unexpected(HttpResponse::text(415, "Expected request with `Content-Type: application/json`"));
  if (request.body_too_large)
    return tl::unexpected(HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded"));
  auto parsed = read_chat_in_place(request.body, depth);
  if (parsed) return std::move(*parsed);
  const JsonReadError& e = parsed.error();
  if (e.is_syntax())
    return tl::unexpected(HttpResponse::text(400, "Failed to parse the request body as JSON: " + e.text()));
  return tl::unexpected(
      HttpResponse::text(422, "Failed to deserialize the JSON body into the target type: " + e.text()));
}

tl::expected<ChatCompletionRequest, HttpResponse> decode_chat_body(HttpRequest& request) {
  // Relies on ChatDepth::Whole yielding a ChatCompletionRequest; std::get throws if another
  // alternative is held.
  return decode_chat_body(request, ChatDepth::Whole).map([](ChatRequestRead&& read) {
    return std::get<ChatCompletionRequest>(std::move(read));
  });
}

}  // namespace quorvane
