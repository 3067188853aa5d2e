#pragma once
// Bodies in a content-encoding, for tests of the client's decoding: above all small bodies that
// decode to very large ones.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::testing {

// `size` zero bytes in `encoding` ("gzip", "deflate", "br" or "zstd"), made a piece at a time so
// that the decoded body is never held: a gibibyte of zeros takes about a megabyte in gzip and
// deflate, a few kilobytes in br and zstd.
std::string encoded_zeros(std::string_view encoding, std::size_t size);

}  // namespace quorvane::testing
