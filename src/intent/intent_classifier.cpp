#include "intent/intent_classifier.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"

namespace quorvane {

namespace {

constexpr std::string_view kTarget = "quorvane::intent";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool names_intent(std::string_view entry, std::string_view name) {
  if (entry.size() != name.size()) return false;
  for (std::size_t i = 0; i < entry.size(); ++i)
    if (ascii_lower(entry[i]) != ascii_lower(name[i])) return false;
  return true;
}

bool any_names_intent(const std::vector<std::string>& entries, std::string_view name) {
  for (const auto& entry : entries)
    if (names_intent(entry, name)) return true;
  return false;
}

// A confidence as log text: the shortest plain decimal that reads back as the same
// single-precision value ("0.7", "0", "1"), never an exponent. Wrapped so that the text is only
// made when the line passes the filter.
struct Confidence {
  float value;
};

}  // namespace
}  // namespace quorvane

template <>
struct fmt::formatter<quorvane::Confidence> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quorvane::Confidence c, Ctx& ctx) const {
    // The longest fixed form of a float, the smallest subnormal with its sign, is 48 characters.
    char buf[64];
    std::string_view text;
    if (std::isnan(c.value)) {
      text = "NaN";
    } else if (std::isinf(c.value)) {
      text = c.value < 0 ? "-inf" : "inf";
    } else {
      auto r = std::to_chars(buf, buf + sizeof buf, c.value, std::chars_format::fixed);
      text = std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
    }
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

namespace quorvane {
namespace {

Route low_confidence(std::string_view name, float c, bool fallback_to_remote) {
  if (fallback_to_remote) {
    log::debug(kTarget, "Routing: {} ({}) -> REMOTE_ONLY (low confidence fallback)", name, Confidence{c});
    return Route::RemoteOnly;
  }
  log::debug(kTarget, "Routing: {} ({}) -> LOCAL_THEN_REMOTE (low confidence)", name, Confidence{c});
  return Route::LocalThenRemote;
}

Route high_confidence(Intent intent, std::string_view name, bool fallback_to_remote) {
  switch (intent) {
    case Intent::Shell:
    case Intent::Meta:
      log::debug(kTarget, "Routing: {} -> LOCAL_ONLY (high confidence)", name);
      return Route::LocalOnly;
    case Intent::SimpleCode:
    case Intent::Debug:
    case Intent::Review:
    case Intent::Vision:
      log::debug(kTarget, "Routing: {} -> LOCAL_THEN_REMOTE", name);
      return Route::LocalThenRemote;
    case Intent::Architecture:
    case Intent::Exploration:
      log::debug(kTarget, "Routing: {} -> REMOTE_ONLY", name);
      return Route::RemoteOnly;
    case Intent::Unknown:
      break;
  }
  if (fallback_to_remote) {
    log::debug(kTarget, "Routing: {} -> REMOTE_ONLY (uncertain fallback)", name);
    return Route::RemoteOnly;
  }
  log::debug(kTarget, "Routing: {} -> LOCAL_THEN_REMOTE", name);
  return Route::LocalThenRemote;
}

}  // namespace

IntentClassifier::IntentClassifier(RoutingConfig routing) : routing_(std::move(routing)) {
  for (Intent::Value v : Intent::all()) {
    const std::string_view name = Intent(v).name();
    if (any_names_intent(routing_.local_only_intents, name)) {
      explicit_route_[v] = Route::LocalOnly;
    } else if (any_names_intent(routing_.remote_only_intents, name)) {
      explicit_route_[v] = Route::RemoteOnly;
    }
  }
}

Route IntentClassifier::make_routing_decision(const IntentClassification& classification) const {
  const Intent intent = classification.intent;
  const std::string_view name = intent.name();
  const float c = classification.confidence;

  if (const auto& route = explicit_route_[intent]) {
    if (*route == Route::LocalOnly) {
      log::debug(kTarget, "Routing: {} -> LOCAL_ONLY (explicit)", name);
    } else {
      log::debug(kTarget, "Routing: {} -> REMOTE_ONLY (explicit)", name);
    }
    return *route;
  }
  // A NaN on either side compares false and so falls to the low-confidence branch.
  if (c >= routing_.confidence_threshold) {
    return high_confidence(intent, name, routing_.uncertain_fallback_to_remote);
  }
  return low_confidence(name, c, routing_.uncertain_fallback_to_remote);
}

}  // namespace quorvane
