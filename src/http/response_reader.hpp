#pragma once
// One HTTP/1.1 response read from the bytes of a connection as they come, without any I/O: the
// head (interim 1xx heads skipped), then the body however it is framed (content-length, chunked,
// or up to the end of the connection) and decoded from its content-encoding. The native client
// feeds it what the socket gives; it may be fed in pieces of any size. Internal to the HTTP
// client; include it only from src/http.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <tl/expected.hpp>

#include "error/error.hpp"
#include "http/backend.hpp"
#include "http/client.hpp"

namespace quorvane::detail {

class ContentDecoder;

// Beast's parser with nothing between it and the reader: the fields of the head go straight into
// an HttpResponseHead, and body bytes straight into the buffer the reader points it at, instead
// of passing through a field container and a body type of Beast's.
class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  HttpResponseHead head;        // names lower-cased, values trimmed, in arrival order
  std::string encodings;        // the content-encoding values, joined by commas
  std::string* sink = nullptr;  // where body bytes go
  std::size_t room = 0;         // how many more fit there
  // A chunked body stands before a chunk-size line, or in the trailer section after the last.
  // There the parser stops, so that the reader may look at each line before the parser does.
  bool between_chunks = true;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code&) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}
  std::size_t take(string_view body, error_code& ec);
};

class ResponseReader {
 public:
  // The longest head accepted (with the interim heads before it), and the longest trailer section.
  static constexpr std::size_t kHeadLimit = kMaxResponseHead;
  // The longest chunk-size line accepted, its extensions included (which are skipped).
  static constexpr std::size_t kChunkLineLimit = std::size_t{4} * 1024;

  ResponseReader();
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Takes bytes of the head from the front of `in`, returning how many it used. Until the head
  // is complete it uses nothing of a part that does not complete a line: call again with those
  // bytes and more. Bytes after the head are left for `put_body`.
  tl::expected<std::size_t, Problem> put_head(std::string_view in);
  bool head_done() const { return head_done_; }
  // The final head, once done: names lower-cased, values trimmed, in arrival order.
  HttpResponseHead& head() { return head_; }
  const HttpResponseHead& head() const { return head_; }
  // The body's length as the head declares it (content-length), if it does and is not encoded.
  std::optional<std::uint64_t> declared_length() const;

  // Takes body bytes from the front of `in`, returning how many it used, and appends at most
  // `max` bytes of the decoded body to `out`. Decoded bytes that do not fit wait inside for the
  // next call, which may then use no input at all.
  tl::expected<std::size_t, Problem> put_body(std::string_view in, std::string& out, std::size_t max);
  // The connection has ended: the body is complete if it was to run to the end, else cut short.
  tl::expected<void, Problem> put_eof(std::string& out, std::size_t max);
  // Whether decoded bytes wait for `put_body`.
  bool has_pending() const;
  // The whole body has been read, and every decoded byte handed out.
  bool done() const;
  // Whether the connection may carry another request once this response is done.
  bool keep_alive() const;

 private:
  void start_head();
  void finish_head();
  // Between chunks: the length of the chunk-size line at the front of `in` through its CRLF (with
  // the CRLF ending the chunk before, which the parser reads with it), or 0 while it has not all
  // come. A line longer than kChunkLineLimit, complete or not, is refused before Beast's parser,
  // which takes lines of any length, reads it.
  tl::expected<std::size_t, Problem> chunk_line(std::string_view in) const;
  // Decodes what waits in `encoded_` into `out`, at most up to `max` bytes in all.
  tl::expected<void, Problem> drain(std::string& out, std::size_t max);

  std::optional<ResponseParser> parser_;
  HttpResponseHead head_;
  bool head_done_ = false;
  std::size_t head_read_ = 0;  // bytes of the heads, interim ones included
  std::unique_ptr<ContentDecoder> decoder_;
  std::optional<std::string> unknown_encoding_;  // reported with the first body byte
  std::string encoded_;                          // body bytes not yet decoded
  std::size_t encoded_used_ = 0;
};

}  // namespace quorvane::detail
