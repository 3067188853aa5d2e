/*
 * Collects decoded fields into one response head and decides at the end of each block whether that
 * head is final. The byte count restarts with each block, so interim heads, the final head and
 * trailers are measured separately.
 */
#include "http/h2_head.hpp"

#include <charconv>

#include "http/backend.hpp"
#include "types/ascii.hpp"

namespace quorvane::detail {

bool H2ResponseHead::field(std::string_view name, std::string_view value) {
  block_size_ += name.size() + value.size();
  if (block_size_ > kMaxResponseHead) {
    if (!complete_) {
      head_ = HttpResponseHead();
      encodings_.clear();
    }
    return false;
  }
  if (complete_) return true;  // trailers
  if (name == ":status") {
    // Stays 0 when the value cannot be parsed, because from_chars then leaves it untouched.
    int status = 0;
    std::from_chars(value.data(), value.data() + value.size(), status);
    head_.status = status;
    return true;
  }
  if (name.empty() || name.front() == ':') return true;
  head_.headers.emplace_back(std::string(name), std::string(trim_blanks(value)));
  if (name == "content-encoding") {
    // Repeated fields add up: "gzip" and then "br" give "gzip,br".
    if (!encodings_.empty()) encodings_ += ',';
    encodings_ += trim_blanks(value);
  }
  return true;
}

bool H2ResponseHead::end_block() {
  block_size_ = 0;
  if (complete_) return false;
  // An interim head ("103 Early Hints") has no body; the final one follows.
  if (head_.status / 100 == 1) {
    head_.headers.clear();
    encodings_.clear();
    return false;
  }
  complete_ = true;
  return true;
}

}  // namespace quorvane::detail
