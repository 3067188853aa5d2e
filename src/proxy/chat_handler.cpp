#include "proxy/chat_handler.hpp"

#include <chrono>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "pipeline/pipeline.hpp"
#include "proxy/chat_body.hpp"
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

HttpResponse local_answer(const std::vector<ChatMessage>& client_messages, const PipelineResult& result,
                          const AppState& state) {
  if (!result.local_commands.empty())
    log::info(kTarget, "Pre-executing {} local commands", result.local_commands.size());
  const std::uint64_t estimate = estimate_prompt_tokens(client_messages);
  state.stats->write([&](Stats& s) { s.record_local(estimate); });
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return HttpResponse::json(
      200, local_answer_body(state.config.llm.model, estimate, std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

}  // namespace

bool bypass_requested(const std::string* value) {
  if (value == nullptr || value->size() != 4 || !is_visible_ascii(*value)) return false;
  static constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i)
    if (((*value)[i] | 0x20) != kTrue[i]) return false;
  return true;
}

std::uint64_t estimate_prompt_tokens(const std::vector<ChatMessage>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) {
    const std::size_t bytes = m.content.as_text() ? m.content.as_text()->size() : m.content.text_content().size();
    total += bytes / 4;
  }
  return total;
}

std::string local_answer_body(const std::string& model, std::uint64_t estimate, std::int64_t created) {
  JsonWriter w;
  w.begin_object();
  w.key("choices").begin_array().begin_object();
  w.key("finish_reason").string("stop");
  w.key("index").number(0);
  w.key("message").begin_object();
  w.key("content").string("Task handled locally by QUORVANE.");
  w.key("role").string("assistant");
  w.end_object();
  w.end_object().end_array();
  w.key("created").number(created);
  w.key("id").string("quorvane-local");
  w.key("model").string(model);
  w.key("object").string("chat.completion");
  w.key("usage").begin_object();
  w.key("completion_tokens").number(std::uint64_t{8});
  w.key("prompt_tokens").number(estimate);
  w.key("total_tokens").number(estimate + 8);
  w.end_object();
  w.end_object();
  return std::move(w).take();
}

boost::asio::awaitable<tl::expected<HttpResponse, Error>> non_stream_chat_completions(
    ChatCompletionRequest request, std::string body, ClientHeaders client, std::shared_ptr<const AppState> state) {
  ProcessRequest input{request.messages, {}, request.tools};
  auto processed = co_await state->pipeline->process(std::move(input));
  if (!processed) {
    log::error(kTarget, "Pipeline error: {}", processed.error().text());
    co_return co_await forward_chat(request, std::move(body), std::move(client), state, ForwardMode::Fallback);
  }
  PipelineResult& result = *processed;
  log::info(kTarget, "Intent: {}, Route: {}, Local: {}", result.classification.intent, result.route, result.local);
  switch (result.route) {
    case Route::LocalThenRemote:
    case Route::RemoteOnly:
    {
      request.messages = std::move(result.messages);
      std::string routed = write_chat_request(request);
      co_return co_await forward_chat(request, std::move(routed), std::move(client), state, ForwardMode::Routed);
    }
    case Route::Cached:
      co_return HttpResponse::json(200, std::string(kCacheBody));
    case Route::LocalOnly:
      break;
  }
  co_return local_answer(request.messages, result, *state);
}

boost::asio::awaitable<HttpResponse> chat_completions_handler(HttpRequest& http, std::shared_ptr<const AppState> state) {
  auto decoded = decode_chat_body(http);
  if (!decoded) {
    // The client is told why; the log says so too, or a tool's failure would leave no trace here.
    log::warn(kTarget, "Rejected chat completion request: {} {}", decoded.error().status, decoded.error().body);
    co_return std::move(decoded.error());
  }
  ChatCompletionRequest& request = *decoded;

  ClientHeaders client = ClientHeaders::from(http);
  state->requests_processed->add(1);
  const bool bypass = bypass_requested(http.header("x-quorvane-bypass"));
  const bool stream = request.stream.value_or(false);
  log::info(kTarget, "Chat completion request: model={}, messages={}, stream={}, bypass={}", request.model,
            request.messages.size(), stream, bypass);

  // The body's bytes go on to whichever forward needs them as they came.
  std::string body = std::move(http.body);
  tl::expected<HttpResponse, Error> outcome;
  if (stream)
    outcome = co_await stream_chat_completions(std::move(request), std::move(body), std::move(client), state);
  else if (bypass)
    outcome = co_await upstream_passthrough(request, std::move(body), std::move(client), state);
  else
    outcome = co_await non_stream_chat_completions(std::move(request), std::move(body), std::move(client), state);
  if (!outcome) co_return error_response(outcome.error());
  co_return std::move(*outcome);
}

}  // namespace quorvane
