#pragma once
// The state every request handler shares: read-only configuration, the pipeline, the upstream
// and the statistics (which count the requests too).

#include <memory>

#include "config/config.hpp"
#include "pipeline/pipeline.hpp"
#include "proxy/peer_status.hpp"
#include "proxy/stats.hpp"
#include "proxy/upstream.hpp"

namespace quorvane {

struct AppState {
  Config config;
  std::shared_ptr<const Pipeline> pipeline;
  std::shared_ptr<const Upstream> upstream;  // with the outgoing client every copy shares
  std::shared_ptr<Stats> stats;
  // The local LLM server answering local_only requests; null unless `routing.local-answer` is
  // "model". Shared by every copy.
  std::shared_ptr<const Upstream> local_model;
  // Whether the upstream and the local LLM server can be reached. Shared by every copy.
  std::shared_ptr<PeerStatus> peers;

  // The copy the router holds: the configuration is copied and a pipeline of its own is built
  // from it; the upstream (and its client) and the statistics are shared, so every copy sees the
  // same numbers.
  tl::expected<AppState, Error> clone() const {
    auto own = Pipeline::create(config);
    if (!own) return tl::unexpected(std::move(own.error()));
    return AppState{config, std::move(*own), upstream, stats, local_model, peers};
  }
};

}  // namespace quorvane
