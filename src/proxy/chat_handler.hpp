#pragma once
// The chat-completions route: decodes the body, counts the request, and dispatches it to the
// streaming forward, the bypass forward or the pipeline path (streamed requests too when
// `routing.classify-streams` is on). Errors become responses here; the handler itself never
// fails. Every answer but a refusal of the request says where it went in "x-quorvane-route":
// "bypass" (sent as the client sent it, unclassified), "local_only", "local_then_remote",
// "remote_only", "cached" or "fallback" (the pipeline or the local model failed, and the
// client's request went upstream as sent).

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "error/error.hpp"
#include "proxy/app_state.hpp"
#include "proxy/stats.hpp"
#include "proxy/upstream_forward.hpp"
#include "server/http_message.hpp"
#include "types/chat.hpp"

namespace quorvane {

boost::asio::awaitable<HttpResponse> chat_completions_handler(HttpRequest& request,
                                                              std::shared_ptr<const AppState> state);

// What the pipeline path answered, and the route it took: the one the pipeline chose, or
// Fallback when the pipeline failed. A failed answer has a route too.
struct RoutedAnswer {
  tl::expected<HttpResponse, Error> answer;
  ChatRoute route = ChatRoute::Fallback;
};

// The pipeline path: classify and route, then answer locally or forward (streamed when the
// client asked for a stream). `body` is the client's JSON text of `request`, sent as it is when
// the pipeline fails. The answer names its route in "x-quorvane-route". The classification's
// duration goes to the statistics.
boost::asio::awaitable<RoutedAnswer> routed_chat_completions(ChatCompletionRequest request, std::string body,
                                                             ClientHeaders client,
                                                             std::shared_ptr<const AppState> state);

// True when "x-quorvane-bypass" is "true" in any letter case (and visible ASCII).
bool bypass_requested(const std::string* value);

}  // namespace quorvane
