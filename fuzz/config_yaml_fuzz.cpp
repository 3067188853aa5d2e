// Any text: the loader must not crash, and whatever it accepts is within the validated bounds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

using namespace quorvane;

// libfyaml 0.7 loses a 512-byte buffer when it formats a quoted scalar with five or more escaped
// quotes ('a''b''c''d''e''f'): its text iterator grows a chunk array it never frees. The loader runs
// once per process, so this is left to the library. The stack stops at the library (built without
// frame pointers), so the excuse names the library, not the function.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfyaml.so\n"; }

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
