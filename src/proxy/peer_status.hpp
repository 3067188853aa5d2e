#pragma once
// Whether the upstream and the local LLM server accept TCP connections, as the latest probe of
// each found, for /metrics and the dashboard that reads it. Probes run only when someone asks
// (`refresh`, on every scrape), at most one per peer at a time, and not again while the last
// result is younger than `max_age`: a page polling every two seconds costs each peer one
// connection per `max_age`, and an unwatched proxy none. They log nothing; the diagnostic probe
// after a failed stream does that. Safe to use from any thread.

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/async.hpp"
#include "proxy/stats.hpp"

namespace quorvane {

class PeerStatus : public std::enable_shared_from_this<PeerStatus> {
 public:
  struct Reachability {
    std::string target;             // "host:port"
    std::optional<bool> reachable;  // nullopt until the first probe has ended
  };

  // The targets by `Peer`: the upstream's and the local LLM server's "host:port".
  static std::shared_ptr<PeerStatus> create(std::string upstream_target, std::string local_model_target,
                                            std::chrono::milliseconds max_age = std::chrono::seconds(10),
                                            std::chrono::milliseconds deadline = std::chrono::seconds(2));

  // Starts, on `executor`, the probes that are due, and returns at once.
  void refresh(const Executor& executor);
  // What the latest probes found, by `Peer`.
  std::array<Reachability, kPeerNames.size()> read() const;

  PeerStatus(std::array<std::string, kPeerNames.size()> targets, std::chrono::milliseconds max_age,
             std::chrono::milliseconds deadline);

 private:
  struct Entry {
    std::string target;  // never changes
    std::optional<bool> reachable;
    std::chrono::steady_clock::time_point checked_at;
    bool probing = false;
  };

  mutable std::mutex mu_;
  std::array<Entry, kPeerNames.size()> entries_;
  std::chrono::milliseconds max_age_;
  std::chrono::milliseconds deadline_;
};

}  // namespace quorvane
