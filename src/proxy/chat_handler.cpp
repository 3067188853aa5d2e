#include "proxy/chat_handler.hpp"

#include <chrono>

#include "http/async.hpp"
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

// The edge of every chat request: counts it by what it came to, and hands its answer (the proxy's
// own error answer for a failure) to the transport with its route named.
HttpResponse answered(Stats& stats, std::string_view model, ChatAnswer answer) {
  if (answer.usage) {
    const AnswerUsage& usage = *answer.usage;
    if (answer.route == ChatRoute::Bypass)
      stats.record_bypass(model, usage.prompt_tokens, usage.completion_tokens);
    else if (usage.json)
      stats.record_remote(model, usage.prompt_tokens, usage.completion_tokens);
  }
  stats.record_chat(answer.route, answer.outcome());
  HttpResponse response = answer.response ? std::move(*answer.response) : error_response(answer.response.error());
  add_route_header(response.headers, answer.route);
  return response;
}

}  // namespace

bool bypass_requested(const std::string* value) {
  if (value == nullptr || value->size() != 4 || !is_visible_ascii(*value)) return false;
  static constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i)
    if (((*value)[i] | 0x20) != kTrue[i]) return false;
  return true;
}

Awaitable<ChatAnswer> routed_chat_completions(ChatCompletionRequest request, std::string body, ClientHeaders client,
                                              std::shared_ptr<const AppState> state) {
  const bool stream = request.stream.value_or(false);
  ProcessRequest input{std::move(request.messages), {}, std::move(request.tools)};
  std::chrono::steady_clock::duration classified_in{};
  auto processed = co_await state->pipeline->process(std::move(input), &classified_in);
  if (!processed) {
    log::error(kTarget, "Pipeline error: {}", processed.error().text());
    // The pipeline kept the messages and tools; the client's bytes, sent on as they came, hold
    // them still.
    if (auto again = read_chat_request(body)) request = std::move(*again);
    ChatAnswer fallback;  // (filled apart from the await: g++ 12 mishandles temporaries around one)
    fallback = co_await forward_as_fallback(std::move(request), std::move(body), std::move(client), state,
                                            ChatRoute::Fallback);
    co_return fallback;
  }
  state->stats->record_classification(std::chrono::duration<double>(classified_in).count());
  PipelineResult& result = *processed;
  log::info(kTarget, "Intent: {}, Route: {}, Local: {}", result.classification.intent, result.route, result.local);
  request.messages = std::move(result.messages);
  request.tools = std::move(result.tools);
  const ChatRoute route = chat_route(result.route);
  ChatAnswer out;
  switch (result.route) {
    case Route::LocalThenRemote:
    case Route::RemoteOnly: {
      std::string routed = write_chat_request(request);
      ChatRequestOutline outline = outline_of(request);
      if (stream)
        out = co_await stream_chat_completions(std::move(outline), std::move(routed), std::move(client), state, route);
      else
        out = co_await forward_chat(outline, std::move(routed), std::move(client), state, route);
      break;
    }
    case Route::Cached:
      out.response = HttpResponse::json(200, std::string(kCacheBody));
      out.route = route;
      break;
    case Route::LocalOnly:
      if (!result.local_commands.empty())
        log::info(kTarget, "Pre-executing {} local commands", result.local_commands.size());
      out = co_await answer_locally(std::move(request), std::move(body), std::move(client), state);
      break;
  }
  co_return out;
}

Awaitable<HttpResponse> chat_completions_handler(HttpRequest& http, std::shared_ptr<const AppState> state) {
  const bool bypass = bypass_requested(http.header("x-quorvane-bypass"));
  // A request forwarded as it came is checked as any other but only outlined: its bytes go on, and
  // nothing else of it is needed. Without classification of streams, that is any streamed request.
  const ChatDepth depth = bypass                                    ? ChatDepth::Outline
                          : !state->config.routing.classify_streams ? ChatDepth::OutlineWhenStreamed
                                                                    : ChatDepth::Whole;
  auto decoded = decode_chat_body(http, depth);
  if (!decoded) {
    // The client is told why; the log says so too, or a tool's failure would leave no trace here.
    log::warn(kTarget, "Rejected chat completion request: {} {}", decoded.error().status, decoded.error().body);
    state->stats->record_chat_rejected();
    co_return std::move(decoded.error());
  }

  ClientHeaders client = ClientHeaders::from(std::move(http.headers));
  state->stats->record_request();
  // The body's bytes go on to whichever forward needs them as they came.
  std::string body = std::move(http.body);
  auto* outline = std::get_if<ChatRequestOutline>(&*decoded);
  auto* request = std::get_if<ChatCompletionRequest>(&*decoded);
  const std::string model = outline ? outline->model : request->model;
  const bool stream = outline ? outline->stream : request->stream.value_or(false);
  log::info(kTarget, "Chat completion request: model={}, messages={}, stream={}, bypass={}", model,
            outline ? outline->messages : request->messages.size(), stream, bypass);

  ChatAnswer answer;
  if (outline == nullptr)
    answer = co_await routed_chat_completions(std::move(*request), std::move(body), std::move(client), state);
  else if (stream)
    answer = co_await stream_chat_completions(std::move(*outline), std::move(body), std::move(client), state,
                                              ChatRoute::Bypass);
  else
    answer = co_await forward_chat(*outline, std::move(body), std::move(client), state, ChatRoute::Bypass);
  co_return answered(*state->stats, model, std::move(answer));
}

}  // namespace quorvane
