#include "http/native_request.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>

#include <openssl/evp.h>

#include <fmt/format.h>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>

#include "http/backend.hpp"
#include "types/ascii.hpp"

namespace quorvane::detail {

namespace {

namespace urls = boost::urls;

// Sent unless the caller names them itself; the body is asked for unencoded because it is
// relayed and read as it is.
constexpr std::string_view kDefaultAccept = "*/*";
constexpr std::string_view kDefaultAcceptEncoding = "identity";

// A request of these methods always states its body's length, an empty one too; others do only
// when they carry a body, as a user agent writes them.
bool states_length(const HttpRequestData& request) {
  return !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
}

// A method is a token of visible characters other than separators (RFC 9110, 9.1).
bool is_method_token(std::string_view method) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  if (method.empty()) return false;
  for (const char c : method) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum && kSymbols.find(c) == std::string_view::npos) return false;
  }
  return true;
}

const std::string* named(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (urls::grammar::ci_is_equal(key, name)) return &value;
  return nullptr;
}

// Fields that speak of one HTTP/1.1 connection; HTTP/2 forbids them (RFC 9113, 8.2.2).
bool connection_specific(std::string_view name, std::string_view value) {
  for (std::string_view field :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "host"})
    if (urls::grammar::ci_is_equal(name, field)) return true;
  return urls::grammar::ci_is_equal(name, "te") && !urls::grammar::ci_is_equal(value, "trailers");
}

// The request as HTTP/2 fields: the same defaults and framing as the HTTP/1.1 head.
HttpHeaders http2_fields(const HttpRequestData& request, const std::string& authority, const std::string& path) {
  HttpHeaders fields;
  fields.reserve(request.headers.size() + 7);
  const std::string* host = named(request.headers, "host");
  fields.emplace_back(":method", request.method);
  fields.emplace_back(":scheme", "https");
  fields.emplace_back(":authority", host ? *host : authority);
  fields.emplace_back(":path", path);
  if (!named(request.headers, "accept")) fields.emplace_back("accept", kDefaultAccept);
  if (!named(request.headers, "accept-encoding")) fields.emplace_back("accept-encoding", kDefaultAcceptEncoding);
  for (const auto& [name, value] : request.headers) {
    if (connection_specific(name, value) || urls::grammar::ci_is_equal(name, "content-length")) continue;
    fields.emplace_back(ascii_lowered(name), value);
  }
  if (states_length(request)) fields.emplace_back("content-length", std::to_string(request.body.size()));
  return fields;
}

// The server of a parsed URL; `default_port` stands where the URL names none.
Origin origin_of(const urls::url_view& url, bool tls, std::uint16_t default_port) {
  Origin origin;
  origin.tls = tls;
  origin.host = url.host_address();
  origin.host_is_address = url.host_type() == urls::host_type::ipv4 || url.host_type() == urls::host_type::ipv6;
  origin.port = url.has_port() ? url.port_number() : default_port;
  return origin;
}

// "host" or "host:port", the port left out where it is the scheme's own.
std::string host_header(const urls::url_view& url, const Origin& origin) {
  const std::uint16_t scheme_port = origin.tls ? 443 : 80;
  std::string host(url.encoded_host());
  if (origin.port != scheme_port) host += fmt::format(":{}", origin.port);
  return host;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

tl::expected<ProxyRoute, HttpError> proxy_route(const std::string& proxy_url, const std::string& url) {
  // A proxy written without a scheme is reached over plain HTTP.
  const std::string spelled = proxy_url.find("://") == std::string::npos ? "http://" + proxy_url : proxy_url;
  auto parsed = urls::parse_uri(spelled);
  const auto scheme = parsed ? parsed->scheme_id() : urls::scheme::unknown;
  if (!parsed || (scheme != urls::scheme::http && scheme != urls::scheme::https) || parsed->encoded_host().empty())
    return tl::unexpected(http_error(HttpError::Kind::Connect, url, false,
                                     {cause::kCouldntResolveProxy, fmt::format("Unusable proxy URL: {}", proxy_url)}));
  ProxyRoute route;
  // A proxy URL without a port: 443 over TLS, and 1080 over plain HTTP, the port that proxy
  // settings written without one have always reached here.
  const bool tls = scheme == urls::scheme::https;
  route.origin = origin_of(*parsed, tls, tls ? 443 : 1080);
  route.url = proxy_url;
  if (parsed->has_userinfo())
    route.authorization = "Basic " + base64(fmt::format("{}:{}", parsed->user(), parsed->password()));
  return route;
}

// What a URL gives every request to it: the server, and how the request head names it.
struct Target {
  Origin origin;
  std::string path;  // origin form: the path and the query
  std::string host;  // the Host field
};

tl::expected<Target, HttpError> read_target(const std::string& url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed || parsed->encoded_host().empty())
    return tl::unexpected(http_error(HttpError::Kind::Builder, url, false, {cause::kBadUrl}));
  const auto scheme = parsed->scheme_id();
  if (scheme != urls::scheme::http && scheme != urls::scheme::https)
    return tl::unexpected(
        http_error(HttpError::Kind::Builder, url, false,
                   {cause::kUnsupportedProtocol, fmt::format("Protocol \"{}\" not supported", parsed->scheme())}));
  Target target;
  const bool tls = scheme == urls::scheme::https;
  target.origin = origin_of(*parsed, tls, tls ? 443 : 80);
  const std::string_view path = parsed->encoded_path();
  target.path = path.empty() ? "/" : std::string(path);
  if (parsed->has_query()) {
    target.path += '?';
    target.path += parsed->encoded_query();
  }
  target.host = host_header(*parsed, target.origin);
  return target;
}

