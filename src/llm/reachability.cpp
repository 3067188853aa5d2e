#include "llm/reachability.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane {

namespace {

// One lock for the registry and every tracker's state: observations are rare (a probe, or a
// call that failed or followed a failure), so sharing it costs nothing.
std::mutex& registry_mutex() {
  static auto* mu = new std::mutex();  // leaked: detached probe threads may report during exit
  return *mu;
}

}  // namespace

LocalModelReachability& LocalModelReachability::of(std::string_view endpoint) {
  static auto* trackers = new std::map<std::string, std::unique_ptr<LocalModelReachability>, std::less<>>();
  std::lock_guard lock(registry_mutex());
  auto it = trackers->find(endpoint);
  if (it == trackers->end())
    it =
        trackers->emplace(std::string(endpoint), std::make_unique<LocalModelReachability>(std::string(endpoint))).first;
  return *it->second;
}

void LocalModelReachability::observe(bool reachable, std::string_view why) {
  const State now = reachable ? State::Reachable : State::Unreachable;
  if (state_.load(std::memory_order_relaxed) == now) return;
  std::lock_guard lock(registry_mutex());
  if (state_.load(std::memory_order_relaxed) == now) return;
  state_.store(now, std::memory_order_relaxed);
  // Logged under the lock, so that two changes in quick succession appear in the order they took.
  if (reachable) {
    log::info(log::targets::kLlm, "Local model at {} is reachable: requests are classified by it", endpoint_);
  } else {
    log::warn(log::targets::kLlm,
              "Local model at {} is unreachable ({}): classification falls back to keywords and local answers go "
              "upstream",
              endpoint_, why.empty() ? std::string_view("no connection") : why);
  }
}

void LocalModelReachability::observe_failure(const HttpError& error) {
  if (!error.is_connect()) return;
  observe(false, error.cause_texts.empty() ? error.message : error.cause_texts.back());
}

}  // namespace quorvane
