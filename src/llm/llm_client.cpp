#include "llm/llm_client.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <simdjson.h>
#include <unicode/unistr.h>

#include "http/async.hpp"
#include "http/client.hpp"
#include "http/status_text.hpp"
#include "llm/reachability.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "types/ascii.hpp"
#include "types/chat_json.hpp"

namespace quorvane {

namespace {

constexpr std::string_view kTarget = log::targets::kLlm;

using Clock = std::chrono::steady_clock;

// The client counts its timeout on the steady clock from the request's start: far beyond any wait
// (a century) is no limit rather than an overflow.
constexpr std::uint64_t kMaxClientTimeoutSecs = std::uint64_t{100} * 365 * 24 * 3600;

// The HTTP client's whole-request timeout; zero (none) when timeout-secs is too long to express.
// A timeout-secs of 0 also leaves the client without one: the head deadline of 0 then stops the
// request at once, which is what a zero timeout means.
std::chrono::seconds client_timeout(std::uint64_t secs) {
  return secs > kMaxClientTimeoutSecs ? std::chrono::seconds(0) : std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// The wait for the response head, counted from now; none when now + secs would overflow the clock.
std::optional<std::chrono::milliseconds> head_deadline(std::uint64_t secs) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - Clock::now());
  if (secs > static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(secs) * 1000);
}

// The "charset" parameter of a content type, unquoted; nullopt when there is none.
std::optional<std::string_view> charset_of(const std::string* content_type) {
  if (content_type == nullptr) return std::nullopt;
  std::string_view rest = *content_type;
  for (auto semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
    rest.remove_prefix(semi + 1);
    const std::string_view param = trim_blanks(rest.substr(0, rest.find(';')));
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || !iequals(trim_blanks(param.substr(0, eq)), "charset")) continue;
    std::string_view value = trim_blanks(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

// The body as UTF-8 text, decoded from the charset the server named (UTF-8 when it named none or
// one that is unknown); bytes that do not decode become U+FFFD rather than failing the read.
std::string decode_text(std::string bytes, std::optional<std::string_view> charset) {
  const bool utf8 = !charset || iequals(*charset, "utf-8") || iequals(*charset, "utf8");
  if (utf8 && simdjson::validate_utf8(bytes.data(), bytes.size())) return bytes;
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return bytes;
  const std::string codepage = utf8 ? std::string("UTF-8") : std::string(*charset);
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), codepage.c_str());
  if (text.isBogus()) return utf8 ? bytes : decode_text(std::move(bytes), std::nullopt);
  std::string out;
  text.toUTF8String(out);
  return out;
}

// A classification is a few hundred bytes; an answer larger than this is no classification, and
// is not taken in whole.
constexpr std::size_t kMaxAnswerBytes = std::size_t{4} * 1024 * 1024;

Awaitable<tl::expected<std::string, HttpError>> read_body(HttpResponseStream& response, const std::string& url) {
  std::string body;
  if (const std::string* length = response.head().header("content-length")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    // Room for the JSON reader's padding too, so that parsing in place does not reallocate.
    if (ec == std::errc() && n < (std::uint64_t{1} << 24)) body.reserve(n + kJsonReadPadding);
  }
  for (;;) {
    auto chunk = co_await response.next();
    if (!chunk) co_return tl::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return body;
    if (body.size() + (*chunk)->size() > kMaxAnswerBytes) {
      HttpError e;
      e.kind = HttpError::Kind::Body;
      e.url = url;
      e.after_head = true;
      e.message = fmt::format("error reading response body for url ({}): over {} bytes", url, kMaxAnswerBytes);
      co_return tl::unexpected(std::move(e));
    }
    body += **chunk;
  }
}

}  // namespace

LlmClient::LlmClient(LlmConfig config, std::shared_ptr<const HttpClient> http)
    : config_(std::move(config)),
      http_(std::move(http)),
      reachability_(&LocalModelReachability::of(config_.endpoint)) {}

tl::expected<LlmClient, Error> LlmClient::create(LlmConfig config) {
  HttpClientSettings settings;
  settings.request_timeout = client_timeout(config.timeout_secs);
  auto http = HttpClient::create(settings);
  if (!http) return tl::unexpected(Error::config(ConfigError::validation(std::move(http.error()))));
  return LlmClient(std::move(config), std::move(*http));
}

Awaitable<LlmClient::Result> LlmClient::chat_completion(std::vector<ChatMessage> messages,
                                                        std::optional<std::vector<Tool>> tools,
                                                        std::optional<std::string> system_prompt) const {
  ChatCompletionRequest request;
  request.model = config_.model;
  if (system_prompt) {
    messages.insert(messages.begin(),
                    ChatMessage{MessageRole::System, MessageContent::text(std::move(*system_prompt))});
  }
  request.messages = std::move(messages);
  request.temperature = config_.temperature;
  request.top_p = config_.top_p;
  request.stream = false;
  request.tools = std::move(tools);

  const std::uint64_t secs = config_.timeout_secs;
  HttpRequestData http_request{
      config_.endpoint, {{"content-type", "application/json"}}, write_chat_request(request), head_deadline(secs)};

  // Streaming, so that the status is known before the body is read: a body that fails to arrive
  // means an empty error text on a non-2xx reply but a parse failure on a 2xx one.
  const auto sent = Clock::now();
  auto response = co_await http_->post_streaming(std::move(http_request));
  if (!response) {
    HttpError& e = response.error();
    // Both limits start as the request is sent. When the head deadline fires and the client's
    // own timeout has run out as well (always so while the two are equal), the client's timeout
    // is the outcome, as though the client had noticed first.
    const bool client_timed_out =
        secs == 0 || (secs <= kMaxClientTimeoutSecs && Clock::now() - sent >= std::chrono::seconds(secs));
    if (e.is_timeout() && !e.after_head && !client_timed_out) {
      log::error(kTarget, "LLM request timeout after {}s", secs);
      co_return tl::unexpected(Error::timeout(fmt::format("LLM request timed out after {}s", secs)));
    }
    // The causes say why (refused, timed out); the client's headline alone does not.
    log::error(kTarget, "LLM request error: {}", error_chain(e));
    reachability_->observe_failure(e);
    co_return tl::unexpected(Error::http(std::move(e)));
  }

  // Any answer at all, an error status included, means the server is there.
  reachability_->observe(true);
  const int status = response->status();
  if (!is_success_status(status)) {
    auto bytes = co_await read_body(*response, config_.endpoint);
    std::string body =
        bytes ? decode_text(std::move(*bytes), charset_of(response->head().header("content-type"))) : std::string();
    const std::string status_text = status_with_reason(status);
    log::error(kTarget, "LLM request failed: {} - {}", status_text, body);
    co_return tl::unexpected(Error::llm(fmt::format("Request failed with status {}: {}", status_text, body)));
  }

  auto body = co_await read_body(*response, config_.endpoint);
  if (!body) co_return tl::unexpected(Error::llm("Failed to parse LLM response: " + body.error().text()));
  auto parsed = read_chat_response_in_place(*body);
  if (!parsed) {
    co_return tl::unexpected(Error::llm(
        fmt::format("Failed to parse LLM response: error decoding response body: {}", parsed.error().text())));
  }
  co_return std::move(*parsed);
}

}  // namespace quorvane
