#include "proxy/relay.hpp"

#include <optional>
#include <string_view>

#include <simdjson.h>

#include "http/async.hpp"
#include "http/status_text.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "proxy/chat_answer.hpp"
#include "proxy/chat_body.hpp"
#include "proxy/exchange_stats.hpp"
#include "proxy/sse_tap.hpp"
#include "proxy/usage.hpp"
#include "types/ascii.hpp"
#include "types/json_parser.hpp"

namespace quorvane {

namespace {

constexpr std::string_view kTarget = log::targets::kServer;
// An answer whose usage is counted is read whole up to this size, to be parsed; past it, it is
// relayed as it comes and its usage is not counted.
constexpr std::size_t kWholeUsageAnswer = std::size_t{16} * 1024 * 1024;
// Any other answer goes out whole, with its length, up to this size (an error, a model list);
// past it, it is relayed as it comes.
constexpr std::size_t kWholeAnswer = std::size_t{1024} * 1024;

// Whether the request makes what its answer's usage reports: a POST to the endpoint itself. A
// stored response read back (GET /v1/responses/{id}) or cancelled reports the usage of the
// request that made it, counted then.
bool counts_usage(const HttpRequest& request, RelayEndpoint endpoint) {
  if (request.method != "POST") return false;
  if (endpoint != RelayEndpoint::Responses && endpoint != RelayEndpoint::Completions &&
      endpoint != RelayEndpoint::Embeddings)
    return false;
  constexpr std::string_view kPrefix = "/v1/";
  const std::string_view path = request.path();
  return path.size() > kPrefix.size() &&
         path.substr(kPrefix.size()) == kRelayEndpointNames[static_cast<std::size_t>(endpoint)];
}

bool is_event_stream(std::string_view content_type) {
  return iequals(trim_blanks(content_type.substr(0, content_type.find(';'))), "text/event-stream");
}

// The request target under the base URL: the client's path after "/v1", with its query.
std::string_view upstream_target(const HttpRequest& request) {
  std::string_view target = request.target;
  if (!target.starts_with('/')) {
    // The absolute form a client may send to a proxy: its path is routed, its scheme and host
    // are not passed on.
    const auto scheme_end = target.find("://");
    const auto path_start = scheme_end == std::string_view::npos ? 0 : target.find('/', scheme_end + 3);
    target = path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
  }
  return target.substr(std::min<std::size_t>(3, target.size()));
}

// Whether the request asks for a streamed answer ("stream": true in a JSON body), whose silence
// rather than its whole length the timeout then bounds.
bool asks_for_stream(HttpRequest& request) {
  if (request.body.find("\"stream\"") == std::string::npos) return false;
  const std::string* type = request.header("content-type");
  if (type == nullptr || !is_json_content_type(*type)) return false;
  JsonParserLease parser;
  simdjson::dom::element doc;
  bool stream = false;
  if (parser.parse_in_place(request.body).get(doc) != simdjson::SUCCESS || !doc.is_object()) return false;
  if (doc["stream"].get(stream) != simdjson::SUCCESS) return false;
  return stream;
}

class RelayedBody final : public BodyStream {
 public:
  RelayedBody(CollectedBody collected, HttpResponseStream upstream, std::shared_ptr<Stats> stats,
              std::optional<RelayEndpoint> counted)
      : prefix_(std::move(collected.bytes)),
        error_(std::move(collected.error)),
        upstream_(std::move(upstream)),
        stats_(std::move(stats)),
        counted_(counted) {
    if (counted_) scanner_.emplace(&relayed_usage_of);
  }

  Awaitable<tl::expected<std::optional<std::string>, std::string>> next() override {
    if (auto item = at_hand()) co_return std::move(*item);
    co_return passed_on(co_await upstream_.next());
  }

  std::optional<tl::expected<std::optional<std::string>, std::string>> try_next() override {
    if (auto item = at_hand()) return item;
    auto item = upstream_.try_next();
    if (!item) return std::nullopt;
    return passed_on(std::move(*item));
  }

 private:
  using Item = tl::expected<std::optional<std::string>, std::string>;

  // What was collected before streaming began: its bytes, then the failure that ended them.
  std::optional<Item> at_hand() {
    if (!prefix_.empty()) {
      bytes_ += prefix_.size();
      return Item(std::optional<std::string>(std::exchange(prefix_, std::string())));
    }
    if (error_) return passed_on(tl::unexpected(std::exchange(error_, std::nullopt).value()));
    return std::nullopt;
  }