// Nearly every request goes to the one upstream URL: the last URL read on this thread is kept,
// which spares each request a parse of it.
const tl::expected<Target, HttpError>& target_of(const std::string& url) {
  thread_local std::string last_url;
  thread_local std::optional<tl::expected<Target, HttpError>> last;
  if (!last || last_url != url) {
    last = read_target(url);
    last_url = url;
  }
  return *last;
}

void append_field(std::string& head, std::string_view name, std::string_view value) {
  head += name;
  head += ": ";
  head += value;
  head += "\r\n";
}

}  // namespace

std::string Origin::authority() const {
  return host.find(':') == std::string::npos ? fmt::format("{}:{}", host, port) : fmt::format("[{}]:{}", host, port);
}

tl::expected<RequestPlan, HttpError> plan_request(const HttpRequestData& request, const ProxyEnvironment& proxies) {
  const auto& target = target_of(request.url);
  if (!target) return tl::unexpected(target.error());
  if (!is_method_token(request.method))
    return tl::unexpected(http_error(HttpError::Kind::Builder, request.url, false,
                                     {cause::kBadUrl, fmt::format("Malformed method: {}", request.method)}));
  for (const auto& [name, value] : request.headers)
    if (name.empty() || has_line_break(name) || has_line_break(value))
      return tl::unexpected(http_error(HttpError::Kind::Builder, request.url, false,
                                       {cause::kBadUrl, fmt::format("Malformed header: {}", name)}));

  RequestPlan plan;
  plan.origin = target->origin;
  if (auto proxy_url = proxies.proxy_for(request.url)) {
    auto route = proxy_route(*proxy_url, request.url);
    if (!route) return tl::unexpected(std::move(route.error()));
    plan.proxy = std::move(*route);
  }

  // Through a proxy, a plain request names the whole URL; a tunnelled one goes as to the server.
  const bool absolute = plan.proxy && !plan.origin.tls;
  if (plan.origin.tls) plan.fields = http2_fields(request, target->host, target->path);
  std::string& head = plan.head;
  head.reserve(256 + request.headers.size() * 64);
  head += request.method;
  head += ' ';
  if (absolute) {
    head += "http://";
    head += target->host;
  }
  head += target->path;
  head += " HTTP/1.1\r\n";
  if (!named(request.headers, "host")) append_field(head, "Host", target->host);
  if (absolute && plan.proxy->authorization) append_field(head, "Proxy-Authorization", *plan.proxy->authorization);
  if (!named(request.headers, "accept")) append_field(head, "Accept", kDefaultAccept);
  if (!named(request.headers, "accept-encoding")) append_field(head, "Accept-Encoding", kDefaultAcceptEncoding);
  for (const auto& [name, value] : request.headers) {
    // The body's framing is the client's own.
    if (urls::grammar::ci_is_equal(name, "content-length") || urls::grammar::ci_is_equal(name, "transfer-encoding"))
      continue;
    append_field(head, name, value);
  }
  if (states_length(request)) {
    char length[24];
    const auto written = std::to_chars(std::begin(length), std::end(length), request.body.size());
    append_field(head, "Content-Length", std::string_view(length, static_cast<std::size_t>(written.ptr - length)));
  }
  head += "\r\n";
  return plan;
}

RequestLimits::RequestLimits(const HttpClientSettings& settings, const Outbound& request)
    : started_(request.started), head_deadline_(request.head_deadline), idle_timeout_(request.idle_timeout) {
  if (settings.connect_timeout.count() > 0) connect_deadline_ = started_ + settings.connect_timeout;
  // A silence limit replaces the limit on the whole exchange.
  if (settings.request_timeout.count() > 0 && !idle_timeout_) request_deadline_ = started_ + settings.request_timeout;
}

RequestLimits::Clock::time_point RequestLimits::due(const Phase& phase) const {
  auto due = Clock::time_point::max();
  if (phase.connecting && connect_deadline_) due = std::min(due, *connect_deadline_);
  if (request_deadline_) due = std::min(due, *request_deadline_);
  if (head_deadline_ && !phase.head_done) due = std::min(due, started_ + *head_deadline_);
  if (idle_timeout_ && !phase.connecting && !phase.head_done) due = std::min(due, phase.last_sent + *idle_timeout_);
  if (idle_timeout_ && phase.head_done && phase.reading) due = std::min(due, phase.last_progress + *idle_timeout_);
  return due;
}

std::optional<std::vector<std::string>> RequestLimits::overrun(const Phase& phase, Clock::time_point now,
                                                               std::size_t received) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count();
  if (phase.connecting && connect_deadline_ && now >= *connect_deadline_)
    return std::vector<std::string>{cause::kTimedOut,
                                    fmt::format("Connection timed out after {} milliseconds", elapsed)};
  if (request_deadline_ && now >= *request_deadline_)
    return std::vector<std::string>{
        cause::kTimedOut,
        fmt::format("Operation timed out after {} milliseconds with {} bytes received", elapsed, received)};
  if (head_deadline_ && !phase.head_done && now >= started_ + *head_deadline_)
    return head_deadline_causes(*head_deadline_);
  if (idle_timeout_ && !phase.connecting && !phase.head_done && now >= phase.last_sent + *idle_timeout_)
    return head_deadline_causes(*idle_timeout_);
  if (idle_timeout_ && phase.head_done && phase.reading && now >= phase.last_progress + *idle_timeout_)
    return idle_timeout_causes(*idle_timeout_);
  return std::nullopt;
}

std::string connect_head(const Origin& target, const ProxyRoute& proxy) {
  std::string head = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target.authority());
  if (proxy.authorization) head += fmt::format("Proxy-Authorization: {}\r\n", *proxy.authorization);
  head += "\r\n";
  return head;
}

}  // namespace quorvane::detail
