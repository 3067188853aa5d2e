// Any answer text: reading it must not crash; a failure is always an Intent error that names the
// classification, and whatever is read can be routed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "intent/intent_classifier.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view answer(reinterpret_cast<const char*>(data), size);
  auto result = IntentClassifier::parse_classification_response(answer);
  if (!result) {
    if (result.error().kind() != Error::Kind::Intent) __builtin_trap();
    if (result.error().text().find("Failed to parse intent classification: ") == std::string::npos) __builtin_trap();
    return 0;
  }
  static const IntentClassifier router{RoutingConfig{}};
  (void)router.make_routing_decision(*result);
  return 0;
}
