#pragma once
// The /metrics body: the statistics, the request counter, the peers' reachability and the
// process's memory and descriptors, in the Prometheus text exposition format (version 0.0.4).
// Counters are named "quorvane_…_total", durations are in seconds; model names (the clients'
// text) are escaped as label values. Every route and outcome, peer and failure kind is written,
// zeros included, so that a series exists from the first scrape.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "proxy/peer_status.hpp"
#include "proxy/stats.hpp"

namespace quorvane {

// What the process holds, read from /proc/self; a value that cannot be read is nullopt and its
// metric is left out.
struct ProcessUsage {
  std::optional<std::uint64_t> resident_bytes;
  std::optional<std::uint64_t> open_fds;

  static ProcessUsage read();
};

std::string metrics_body(const StatsCounters& counters,
                         const std::array<PeerStatus::Reachability, kPeerNames.size()>& peers,
                         const ProcessUsage& process);

}  // namespace quorvane
