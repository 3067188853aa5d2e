#pragma once
// Forwarding a chat-completion request to the upstream as one JSON exchange, relaying its status
// and body unchanged. Three modes share the wire behaviour and differ in what they log, count and
// copy back:
//   Routed   - after the pipeline, with its processed messages; "x-request-id" comes back as
//              "x-quorvane-request-id";
//   Fallback - the pipeline failed; the client's request as sent;
//   Bypass   - the client asked to skip local processing (`upstream_passthrough`).

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "error/error.hpp"
#include "server/app_state.hpp"
#include "server/http_message.hpp"
#include "types/chat.hpp"

namespace quorvane {

enum class ForwardMode { Routed, Fallback, Bypass };

// The name under which a forwarded request is logged and counted: the client's model, unchanged.
std::string modified_model_name(std::string_view model);

// "{upstream-url}/chat/completions", by plain concatenation.
std::string upstream_chat_url(const AppState& state);

// The headers sent upstream: the JSON content type, and the client's authorization if valid.
HttpHeaders upstream_headers(const std::optional<std::string>& authorization);

// Sum of the byte lengths of the messages' text contents (not the serialised size).
std::size_t approximate_body_size(const std::vector<ChatMessage>& messages);

boost::asio::awaitable<tl::expected<HttpResponse, Error>> forward_chat(ChatCompletionRequest request,
                                                                       std::optional<std::string> authorization,
                                                                       std::shared_ptr<const AppState> state,
                                                                       ForwardMode mode);

inline boost::asio::awaitable<tl::expected<HttpResponse, Error>> upstream_passthrough(
    ChatCompletionRequest request, std::optional<std::string> authorization, std::shared_ptr<const AppState> state) {
  return forward_chat(std::move(request), std::move(authorization), std::move(state), ForwardMode::Bypass);
}

}  // namespace quorvane
