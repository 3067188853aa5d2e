#pragma once
// A diagnostic TCP probe of the upstream, started after a streaming request failed to connect.
// It runs detached, never holds up the request, and only logs its outcome under
// "quorvane::server": reachable (INFO), unreachable with the error, or timed out (ERROR).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "http/async.hpp"

namespace quorvane {

// "host:port" of an upstream base URL: the port the URL names, else 443 for https and 80 for
// http; IPv6 hosts keep their brackets.
std::string probe_target(std::string_view upstream_url);

// The outcome of one TCP probe.
struct ProbeOutcome {
  enum class Kind { Reachable, Unreachable, TimedOut };
  Kind kind = Kind::Unreachable;
  std::string error;  // Unreachable: the text of the last error
};

// Probes `target` ("host:port") on `executor` and returns at once: resolves it and tries a TCP
// connection to each address in turn until one opens, within `deadline`. `done` is called once,
// on `executor`, with the outcome; it logs nothing. An opened connection is closed at once,
// without a byte sent or read.
void probe_tcp(const Executor& executor, std::string target, std::chrono::milliseconds deadline,
               std::function<void(const ProbeOutcome&)> done);

// Starts the probe of `target` ("host:port") on `executor` and returns at once; the outcome is
// logged.
void probe_upstream(const Executor& executor, std::string target,
                    std::chrono::milliseconds deadline = std::chrono::seconds(5));

}  // namespace quorvane
