/*
 * Implements the public side of the HTTP client: choosing a proxy from the environment, the
 * response stream handle and the shared error texts. HttpClient leaves the transfers to the
 * NativeBackend it builds, forwarding post and post_streaming to it. A stream handle passes its
 * calls to a shared BodySource and gives empty answers when it holds none.
 */
#include "http/client.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include "http/async.hpp"
#include "http/backend.hpp"
#include "http/native_backend.hpp"
#include "types/ascii.hpp"

namespace quorvane {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset, so an empty lower-case name still lets env_either
  // try the upper-case one.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_either(const char* lower, const char* upper) {
  if (auto v = env(lower)) return v;
  return env(upper);
}

// Whether NO_PROXY entry `entry` covers the host of `url`. A name covers itself and its
// subdomains, with or without a leading dot; an address covers only the same address, since
// "0.1" is no domain of "127.0.0.1". IPv6 entries may be written with or without brackets.
bool no_proxy_covers(const boost::urls::url_view& url, std::string_view entry) {
  if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4: {
      auto address = boost::urls::parse_ipv4_address(entry);
      return address && *address == url.host_ipv4_address();
    }
    case boost::urls::host_type::ipv6: {
      // Parsed addresses are compared, not spellings: `0:0:0:0:0:0:0:1` covers `::1`. An entry
      // that is no address covers nothing here.
      auto address = boost::urls::parse_ipv6_address(entry);
      return address && *address == url.host_ipv6_address();
    }
    default:
      break;
  }
  std::string_view host = url.encoded_host();
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  // An entry of "." is empty by now and would otherwise be a suffix of every host. The size check
  // also keeps the subtraction below from wrapping.
  if (entry.empty() || host.size() < entry.size()) return false;
  if (!boost::urls::grammar::ci_is_equal(host.substr(host.size() - entry.size()), entry)) return false;
  // The suffix must begin at a label boundary. For `example.com`, `api.example.com` has a dot at
  // index 3 and is covered; `badexample.com` has `d` before the suffix and is not. Equal sizes are
  // tested first, as the index would wrap.
  return host.size() == entry.size() || host[host.size() - entry.size() - 1] == '.';
}

// The answer of a stream without a source: a success holding nullopt, which ends the body.
Awaitable<tl::expected<std::optional<std::string>, HttpError>> no_more_body() {
  co_return std::optional<std::string>();
}

}  // namespace

ProxyEnvironment ProxyEnvironment::from_environment() {
  return ProxyEnvironment{env_either("http_proxy", "HTTP_PROXY"), env_either("https_proxy", "HTTPS_PROXY"),
                          env_either("no_proxy", "NO_PROXY")};
}

