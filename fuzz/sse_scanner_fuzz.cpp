// Any byte stream, in any split: the scanner reports the same usage as for the stream in one piece,
// and never holds more than its line limit.
//
// The first byte chooses how many leading bytes describe the split (0..7); each of those bytes,
// used in turn and cyclically, is the size of the next chunk (0 meaning one). The rest is the body.
// With an eighth of the inputs, the body is also preceded by a data line longer than the limit, so
// that the skipping of overlong lines is reached without megabyte inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/sse_tap.hpp"

using namespace quorvane;

namespace {

struct Counted {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
  std::uint64_t events = 0;
  bool operator==(const Counted&) const = default;
};

template <class NextSize>
Counted scan(std::string_view body, NextSize&& next_size) {
  SseUsageScanner scanner;
  Counted counted;
  auto on_usage = [&](std::uint64_t p, std::uint64_t c) {
    counted.prompt += p;
    counted.completion += c;
    counted.events += 1;
  };
  std::size_t pos = 0;
  do {
    std::size_t n = std::min(next_size(), body.size() - pos);
    scanner.feed(body.substr(pos, n), on_usage);
    if (scanner.buffered() > SseLineReader::kMaxLine) __builtin_trap();
    pos += n;
  } while (pos < body.size());
  return counted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t header = std::min<std::size_t>(data[0] & 7, size - 1);
  const bool overlong = (data[0] & 0x38) == 0x38;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < header; ++i) sizes.push_back(data[1 + i] == 0 ? 1 : data[1 + i]);
  if (sizes.empty()) sizes.push_back(1);

  std::string body;
  if (overlong) body = "data: " + std::string(SseLineReader::kMaxLine, 'x');
  body.append(reinterpret_cast<const char*>(data) + 1 + header, size - 1 - header);

  const Counted whole = scan(body, [&] { return body.size(); });

  std::size_t turn = 0;
  const std::size_t big = SseLineReader::kMaxLine / 4;
  const Counted split = scan(body, [&] {
    std::size_t n = sizes[turn++ % sizes.size()];
    // Over the long prefix, small chunks alone would take too many calls.
    return overlong ? n * big / 255 + 1 : n;
  });
  if (split != whole) __builtin_trap();

  // Byte by byte, the finest split of all (bounded, so that each run stays quick).
  if (!overlong && body.size() <= 4096) {
    const Counted bytes = scan(body, [] { return std::size_t{1}; });
    if (bytes != whole) __builtin_trap();
  }
  return 0;
}
