#pragma once
// Forwarding a chat-completion request to the upstream as one JSON exchange, relaying its status
// and body unchanged, and reading the usage of the answer for the statistics. The route the
// request goes under comes back in the answer, and decides two things here only: a routed
// forward (local_then_remote, remote_only) copies the upstream's "x-request-id" back as
// "x-quorvane-request-id", and a bypass writes no log line when the upstream cannot be reached.
// The body is sent as given: the client's bytes as they came (bypass, fallback), or written from
// the processed messages (routed).

#include <memory>
#include <string>

#include "http/async.hpp"
#include "proxy/app_state.hpp"
#include "proxy/chat_answer.hpp"
#include "proxy/upstream.hpp"
#include "types/chat_json.hpp"

namespace quorvane {

// Sends `body` upstream. `request` outlines the request it encodes, read for the log line of a
// failure; it must outlive the call.
Awaitable<ChatAnswer> forward_chat(const ChatRequestOutline& request, std::string body, ClientHeaders client,
                                   std::shared_ptr<const AppState> state, ChatRoute route);

}  // namespace quorvane
