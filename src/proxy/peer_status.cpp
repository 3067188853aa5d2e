/*
 * Tracks whether each peer accepts TCP connections, with a single mutex over all the entries.
 * `refresh` claims the entries that are due and starts their probes, and each probe's callback
 * stores its result later. `read` copies what is stored without waiting, so a read right after a
 * refresh usually still shows the earlier result.
 */
#include "proxy/peer_status.hpp"

#include "http/async.hpp"
#include "proxy/upstream_probe.hpp"

namespace quorvane {

std::shared_ptr<PeerStatus> PeerStatus::create(std::string upstream_target, std::string local_model_target,
                                               std::chrono::milliseconds max_age, std::chrono::milliseconds deadline) {
  return std::make_shared<PeerStatus>(
      std::array<std::string, kPeerNames.size()>{std::move(upstream_target), std::move(local_model_target)}, max_age,
      deadline);
}

PeerStatus::PeerStatus(std::array<std::string, kPeerNames.size()> targets, std::chrono::milliseconds max_age,
                       std::chrono::milliseconds deadline)
    : max_age_(max_age), deadline_(deadline) {
  for (std::size_t i = 0; i < entries_.size(); ++i) entries_[i].target = std::move(targets[i]);
}

void PeerStatus::refresh(const Executor& executor) {
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    {
      std::lock_guard lock(mu_);
      Entry& entry = entries_[i];
      // A failed probe counts as a result too, so an unreachable peer is also left alone for
      // `max_age_`. With 10 s, a result 4 s old is kept and one 12 s old is probed again; a peer
      // without a result is due at once.
      if (entry.probing || (entry.reachable && now - entry.checked_at < max_age_)) continue;
      // Set under the same lock as the check, so two concurrent refreshes cannot both start a
      // probe.
      entry.probing = true;
    }
    // The lock is released by now because the callback takes it again. `self` keeps the object
    // alive until the probe ends.
    probe_tcp(executor, entries_[i].target, deadline_, [self = shared_from_this(), i](const ProbeOutcome& outcome) {
      std::lock_guard lock(self->mu_);
      Entry& entry = self->entries_[i];
      entry.probing = false;
      entry.reachable = outcome.kind == ProbeOutcome::Kind::Reachable;
      entry.checked_at = std::chrono::steady_clock::now();
    });
  }
}

std::array<PeerStatus::Reachability, kPeerNames.size()> PeerStatus::read() const {
  std::array<Reachability, kPeerNames.size()> out;
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < entries_.size(); ++i) out[i] = Reachability{entries_[i].target, entries_[i].reachable};
  return out;
}

}  // namespace quorvane
