#include "proxy/upstream.hpp"

#include "proxy/upstream_probe.hpp"

namespace quorvane {

namespace {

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

namespace {

tl::expected<std::shared_ptr<HttpClient>, std::string> client_with_timeout(std::uint64_t timeout_secs,
                                                                           const ServerConfig& server) {
  HttpClientSettings settings;
  settings.backend =
      server.upstream_client == "native" ? HttpClientSettings::Backend::Native : HttpClientSettings::Backend::Curl;
  settings.http2 = server.upstream_http2;
  // Zero here is libcurl's "no limit"; a request with a zero timeout stops at once by its own
  // deadline (`send_chat`).
  settings.request_timeout = std::chrono::duration_cast<std::chrono::seconds>(
      upstream_timeout(timeout_secs).value_or(std::chrono::milliseconds(0)));
  return HttpClient::create(settings);
}

}  // namespace

tl::expected<std::shared_ptr<const Upstream>, std::string> Upstream::create(const ServerConfig& server) {
  auto client = client_with_timeout(server.upstream_timeout_secs, server);
  if (!client) return tl::unexpected(std::move(client.error()));
  return std::make_shared<const Upstream>(server.upstream_url, server.upstream_url + "/chat/completions",
                                          server.upstream_timeout_secs, std::move(*client));
}

tl::expected<std::shared_ptr<const Upstream>, std::string> Upstream::local_model(const LlmConfig& llm,
                                                                                 const ServerConfig& server) {
  auto client = client_with_timeout(llm.timeout_secs, server);
  if (!client) return tl::unexpected(std::move(client.error()));
  return std::make_shared<const Upstream>(llm.endpoint, llm.endpoint, llm.timeout_secs, std::move(*client));
}

Upstream::Upstream(std::string base_url, std::string chat_url, std::uint64_t timeout_secs,
                   std::shared_ptr<HttpClient> client)
    : base_url_(std::move(base_url)),
      chat_url_(std::move(chat_url)),
      probe_target_(quorvane::probe_target(base_url_)),
      timeout_(upstream_timeout(timeout_secs)),
      client_(std::move(client)) {}

boost::asio::awaitable<HttpClient::Response> Upstream::send_chat(std::string body, const ClientHeaders& client) const {
  HttpRequestData out;
  out.url = chat_url_;
  out.headers = upstream_headers(client);
  out.body = std::move(body);
  // The client's whole-exchange limit counts zero as none; here zero means what it says.
  if (timeout_ && timeout_->count() == 0) out.head_deadline = *timeout_;
  co_return co_await client_->post(std::move(out));
}

boost::asio::awaitable<HttpClient::StreamResponse> Upstream::open_chat_stream(std::string body,
                                                                              const ClientHeaders& client) const {
  HttpRequestData out;
  out.url = chat_url_;
  out.headers = upstream_headers(client);
  out.body = std::move(body);
  out.idle_timeout = timeout_;
  co_return co_await client_->post_streaming(std::move(out));
}

void Upstream::probe(const boost::asio::any_io_executor& executor) const { probe_upstream(executor, probe_target_); }

}  // namespace quorvane
