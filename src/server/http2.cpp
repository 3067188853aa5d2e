// Cleartext HTTP/2 (prior knowledge) transport over nghttp2's server session. Everything runs on
// the connection's one thread: a reader feeds bytes to the session, one task per request runs the
// router, and a writer drains the session's output whenever anything signals it.

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "http/async.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "server/connection.hpp"

namespace quorvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = log::targets::kServer;

// How long a client still sending a refused request may go on after its answer, before its
// stream is reset.
constexpr std::chrono::milliseconds kRefusedStreamGrace{1000};

// How far a stream's decoded header fields may run past kMaxRequestHead before it is reset.
constexpr std::size_t kMaxHeadBeforeReset = 4 * kMaxRequestHead;

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(TcpSocket socket, std::shared_ptr<const Router> router, ConnectionLimits timeouts)
      : socket_(std::move(socket)),
        router_(std::move(router)),
        timeouts_(timeouts),
        wake_writer_(socket_.get_executor()),
        idle_timer_(socket_.get_executor()),
        request_timer_(socket_.get_executor()) {}

  ~Http2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Awaitable<void> run(boost::beast::flat_buffer initial);

 private:
  struct Stream {
    int32_t id;
    HttpRequest request;
    bool dispatched = false;  // the request is complete and its handler runs
    // Bytes of header fields received; past kMaxRequestHead no more are kept and the stream is
    // answered 431 without reaching a handler.
    std::size_t head_bytes = 0;
    bool reset = false;  // reset by us for a header block far past the bound
    bool closed = false;
    // Response body state, read by the data source callback.
    std::string body;
    std::size_t offset = 0;
    std::unique_ptr<BodyStream> producer;
    bool pulling = false;
    bool producer_done = false;
    // Ends a pull still waiting for the producer once nobody will read its chunk.
    asio::cancellation_signal stop_pull;
    // Ends the handler (and any upstream call it awaits) once nobody will read its response.
    asio::cancellation_signal stop_handler;
    bool handling = false;  // the handler runs and has not answered yet
    // Answered before its request was complete (a body over the limit, or one that stalled): the
    // stream is reset with NO_ERROR once the answer is out, so that the client stops sending.
    bool refused = false;
    // When the request must be complete, counted from its first header.
    std::chrono::steady_clock::time_point request_due;
  };

  bool init_session();
  void signal_writer() { wake_writer_.cancel(); }
  void touch();
  void close();
  // Cancels whatever still works for `stream`: its handler or its body's producer.
  void stop(Stream& stream);
  Awaitable<void> writer();
  Awaitable<void> idle_watchdog();
  // Answers 408 to every stream whose request has not arrived whole within `request_read`,
  // however its bytes trickle in (which keeps the connection itself from idling out).
  Awaitable<void> request_watchdog();
  // Hands the stream's request to its handler. `refused`: before the request is complete, which
  // the handler learns by `body_too_large`.
  void dispatch(const std::shared_ptr<Stream>& stream, bool refused);
  // Resets stream `id` with NO_ERROR after kRefusedStreamGrace, unless it has closed by then.
  Awaitable<void> reset_later(int32_t id);
  // Answers `status` in the transport's name to a request still arriving, and resets its stream.
  void refuse(Stream& stream, int status, std::string_view reason);
  Awaitable<void> handle(std::shared_ptr<Stream> stream);
  Awaitable<void> pull(std::shared_ptr<Stream> stream);
  // The answer to HEAD (`head_only`) is the head alone, with a fixed body's length.
  void submit_response(Stream& stream, HttpResponse& res, bool head_only);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t flags, void* self);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len,
                           void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* self);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* data_flags,
                           nghttp2_data_source* source, void* self);

  TcpSocket socket_;
  std::shared_ptr<const Router> router_;
  ConnectionLimits timeouts_;
  std::size_t receiving_ = 0;  // streams whose request is not complete yet
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  SteadyTimer wake_writer_;
  SteadyTimer idle_timer_;
  SteadyTimer request_timer_;
  bool closed_ = false;
};

Http2Connection* self_of(void* p) { return static_cast<Http2Connection*>(p); }

bool Http2Connection::init_session() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Http2Connection::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Http2Connection::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Http2Connection::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Http2Connection::on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Http2Connection::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Http2Connection::on_frame_send);
  int rv = nghttp2_session_server_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  // The header list bound is advertised so that a client can keep within it; one that does not
  // still meets the checks in `on_header`.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 256},
                                       {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxRequestHead}};
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2) == 0;
}

