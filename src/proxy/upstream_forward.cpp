/*
 * Sends a non-streamed chat request upstream, waits for the whole answer and turns it into a
 * ChatAnswer. The outcome is recorded first, failed or not. A failure then becomes an upstream
 * error, while an answer of whatever status has its token usage read before its body and headers
 * move into the response.
 */
#include "proxy/upstream_forward.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "http/async.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "proxy/exchange_stats.hpp"
#include "proxy/usage.hpp"

namespace quorvane {

namespace {
constexpr std::string_view kTarget = log::targets::kServer;
}  // namespace

// `request` is a reference still read after the co_await, so the caller must keep it alive until
// the answer is back.
Awaitable<ChatAnswer> forward_chat(const ChatRequestOutline& request, std::string body, ClientHeaders client,
                                   std::shared_ptr<const AppState> state, ChatRoute route) {
  ChatAnswer answer;
  answer.route = route;
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await state->upstream->send_chat(std::move(body), std::move(client));
  record_exchange(*state->stats, Peer::Upstream, sent);
  if (!sent) {
    const HttpError& e = sent.error();
    // Once the head has arrived the exchange is under way: losing the body is a read failure,
    // reported without a log line.
    if (e.after_head) {
      answer.response = tl::unexpected(Error::upstream("Failed to read upstream response: " + e.text()));
      co_return answer;
    }
    if (route != ChatRoute::Bypass) {
      const float elapsed = std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
      log::error(kTarget,
                 "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
                 request.model, elapsed, request.text_bytes, e.is_connect(), e.is_timeout(), error_chain(e));
    }
    answer.response = tl::unexpected(Error::upstream("Failed to call upstream: " + e.text()));
    co_return answer;
  }
  HttpResponseData& upstream = *sent;

  // Engaged for an answer of any status, and left empty on both failure paths above.
  AnswerUsage& usage = answer.usage.emplace();
  if (auto read = read_token_usage_in_place(upstream.body)) {
    usage.json = true;
    // A count the body leaves out becomes 0: 12 prompt tokens and no completion count give 12 and
    // 0.
    usage.prompt_tokens = read->prompt_tokens.value_or(0);
    usage.completion_tokens = read->completion_tokens.value_or(0);
  }

  HttpResponse response;
  response.status = upstream.status;
  response.body = std::move(upstream.body);
  std::optional<std::string> request_id;
  if (route == ChatRoute::LocalThenRemote || route == ChatRoute::RemoteOnly) {
    // Copied before the relay below, which moves the header fields out of `upstream`.
    if (const std::string* id = upstream.header("x-request-id")) request_id = *id;
  }
  relay_upstream_headers(std::move(upstream), response.headers);
  if (request_id) response.headers.emplace_back("x-quorvane-request-id", std::move(*request_id));
  answer.response = std::move(response);
  co_return answer;
}

}  // namespace quorvane
