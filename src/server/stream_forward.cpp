/*
 * Posts a chat request upstream and wraps the answer for relaying. The request is counted, given
 * stream options if it has none, serialised and sent. Without a response the failure is logged, a
 * probe is started and an error returned; with one, whatever its status, the body is left to be
 * pulled through the tap later.
 */
#include "server/stream_forward.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "http/status_text.hpp"
#include "log/log.hpp"
#include "server/sse_tap.hpp"
#include "server/upstream_forward.hpp"
#include "server/upstream_probe.hpp"
#include "types/chat_json.hpp"

namespace quorvane {

namespace {
constexpr std::string_view kTarget = "quorvane::server";
}

boost::asio::awaitable<tl::expected<HttpResponse, Error>> stream_chat_completions(
    ChatCompletionRequest request, std::optional<std::string> authorization, std::shared_ptr<const AppState> state) {
  const std::string model = modified_model_name(request.model);
  state->stats->write([&](Stats& s) { s.record_stream(model); });

  // Times a failed connect; the `SseTapStream` starts a clock of its own once a response is there.
  const auto start = std::chrono::steady_clock::now();
  HttpRequestData out;
  out.url = upstream_chat_url(*state);
  // Options the client gave stay untouched, even with `include_usage` false. The tap takes its
  // token counts from the relayed stream, so it depends on this setting.
  if (!request.stream_options) request.stream_options = StreamOptions{true};
  const std::size_t body_bytes = approximate_body_size(request.messages);
  std::string target = probe_target(state->config.server.upstream_url);
  out.headers = upstream_headers(authorization);
  out.body = write_chat_request(request);

  auto sent = co_await state->client->post_streaming(std::move(out));
  if (!sent) {
    const HttpError& e = sent.error();
    const float elapsed = std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
    log::error(kTarget,
               "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
               "decode={}): {} | debug: {}",
               model, elapsed, body_bytes, e.is_connect(), e.is_timeout(), e.is_body(), e.is_decode(),
               error_chain(e), e.debug());
    probe_upstream(co_await boost::asio::this_coro::executor, std::move(target));
    co_return tl::unexpected(Error::upstream("Failed to call upstream: " + e.text()));
  }

  const int status = sent->status();
  // A status outside 200 to 299 is logged but is no failure here: the body is still relayed under
  // that status.
  if (status < 200 || status > 299)
    log::error(kTarget, "Stream upstream returned non-2xx: {} (model={})", status_with_reason(status), model);

  HttpResponse response;
  response.status = status;
  response.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}, {"x-accel-buffering", "no"}};
  response.stream = std::make_unique<SseTapStream>(model, std::move(*sent), state->stats);
  co_return response;
}

}  // namespace quorvane
