#include "proxy/chat_handler.hpp"

#include <chrono>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "pipeline/pipeline.hpp"
#include "proxy/chat_body.hpp"
#include "proxy/local_answer.hpp"
#include "proxy/stream_forward.hpp"
#include "proxy/upstream_forward.hpp"
#include "types/chat_json.hpp"
#include "types/json_writer.hpp"

namespace quorvane {

namespace {

constexpr std::string_view kTarget = log::targets::kServer;
constexpr std::string_view kCacheBody =
    R"({"error":{"code":"CACHE_NOT_IMPLEMENTED","message":"Caching is not yet implemented"}})";

HttpResponse error_response(const Error& e) {
  ErrorResponse r = to_http(e);
  return HttpResponse::json(r.status, std::move(r.body));
}

// Counts how a request ended, by the route its answer names (a fallback taken after the route
// was chosen says so), else the one it took.
void record_answer(Stats& stats, ChatRoute route, const tl::expected<HttpResponse, Error>& answer) {
  ChatOutcome outcome = ChatOutcome::Failed;
  if (answer) {
    outcome = answer->status < 400 ? ChatOutcome::Ok : ChatOutcome::ErrorStatus;
    if (const std::string* named = find_header(answer->headers, kRouteHeader))
      route = chat_route_named(*named).value_or(route);
  }
  stats.record_chat(route, outcome);
}

}  // namespace

bool bypass_requested(const std::string* value) {
  if (value == nullptr || value->size() != 4 || !is_visible_ascii(*value)) return false;
  static constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i)
    if (((*value)[i] | 0x20) != kTrue[i]) return false;
  return true;
}

boost::asio::awaitable<RoutedAnswer> routed_chat_completions(ChatCompletionRequest request, std::string body,
                                                             ClientHeaders client,
                                                             std::shared_ptr<const AppState> state) {
  const bool stream = request.stream.value_or(false);
  ProcessRequest input{request.messages, {}, request.tools};
  std::chrono::steady_clock::duration classified_in{};
  auto processed = co_await state->pipeline->process(std::move(input), &classified_in);
  if (!processed) {
    log::error(kTarget, "Pipeline error: {}", processed.error().text());
    RoutedAnswer fallback;  // (filled apart from the await: g++ 12 mishandles temporaries around one)
    fallback.answer = co_await forward_as_fallback(std::move(request), std::move(body), std::move(client), state);
    co_return fallback;
  }
  const double classification_seconds = std::chrono::duration<double>(classified_in).count();
  state->stats->record_classification(classification_seconds);
  PipelineResult& result = *processed;
  log::info(kTarget, "Intent: {}, Route: {}, Local: {}", result.classification.intent, result.route, result.local);
  tl::expected<HttpResponse, Error> out;
  switch (result.route) {
    case Route::LocalThenRemote:
    case Route::RemoteOnly: {
      request.messages = std::move(result.messages);
      std::string routed = write_chat_request(request);
      if (stream)
        out = co_await stream_chat_completions(std::move(request), std::move(routed), std::move(client), state);
      else
        out = co_await forward_chat(request, std::move(routed), std::move(client), state, ForwardMode::Routed);
      break;
    }
    case Route::Cached:
      out = HttpResponse::json(200, std::string(kCacheBody));
      break;
    case Route::LocalOnly:
      if (!result.local_commands.empty())
        log::info(kTarget, "Pre-executing {} local commands", result.local_commands.size());
      out = co_await answer_locally(std::move(request), std::move(body), std::move(client), state);
      break;
  }
  // A fallback already says so; every other answer names its route.
  if (out && !find_header(out->headers, kRouteHeader))
    out->headers.emplace_back(std::string(kRouteHeader), std::string(result.route.name()));
  co_return RoutedAnswer{std::move(out), chat_route(result.route)};
}

boost::asio::awaitable<HttpResponse> chat_completions_handler(HttpRequest& http,
                                                              std::shared_ptr<const AppState> state) {
  auto decoded = decode_chat_body(http);
  if (!decoded) {
    // The client is told why; the log says so too, or a tool's failure would leave no trace here.
    log::warn(kTarget, "Rejected chat completion request: {} {}", decoded.error().status, decoded.error().body);
    state->stats->record_chat_rejected();
    co_return std::move(decoded.error());
  }
  ChatCompletionRequest& request = *decoded;

  ClientHeaders client = ClientHeaders::from(http);
  state->stats->record_request();
  const bool bypass = bypass_requested(http.header("x-quorvane-bypass"));
  const bool stream = request.stream.value_or(false);
  log::info(kTarget, "Chat completion request: model={}, messages={}, stream={}, bypass={}", request.model,
            request.messages.size(), stream, bypass);

  // The body's bytes go on to whichever forward needs them as they came.
  std::string body = std::move(http.body);
  tl::expected<HttpResponse, Error> outcome;
  ChatRoute route = ChatRoute::Bypass;
  if (bypass || (stream && !state->config.routing.classify_streams)) {
    if (stream)
      outcome = co_await stream_chat_completions(std::move(request), std::move(body), std::move(client), state);
    else
      outcome = co_await upstream_passthrough(request, std::move(body), std::move(client), state);
    if (outcome) outcome->headers.emplace_back(std::string(kRouteHeader), "bypass");
  } else {
    RoutedAnswer routed =
        co_await routed_chat_completions(std::move(request), std::move(body), std::move(client), state);
    outcome = std::move(routed.answer);
    route = routed.route;
  }
  record_answer(*state->stats, route, outcome);
  if (!outcome) {
    // The proxy's own error answer says where the request was going, as every other answer does.
    HttpResponse failed = error_response(outcome.error());
    failed.headers.emplace_back(std::string(kRouteHeader),
                                std::string(kChatRouteNames[static_cast<std::size_t>(route)]));
    co_return failed;
  }
  co_return std::move(*outcome);
}

}  // namespace quorvane
