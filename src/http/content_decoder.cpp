#include "http/content_decoder.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "types/ascii.hpp"

namespace quorvane::detail {

namespace {

// The room a decoder writes into: `max` bytes appended to `out`, then cut to what was written.
class OutputWindow {
 public:
  OutputWindow(std::string& out, std::size_t max) : out_(out), start_(out.size()), max_(max) {
    out_.resize(start_ + max_);
  }
  ~OutputWindow() { out_.resize(start_ + written_); }
  OutputWindow(const OutputWindow&) = delete;
  OutputWindow& operator=(const OutputWindow&) = delete;

  unsigned char* data() { return reinterpret_cast<unsigned char*>(out_.data() + start_); }
  std::size_t size() const { return max_; }
  void written(std::size_t n) { written_ = n; }

 private:
  std::string& out_;
  std::size_t start_;
  std::size_t max_;
  std::size_t written_ = 0;
};

std::string unencoding_error(std::string_view what) {
  return fmt::format("Error while processing content unencoding: {}", what);
}

// gzip and deflate. "deflate" should be a zlib stream, but some servers send raw deflate data:
// that is what the data is taken for when its first two bytes are no zlib (or gzip) header. The
// choice waits for those two bytes, so that it does not depend on how the body was split.
class ZlibDecoder : public ContentDecoder {
 public:
  explicit ZlibDecoder(bool deflate) : undecided_(deflate) {
    // 32 added to the window bits: a gzip or a zlib header, whichever comes.
    ok_ = inflateInit2(&z_, MAX_WBITS + 32) == Z_OK;
  }
  ~ZlibDecoder() override { inflateEnd(&z_); }
  ZlibDecoder(const ZlibDecoder&) = delete;
  ZlibDecoder& operator=(const ZlibDecoder&) = delete;

  tl::expected<void, std::string> decode(std::string_view& in, std::string& out, std::size_t max) override {
    if (!ok_) return tl::unexpected(unencoding_error("out of memory"));
    if (ended_) {
      in = {};
      return {};
    }
    if (undecided_) {
      const std::size_t take = std::min(in.size(), 2 - start_.size());
      start_.append(in.substr(0, take));
      in.remove_prefix(take);
      if (start_.size() < 2) return {};
      undecided_ = false;
      const auto first = static_cast<unsigned char>(start_[0]);
      const auto second = static_cast<unsigned char>(start_[1]);
      const bool zlib = (first & 0x0f) == Z_DEFLATED && (first * 256 + second) % 31 == 0;
      const bool gzip = first == 0x1f && second == 0x8b;
      if (!zlib && !gzip) inflateReset2(&z_, -MAX_WBITS);
    }
    const std::size_t limit = out.size() + max;
    if (start_used_ < start_.size()) {
      std::string_view start = std::string_view(start_).substr(start_used_);
      const std::size_t before = start.size();
      auto inflated = inflate_some(start, out, max);
      start_used_ += before - start.size();
      if (!inflated || ended_ || start_used_ < start_.size()) {
        if (ended_) in = {};
        return inflated;
      }
    }
    return inflate_some(in, out, limit - out.size());
  }
  bool has_output() const override { return full_; }

 private:
  tl::expected<void, std::string> inflate_some(std::string_view& in, std::string& out, std::size_t max) {
    OutputWindow window(out, max);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = window.data();
    z_.avail_out = static_cast<uInt>(window.size());
    const int rc = inflate(&z_, Z_NO_FLUSH);
    window.written(window.size() - z_.avail_out);
    in.remove_prefix(in.size() - z_.avail_in);
    full_ = z_.avail_out == 0;
    if (rc == Z_STREAM_END) {
      ended_ = true;
      full_ = false;
      in = {};
      return {};
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return tl::unexpected(unencoding_error(z_.msg ? z_.msg : "invalid data"));
    return {};
  }

  z_stream z_{};
  bool ok_ = false;
  bool undecided_;              // "deflate" whose first two bytes have not all come
  std::string start_;           // those bytes, inflated once the choice is made
  std::size_t start_used_ = 0;  // how many of them have been
  bool ended_ = false;
  bool full_ = false;
};

class BrotliDecoder : public ContentDecoder {
 public:
  BrotliDecoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliDecoder() override {
    if (state_ != nullptr) BrotliDecoderDestroyInstance(state_);
  }
  BrotliDecoder(const BrotliDecoder&) = delete;
  BrotliDecoder& operator=(const BrotliDecoder&) = delete;

