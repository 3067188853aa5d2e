#include "http/response_reader.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/backend.hpp"
#include "http/content_decoder.hpp"
#include "types/ascii.hpp"

namespace quorvane::detail {

namespace {

namespace http = boost::beast::http;

// Encoded body bytes taken from the input at a time: one network read's worth.
constexpr std::size_t kEncodedPiece = std::size_t{16} * 1024;

Problem malformed_head(const boost::system::error_code& ec) {
  return {HttpError::Kind::Request, {cause::kWeirdReply, ec.message()}};
}

Problem malformed_body(const boost::system::error_code& ec) {
  return {HttpError::Kind::Body, {cause::kRecvError, ec.message()}};
}

Problem undecodable(std::string why) { return {HttpError::Kind::Decode, {cause::kBadEncoding, std::move(why)}}; }

}  // namespace

void ResponseParser::on_response_impl(int code, string_view reason, int, error_code&) {
  head.status = code;
  head.reason.assign(reason.data(), reason.size());
}

void ResponseParser::on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) {
  const auto& [key, text] = head.headers.emplace_back(ascii_lowered(name), std::string(value));
  if (key == "content-encoding") {
    if (!encodings.empty()) encodings += ',';
    encodings += text;
  }
}

void ResponseParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code&) {
  between_chunks = size == 0;
  eager(true);
}

std::size_t ResponseParser::on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) {
  const std::size_t n = take(body, ec);
  between_chunks = remain == n;
  if (between_chunks) eager(false);
  return n;
}

std::size_t ResponseParser::take(string_view body, error_code& ec) {
  const std::size_t n = sink ? std::min(body.size(), room) : 0;
  if (n > 0) sink->append(body.data(), n);
  room -= n;
  // Beast keeps what was not taken for the next call, once there is room for it.
  if (n < body.size()) ec = http::error::need_buffer;
  return n;
}

ResponseReader::ResponseReader() { start_head(); }
ResponseReader::~ResponseReader() = default;

void ResponseReader::start_head() {
  parser_.emplace();
  parser_->head.headers.reserve(16);  // what an API server sends, without growing step by step
  parser_->header_limit(static_cast<std::uint32_t>(kHeadLimit));
  // A stream runs as long as the server keeps sending; the whole-body caller bounds its own.
  parser_->body_limit(boost::none);
}

tl::expected<std::size_t, Problem> ResponseReader::put_head(std::string_view in) {
  std::size_t used = 0;
  while (!head_done_ && used < in.size()) {
    boost::system::error_code ec;
    const std::size_t taken = parser_->put(boost::asio::buffer(in.data() + used, in.size() - used), ec);
    used += taken;
    // Beast's limit holds for what one call is given; fed a head in pieces it would take any
    // length. The heads read, interim ones included, and what waits of the next are counted here.
    head_read_ += taken;
    if (head_read_ > kHeadLimit || (!parser_->is_header_done() && head_read_ + in.size() - used > kHeadLimit))
      return tl::unexpected(malformed_head(http::error::header_limit));
    if (ec == http::error::need_more) break;
    if (ec) return tl::unexpected(malformed_head(ec));
    if (!parser_->is_header_done()) break;
    // An interim head ("100 Continue", "103 Early Hints") has no body; the final one follows.
    if (parser_->head.status / 100 == 1)
      start_head();
    else
      finish_head();
  }
  return used;
}

void ResponseReader::finish_head() {
  head_done_ = true;
  head_ = std::move(parser_->head);
  // A stream's head is held as long as the stream: no room for fields that never came.
  if (head_.headers.capacity() > head_.headers.size() + 4) head_.headers.shrink_to_fit();
  if (!parser_->encodings.empty()) {
    auto decoder = ContentDecoder::for_encoding(parser_->encodings);
    if (decoder)
      decoder_ = std::move(*decoder);
    else
      unknown_encoding_ = std::move(decoder.error());
  }
  // From here on, every body piece and chunk in the input is taken in one call.
  parser_->eager(true);
}

std::optional<std::uint64_t> ResponseReader::declared_length() const {
  if (!head_done_ || decoder_ || unknown_encoding_) return std::nullopt;
  auto length = parser_->content_length();
  return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
}

