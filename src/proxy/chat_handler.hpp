#pragma once
// The chat-completions route: decodes the body, counts the request, and dispatches it to the
// streaming forward, the bypass forward or the pipeline path (streamed requests too when
// `routing.classify-streams` is on). Every path comes back with a `ChatAnswer`, from which the
// handler alone counts how the request ended and names its route in "x-quorvane-route" on every
// answer but a refusal of the request: "bypass" (sent as the client sent it, unclassified),
// "local_only", "local_then_remote", "remote_only", "cached" or "fallback" (the pipeline or the
// local model failed, and the client's request went upstream as sent). Errors become responses
// here; the handler itself never fails.

#include <memory>
#include <string>

#include "http/async.hpp"
#include "proxy/app_state.hpp"
#include "proxy/chat_answer.hpp"
#include "proxy/upstream.hpp"
#include "server/http_message.hpp"
#include "types/chat.hpp"

namespace quorvane {

Awaitable<HttpResponse> chat_completions_handler(HttpRequest& request, std::shared_ptr<const AppState> state);

// The pipeline path: classify and route, then answer locally or forward (streamed when the
// client asked for a stream). `body` is the client's JSON text of `request`, sent as it is when
// the pipeline fails. The answer comes back under the route the pipeline chose, or Fallback when
// the pipeline failed. The classification's duration goes to the statistics.
Awaitable<ChatAnswer> routed_chat_completions(ChatCompletionRequest request, std::string body, ClientHeaders client,
                                              std::shared_ptr<const AppState> state);

// True when "x-quorvane-bypass" is "true" in any letter case (and visible ASCII).
bool bypass_requested(const std::string* value);

}  // namespace quorvane
