#pragma once
// Whether the local model server answers, as last seen, and one log line each time that changes.
// Observations come from several places that share no object: the probe at start-up, the
// classification calls and the local answers. They must agree on one last state, or the same
// change would be logged by each, so there is one tracker per endpoint for the whole process
// (in practice one: the configured llm.endpoint).
//
// The lines, under "quorvane::llm":
//   INFO "Local model at {endpoint} is reachable: requests are classified by it"
//   WARN "Local model at {endpoint} is unreachable ({why}): classification falls back to keywords
//         and local answers go upstream"
// The first observation is always logged; later ones only when they differ from the last.

#include <atomic>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace quorvane {

class LocalModelReachability {
 public:
  // The tracker of `endpoint`, made on first use and kept for the life of the process.
  static LocalModelReachability& of(std::string_view endpoint);

  // Records what a probe or a call found. `why` says what failed (for an unreachable server).
  // Safe from any thread; concurrent observations are logged in the order they are recorded.
  void observe(bool reachable, std::string_view why = {});
  // What a failed call shows: a refused (or unresolved) connection means unreachable, with the
  // deepest cause as the reason; other failures (a timeout, a broken answer) show nothing.
  void observe_failure(const HttpError& error);

  explicit LocalModelReachability(std::string endpoint) : endpoint_(std::move(endpoint)) {}

 private:
  enum class State { Unknown, Reachable, Unreachable };
  const std::string endpoint_;
  // Written under the registry's lock; read without it first, so that the usual observation (the
  // same as the last) costs one load.
  std::atomic<State> state_ = State::Unknown;
};

}  // namespace quorvane
