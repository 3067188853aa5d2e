#pragma once
// The chat-completions route: decodes the body, counts the request, and dispatches it to the
// streaming forward, the bypass forward or the pipeline path. Errors become responses here; the
// handler itself never fails.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "error/error.hpp"
#include "proxy/app_state.hpp"
#include "server/http_message.hpp"
#include "proxy/upstream_forward.hpp"
#include "types/chat.hpp"

namespace quorvane {

boost::asio::awaitable<HttpResponse> chat_completions_handler(HttpRequest& request,
                                                              std::shared_ptr<const AppState> state);

// The pipeline path: classify and route, then answer locally or forward. `body` is the client's
// JSON text of `request`, sent as it is when the pipeline fails.
boost::asio::awaitable<tl::expected<HttpResponse, Error>> non_stream_chat_completions(
    ChatCompletionRequest request, std::string body, ClientHeaders client, std::shared_ptr<const AppState> state);

// True when "x-quorvane-bypass" is "true" in any letter case (and visible ASCII).
bool bypass_requested(const std::string* value);

// The local answer's prompt estimate: per message, text bytes / 4 rounded down, summed.
std::uint64_t estimate_prompt_tokens(const std::vector<ChatMessage>& messages);
// The body of a local answer, keys ascending.
std::string local_answer_body(const std::string& model, std::uint64_t estimate, std::int64_t created);

}  // namespace quorvane
