#pragma once
// The state every request handler shares: read-only configuration, the pipeline, the upstream,
// the request counter and the statistics, each counter behind its own lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "config/config.hpp"
#include "pipeline/pipeline.hpp"
#include "proxy/peer_status.hpp"
#include "proxy/stats.hpp"
#include "proxy/upstream.hpp"

namespace quorvane {

// A 64-bit counter behind a reader-writer lock, shared between copies of the state.
class LockedCounter {
 public:
  void add(std::uint64_t n) {
    std::unique_lock lock(mu_);
    value_ += n;  // unsigned: wraps rather than overflows
  }
  std::uint64_t get() const {
    std::shared_lock lock(mu_);
    return value_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::uint64_t value_ = 0;
};

struct AppState {
  Config config;
  std::shared_ptr<const Pipeline> pipeline;
  std::shared_ptr<const Upstream> upstream;  // with the outgoing client every copy shares
  std::shared_ptr<LockedCounter> requests_processed;
  std::shared_ptr<LockedStats> stats;
  // The local LLM server answering local_only requests; null unless `routing.local-answer` is
  // "model". Shared by every copy.
  std::shared_ptr<const Upstream> local_model;
  // Whether the upstream and the local LLM server can be reached. Shared by every copy.
  std::shared_ptr<PeerStatus> peers;

  // The copy the router holds: the configuration is copied and a pipeline of its own is built
  // from it; the upstream (and its client) and the counters are shared, so every copy sees the
  // same numbers.
  tl::expected<AppState, Error> clone() const {
    auto own = Pipeline::create(config);
    if (!own) return tl::unexpected(std::move(own.error()));
    return AppState{config, std::move(*own), upstream, requests_processed, stats, local_model, peers};
  }
};

}  // namespace quorvane
