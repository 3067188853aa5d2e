#include "proxy/upstream_forward.hpp"

#include <chrono>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "proxy/exchange_stats.hpp"
#include "proxy/usage.hpp"

namespace quorvane {

namespace {
constexpr std::string_view kTarget = log::targets::kServer;
}  // namespace

std::string modified_model_name(std::string_view model) { return std::string(model); }

std::size_t approximate_body_size(const std::vector<ChatMessage>& messages) {
  std::size_t total = 0;
  for (const auto& m : messages) {
    if (const auto* text = m.content.as_text())
      total += text->size();
    else
      total += m.content.text_content().size();
  }
  return total;
}

boost::asio::awaitable<tl::expected<HttpResponse, Error>> forward_chat(const ChatCompletionRequest& request,
                                                                       std::string body, ClientHeaders client,
                                                                       std::shared_ptr<const AppState> state,
                                                                       ForwardMode mode) {
  const std::string model = modified_model_name(request.model);
  std::size_t body_bytes = 0;
  if (mode != ForwardMode::Bypass) body_bytes = approximate_body_size(request.messages);
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await state->upstream->send_chat(std::move(body), client);
  record_exchange(*state->stats, Peer::Upstream, sent);
  if (!sent) {
    const HttpError& e = sent.error();
    // Once the head has arrived the exchange is under way: losing the body is a read failure,
    // reported without a log line.
    if (e.after_head) co_return tl::unexpected(Error::upstream("Failed to read upstream response: " + e.text()));
    if (mode != ForwardMode::Bypass) {
      const float elapsed = std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
      log::error(kTarget,
                 "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}", model,
                 elapsed, body_bytes, e.is_connect(), e.is_timeout(), error_chain(e));
    }
    co_return tl::unexpected(Error::upstream("Failed to call upstream: " + e.text()));
  }
  HttpResponseData& upstream = *sent;

  auto usage = read_token_usage_in_place(upstream.body);
  const std::uint64_t in = usage ? usage->prompt_tokens.value_or(0) : 0;
  const std::uint64_t out = usage ? usage->completion_tokens.value_or(0) : 0;
  if (mode == ForwardMode::Bypass)
    state->stats->record_bypass(model, in, out);
  else if (usage)
    state->stats->record_remote(model, in, out);

  HttpResponse response;
  response.status = upstream.status;
  response.body = std::move(upstream.body);
  relay_upstream_headers(upstream, response.headers);
  if (mode == ForwardMode::Routed) {
    if (const std::string* id = upstream.header("x-request-id"))
      response.headers.emplace_back("x-quorvane-request-id", *id);
  }
  co_return response;
}

}  // namespace quorvane
