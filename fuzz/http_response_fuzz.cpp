// The native client's reading of a response, bytes in and head and body out. Whatever a server
// sends, the reader ends in a head and a body or in a failure, never hands out more than the bound
// it was given at once, never stops making progress while it holds bytes it could use, and reads
// the same response however the bytes are split, as they are by the network.
//
// The first byte of an input is the size of the pieces the split run feeds (0 meaning one); the
// rest is what the server sends before it closes the connection.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/response_reader.hpp"

namespace {

using quorvane::HttpError;
using quorvane::HttpHeaders;
using quorvane::detail::ResponseReader;

// The most a stream hands out at once, as the client's; and where a run stops decoding (an
// encoded body may expand without bound).
constexpr std::size_t kChunk = std::size_t{64} * 1024;
constexpr std::size_t kMaxBody = std::size_t{8} * 1024 * 1024;

struct Outcome {
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  std::string body;  // compared only when there is no failure: what precedes one may differ
  bool complete = false;
  std::optional<HttpError::Kind> failure;

  bool operator==(const Outcome& o) const {
    return status == o.status && reason == o.reason && headers == o.headers && complete == o.complete &&
           failure == o.failure && (failure || body == o.body);
  }
};

// Takes body bytes from `pending` until the reader wants more input; false once it failed.
bool drain_body(ResponseReader& reader, std::string& pending, Outcome& out) {
  for (;;) {
    std::string chunk;
    auto used = reader.put_body(pending, chunk, kChunk);
    if (!used) {
      out.failure = used.error().kind;
      return false;
    }
    if (chunk.size() > kChunk) __builtin_trap();
    pending.erase(0, *used);
    out.body += chunk;
    if (out.body.size() > kMaxBody) return false;
    if (reader.done()) return true;
    if (chunk.empty() && *used == 0 && !reader.has_pending()) return true;
  }
}

Outcome read(std::string_view bytes, std::size_t piece) {
  Outcome out;
  ResponseReader reader;
  std::string pending;
  for (std::size_t at = 0; at < bytes.size() && !reader.done(); at += piece) {
    pending.append(bytes.substr(at, piece));
    if (!reader.head_done()) {
      auto used = reader.put_head(pending);
      if (!used) {
        out.failure = used.error().kind;
        return out;
      }
      pending.erase(0, *used);
      // The reader stops only where it needs bytes that have not come.
      if (!reader.head_done() && pending.size() >= ResponseReader::kHeadLimit) __builtin_trap();
    }
    if (reader.head_done() && !drain_body(reader, pending, out)) return out;
  }
  // The connection ends before the head does: the client fails the request. (Beast's parser may
  // see a malformed head at once in one piece and only wait for more in many.)
  if (!reader.head_done()) {
    out.failure = HttpError::Kind::Request;
    return out;
  }
  out.status = reader.head().status;
  out.reason = reader.head().reason;
  out.headers = reader.head().headers;
  if (!reader.done()) {
    std::string rest;
    if (auto ended = reader.put_eof(rest, kChunk); !ended) {
      out.failure = ended.error().kind;
      return out;
    }
    out.body += rest;
    if (!drain_body(reader, pending, out)) return out;
  }
  out.complete = reader.done();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] == 0 ? 1 : data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = read(bytes, std::max<std::size_t>(bytes.size(), 1));
  const Outcome split = read(bytes, piece);
  if (!(whole == split)) __builtin_trap();
  return 0;
}
