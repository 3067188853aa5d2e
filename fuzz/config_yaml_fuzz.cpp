// Any text: the loader must not crash, and whatever it accepts is within the validated bounds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = Config::from_yaml(text);
  if (!config) {
    (void)config.error();
    return 0;
  }
  const Config& c = *config;
  const float threshold = c.routing.confidence_threshold;
  if (std::isnan(threshold) || threshold < 0.0f || threshold > 1.0f) __builtin_trap();
  if (c.image_pipeline.max_dimension == 0) __builtin_trap();
  if (c.image_pipeline.jpeg_quality < 1 || c.image_pipeline.jpeg_quality > 100) __builtin_trap();
  if (c.server.bind.empty() || c.llm.endpoint.empty()) __builtin_trap();
  return 0;
}
