#include "proxy/upstream.hpp"

#include <algorithm>
#include <type_traits>

#include "http/async.hpp"
#include "proxy/upstream_probe.hpp"
#include "types/ascii.hpp"

namespace quorvane {

namespace {

// Whether `name` is one of `list`'s comma-separated names, as "connection" lists the fields that
// concern only one connection.
bool listed_in(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (iequals(trim_blanks(list.substr(0, comma)), name)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The fields of one message that concern one connection, not the message (RFC 9110, 7.6.1): the
// fixed ones, and those its "connection" fields name, which are looked up once per message.
class HopByHop {
 public:
  explicit HopByHop(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [key, value] : headers)
      if (std::string_view(key) == "connection") named_.emplace_back(value);
  }
  bool contains(std::string_view name) const {
    if (name == "connection" || name == "keep-alive" || name == "te" || name == "trailer" ||
        name == "transfer-encoding" || name == "upgrade" || name.starts_with("proxy-"))
      return true;
    return std::any_of(named_.begin(), named_.end(), [&](std::string_view list) { return listed_in(list, name); });
  }

 private:
  std::vector<std::string_view> named_;
};

}  // namespace

std::optional<std::string> valid_authorization(const std::string* value) {
  if (value == nullptr || !is_visible_ascii(*value)) return std::nullopt;
  return *value;
}

ClientHeaders ClientHeaders::from(HeaderList&& headers) {
  ClientHeaders out;
  out.fields.reserve(headers.size() + 1);  // and the content type `upstream_headers` may add
  // It looks at the "connection" fields, which are never taken.
  const HopByHop hop_by_hop(headers);
  for (auto& [field_name, value] : headers) {
    // Compared as a view: a std::string compares its bytes with a literal's before their lengths.
    const std::string_view name = field_name;
    if (name.empty() || name.front() == ':' || name == "host" || name == "content-length" ||
        name == "accept-encoding" || name == "x-quorvane-bypass" || hop_by_hop.contains(name) || has_line_break(name) ||
        has_line_break(value))
      continue;
    if (name == "authorization" && !is_visible_ascii(value)) continue;
    out.fields.emplace_back(std::move(field_name), std::move(value));
  }
  return out;
}

std::optional<std::chrono::milliseconds> upstream_timeout(std::uint64_t secs) {
  // Far beyond any wait a client makes (a century) is no limit, not an overflow.
  constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;
  if (secs > kLongest) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(secs) * 1000);
}

HttpHeaders upstream_headers(ClientHeaders client) {
  HttpHeaders headers = std::move(client.fields);
  const bool typed = std::any_of(headers.begin(), headers.end(),
                                 [](const auto& f) { return std::string_view(f.first) == "content-type"; });
  if (!typed) headers.emplace(headers.begin(), "content-type", "application/json");
  return headers;
}

namespace {

template <class Head>
void relay_fields(Head&& upstream, HeaderList& out) {
  const HopByHop hop_by_hop(upstream.headers);
  out.reserve(out.size() + upstream.headers.size() + 2);  // and the few quorvane adds
  for (auto& field : upstream.headers) {
    const std::string_view name = field.first;
    if (name == "content-length" || name == "content-encoding" || hop_by_hop.contains(name)) continue;
    if constexpr (std::is_const_v<std::remove_reference_t<Head>>)
      out.push_back(field);
    else
      out.push_back(std::move(field));
  }
}

}  // namespace

void relay_upstream_headers(const HttpResponseHead& upstream, HeaderList& out) { relay_fields(upstream, out); }

void relay_upstream_headers(HttpResponseHead&& upstream, HeaderList& out) { relay_fields(upstream, out); }

namespace {

tl::expected<std::shared_ptr<HttpClient>, std::string> client_with_timeout(std::uint64_t timeout_secs,
                                                                           const ServerConfig& server) {
  HttpClientSettings settings;
  settings.http2 = server.upstream_http2;
  settings.max_response_bytes = static_cast<std::size_t>(server.max_response_mb) * 1024 * 1024;
  // Zero here is the client's "no limit"; a request with a zero timeout stops at once by its own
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

Awaitable<HttpClient::Response> Upstream::send_chat(std::string body, ClientHeaders client) const {
  HttpRequestData out;
  out.url = chat_url_;
  out.headers = upstream_headers(std::move(client));
  out.body = std::move(body);
  // The client's whole-exchange limit counts zero as none; here zero means what it says.
  if (timeout_ && timeout_->count() == 0) out.head_deadline = *timeout_;
  co_return co_await client_->post(std::move(out));
}

Awaitable<HttpClient::StreamResponse> Upstream::open_chat_stream(std::string body, ClientHeaders client) const {
  HttpRequestData out;
  out.url = chat_url_;
  out.headers = upstream_headers(std::move(client));
  out.body = std::move(body);
  out.idle_timeout = timeout_;
  co_return co_await client_->post_streaming(std::move(out));
}

Awaitable<HttpClient::StreamResponse> Upstream::open(std::string method, std::string_view target, std::string body,
                                                     ClientHeaders client, bool streamed) const {
  HttpRequestData out;
  out.method = std::move(method);
  out.url.reserve(base_url_.size() + target.size());
  out.url = base_url_;
  out.url += target;
  out.headers = std::move(client.fields);
  out.body = std::move(body);
  if (streamed)
    out.idle_timeout = timeout_;
  else if (timeout_ && timeout_->count() == 0)
    out.head_deadline = *timeout_;
  co_return co_await client_->post_streaming(std::move(out));
}

void Upstream::probe(const Executor& executor) const { probe_upstream(executor, probe_target_); }

}  // namespace quorvane