void Http2Connection::touch() {
  // A request still arriving must keep arriving; once every request is complete the
  // connection is busy, however long the responses take.
  if (streams_.empty())
    idle_timer_.expires_after(timeouts_.idle);
  else if (receiving_ > 0)
    idle_timer_.expires_after(timeouts_.request_read);
  else
    idle_timer_.expires_after(std::chrono::hours(24 * 365));
}

void Http2Connection::close() {
  if (closed_) return;
  closed_ = true;
  // A producer may wait long for its next chunk (an upstream still thinking); it is let go now
  // rather than when that chunk comes.
  for (auto& [id, stream] : streams_) stop(*stream);
  boost::system::error_code ec;
  socket_.shutdown(TcpSocket::shutdown_both, ec);
  socket_.close(ec);
  idle_timer_.cancel();
  request_timer_.cancel();
  signal_writer();
}

void Http2Connection::stop(Stream& stream) {
  if (stream.handling) {
    stream.handling = false;
    log::info(kTarget, "Client left before the response was ready; its request was cancelled");
    stream.stop_handler.emit(asio::cancellation_type::terminal);
  }
  stream.stop_pull.emit(asio::cancellation_type::terminal);
}

Awaitable<void> Http2Connection::run(boost::beast::flat_buffer initial) {
  if (!init_session()) co_return;
  auto self = shared_from_this();
  touch();
  asio::co_spawn(socket_.get_executor(), writer(), asio::detached);
  asio::co_spawn(socket_.get_executor(), idle_watchdog(), asio::detached);
  asio::co_spawn(socket_.get_executor(), request_watchdog(), asio::detached);

  auto feed = [&](const void* data, std::size_t n) {
    ssize_t rv = nghttp2_session_mem_recv(session_, static_cast<const uint8_t*>(data), n);
    signal_writer();
    return rv >= 0;
  };
  bool ok = feed(initial.data().data(), initial.size());
  // Input is awaited, then read into the worker's buffer and handed to nghttp2 (which copies what
  // it keeps) before the next suspension: an idle connection holds no read buffer of its own.
  static thread_local std::array<uint8_t, std::size_t{16} * 1024> buf;
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  while (ok && !ec && !closed_) {
    co_await socket_.async_wait(asio::socket_base::wait_read, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    std::size_t n = socket_.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec.clear();
      continue;
    }
    if (ec) break;
    touch();
    ok = feed(buf.data(), n);
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
  }
  // Let the writer flush a GOAWAY or final frames before the socket closes.
  if (!closed_ && ok && !ec) co_return;
  close();
}

