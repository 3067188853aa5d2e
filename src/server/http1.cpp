// HTTP/1.1 transport: Beast parses requests; response heads are written here, each into one
// buffer sent with its body (or its first chunk boundary) in one gathered write, and streamed
// bodies go out as chunks straight from the producer's buffers.

#include <array>
#include <charconv>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>

#include "http/async.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "server/connection.hpp"
#include "types/ascii.hpp"

namespace quorvane {

namespace http = boost::beast::http;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = log::targets::kServer;
constexpr std::size_t kReadBufferSize = 4096;

// Parses a request straight into an HttpRequest: names lower-cased, values as received, the body
// where the handler will read it (with room behind it for a JSON reader's padding). Beast's own
// request type would hold every field in an allocation of its own, to be copied out again.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser() { request_.headers.reserve(16); }

  // The request line has been read.
  bool request_line_read() const { return request_line_read_; }
  // A transfer-encoding field came; with chunked() false, the body's end is unknown.
  bool has_transfer_encoding() const { return has_transfer_encoding_; }
  bool expects_continue() const { return expects_continue_; }
  bool is_head() const { return is_head_; }

  HttpRequest release(bool body_too_large) {
    if (body_too_large) request_.body = std::string();
    request_.body_too_large = body_too_large;
    return std::move(request_);
  }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(http::verb method, string_view method_text, string_view target, int, error_code&) override {
    request_line_read_ = true;
    is_head_ = method == http::verb::head;
    request_.method.assign(method_text.data(), method_text.size());
    request_.target.assign(target.data(), target.size());
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field field, string_view name, string_view value, error_code&) override {
    if (field == http::field::transfer_encoding) has_transfer_encoding_ = true;
    if (field == http::field::expect && boost::beast::iequals(value, "100-continue")) expects_continue_ = true;
    auto& [key, text] =
        request_.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    for (auto& c : key) c = ascii_lower(c);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) request_.body.reserve(static_cast<std::size_t>(*length) + kRequestBodySlack);
  }
  std::size_t on_body_impl(string_view body, error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  HttpRequest request_;
  bool request_line_read_ = false;
  bool has_transfer_encoding_ = false;
  bool expects_continue_ = false;
  bool is_head_ = false;
};

// How a response's body is delimited.
enum class Framing { Length, Chunked, None };

// Appends `n` in decimal: every response head has a number or two, and this is its hot path.
void append_number(std::string& out, std::size_t n) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), n).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// The status line and header fields of `res`, with the framing and connection fields, which are
// this transport's to write.
std::string response_head(const HttpResponse& res, Framing framing, std::size_t content_length, bool keep_alive) {
  std::string head;
  head.reserve(256);
  head.append("HTTP/1.1 ");
  append_number(head, static_cast<std::size_t>(res.status));
  head.push_back(' ');
  head.append(std::string_view(http::obsolete_reason(static_cast<http::status>(res.status))));
  head.append("\r\n");
  for (const auto& [name, value] : res.headers) {
    if (is_sendable_field(name, value)) head.append(name).append(": ").append(value).append("\r\n");
  }
  if (!keep_alive) head.append("Connection: close\r\n");
  if (framing == Framing::Length) {
    head.append("Content-Length: ");
    append_number(head, content_length);
    head.append("\r\n");
  } else if (framing == Framing::Chunked) {
    head.append("Transfer-Encoding: chunked\r\n");
  }
  head.append("\r\n");
  return head;
}