tl::expected<void, Problem> ResponseReader::drain(std::string& out, std::size_t limit) {
  if (!decoder_) return {};
  while (out.size() < limit) {
    std::string_view pending = std::string_view(encoded_).substr(encoded_used_);
    if (pending.empty() && !decoder_->has_output()) break;
    const std::size_t pending_before = pending.size();
    const std::size_t out_before = out.size();
    if (auto decoded = decoder_->decode(pending, out, limit - out.size()); !decoded)
      return tl::unexpected(undecodable(std::move(decoded.error())));
    encoded_used_ += pending_before - pending.size();
    if (pending.size() == pending_before && out.size() == out_before) break;
  }
  if (encoded_used_ == encoded_.size()) {
    encoded_.clear();
    encoded_used_ = 0;
  }
  return {};
}

tl::expected<std::size_t, Problem> ResponseReader::chunk_line(std::string_view in) const {
  if (!parser_->chunked() || !parser_->between_chunks) return 0;
  // The parser takes the end of the chunk before as the start of this line.
  const std::size_t before = in.starts_with("\r\n") ? 2 : 0;
  in.remove_prefix(before);
  // Only the first kChunkLineLimit + 2 bytes are searched: a line is looked at in bounded time
  // however often it is offered while it arrives.
  const std::size_t end = in.substr(0, kChunkLineLimit + 2).find("\r\n");
  if (end != std::string_view::npos) return before + end + 2;
  if (in.size() < kChunkLineLimit + 2) return 0;
  return tl::unexpected(Problem{HttpError::Kind::Body,
                                {cause::kRecvError, fmt::format("chunk-size line over {} bytes", kChunkLineLimit)}});
}

tl::expected<std::size_t, Problem> ResponseReader::put_body(std::string_view in, std::string& out, std::size_t max) {
  const std::size_t limit = out.size() + max;
  if (auto drained = drain(out, limit); !drained) return tl::unexpected(std::move(drained.error()));
  const bool encoded = decoder_ || unknown_encoding_;
  std::size_t used = 0;
  const auto trailers_too_long = [] {
    return tl::unexpected(
        Problem{HttpError::Kind::Body, {cause::kRecvError, fmt::format("trailer section over {} bytes", kHeadLimit)}});
  };
  while (!parser_->is_done() && used < in.size() && out.size() < limit && !has_pending()) {
    auto line = chunk_line(in.substr(used));
    if (!line) return tl::unexpected(std::move(line.error()));
    // Plain bytes go straight to `out`; there are never more of them than input bytes.
    parser_->sink = encoded ? &encoded_ : &out;
    parser_->room = encoded ? kEncodedPiece : std::min(limit - out.size(), in.size() - used);
    boost::system::error_code ec;
    const std::size_t taken = parser_->put(boost::asio::buffer(in.data() + used, in.size() - used), ec);
    used += taken;
    // A whole line that the parser waits past, or finishes the body past, was the last chunk's:
    // what follows it is the trailer section, bounded (without its blank line) as a head is. The
    // same bound holds whether the section came whole or in pieces.
    if (*line > 0 && parser_->is_done() && taken - *line > kHeadLimit + 2) return trailers_too_long();
    if (*line > 0 && ec == http::error::need_more && in.size() - (used - taken) > *line + kHeadLimit + 1)
      return trailers_too_long();
    parser_->sink = nullptr;
    parser_->room = 0;
    if (unknown_encoding_ && !encoded_.empty()) return tl::unexpected(undecodable(*unknown_encoding_));
    if (auto drained = drain(out, limit); !drained) return tl::unexpected(std::move(drained.error()));
    if (ec == http::error::need_buffer) continue;
    if (ec == http::error::need_more) break;
    if (ec) return tl::unexpected(malformed_body(ec));
  }
  return used;
}

tl::expected<void, Problem> ResponseReader::put_eof(std::string& out, std::size_t max) {
  if (!parser_->is_done()) {
    boost::system::error_code ec;
    parser_->put_eof(ec);
    if (ec)
      return tl::unexpected(Problem{HttpError::Kind::Body,
                                    {cause::kPartialFile, "transfer closed with outstanding read data remaining"}});
  }
  return drain(out, out.size() + max);
}

bool ResponseReader::has_pending() const {
  return encoded_used_ < encoded_.size() || (decoder_ && decoder_->has_output());
}

bool ResponseReader::done() const { return head_done_ && parser_->is_done() && !has_pending(); }

bool ResponseReader::keep_alive() const { return head_done_ && parser_->is_done() && parser_->keep_alive(); }

}  // namespace quorvane::detail