  Item passed_on(tl::expected<std::optional<std::string>, HttpError> item) {
    if (!item) {
      const HttpError& e = item.error();
      log::error(kTarget, "Relayed answer broke off (bytes={} connect={} timeout={}): {}", bytes_, e.is_connect(),
                 e.is_timeout(), error_chain(e));
      record_failed_exchange(*stats_, Peer::Upstream, e);
      return tl::unexpected(e.text());
    }
    if (*item) {
      bytes_ += (*item)->size();
      if (scanner_)
        scanner_->feed(**item, [&](std::uint64_t input, std::uint64_t output) {
          stats_->record_relayed_usage(*counted_, input, output);
        });
    }
    return std::move(*item);
  }

  std::string prefix_;
  std::optional<HttpError> error_;
  HttpResponseStream upstream_;
  std::shared_ptr<Stats> stats_;
  std::optional<RelayEndpoint> counted_;
  std::optional<SseUsageScanner> scanner_;
  std::uint64_t bytes_ = 0;
};

Awaitable<HttpResponse> relay(HttpRequest& request, RelayEndpoint endpoint, const AppState& state) {
  const auto record = [&](ChatOutcome outcome) { state.stats->record_relayed(endpoint, outcome); };
  if (request.body_too_large) {
    log::warn(kTarget, "Rejected relayed request {} {}: the body is over server.max-body-mb", request.method,
              request.path());
    record(ChatOutcome::Failed);
    co_return HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
  }
  log::info(kTarget, "Relay request: {} {}", request.method, request.path());
  const bool streamed = asks_for_stream(request);
  // HEAD is answered with the head GET gets; the transport sends no body with it.
  std::string method = request.method == "HEAD" ? std::string("GET") : request.method;
  auto sent = co_await state.upstream->open(std::move(method), upstream_target(request), std::move(request.body),
                                            ClientHeaders::from(std::move(request.headers)), streamed);
  record_exchange(*state.stats, Peer::Upstream, sent);
  if (!sent) {
    const HttpError& e = sent.error();
    log::error(kTarget, "Relay failed ({} {} connect={} timeout={}): {}", request.method, request.path(),
               e.is_connect(), e.is_timeout(), error_chain(e));
    record(ChatOutcome::Failed);
    ErrorResponse r = to_http(Error::upstream("Failed to call upstream: " + e.text()));
    co_return HttpResponse::json(r.status, std::move(r.body));
  }

  HttpResponseStream& upstream = *sent;
  const int status = upstream.status();
  const bool success = is_success_status(status);
  record(chat_outcome(status));
  HttpResponse response;
  response.status = status;
  relay_upstream_headers(upstream.head(), response.headers);
  const std::string* type = upstream.head().header("content-type");
  const std::optional<RelayEndpoint> counted =
      success && counts_usage(request, endpoint) ? std::optional<RelayEndpoint>(endpoint) : std::nullopt;

  if (type != nullptr && is_event_stream(*type)) {
    response.stream = std::make_unique<RelayedBody>(CollectedBody{}, std::move(upstream), state.stats, counted);
    co_return response;
  }
  CollectedBody body = co_await collect_body(upstream, counted ? kWholeUsageAnswer : kWholeAnswer);
  if (!body.complete) {
    if (counted)
      log::debug(kTarget, "Relayed answer of {} over {} bytes: its usage is not counted", request.path(),
                 kWholeUsageAnswer);
    response.stream = relayed_body(std::move(body), std::move(upstream), state.stats);
    co_return response;
  }
  if (counted) {
    if (auto usage = read_relayed_usage_in_place(body.bytes); usage && usage->prompt_tokens) {
      const std::uint64_t input = *usage->prompt_tokens, output = usage->completion_tokens.value_or(0);
      state.stats->record_relayed_usage(endpoint, input, output);
    }
  }
  response.body = std::move(body.bytes);
  co_return response;
}

}  // namespace

Awaitable<CollectedBody> collect_body(HttpResponseStream& stream, std::size_t limit) {
  CollectedBody out;
  while (out.bytes.size() < limit) {
    auto item = co_await stream.next();
    if (!item) {
      out.error = std::move(item.error());
      co_return out;
    }
    if (!*item) {
      out.complete = true;
      co_return out;
    }
    if (out.bytes.empty())
      out.bytes = std::move(**item);
    else
      out.bytes += **item;
  }
  co_return out;
}

std::unique_ptr<BodyStream> relayed_body(CollectedBody collected, HttpResponseStream upstream,
                                         std::shared_ptr<Stats> stats) {
  return std::make_unique<RelayedBody>(std::move(collected), std::move(upstream), std::move(stats), std::nullopt);
}

Awaitable<HttpResponse> relay_handler(HttpRequest& request, std::shared_ptr<const AppState> state) {
  const RelayEndpoint endpoint = relay_endpoint(request.path());
  HttpResponse response = co_await relay(request, endpoint, *state);
  add_route_header(response.headers, ChatRoute::Bypass);
  co_return response;
}

}  // namespace quorvane
