#pragma once
// Undoes a response's content-encoding (gzip, deflate, br, zstd, or several in a row). The client
// asks for bodies unencoded, since they are relayed and read as they are; a server that encodes
// anyway is decoded, and its content-encoding header does not travel on with the body. Internal
// to the HTTP client; include it only from src/http.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quorvane::detail {

class ContentDecoder {
 public:
  // The decoder for the encodings a content-encoding header lists, in the order they were
  // applied; null when there is nothing to undo ("identity", or nothing). The error names an
  // encoding not understood.
  static tl::expected<std::unique_ptr<ContentDecoder>, std::string> for_encoding(std::string_view header);

  virtual ~ContentDecoder() = default;
  // Decodes the front of `in`, removing what it used, and appends at most `max` decoded bytes to
  // `out`: a decoder may hold back input whose output would not fit, to be given again. The error
  // tells what is wrong with the data. Bytes after the end of the encoded stream are ignored.
  virtual tl::expected<void, std::string> decode(std::string_view& in, std::string& out, std::size_t max) = 0;
  // Whether decoded bytes wait inside the decoder for room in `out`.
  virtual bool has_output() const = 0;
};

}  // namespace quorvane::detail
