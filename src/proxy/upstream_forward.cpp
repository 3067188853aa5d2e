#include "proxy/upstream_forward.hpp"

#include <chrono>

#include "log/log.hpp"
#include "proxy/usage.hpp"

namespace quorvane {

namespace {

constexpr std::string_view kTarget = "quorvane::server";

bool relayed_header(std::string_view name) {
  return name == "retry-after" || name == "retry-after-ms" || name.starts_with("x-ratelimit-") ||
         name == "x-request-id" || name == "openai-processing-ms";
}

}  // namespace

std::optional<std::string> valid_authorization(const std::string* value) {
  if (value == nullptr || !is_visible_ascii(*value)) return std::nullopt;
  return *value;
}

ClientHeaders ClientHeaders::from(const HttpRequest& request) {
  return ClientHeaders{valid_authorization(request.header("authorization")),
                       valid_authorization(request.header("openai-organization")),
                       valid_authorization(request.header("openai-project"))};
}

std::string modified_model_name(std::string_view model) { return std::string(model); }

std::string upstream_chat_url(const AppState& state) { return state.config.server.upstream_url + "/chat/completions"; }

std::optional<std::chrono::milliseconds> upstream_timeout(std::uint64_t secs) {
  // Far beyond any wait a client makes (a century) is no limit, not an overflow.
  constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;
  if (secs > kLongest) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(secs) * 1000);
}

HttpHeaders upstream_headers(const ClientHeaders& client) {
  HttpHeaders headers{{"content-type", "application/json"}};
  if (client.authorization) headers.emplace_back("authorization", *client.authorization);
  if (client.organization) headers.emplace_back("openai-organization", *client.organization);
  if (client.project) headers.emplace_back("openai-project", *client.project);
  return headers;
}

void relay_upstream_headers(const HttpResponseHead& upstream, HeaderList& out) {
  for (const auto& [name, value] : upstream.headers)
    if (relayed_header(name)) out.emplace_back(name, value);
}

std::size_t approximate_body_size(const std::vector<ChatMessage>& messages) {
  std::size_t total = 0;
  for (const auto& m : messages) {
    if (const auto* text = m.content.as_text()) total += text->size();
    else total += m.content.text_content().size();
  }
  return total;
}

boost::asio::awaitable<tl::expected<HttpResponse, Error>> forward_chat(const ChatCompletionRequest& request,
                                                                       std::string body, ClientHeaders client,
                                                                       std::shared_ptr<const AppState> state,
                                                                       ForwardMode mode) {
  const std::string model = modified_model_name(request.model);
  HttpRequestData out;
  out.url = upstream_chat_url(*state);
  std::size_t body_bytes = 0;
  if (mode != ForwardMode::Bypass) body_bytes = approximate_body_size(request.messages);
  const auto start = std::chrono::steady_clock::now();
  out.headers = upstream_headers(client);
  out.body = std::move(body);
  // The client's whole-exchange limit counts zero as none; here zero means what it says.
  if (auto limit = upstream_timeout(state->config.server.upstream_timeout_secs); limit && limit->count() == 0)
    out.head_deadline = *limit;

  auto sent = co_await state->client->post(std::move(out));
  if (!sent) {
    const HttpError& e = sent.error();
    // Once the head has arrived the exchange is under way: losing the body is a read failure,
    // reported without a log line.
    if (e.after_head) co_return tl::unexpected(Error::upstream("Failed to read upstream response: " + e.text()));
    if (mode != ForwardMode::Bypass) {
      const float elapsed = std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
      log::error(kTarget, "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
                 model, elapsed, body_bytes, e.is_connect(), e.is_timeout(), error_chain(e));
    }
    co_return tl::unexpected(Error::upstream("Failed to call upstream: " + e.text()));
  }
  HttpResponseData& upstream = *sent;

  auto usage = read_token_usage_in_place(upstream.body);
  if (mode == ForwardMode::Bypass) {
    const std::uint64_t in = usage ? usage->prompt_tokens.value_or(0) : 0;
    const std::uint64_t out_tokens = usage ? usage->completion_tokens.value_or(0) : 0;
    state->stats->write([&](Stats& s) {
      s.record_bypass(model);
      s.remote_input_tokens += in;
      s.remote_output_tokens += out_tokens;
      if (auto it = s.per_model.find(model); it != s.per_model.end()) {
        it->second.input_tokens += in;
        it->second.output_tokens += out_tokens;
      }
    });
  } else if (usage) {
    state->stats->write([&](Stats& s) {
      s.record_remote(model, usage->prompt_tokens.value_or(0), usage->completion_tokens.value_or(0));
    });
  }

  HttpResponse response = HttpResponse::json(upstream.status, std::move(upstream.body));
  relay_upstream_headers(upstream, response.headers);
  if (mode == ForwardMode::Routed) {
    if (const std::string* id = upstream.header("x-request-id"))
      response.headers.emplace_back("x-quorvane-request-id", *id);
  }
  co_return response;
}

}  // namespace quorvane