// A whole response: its head and body in one write. A status that takes no body gets none. False
// when the write failed.
Awaitable<bool> write_fixed(TcpStream& stream, const HttpResponse& res, bool keep_alive) {
  const bool bodiless = is_bodiless_status(res.status);
  const std::string head = response_head(res, bodiless ? Framing::None : Framing::Length, res.body.size(), keep_alive);
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(bodiless ? std::string_view() : res.body)};
  boost::system::error_code ec;
  co_await asio::async_write(stream, bufs, asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

// The pieces of a streamed response that go out in one gathered write: the head, chunks with their
// framing, the last chunk.
class ChunkedWrite {
 public:
  // Past these, what is gathered goes out before more is taken.
  static constexpr std::size_t kMaxBytes = std::size_t{64} * 1024;
  static constexpr std::size_t kMaxChunks = 16;

  explicit ChunkedWrite(std::string head) : bytes_(head.size()) { pieces_.push_back(std::move(head)); }

  void add_chunk(std::string chunk) {
    if (chunk.empty()) return;  // an empty chunk would end the body
    std::array<char, 24> size_line;
    const auto end = fmt::format_to(size_line.data(), "{:x}\r\n", chunk.size());
    bytes_ += chunk.size() + static_cast<std::size_t>(end - size_line.data()) + 2;
    pieces_.emplace_back(size_line.data(), end);
    pieces_.push_back(std::move(chunk));
    pieces_.emplace_back("\r\n");
    ++chunks_;
  }
  void add_last() {
    pieces_.emplace_back("0\r\n\r\n");
    bytes_ += 5;
  }
  bool full() const { return bytes_ >= kMaxBytes || chunks_ >= kMaxChunks; }

  // Writes what is gathered, if anything; false when the write failed.
  Awaitable<bool> flush(TcpStream& stream) {
    if (pieces_.empty()) co_return true;
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces_.size());
    for (const auto& piece : pieces_) buffers.push_back(asio::buffer(piece));
    boost::system::error_code ec;
    co_await asio::async_write(stream, buffers, asio::redirect_error(use_awaitable, ec));
    pieces_.clear();
    bytes_ = chunks_ = 0;
    co_return !ec;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t bytes_ = 0;
  std::size_t chunks_ = 0;
};

// Writes the producer's chunks and the last chunk after what `out` holds (the head). What the
// producer has at hand goes out in the same write as what came before it, so a head and a body
// that arrived together leave in one system call; nothing waits for the producer in `out`.
// Returns false when the connection must close: the client went away, or the producer failed and
// the body is left unterminated on purpose.
Awaitable<bool> write_chunks(TcpStream& stream, BodyStream& producer, bool keep_alive, ChunkedWrite& out) {
  for (;;) {
    while (!out.full()) {
      auto ready = producer.try_next();
      if (!ready) break;
      if (!*ready) {
        co_await out.flush(stream);
        co_return false;
      }
      if (!**ready) {
        out.add_last();
        co_return co_await out.flush(stream) && keep_alive;
      }
      out.add_chunk(std::move(***ready));
    }
    if (!co_await out.flush(stream)) co_return false;
    auto item = co_await producer.next();
    if (!item) co_return false;
    if (!*item) {
      out.add_last();
      co_return co_await out.flush(stream) && keep_alive;
    }
    out.add_chunk(std::move(**item));
  }
}

}  // namespace

// Arms the client-leaving watches of one io_context's requests once they have run a while. A
// watch is a one-byte peek on the client's socket, and Asio tries a read it does not know would
// block at once: a system call per request, and then a cancelled operation to complete, which
// most requests (answered in well under a millisecond) would pay for nothing. So a request is
// only registered here, and a timer that runs while any are registered arms the peek of those
// still running after a full tick: a client that leaves is noticed within two ticks. Used on
// the io_context's own thread only.
class LeavingWatchTicker final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  static constexpr std::chrono::milliseconds kTick{20};

  explicit LeavingWatchTicker(asio::execution_context& context) : service(context) {}

  static LeavingWatchTicker& of(const Executor& executor) {
    return asio::use_service<LeavingWatchTicker>(asio::query(executor, asio::execution::context));
  }

  void register_watch(const std::shared_ptr<ConnectionWatch>& watch) {
    fresh_.push_back({watch, watch->generation});
    if (ticking_) return;
    if (!timer_) timer_.emplace(watch->socket->get_executor());
    ticking_ = true;
    timer_->expires_after(kTick);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) tick();
    });
  }

 private:
  struct Entry {
    std::weak_ptr<ConnectionWatch> watch;
    std::uint64_t generation;
  };

  // Those registered before the last tick and still running get their peek; those registered
  // since wait for the next one.
  void tick() {
    for (const Entry& entry : aged_) {
      auto watch = entry.watch.lock();
      if (watch && watch->socket != nullptr && watch->generation == entry.generation) arm_peek(watch);
    }
    aged_.clear();
    std::swap(aged_, fresh_);
    ticking_ = false;
    if (aged_.empty()) return;
    ticking_ = true;
    timer_->expires_after(kTick);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) tick();
    });
  }

  // The peek completes only once the client's side turns readable: with end of file when the
  // client closed its end, with an error when the connection broke, and with a byte of a
  // pipelined request, which waits for its turn (past it a close cannot be seen). A peek rather
  // than a bare wait for readability: Asio re-registers the socket with epoll for every wait.
  static void arm_peek(const std::shared_ptr<ConnectionWatch>& watch) {
    watch->peeking = true;
    watch->socket->async_receive(
        asio::buffer(&watch->peeked, 1), asio::socket_base::message_peek,
        [watch, generation = watch->generation](const boost::system::error_code& ec, std::size_t) {
          if (watch->socket == nullptr || watch->generation != generation || !ec) return;
          watch->client_left = true;
          watch->leave.emit(asio::cancellation_type::terminal);
        });
  }

  void shutdown() override {
    timer_.reset();
    fresh_.clear();
    aged_.clear();
  }

  std::optional<SteadyTimer> timer_;
  bool ticking_ = false;
  std::vector<Entry> fresh_;  // registered since the last tick
  std::vector<Entry> aged_;   // registered before it
};

