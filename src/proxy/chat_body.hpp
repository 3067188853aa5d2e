#pragma once
// Decoding the chat route's JSON body, with the route's own plain-text rejections: 415 without a
// JSON content type, 413 above the size limit, 400 for bytes that are not JSON, 422 for JSON that
// is not a chat-completion request. A rejected request never reaches the handler.

#include <tl/expected.hpp>

#include "server/http_message.hpp"
#include "types/chat.hpp"
#include "types/chat_json.hpp"

namespace quorvane {

// True for "application/json" and any "application/<subtype>+json", parameters allowed.
bool is_json_content_type(std::string_view content_type);

// Parses the body in place (its capacity may grow; nothing else is copied).
tl::expected<ChatCompletionRequest, HttpResponse> decode_chat_body(HttpRequest& request);
// The same, keeping `depth` of the request: the rejections do not depend on it.
tl::expected<ChatRequestRead, HttpResponse> decode_chat_body(HttpRequest& request, ChatDepth depth);

}  // namespace quorvane
