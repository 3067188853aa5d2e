// Any input: the readers must not crash. Whatever the request reader accepts must be written as
// JSON that it accepts again, to the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "types/chat_json.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  (void)read_chat_response(input);

  auto request = read_chat_request(input);
  if (!request) {
    // A failure on valid JSON always leads back to the offending value.
    if (!request.error().is_syntax() && request.error().line == 0) __builtin_trap();
    return 0;
  }
  for (const auto& m : request->messages) (void)m.content.contains("x");

  std::string written = write_chat_request(*request);
  auto again = read_chat_request(written);
  if (!again || *again != *request) __builtin_trap();
  return 0;
}