asio::execution_context::id LeavingWatchTicker::id;

namespace {

// Watches for the client's leaving while a handler runs or a streamed body is written: a close
// (or a broken connection) cancels, through the connection's cancellation slot, whatever the
// connection's coroutine awaits, and with it any upstream call (connecting, sending, waiting for
// the head or the body), instead of leaving that call to run to its timeout and be paid for.
class ClientLeaving {
 public:
  explicit ClientLeaving(const std::shared_ptr<ConnectionWatch>& watch) : watch_(watch) {
    watch->client_left = false;
    watch->peeking = false;
    if (watch->ticker == nullptr) watch->ticker = &LeavingWatchTicker::of(watch->socket->get_executor());
    watch->ticker->register_watch(watch);
  }
  // The watch is over; its peek, if armed and still waiting, completes aborted and does nothing.
  ~ClientLeaving() {
    ++watch_->generation;
    boost::system::error_code ignored;
    if (watch_->peeking && !watch_->client_left) watch_->socket->cancel(ignored);
  }
  ClientLeaving(const ClientLeaving&) = delete;
  ClientLeaving& operator=(const ClientLeaving&) = delete;

  bool client_left() const { return watch_->client_left; }

 private:
  std::shared_ptr<ConnectionWatch> watch_;
};

// Writes a streamed body as HTTP/1.1 chunks; false when the connection must close. The producer
// may wait long between chunks (an upstream still thinking), so the client's leaving is watched
// for as well: it ends the body at once, and the producer with it (releasing its upstream
// connection), instead of at the next chunk.
Awaitable<bool> write_streamed(TcpStream& stream, HttpResponse& res, bool keep_alive,
                               const std::shared_ptr<ConnectionWatch>& watch) {
  ChunkedWrite out(response_head(res, Framing::Chunked, 0, keep_alive));
  ClientLeaving leaving(watch);
  try {
    const bool keep = co_await write_chunks(stream, *res.stream, keep_alive, out);
    co_return keep && !leaving.client_left();
  } catch (const std::exception&) {
    co_return false;  // the producer failed, or the client's leaving cancelled it
  }
}

constexpr std::string_view kInternalErrorBody =
    R"({"error":{"code":"INTERNAL_ERROR","message":"Internal error: the request could not be handled"}})";

// Runs the request through the router while watching the client's socket: a client that closes
// its connection before the response is ready cancels the handler, and with it any upstream call
// it awaits (connecting, sending or waiting for the head), instead of leaving that call to run to
// its timeout and be paid for. Nullopt when the client is gone.
Awaitable<std::optional<HttpResponse>> serve_unless_client_leaves(const Router& router, HttpRequest request,
                                                                  const std::shared_ptr<ConnectionWatch>& watch) {
  const std::string method = request.method;
  const std::string path(request.path());
  std::exception_ptr failure;
  std::optional<HttpResponse> response;
  {
    ClientLeaving leaving(watch);
    try {
      response = co_await router.serve(std::move(request));
    } catch (...) {
      failure = std::current_exception();
    }
    if (leaving.client_left()) {
      log::info(kTarget, "Client left before the response was ready; its request was cancelled");
      co_return std::nullopt;
    }
  }
  if (failure) {
    // A handler that throws is a fault of ours: said so, and the connection serves on.
    log::error(kTarget, "The handler of {} {} failed: {}", method, path, failure_text(failure));
    co_return HttpResponse::json(500, std::string(kInternalErrorBody));
  }
  co_return response;
}

// The answer to HEAD: the head the same request with GET would get (the length of a fixed body,
// chunked for a streamed one) and no body; a streamed body's producer is dropped unread.
Awaitable<bool> write_head_only(TcpStream& stream, HttpResponse& res, bool keep_alive) {
  const Framing framing = is_bodiless_status(res.status) ? Framing::None
                          : res.stream                   ? Framing::Chunked
                                                         : Framing::Length;
  res.stream.reset();
  const std::string head = response_head(res, framing, res.body.size(), keep_alive);
  boost::system::error_code ec;
  co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(use_awaitable, ec));
  co_return !ec && keep_alive;
}

