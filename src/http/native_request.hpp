#pragma once
// What the native client sends and where: the server a URL names, the proxy it goes through, and
// the request head. Internal to the HTTP client; include it only from src/http.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// An HTTP proxy, reached over plain HTTP (http://) or over TLS (https://): plain http:// targets
// are sent to it in absolute form, https:// ones tunnelled through it with CONNECT.
struct ProxyRoute {
  Origin origin;                             // its `tls` tells how the proxy itself is reached
  std::string url;                           // as the environment gave it: part of the pool key
  std::optional<std::string> authorization;  // "Basic …" from the URL's user and password
  friend bool operator==(const ProxyRoute&, const ProxyRoute&) = default;
};

// One request, ready to go: where its connection goes and the head to write before the body.
struct RequestPlan {
  Origin origin;                    // the server that answers
  std::optional<ProxyRoute> proxy;  // the connection's first hop, when there is a proxy
  std::string head;                 // request line, headers and the blank line
  // Over TLS, where HTTP/2 may be spoken: the same request as HTTP/2 fields, pseudo-headers
  // first, names lower-cased, without the fields that only concern an HTTP/1.1 connection.
  HttpHeaders fields;
};

// A request on its way, shared by the attempts to send it (a retry, a switch of protocol).
struct Outbound {
  using Clock = std::chrono::steady_clock;
  std::string url;
  std::optional<std::chrono::milliseconds> head_deadline;
  std::optional<std::chrono::milliseconds> idle_timeout;
  RequestPlan plan;
  Clock::time_point started;
};

// The time limits of one request: the settings' and its own, all counted from its start, and
// what a request that overran one of them fails with.
class RequestLimits {
 public:
  using Clock = std::chrono::steady_clock;
  // Where the request stands, which decides the limits that apply.
  struct Phase {
    bool connecting = false;
    bool head_done = false;
    bool reading = false;  // awaiting the server, whose silence counts
    Clock::time_point last_progress;
    // The last progress in sending the request: with a silence limit, the whole head is due
    // within that limit of it, whatever arrives meanwhile.
    Clock::time_point last_sent;
  };

  RequestLimits(const HttpClientSettings& settings, const Outbound& request);
  Clock::time_point started() const { return started_; }
  // The earliest moment a limit could be overrun; Clock::time_point::max() for never.
  Clock::time_point due(const Phase& phase) const;
  // The causes of the Timeout error of a limit overrun at `now`, if one is.
  std::optional<std::vector<std::string>> overrun(const Phase& phase, Clock::time_point now,
                                                  std::size_t received) const;

 private:
  Clock::time_point started_;
  std::optional<Clock::time_point> connect_deadline_;
  std::optional<Clock::time_point> request_deadline_;
  std::optional<std::chrono::milliseconds> head_deadline_;
  std::optional<std::chrono::milliseconds> idle_timeout_;
};

// The plan for POSTing `request` with the proxies of `proxies`; a Builder error for a URL that
// cannot be sent (malformed, not http or https), a Connect error for an unusable proxy URL.
tl::expected<RequestPlan, HttpError> plan_request(const HttpRequestData& request, const ProxyEnvironment& proxies);

// The head of a CONNECT request that opens a tunnel to `target` through `proxy`.
std::string connect_head(const Origin& target, const ProxyRoute& proxy);

}  // namespace quorvane::detail