  tl::expected<void, std::string> decode(std::string_view& in, std::string& out, std::size_t max) override {
    if (state_ == nullptr) return tl::unexpected(unencoding_error("out of memory"));
    OutputWindow window(out, max);
    std::size_t avail_in = in.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t avail_out = window.size();
    std::uint8_t* next_out = window.data();
    const BrotliDecoderResult rc =
        BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    window.written(window.size() - avail_out);
    in.remove_prefix(in.size() - avail_in);
    if (rc == BROTLI_DECODER_RESULT_ERROR)
      return tl::unexpected(unencoding_error(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_))));
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) in = {};
    return {};
  }
  bool has_output() const override { return state_ != nullptr && BrotliDecoderHasMoreOutput(state_) == BROTLI_TRUE; }

 private:
  BrotliDecoderState* state_;
};

class ZstdDecoder : public ContentDecoder {
 public:
  ZstdDecoder() : stream_(ZSTD_createDStream()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  tl::expected<void, std::string> decode(std::string_view& in, std::string& out, std::size_t max) override {
    if (stream_ == nullptr) return tl::unexpected(unencoding_error("out of memory"));
    OutputWindow window(out, max);
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{window.data(), window.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(stream_, &output, &input);
    window.written(output.pos);
    in.remove_prefix(input.pos);
    full_ = output.pos == output.size;
    if (ZSTD_isError(rc) != 0) return tl::unexpected(unencoding_error(ZSTD_getErrorName(rc)));
    return {};
  }
  bool has_output() const override { return full_; }

 private:
  ZSTD_DStream* stream_;
  bool full_ = false;
};

// Several encodings: each stage decodes what the one before it produced, the first one the
// body; a stage runs only when the next has used up its input, so none holds more than `max`.
class DecoderChain : public ContentDecoder {
 public:
  explicit DecoderChain(std::vector<std::unique_ptr<ContentDecoder>> stages)
      : stages_(std::move(stages)), between_(stages_.size() - 1), used_(stages_.size() - 1, 0) {}

  tl::expected<void, std::string> decode(std::string_view& in, std::string& out, std::size_t max) override {
    const std::size_t last = stages_.size() - 1;
    for (bool progress = true; progress && out.size() < max;) {
      progress = false;
      for (std::size_t i = 0; i <= last; ++i) {
        std::string_view source = i == 0 ? in : std::string_view(between_[i - 1]).substr(used_[i - 1]);
        std::string& sink = i == last ? out : between_[i];
        if (i < last && used_[i] < sink.size()) continue;  // the next stage has not used it all
        if (i < last) {
          sink.clear();
          used_[i] = 0;
        }
        const std::size_t before_in = source.size();
        const std::size_t before_out = sink.size();
        const std::size_t room = i == last ? max - out.size() : max;
        if (auto r = stages_[i]->decode(source, sink, room); !r) return r;
        if (i == 0)
          in = source;
        else
          used_[i - 1] += before_in - source.size();
        progress = progress || source.size() != before_in || sink.size() != before_out;
      }
    }
    return {};
  }
  bool has_output() const override {
    for (std::size_t i = 0; i < between_.size(); ++i)
      if (used_[i] < between_[i].size()) return true;
    return std::any_of(stages_.begin(), stages_.end(), [](const auto& s) { return s->has_output(); });
  }

 private:
  std::vector<std::unique_ptr<ContentDecoder>> stages_;
  std::vector<std::string> between_;  // what stage i produced for stage i + 1
  std::vector<std::size_t> used_;     // how much of it stage i + 1 has used
};

}  // namespace

tl::expected<std::unique_ptr<ContentDecoder>, std::string> ContentDecoder::for_encoding(std::string_view header) {
  std::vector<std::unique_ptr<ContentDecoder>> stages;
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string name(trim_blanks(header.substr(0, comma)));
    std::transform(name.begin(), name.end(), name.begin(), [](char c) { return ascii_lower(c); });
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (name.empty() || name == "identity") continue;
    if (name == "gzip" || name == "x-gzip" || name == "deflate")
      stages.push_back(std::make_unique<ZlibDecoder>(name == "deflate"));
    else if (name == "br")
      stages.push_back(std::make_unique<BrotliDecoder>());
    else if (name == "zstd")
      stages.push_back(std::make_unique<ZstdDecoder>());
    else
      return tl::unexpected(fmt::format("Unrecognized content encoding type: {}", name));
  }
  if (stages.empty()) return nullptr;
  // The header lists the encodings as they were applied: the last one is undone first.
  std::reverse(stages.begin(), stages.end());
  if (stages.size() == 1) return std::move(stages.front());
  return std::make_unique<DecoderChain>(std::move(stages));
}

}  // namespace quorvane::detail