// After refusing a body that is still arriving, reads and drops the rest for a while before
// closing: closing with unread input would reset the connection and lose the answer.
Awaitable<void> drain(TcpStream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(TcpSocket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(5));
  std::array<char, std::size_t{16} * 1024> sink;
  for (std::size_t total = 0; total < std::size_t{64} * 1024 * 1024;) {
    total += co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
}

// The status a request that cannot be read gets before the connection closes, as the client is
// owed a reason: 431 (or 414 when the request line alone is too long) for an oversized head, 400
// for bytes that are not HTTP/1.1 (including the framing a smuggling attempt uses) and for a
// request cut short by the end of its input. (Which of the last two a malformed head yields can
// depend on how its bytes arrived, so both get the same answer.) Nothing for a connection that
// ended between requests. (A head that takes too long is answered 408 by the caller.)
std::optional<int> refusal_status(const boost::system::error_code& ec, bool request_started, bool request_line_read) {
  if (ec == http::error::header_limit) return request_line_read ? 431 : 414;
  if (ec == http::error::partial_message) return request_started ? std::optional<int>(400) : std::nullopt;
  if (ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream)
    return 400;
  return std::nullopt;
}

Awaitable<void> refuse(TcpStream& stream, int status, const ConnectionLimits& timeouts) {
  const std::string_view reason = status == 431   ? "Request Header Fields Too Large"
                                  : status == 414 ? "URI Too Long"
                                  : status == 408 ? "Request Timeout"
                                  : status == 501 ? "Not Implemented"
                                                  : "Bad Request";
  const std::string reply = fmt::format(
      "HTTP/1.1 {} {}\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}",
      status, reason, reason.size(), reason);
  boost::system::error_code ec;
  stream.expires_after(timeouts.request_read);
  co_await asio::async_write(stream, asio::buffer(reply), asio::redirect_error(use_awaitable, ec));
  // A request still arriving would reset the connection, and lose the answer, if closed unread.
  if (!ec) co_await drain(stream);
}

// Reads a request head within `limit`; `timed_out` tells a read the limit ended. When the time is
// up the socket's pending read is cancelled rather than the socket closed (as the stream's own
// timeout would), so that the client can still be told.
Awaitable<boost::system::error_code> read_head(TcpStream& stream, boost::beast::flat_buffer& buffer,
                                               RequestParser& parser, SteadyTimer& timer,
                                               std::chrono::milliseconds limit,
                                               const std::shared_ptr<ConnectionWatch>& watch, bool& timed_out) {
  watch->head_timed_out = false;
  timer.expires_after(limit);
  timer.async_wait([watch, generation = watch->generation](const boost::system::error_code& ec) {
    if (ec || watch->socket == nullptr || watch->generation != generation) return;
    watch->head_timed_out = true;
    boost::system::error_code ignored;
    watch->socket->cancel(ignored);
  });
  boost::system::error_code ec;
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
  ++watch->generation;
  timer.cancel();
  timed_out = watch->head_timed_out && ec == asio::error::operation_aborted;
  co_return ec;
}

}  // namespace

