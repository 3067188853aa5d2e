#pragma once
// Turns a classification into a route. Holds its own copy of the routing settings, fixed at
// construction, and is shared read-only by every request; make_routing_decision is a pure
// function of the classification and those settings, never fails, never yields Route::Cached,
// and writes exactly one DEBUG line under "quorvane::intent" per call.

#include <array>
#include <optional>

#include "config/config.hpp"
#include "types/intent.hpp"

namespace quorvane {

class IntentClassifier {
 public:
  explicit IntentClassifier(RoutingConfig routing);

  // In order: the local-only list, the remote-only list (an entry matches an intent's name when
  // equal to it byte for byte after folding ASCII letters; nothing trimmed), then at or above the
  // confidence threshold a fixed route per intent, below it (or for a NaN confidence) the
  // configured uncertain fallback.
  Route make_routing_decision(const IntentClassification& classification) const;

  const RoutingConfig& routing() const { return routing_; }

 private:
  RoutingConfig routing_;
  // The list outcome for each intent, worked out once: the lists cannot change after construction
  // and the match depends on nothing but the intent's name.
  std::array<std::optional<Route>, Intent::all().size()> explicit_route_;
};

}  // namespace quorvane