Awaitable<void> Http2Connection::writer() {
  auto self = shared_from_this();
  std::string out;
  boost::system::error_code ec;
  while (!closed_) {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        close();
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (out.size() >= std::size_t{64} * 1024) break;
    }
    if (!out.empty()) {
      co_await asio::async_write(socket_, asio::buffer(out), asio::redirect_error(use_awaitable, ec));
      out.clear();
      if (ec) {
        close();
        co_return;
      }
      continue;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      close();
      co_return;
    }
    wake_writer_.expires_at(SteadyTimer::time_point::max());
    co_await wake_writer_.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

Awaitable<void> Http2Connection::idle_watchdog() {
  auto self = shared_from_this();
  boost::system::error_code ec;
  while (!closed_) {
    co_await idle_timer_.async_wait(asio::redirect_error(use_awaitable, ec));
    if (closed_) break;
    if (!ec && idle_timer_.expiry() <= SteadyTimer::clock_type::now()) {
      close();
      break;
    }
  }
}

Awaitable<void> Http2Connection::request_watchdog() {
  auto self = shared_from_this();
  boost::system::error_code ec;
  while (!closed_) {
    auto due = SteadyTimer::time_point::max();
    for (const auto& [id, stream] : streams_)
      if (!stream->dispatched) due = std::min(due, stream->request_due);
    request_timer_.expires_at(due);
    co_await request_timer_.async_wait(asio::redirect_error(use_awaitable, ec));
    if (closed_) break;
    const auto now = SteadyTimer::clock_type::now();
    std::vector<std::shared_ptr<Stream>> late;
    for (const auto& [id, stream] : streams_)
      if (!stream->dispatched && stream->request_due <= now) late.push_back(stream);
    for (const auto& stream : late) refuse(*stream, 408, "Request Timeout");
    if (!late.empty()) signal_writer();
  }
}

void Http2Connection::dispatch(const std::shared_ptr<Stream>& stream, bool refused) {
  stream->dispatched = true;
  stream->refused = refused;
  --receiving_;
  touch();
  stream->handling = true;
  asio::co_spawn(socket_.get_executor(), handle(stream),
                 asio::bind_cancellation_slot(stream->stop_handler.slot(), asio::detached));
}

void Http2Connection::refuse(Stream& stream, int status, std::string_view reason) {
  stream.dispatched = true;
  stream.refused = true;
  --receiving_;
  touch();
  HttpRequest().body.swap(stream.request.body);
  HttpResponse res = HttpResponse::text(status, std::string(reason));
  submit_response(stream, res, false);
}

Awaitable<void> Http2Connection::handle(std::shared_ptr<Stream> stream) {
  auto self = shared_from_this();
  // Spawned from inside an nghttp2 callback: leave it before touching the session.
  co_await asio::post(socket_.get_executor(), use_awaitable);
  const bool head_only = stream->request.method == "HEAD";
  // (Not a conditional expression: g++ 12 destroys a co_await's temporaries twice in one.)
  HttpResponse res;
  std::exception_ptr failure;
  const std::string method = stream->request.method;
  const std::string path(stream->request.path());
  if (stream->head_bytes > kMaxRequestHead) {
    res = HttpResponse::text(431, "Request header fields too large");
  } else {
    try {
      res = co_await router_->serve(std::move(stream->request));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  const bool cancelled = !stream->handling;  // the stream was reset, or the connection closed
  stream->handling = false;
  if (failure && !cancelled) {
    // A handler that throws is a fault of ours: said so, its stream reset, the connection serves on.
    log::error(kTarget, "The handler of {} {} failed: {}", method, path, failure_text(failure));
    if (!stream->closed && !closed_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
      signal_writer();
    }
    co_return;
  }
  if (failure || stream->closed || closed_) co_return;
  submit_response(*stream, res, head_only);
  signal_writer();
}

void Http2Connection::submit_response(Stream& stream, HttpResponse& res, bool head_only) {
  std::string status = std::to_string(res.status);
  std::string length;
  std::vector<nghttp2_nv> nva;
  nva.reserve(res.headers.size() + 2);
  auto add = [&](const std::string& k, const std::string& v) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  };
  static const std::string kStatus = ":status", kLength = "content-length";
  add(kStatus, status);
  for (const auto& [k, v] : res.headers)
    if (is_sendable_field(k, v)) add(k, v);

  nghttp2_data_provider provider{};
  provider.read_callback = &Http2Connection::read_body;
  bool has_body = !head_only;
  if (res.stream) {
    if (head_only)
      res.stream.reset();
    else
      stream.producer = std::move(res.stream);
  } else if (is_bodiless_status(res.status)) {
    has_body = false;
  } else {
    length = std::to_string(res.body.size());
    add(kLength, length);
    if (!head_only) stream.body = std::move(res.body);
    has_body = !stream.body.empty();
  }
  nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), has_body ? &provider : nullptr);
}

Awaitable<void> Http2Connection::pull(std::shared_ptr<Stream> stream) {
  auto self = shared_from_this();
  // Spawned from the data source callback, which must return before the stream may be resumed.
  co_await asio::post(socket_.get_executor(), use_awaitable);
  auto item = co_await stream->producer->next();
  stream->pulling = false;
  if (stream->closed || closed_) co_return;
  if (!item) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
  } else {
    if (*item) {
      stream->body = std::move(**item);
      stream->offset = 0;
    } else {
      stream->producer_done = true;
    }
    nghttp2_session_resume_data(session_, stream->id);
  }
  signal_writer();
}

ssize_t Http2Connection::read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                                   uint32_t* data_flags, nghttp2_data_source*, void* p) {
  auto* self = self_of(p);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  Stream& s = *it->second;
  std::size_t left = s.body.size() - s.offset;
  if (left > 0) {
    std::size_t n = std::min(left, length);
    std::memcpy(buf, s.body.data() + s.offset, n);
    s.offset += n;
    if (s.offset == s.body.size() && !s.producer) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (!s.producer || s.producer_done) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  if (!s.pulling) {
    s.pulling = true;
    // The chunk sent is let go while the next is awaited, which may take minutes.
    std::string().swap(s.body);
    s.offset = 0;
    asio::co_spawn(self->socket_.get_executor(), self->pull(it->second),
                   asio::bind_cancellation_slot(s.stop_pull.slot(), asio::detached));
  }
  return NGHTTP2_ERR_DEFERRED;
}

int Http2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* p) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* self = self_of(p);
  auto s = std::make_shared<Stream>();
  s->id = frame->hd.stream_id;
  s->request_due = SteadyTimer::clock_type::now() + self->timeouts_.request_read;
  // The watchdog sleeps until the oldest request's time is up; a newer one comes due later.
  if (self->receiving_ == 0) self->request_timer_.cancel();
  self->streams_[s->id] = std::move(s);
  ++self->receiving_;
  self->touch();
  return 0;
}

