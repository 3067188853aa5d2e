#pragma once
// Forwarding a chat-completion request to the upstream as one JSON exchange, relaying its status
// and body unchanged. Three modes share the wire behaviour and differ in what they log, count and
// copy back:
//   Routed   - after the pipeline, with its processed messages; "x-request-id" comes back as
//              "x-quorvane-request-id";
//   Fallback - the pipeline failed; the client's request as sent;
//   Bypass   - the client asked to skip local processing (`upstream_passthrough`).
// Fallback and bypass send the client's body bytes as they came; only the routed forward writes
// a body of its own.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "error/error.hpp"
#include "proxy/app_state.hpp"
#include "proxy/upstream.hpp"
#include "server/http_message.hpp"
#include "types/chat.hpp"

namespace quorvane {

enum class ForwardMode { Routed, Fallback, Bypass };

// The name under which a forwarded request is logged and counted: the client's model, unchanged.
std::string modified_model_name(std::string_view model);

// Sum of the byte lengths of the messages' text contents (not the serialised size).
std::size_t approximate_body_size(const std::vector<ChatMessage>& messages);

// Sends `body` upstream. `request` is the request it encodes, read for the model label and, in
// the routed and fallback modes, the approximate body size.
boost::asio::awaitable<tl::expected<HttpResponse, Error>> forward_chat(const ChatCompletionRequest& request,
                                                                       std::string body, ClientHeaders client,
                                                                       std::shared_ptr<const AppState> state,
                                                                       ForwardMode mode);

// The bypass forward: the client's body, as it came.
inline boost::asio::awaitable<tl::expected<HttpResponse, Error>> upstream_passthrough(
    const ChatCompletionRequest& request, std::string body, ClientHeaders client,
    std::shared_ptr<const AppState> state) {
  return forward_chat(request, std::move(body), std::move(client), std::move(state), ForwardMode::Bypass);
}

}  // namespace quorvane