std::optional<std::string> ProxyEnvironment::proxy_for(std::string_view url) const {
  if (!http_proxy && !https_proxy) return std::nullopt;  // the usual case: no URL to read
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const auto scheme = parsed->scheme_id();
  // The nullopt branch makes the whole expression a temporary copy of the chosen optional; binding
  // it to a const reference keeps it alive until the function returns.
  const auto& chosen = scheme == boost::urls::scheme::https  ? https_proxy
                       : scheme == boost::urls::scheme::http ? http_proxy
                                                             : std::nullopt;
  if (!chosen) return std::nullopt;
  if (no_proxy) {
    std::string_view list = *no_proxy;
    while (!list.empty()) {
      auto comma = list.find(',');
      // For the last entry `comma` is npos and substr takes the rest of the list. Empty entries,
      // as in "a,,b", are skipped below.
      auto entry = list.substr(0, comma);
      entry = trim_if(entry, [](char c) { return c == ' '; });
      if (entry == "*" || (!entry.empty() && no_proxy_covers(*parsed, entry))) return std::nullopt;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return chosen;
}

const std::string* HttpResponseHead::header(std::string_view name) const {
  // The comparison is case-sensitive, and the first of several equal names wins. The pointer
  // refers into `headers` and is valid only while they stay unchanged.
  for (const auto& [key, value] : headers)
    if (key == name) return &value;
  return nullptr;
}

HttpResponseStream::HttpResponseStream() = default;
HttpResponseStream::HttpResponseStream(std::shared_ptr<detail::BodySource> source) : source_(std::move(source)) {}
HttpResponseStream::~HttpResponseStream() = default;
HttpResponseStream::HttpResponseStream(HttpResponseStream&&) noexcept = default;
HttpResponseStream& HttpResponseStream::operator=(HttpResponseStream&&) noexcept = default;

const HttpResponseHead& HttpResponseStream::head() const {
  // Static because a reference is returned: the empty head has to outlive the call.
  static const HttpResponseHead kNone;
  return source_ ? source_->head() : kNone;
}

std::size_t HttpResponseStream::buffered_high_water() const { return source_ ? source_->buffered_high_water() : 0; }

std::size_t HttpResponseStream::request_body_held() const { return source_ ? source_->request_body_held() : 0; }

// Not a coroutine: a held stream waits in a chain of coroutine frames, one per call between its
// consumer and the socket, and this one would only pass the source's answer on.
Awaitable<tl::expected<std::optional<std::string>, HttpError>> HttpResponseStream::next() {
  if (!source_) return no_more_body();
  return source_->next();
}

std::optional<tl::expected<std::optional<std::string>, HttpError>> HttpResponseStream::try_next() {
  // Nullopt sends the caller on to next(), which reports the end at once when there is no source.
  if (!source_) return std::nullopt;
  return source_->try_next();
}

CaEnvironment CaEnvironment::from_environment() { return CaEnvironment{env("SSL_CERT_FILE"), env("SSL_CERT_DIR")}; }

namespace detail {

HttpError http_error(HttpError::Kind kind, const std::string& url, bool after_head, std::vector<std::string> causes) {
  HttpError error;
  error.kind = kind;
  error.url = url;
  error.after_head = after_head;
  // The order of the tests matters: Decode keeps its wording in either phase, while a Builder
  // error after the head would read as a body failure.
  if (kind == HttpError::Kind::Decode)
    error.message = fmt::format("error decoding response body for url ({})", url);
  else if (after_head)
    error.message = fmt::format("error reading response body for url ({})", url);
  else if (kind == HttpError::Kind::Builder)
    error.message = fmt::format("invalid request for url ({})", url);
  else
    error.message = fmt::format("error sending request for url ({})", url);
  error.cause_texts = std::move(causes);
  return error;
}

std::vector<std::string> head_deadline_causes(std::chrono::milliseconds head_deadline) {
  return {cause::kTimedOut, fmt::format("no response head within {} ms", head_deadline.count())};
}

std::vector<std::string> idle_timeout_causes(std::chrono::milliseconds idle_timeout) {
  return {cause::kTimedOut, fmt::format("nothing received for {} ms", idle_timeout.count())};
}

namespace {

// "64 MiB" for a whole number of MiB, else the bytes.
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1024} * 1024;
  // 67108865 bytes, one over 64 MiB, leave a remainder and are printed as bytes, so the limit is
  // never rounded.
  return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

}  // namespace

HttpError too_large_error(const std::string& url, std::size_t limit) {
  HttpError error = http_error(HttpError::Kind::Body, url, true,
                               {cause::kFileSizeExceeded, fmt::format("the answer is over {}", size_text(limit))});
  error.message =
      fmt::format("response body over the limit of {} (server.max-response-mb) for url ({})", size_text(limit), url);
  return error;
}

}  // namespace detail

HttpClient::HttpClient(HttpClientSettings settings, ProxyEnvironment proxies, CaEnvironment cas)
    : settings_(settings),
      proxies_(std::move(proxies)),
      cas_(std::move(cas)),
      backend_(std::make_unique<detail::NativeBackend>(*this)) {}

HttpClient::~HttpClient() = default;

// Returns the backend's awaitable instead of awaiting it, which spares a coroutine frame, as in
// HttpResponseStream::next.
Awaitable<HttpClient::Response> HttpClient::post(HttpRequestData request) const {
  return backend_->post(std::move(request));
}

Awaitable<HttpClient::StreamResponse> HttpClient::post_streaming(HttpRequestData request) const {
  return backend_->post_streaming(std::move(request));
}

// The environment is read here for each new client, so later changes to the variables do not reach
// an existing one.
tl::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientSettings settings) {
  return std::make_shared<HttpClient>(settings, ProxyEnvironment::from_environment(),
                                      CaEnvironment::from_environment());
}

}  // namespace quorvane
