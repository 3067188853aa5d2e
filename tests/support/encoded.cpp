/*
 * Compresses a run of zero bytes with zlib, brotli or zstd and returns the encoded bytes. Each
 * encoder is fed the same block of zeros again and again, and its output is collected after each
 * step, so memory grows with the encoded size and not with the decoded one. The three functions
 * share one loop shape, in which the piece that brings `left` to 0 also finishes the stream.
 * encoded_zeros picks among them by the content-encoding's name.
 */
#include "support/encoded.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace quorvane::testing {

namespace {

// 1 MiB, the most that is fed to an encoder at a time.
constexpr std::size_t kPiece = std::size_t{1} << 20;

std::string zlib_zeros(std::size_t size, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  const std::vector<unsigned char> zeros(kPiece, 0);
  std::vector<unsigned char> buffer(kPiece);
  std::string out;
  // The end is tested at the bottom, so a size of 0 still makes one round and yields a valid,
  // empty stream. With 2.5 MiB the pieces are 1, 1 and 0.5 MiB, and only the last is sent with
  // Z_FINISH.
  for (std::size_t left = size;;) {
    const std::size_t n = std::min(left, kPiece);
    left -= n;
    // zlib's field is not const by default, but deflate only reads the input, so one block serves
    // for all pieces.
    z.next_in = const_cast<unsigned char*>(zeros.data());
    z.avail_in = static_cast<uInt>(n);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    // A full buffer may mean that more output is waiting, so deflate is called again. When
    // finishing, only Z_STREAM_END shows that the trailer is out too.
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z, flush);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

std::string brotli_zeros(std::size_t size) {
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 1);
  const std::vector<std::uint8_t> zeros(kPiece, 0);
  std::string out;
  for (std::size_t left = size;;) {
    const std::size_t n = std::min(left, kPiece);
    left -= n;
    std::size_t avail_in = n;
    const std::uint8_t* next_in = zeros.data();
    const auto op = left == 0 ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    // Goes on until the input is consumed and no output is waiting, and for the last piece until
    // the encoder reports the stream as finished.
    while (avail_in > 0 || BrotliEncoderHasMoreOutput(state) ||
           (op == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(state))) {
      // With no output space given, the encoder keeps its output inside and hands it over below.
      // That memory is only lent until the next call, so it is copied at once.
      std::size_t avail_out = 0;
      if (!BrotliEncoderCompressStream(state, op, &avail_in, &next_in, &avail_out, nullptr, nullptr))
        throw std::runtime_error("BrotliEncoderCompressStream");
      std::size_t produced = 0;
      const std::uint8_t* output = BrotliEncoderTakeOutput(state, &produced);
      out.append(reinterpret_cast<const char*>(output), produced);
    }
    if (left == 0) break;
  }
  BrotliEncoderDestroyInstance(state);
  return out;
}

std::string zstd_zeros(std::size_t size) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
  const std::vector<char> zeros(kPiece, 0);
  std::vector<char> buffer(ZSTD_CStreamOutSize());
  std::string out;
  for (std::size_t left = size;;) {
    const std::size_t n = std::min(left, kPiece);
    left -= n;
    ZSTD_inBuffer in{zeros.data(), n, 0};
    const auto mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    for (bool done = false; !done;) {
      ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
      const std::size_t remaining = ZSTD_compressStream2(context, &output, &in, mode);
      if (ZSTD_isError(remaining)) throw std::runtime_error("ZSTD_compressStream2");
      out.append(buffer.data(), output.pos);
      // When ending, 0 remaining means that the frame is complete. Before that it is enough that
      // the input was taken: what is still buffered comes out with a later piece.
      done = mode == ZSTD_e_end ? remaining == 0 : in.pos == in.size;
    }
    if (left == 0) break;
  }
  ZSTD_freeCCtx(context);
  return out;
}

}  // namespace

std::string encoded_zeros(std::string_view encoding, std::size_t size) {
  // Adding 16 to the window bits makes zlib write a gzip wrapper; without it the zlib wrapper is
  // written, which is what HTTP calls "deflate".
  if (encoding == "gzip") return zlib_zeros(size, MAX_WBITS + 16);
  if (encoding == "deflate") return zlib_zeros(size, MAX_WBITS);
  if (encoding == "br") return brotli_zeros(size);
  if (encoding == "zstd") return zstd_zeros(size);
  throw std::invalid_argument("no encoder for " + std::string(encoding));
}

}  // namespace quorvane::testing
