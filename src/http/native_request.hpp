#pragma once
// What the native client sends and where: the server a URL names, the proxy it goes through, and
// the request head. Internal to the HTTP client; include it only from src/http.

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "error/error.hpp"
#include "http/client.hpp"

namespace quorvane::detail {

// A server to open a connection to.
struct Origin {
  bool tls = false;
  std::string host;  // a name, or an address without brackets
  bool host_is_address = false;
  std::uint16_t port = 0;

  // "host:port", with brackets around an IPv6 address: for CONNECT, logs and the TLS session cache.
  std::string authority() const;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// An HTTP proxy: plain http:// targets are sent to it in absolute form, https:// ones tunnelled
// through it with CONNECT.
struct ProxyRoute {
  Origin origin;
  std::string url;                           // as the environment gave it: part of the pool key
  std::optional<std::string> authorization;  // "Basic …" from the URL's user and password
  friend bool operator==(const ProxyRoute&, const ProxyRoute&) = default;
};

// One request, ready to go: where its connection goes and the head to write before the body.
struct RequestPlan {
  Origin origin;                    // the server that answers
  std::optional<ProxyRoute> proxy;  // the connection's first hop, when there is a proxy
  std::string head;                 // request line, headers and the blank line
};

// The plan for POSTing `request` with the proxies of `proxies`; a Builder error for a URL that
// cannot be sent (malformed, not http or https), a Connect error for an unusable proxy URL.
tl::expected<RequestPlan, HttpError> plan_request(const HttpRequestData& request, const ProxyEnvironment& proxies);

// The head of a CONNECT request that opens a tunnel to `target` through `proxy`.
std::string connect_head(const Origin& target, const ProxyRoute& proxy);

}  // namespace quorvane::detail
