/*
 * Turns an upstream URL into a host and port and tests whether a TCP connection to it opens.
 * probe_upstream is probe_tcp with a callback that logs; probe_tcp puts the state in a shared
 * Probe and spawns run_probe, which resolves, connects and reports. The coroutine and the timer's
 * handler each hold that Probe, so it lives until both have let go.
 */
#include "proxy/upstream_probe.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/url/parse.hpp>

#include "error/io_error.hpp"
#include "http/async.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = log::targets::kServer;

// Shared between the probe and its deadline; both run on the same executor, so whichever
// finishes first reports and the other stays silent.
struct Probe {
  explicit Probe(const Executor& ex, std::string t, std::function<void(const ProbeOutcome&)> d)
      : target(std::move(t)), resolver(ex), socket(ex), timer(ex), done(std::move(d)) {}
  std::string target;
  TcpResolver resolver;
  TcpSocket socket;
  SteadyTimer timer;
  std::function<void(const ProbeOutcome&)> done;
  // Set just before `done` is called. Cancelling the timer cannot recall a completion that is
  // already queued, so this flag, not the cancellation, keeps `done` to one call.
  bool finished = false;
};

// The timer starts before the lookup, so one deadline covers the resolution and the connection
// attempts together.
Awaitable<void> run_probe(std::shared_ptr<Probe> p, std::chrono::milliseconds deadline) {
  p->timer.expires_after(deadline);
  p->timer.async_wait([p](boost::system::error_code ec) {
    if (ec || p->finished) return;
    p->finished = true;
    // Whichever wait is pending, lookup or connect, ends early; the coroutine then resumes, finds
    // `finished` set and leaves without reporting.
    p->resolver.cancel();
    boost::system::error_code ignored;
    p->socket.close(ignored);
    p->done(ProbeOutcome{ProbeOutcome::Kind::TimedOut, {}});
  });

  std::string_view target = p->target;
  // The last colon parts host from port, so an IPv6 host keeps its own: "[::1]:8080" gives "[::1]"
  // and "8080". The resolver takes the address bare, so the brackets come off below.
  auto colon = target.rfind(':');
  std::string host(colon == std::string_view::npos ? target : target.substr(0, colon));
  std::string port(colon == std::string_view::npos ? "" : target.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  boost::system::error_code ec;
  auto results = co_await p->resolver.async_resolve(host, port, asio::redirect_error(use_awaitable, ec));
  std::string failure;
  if (ec) {
    failure = ec.message();
  } else if (results.empty()) {
    failure = "could not resolve to any address";
  } else {
    for (const auto& entry : results) {
      // Another connect would reopen the socket the deadline has just closed.
      if (p->finished) break;
      // A failed attempt leaves the socket open for its address family; once closed, it is opened
      // afresh for the next entry, IPv4 or IPv6. The connect overwrites `ec`, which therefore ends
      // up holding the last attempt's error.
      p->socket.close(ec);
      co_await p->socket.async_connect(entry.endpoint(), asio::redirect_error(use_awaitable, ec));
      if (!ec) break;
    }
    if (ec) failure = IoError::from(ec).text();
  }
  if (p->finished) co_return;  // the deadline already reported
  p->finished = true;
  p->timer.cancel();
  boost::system::error_code ignored;
  p->socket.close(ignored);
  if (failure.empty())
    p->done(ProbeOutcome{ProbeOutcome::Kind::Reachable, {}});
  else
    p->done(ProbeOutcome{ProbeOutcome::Kind::Unreachable, std::move(failure)});
}

}  // namespace

std::string probe_target(std::string_view upstream_url) {
  if (auto url = boost::urls::parse_uri(upstream_url); url && url->has_authority()) {
    std::string host(url->encoded_host());
    std::string port(url->port());
    if (port.empty()) port = url->scheme() == "http" ? "80" : "443";
    return host + ":" + port;
  }
  // Not a URL: strip any scheme prefixes, keep what precedes the first "/".
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (std::string_view scheme : {"https://", "http://"}) {
      if (upstream_url.substr(0, scheme.size()) == scheme) {
        upstream_url.remove_prefix(scheme.size());
        stripped = true;
      }
    }
  }
  // Without a "/" find returns npos and the whole rest is kept: both "host/v1" and "host" give
  // "host:443".
  return std::string(upstream_url.substr(0, upstream_url.find('/'))) + ":443";
}

void probe_tcp(const Executor& executor, std::string target, std::chrono::milliseconds deadline,
               std::function<void(const ProbeOutcome&)> done) {
  auto probe = std::make_shared<Probe>(executor, std::move(target), std::move(done));
  asio::co_spawn(executor, run_probe(std::move(probe), deadline), asio::detached);
}

void probe_upstream(const Executor& executor, std::string target, std::chrono::milliseconds deadline) {
  // Copied first, because `target` itself is moved into the probe while the callback still needs
  // the text.
  std::string shown = target;
  probe_tcp(executor, std::move(target), deadline, [shown = std::move(shown), deadline](const ProbeOutcome& outcome) {
    switch (outcome.kind) {
      case ProbeOutcome::Kind::Reachable:
        log::info(kTarget, "TCP probe {} \u2192 reachable", shown);
        break;
      case ProbeOutcome::Kind::Unreachable:
        log::error(kTarget, "TCP probe {} \u2192 unreachable: {}", shown, outcome.error);
        break;
      case ProbeOutcome::Kind::TimedOut:
        // The cast drops fractions: a deadline of 1500 ms is shown as 1s.
        log::error(kTarget, "TCP probe {} \u2192 timed out ({}s)", shown,
                   std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
        break;
    }
  });
}

}  // namespace quorvane
