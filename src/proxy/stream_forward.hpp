#pragma once
// Forwarding a streaming chat-completion request: counted before anything is sent, sent with
// usage reporting switched on unless the client chose, and answered with the upstream's status
// and its SSE body relayed through an `SseTapStream`. A failure to connect starts the detached
// upstream probe and answers 502.
//
// The client's body goes upstream as it came when it says what it wants of usage reporting;
// otherwise "stream_options" is added in front of its members, and the usage event this makes
// the upstream send is read but not relayed, so the client gets the stream it asked for.

#include <optional>
#include <string>

#include "http/async.hpp"
#include "proxy/app_state.hpp"
#include "proxy/chat_answer.hpp"
#include "proxy/upstream.hpp"
#include "types/chat.hpp"
#include "types/chat_json.hpp"

namespace quorvane {

// `body` is what goes upstream: the client's JSON text of the request `request` outlines, or the
// routed request's. The answer comes back under `route`.
Awaitable<ChatAnswer> stream_chat_completions(ChatRequestOutline request, std::string body, ClientHeaders client,
                                              std::shared_ptr<const AppState> state, ChatRoute route);

// The client's request upstream as it came, streamed when it asks for a stream: what a request
// gets when classification or a local answer failed before anything was sent to the client. Its
// answer comes back under the route Fallback; when none comes, the failure counts under `chosen`,
// the route that had been chosen before (Fallback when none had).
Awaitable<ChatAnswer> forward_as_fallback(ChatCompletionRequest request, std::string body, ClientHeaders client,
                                          std::shared_ptr<const AppState> state, ChatRoute chosen);

// The body to send for a client request without "stream_options": the client's bytes with
// `"stream_options":{"include_usage":true}` as the first member. A body that names the key
// anyway (as null, which reads as absent) is read whole and written anew instead, so that the
// key is never repeated.
std::string with_usage_reporting(std::string body);

}  // namespace quorvane