int Http2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                               const uint8_t* value, size_t valuelen, uint8_t, void* p) {
  auto* self = self_of(p);
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  std::string_view k(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  Stream& stream = *it->second;
  stream.head_bytes += namelen + valuelen;
  if (stream.head_bytes > kMaxRequestHead) {
    // Past the bound nothing more is kept, and the stream gets 431 once its request is complete.
    // A header block that keeps going (indexed fields cost a byte on the wire and kilobytes
    // decoded) is cut off instead: the stream is reset and the rest of its block only decoded.
    if (stream.head_bytes > kMaxHeadBeforeReset && !stream.reset) {
      stream.reset = true;
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_ENHANCE_YOUR_CALM);
      self->signal_writer();
    }
    return 0;
  }
  HttpRequest& req = stream.request;
  if (k == ":method")
    req.method = v;
  else if (k == ":path")
    req.target = v;
  else if (k == ":authority")
    req.headers.emplace_back("host", v);
  else if (!k.empty() && k.front() != ':')
    req.headers.emplace_back(k, v);
  return 0;
}

int Http2Connection::on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                                   void* p) {
  auto* self = self_of(p);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end() || it->second->dispatched) return 0;
  HttpRequest& req = it->second->request;
  if (req.body.size() + len > self->timeouts_.max_request_body) {
    // Answered now (the handler refuses it), rather than once the rest has been taken in.
    req.body_too_large = true;
    HttpRequest().body.swap(req.body);
    self->dispatch(it->second, true);
    return 0;
  }
  req.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int Http2Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* p) {
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
    return 0;
  auto* self = self_of(p);
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end() || !it->second->refused) return 0;
  if (nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) != 0) return 0;
  // The answer is out and the client is still sending: it is told to stop (RFC 9113, 8.1), after
  // a moment in which to read the answer, since some clients drop an answer whose stream is
  // reset while they are still sending (libcurl 7.88 among them).
  asio::co_spawn(self->socket_.get_executor(), self->reset_later(frame->hd.stream_id), asio::detached);
  return 0;
}

Awaitable<void> Http2Connection::reset_later(int32_t id) {
  auto self = shared_from_this();
  SteadyTimer grace(socket_.get_executor(), kRefusedStreamGrace);
  boost::system::error_code ec;
  co_await grace.async_wait(asio::redirect_error(use_awaitable, ec));
  if (closed_ || !streams_.contains(id) || nghttp2_session_get_stream_remote_close(session_, id) != 0) co_return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
  signal_writer();
}

int Http2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto* self = self_of(p);
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end() || it->second->dispatched) return 0;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    self->dispatch(it->second, false);
    return 0;
  }
  // A body declared over the limit is refused at once, before any of it is taken in.
  HttpRequest& req = it->second->request;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    const std::string* length = req.header("content-length");
    std::uint64_t declared = 0;
    if (length != nullptr &&
        std::from_chars(length->data(), length->data() + length->size(), declared).ptr ==
            length->data() + length->size() &&
        declared > self->timeouts_.max_request_body) {
      req.body_too_large = true;
      self->dispatch(it->second, true);
    }
  }
  return 0;
}

int Http2Connection::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* p) {
  auto* self = self_of(p);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  it->second->closed = true;
  self->stop(*it->second);  // a client's reset, say
  if (!it->second->dispatched) --self->receiving_;
  self->streams_.erase(it);
  self->touch();
  return 0;
}

}  // namespace

Awaitable<void> serve_http2(TcpSocket socket, boost::beast::flat_buffer buffer, std::shared_ptr<const Router> router,
                            ConnectionLimits timeouts) {
  auto conn = std::make_shared<Http2Connection>(std::move(socket), std::move(router), timeouts);
  co_await conn->run(std::move(buffer));
}

}  // namespace quorvane
