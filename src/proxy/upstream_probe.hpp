#pragma once
// A diagnostic TCP probe of the upstream, started after a streaming request failed to connect.
// It runs detached, never holds up the request, and only logs its outcome under
// "quorvane::server": reachable (INFO), unreachable with the error, or timed out (ERROR).

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace quorvane {

// "host:port" of an upstream base URL: the port the URL names, else 443 for https and 80 for
// http; IPv6 hosts keep their brackets.
std::string probe_target(std::string_view upstream_url);

// Starts the probe of `target` ("host:port") on `executor` and returns at once.
void probe_upstream(const boost::asio::any_io_executor& executor, std::string target,
                    std::chrono::milliseconds deadline = std::chrono::seconds(5));

}  // namespace quorvane