Awaitable<void> serve_http1(TcpStream& stream, boost::beast::flat_buffer& buffer, std::shared_ptr<const Router> router,
                            ConnectionLimits timeouts, std::shared_ptr<ConnectionWatch> watch) {
  // The watches' completions may run after this coroutine has ended; from then on they find no
  // socket to act on.
  watch->socket = &stream.socket();
  struct Unwatch {
    ConnectionWatch& watch;
    ~Unwatch() { watch.socket = nullptr; }
  } unwatch{*watch};
  boost::system::error_code ec;
  SteadyTimer head_timer(stream.get_executor());
  for (bool first = true;; first = false) {
    buffer.reserve(kReadBufferSize);
    RequestParser parser;
    parser.header_limit(kMaxRequestHead);
    parser.body_limit(timeouts.max_request_body);

    // Waiting for the next head on a kept-alive connection is idle time.
    stream.expires_never();
    bool timed_out = false;
    ec = co_await read_head(stream, buffer, parser, head_timer, first ? timeouts.request_read : timeouts.idle, watch,
                            timed_out);
    // A declared length above the limit is refused before the client sends the body.
    bool too_large = ec == http::error::body_limit;
    if (ec && !too_large) {
      const bool started = parser.got_some() || buffer.size() > 0;
      // A client that has begun a request is told when it took too long; one that has sent
      // nothing (an unused or idle connection) is just closed.
      std::optional<int> status = timed_out ? (started ? std::optional<int>(408) : std::nullopt)
                                            : refusal_status(ec, started, parser.request_line_read());
      if (status) co_await refuse(stream, *status, timeouts);
      break;
    }

    // A transfer coding other than chunked (last) leaves the body's end unknown: read as no body,
    // its bytes would be taken for the next request. Refused, and the connection closed.
    if (parser.has_transfer_encoding() && !parser.chunked()) {
      co_await refuse(stream, 501, timeouts);
      break;
    }
    if (!too_large && parser.expects_continue()) {
      stream.expires_after(timeouts.request_read);
      co_await asio::async_write(stream, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25),
                                 asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    }

    stream.expires_after(timeouts.request_read);
    if (!too_large && !parser.is_done()) {
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::body_limit) {
        too_large = true;
      } else if (ec) {
        if (auto status = refusal_status(ec, true, true)) co_await refuse(stream, *status, timeouts);
        break;
      }
    }
    stream.expires_never();  // nothing bounds the time a response takes
    // A buffer grown by a large body is let go at once; one of the usual size serves the next
    // request, unless the answer is a stream (below).
    if (buffer.size() == 0 && buffer.capacity() > kReadBufferSize) buffer.shrink_to_fit();

    // A head refused for its declared length never finished: nothing of it tells keep-alive.
    bool keep_alive = !too_large && parser.keep_alive();
    const bool head_only = parser.is_head();
    auto served = co_await serve_unless_client_leaves(*router, parser.release(too_large), watch);
    if (!served) co_return;  // nobody is left to answer
    HttpResponse& res = *served;

    if (head_only) {
      // The client reads no body after the head, so any byte of one would be taken for the
      // start of the next response.
      if (!co_await write_head_only(stream, res, keep_alive)) break;
    } else if (res.stream) {
      // A stream may last minutes: the read buffer is not held meanwhile unless a pipelined
      // request waits in it.
      if (buffer.size() == 0) buffer.shrink_to_fit();
      if (!co_await write_streamed(stream, res, keep_alive, watch)) break;
      continue;
    } else if (!co_await write_fixed(stream, res, keep_alive)) {
      break;
    }
    if (too_large) {
      co_await drain(stream);
      co_return;
    }
    if (!keep_alive) break;
  }
  stream.socket().shutdown(TcpSocket::shutdown_send, ec);
}

}  // namespace quorvane
