#pragma once
// The response head of one HTTP/2 stream, built field by field as nghttp2 decodes the server's
// header blocks: interim heads (1xx) are passed over, trailers are not kept, and a block that
// decodes past kMaxResponseHead is refused. Internal to the HTTP client; include it only from
// src/http. Not thread-safe: one stream's fields arrive on one thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace quorvane::detail {

class H2ResponseHead {
 public:
  // Takes one field of the block arriving. False once the block has decoded past
  // kMaxResponseHead: a head not yet complete is dropped, and the rest of the block must not be
  // passed on (the caller resets the stream).
  bool field(std::string_view name, std::string_view value);
  // The block has ended. True when it completed the final head: not an interim one, not trailers.
  bool end_block();

  bool complete() const { return complete_; }
  HttpResponseHead& head() { return head_; }
  const HttpResponseHead& head() const { return head_; }
  // The content codings the head names, in order and comma-joined; empty for none.
  const std::string& encodings() const { return encodings_; }

 private:
  HttpResponseHead head_;
  std::string encodings_;
  std::size_t block_size_ = 0;  // decoded bytes of the block arriving
  bool complete_ = false;
};

}  // namespace quorvane::detail
