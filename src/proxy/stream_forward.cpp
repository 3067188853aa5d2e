#include "proxy/stream_forward.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "http/async.hpp"
#include "http/status_text.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "proxy/exchange_stats.hpp"
#include "proxy/relay.hpp"
#include "proxy/sse_tap.hpp"
#include "proxy/upstream_forward.hpp"
#include "types/chat_json.hpp"

namespace quorvane {

namespace {
constexpr std::string_view kTarget = log::targets::kServer;
constexpr std::string_view kUsageOption = R"("stream_options":{"include_usage":true})";
// An error answering a streamed request is read whole up to this size, and relayed as it comes
// past it.
constexpr std::size_t kWholeErrorAnswer = std::size_t{1024} * 1024;
}  // namespace

namespace {

// Where the usage option can go into `body` as its first member: past the opening brace, unless
// the body names the key already or is not an object.
std::optional<std::size_t> usage_option_place(const std::string& body) {
  const std::size_t open = body.find_first_not_of(" \t\r\n");
  if (open == std::string::npos || body[open] != '{' || body.find("\"stream_options\"") != std::string::npos)
    return std::nullopt;
  return open + 1;
}

std::string with_usage_option_at(std::size_t place, const std::string& body) {
  std::string out;
  out.reserve(body.size() + kUsageOption.size() + 1);
  out.append(body, 0, place);
  out += kUsageOption;
  // Every request has members ("model" and "messages" are required), so a comma always follows.
  out.push_back(',');
  out.append(body, place);
  return out;
}

}  // namespace

std::string with_usage_reporting(std::string body) {
  if (auto place = usage_option_place(body)) return with_usage_option_at(*place, body);
  // Every body sent here has been read before (the client's) or written here (a routed one), so
  // it reads; were it not to, it would go as it is, and the stream without its usage.
  auto request = read_chat_request(body);
  if (!request) return body;
  request->stream_options = StreamOptions{true, {}};
  return write_chat_request(*request);
}

Awaitable<ChatAnswer> stream_chat_completions(ChatRequestOutline request, std::string body, ClientHeaders client,
                                              std::shared_ptr<const AppState> state, ChatRoute route) {
  state->stats->record_stream(request.model);
  ChatAnswer answer;
  answer.route = route;

  const auto start = std::chrono::steady_clock::now();
  const bool usage_added = !request.stream_options;
  if (usage_added) body = with_usage_reporting(std::move(body));
  auto sent = co_await state->upstream->open_chat_stream(std::move(body), std::move(client));
  record_exchange(*state->stats, Peer::Upstream, sent);
  if (!sent) {
    const HttpError& e = sent.error();
    const float elapsed = std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
    log::error(kTarget,
               "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
               "decode={}): {} | debug: {}",
               request.model, elapsed, request.text_bytes, e.is_connect(), e.is_timeout(), e.is_body(), e.is_decode(),
               error_chain(e), e.debug());
    state->upstream->probe(co_await boost::asio::this_coro::executor);
    answer.response = tl::unexpected(Error::upstream("Failed to call upstream: " + e.text()));
    co_return answer;
  }

  const int status = sent->status();
  if (!is_success_status(status))
    log::error(kTarget, "Stream upstream returned non-2xx: {} (model={})", status_with_reason(status), request.model);

  HttpResponse response;
  response.status = status;
  relay_upstream_headers(sent->head(), response.headers);
  if (!is_success_status(status)) {
    // An error is no stream: it goes out as the upstream framed it, whole when it is of a size an
    // error has.
    CollectedBody collected = co_await collect_body(*sent, kWholeErrorAnswer);
    if (collected.complete)
      response.body = std::move(collected.bytes);
    else
      response.stream = relayed_body(std::move(collected), std::move(*sent), state->stats);
    answer.response = std::move(response);
    co_return answer;
  }
  // The upstream's own headers stand; those a stream needs are added where it left them out.
  add_event_stream_headers(response.headers);
  response.stream =
      std::make_unique<SseTapStream>(std::move(request.model), std::move(*sent), state->stats, usage_added);
  answer.response = std::move(response);
  co_return answer;
}

Awaitable<ChatAnswer> forward_as_fallback(ChatCompletionRequest request, std::string body, ClientHeaders client,
                                          std::shared_ptr<const AppState> state, ChatRoute chosen) {
  // (Not a conditional expression: g++ 12 destroys a co_await's temporaries twice in one.)
  ChatAnswer out;
  ChatRequestOutline outline = outline_of(request);
  if (outline.stream)
    out = co_await stream_chat_completions(std::move(outline), std::move(body), std::move(client), state,
                                           ChatRoute::Fallback);
  else
    out = co_await forward_chat(outline, std::move(body), std::move(client), state, ChatRoute::Fallback);
  if (!out.response) out.route = chosen;
  co_return out;
}

}  // namespace quorvane
