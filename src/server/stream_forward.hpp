#pragma once
// Forwarding a streaming chat-completion request: counted before anything is sent, sent with
// usage reporting switched on unless the client chose, and answered with the upstream's status
// and its SSE body relayed through an `SseTapStream`. A failure to connect starts the detached
// upstream probe and answers 502.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "error/error.hpp"
#include "server/app_state.hpp"
#include "server/http_message.hpp"
#include "types/chat.hpp"

namespace quorvane {

boost::asio::awaitable<tl::expected<HttpResponse, Error>> stream_chat_completions(
    ChatCompletionRequest request, std::optional<std::string> authorization, std::shared_ptr<const AppState> state);

}  // namespace quorvane
