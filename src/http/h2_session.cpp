/*
 * Multiplexes many requests over one connection with nghttp2. The reader coroutine feeds socket
 * bytes to nghttp2, whose callbacks look up the stream by id, change its state and wake it; the
 * writer coroutine drains nghttp2's queue into batches and otherwise sleeps. A stream claims a
 * place in the session when constructed, waits for the session to open, submits its request, then
 * waits on its own timer for the head and body. State is shared without locks, so all of it must
 * run on one thread. Bytes that readers take reopen the flow-control windows.
 */
#include "http/h2_session.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/async.hpp"

namespace quorvane::detail {

namespace asio = boost::asio;

namespace {

// What one read takes from the socket at most.
constexpr std::size_t kReadSize = std::size_t{64} * 1024;
// What one write sends at most: frames of many streams go out together, without one stream's
// large body holding back the others for long.
constexpr std::size_t kWriteBatch = std::size_t{256} * 1024;

// nghttp2 hands back as `self` the session pointer that init_session gave it as user data.
H2Session* session_of(void* self) { return static_cast<H2Session*>(self); }

// A TLS peer that drops the connection without a close_notify shows up as stream_truncated; it is
// treated like an ordinary end.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

std::string stream_reset(std::int32_t id, std::uint32_t code) {
  return fmt::format("HTTP/2 stream {} was reset: {} (err {})", id, nghttp2_http2_strerror(code), code);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// H2Session

H2Session::H2Session(const Executor& executor, PoolKey key, std::weak_ptr<NativePool> pool,
                     const HttpClientSettings& settings, std::size_t expected_streams)
    : executor_(executor),
      key_(std::move(key)),
      pool_(std::move(pool)),
      idle_age_(settings.pool_idle_timeout),
      expected_streams_(expected_streams),
      wake_(std::in_place, executor),
      idle_since_(Clock::now()) {}

H2Session::~H2Session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
  if (auto pool = pool_.lock()) pool->gone(this);
}

// While the session is opening, the server's limit is not known and expected_streams_ stands in
// for it. Once open, the server's own setting counts, capped at kMaxStreams. claimed_ includes
// streams that have not submitted yet, so with a limit of 100 the 101st is refused even if some
// still wait.
bool H2Session::has_room() const {
  if (state_ == State::Closed || going_away_ || orphaned_) return false;
  std::size_t limit = expected_streams_;
  if (state_ == State::Open)
    limit = std::min<std::size_t>(
        kMaxStreams, nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
  return claimed_ < limit;
}

void H2Session::start(std::shared_ptr<Connection> connection) {
  connection_ = std::move(connection);
  // The session may have been closed while the connection was being made; the late connection is
  // then closed, not used.
  if (state_ != State::Opening) {
    connection_->close();
    return;
  }
  if (!init_session()) {
    close();
    return;
  }
  // Set before the coroutines run, because both loops go on only while the state is Open.
  state_ = State::Open;
  asio::co_spawn(executor_, reader(), asio::detached);
  asio::co_spawn(executor_, writer(), asio::detached);
  // Streams suspended in H2Stream::start re-check the state now and submit their requests.
  wake_streams();
}

bool H2Session::init_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Session::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Session::on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, &H2Session::on_frame_not_send);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Session::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Session::on_stream_close);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, &H2Session::send_body);
  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Windows open again as readers take the bytes, not as they arrive: see `consumed`.
  nghttp2_option_set_no_auto_window_update(options, 1);
  // nghttp2 copies the callbacks and options into the session, so both are freed right after this
  // call whether it succeeded or not.
  const int created = nghttp2_session_client_new2(&session_, callbacks, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) return false;
  // The header list size announces the limit that H2ResponseHead enforces, so a server that heeds
  // it does not run into a refusal.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxResponseHead)}};
  // Both calls merely queue frames, which leave with the writer's first batch. The connection
  // window needs its own call because the SETTINGS value applies to stream windows alone.
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0 &&
         nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
}

// Does nothing once start() has opened the session, so a give-up that comes late does not cut off
// running streams.
void H2Session::give_up() {
  if (state_ != State::Opening) return;
  close();
}

// A busy session keeps serving its streams: has_room() refuses new ones, and the writer closes the
// connection when claimed_ reaches 0.
void H2Session::orphan() {
  orphaned_ = true;
  if (claimed_ == 0 && state_ == State::Open) close();
}

// Unlike close(), this destroys the timers instead of cancelling them. Code that may run later
// therefore checks wake_ and timer_ before using them.
void H2Session::abandon() {
  const std::vector<H2Stream*> streams(members_.begin(), members_.end());
  for (H2Stream* stream : streams) stream->abandon();
  state_ = State::Closed;
  if (connection_) connection_->abandon();
  wake_.reset();
}

void H2Session::close() {
  if (state_ == State::Closed) return;
  // Set before anything is woken or told, so a second call returns at once and the reader, writer
  // and streams see Closed when they re-check.
  state_ = State::Closed;
  if (auto pool = pool_.lock()) pool->forget(this);
  if (connection_) connection_->close();
  if (wake_) wake_->cancel();
  // Streams that waited for the opening go their own ways.
  wake_streams();
}

// The wait ends with an error that the writer ignores; it simply goes round its loop again. No
// wake-up is lost while the writer is busy writing, because it collects once more before it sleeps
// and does not suspend between the two.
void H2Session::wake_writer() {
  if (wake_) wake_->cancel();
}

void H2Session::wake_streams() {
  // Cancelling a timer runs no handler inside the call, so members_ cannot change during this
  // loop.
  for (H2Stream* stream : members_) stream->wake();
}

// Ends the streams still open on a connection that is no longer usable, then closes the session.
// Without a `problem` the connection ended in an orderly way, and the error depends on how far
// each response had come: nothing received, head incomplete, or body cut short.
void H2Session::lost(std::optional<Problem> problem) {
  if (state_ != State::Open) return;
  const std::vector<H2Stream*> streams(members_.begin(), members_.end());
  for (H2Stream* stream : streams) {
    // Streams without an id have sent nothing. They get no error here; close() wakes them and
    // H2Stream::start returns Unavailable.
    if (stream->closed_ || stream->id_ <= 0) continue;
    // A server that closes a connection it had kept may not have seen a request sent just then.
    const bool unanswered = stream->received_ == 0 && !stream->head_.complete();
    // Two cases count as unprocessed. After a GOAWAY naming stream 5, stream 7 was not handled
    // while stream 5 may have been. On an orderly close, a stream without an answer qualifies only
    // if the connection had carried an earlier request.
    const bool unprocessed =
        (going_away_ && stream->id_ > last_stream_id_) || (!problem && unanswered && stream->reused_);
    if (problem)
      stream->on_lost(*problem, unprocessed);
    else if (unanswered)
      stream->on_lost({HttpError::Kind::Request, {cause::kGotNothing, "Empty reply from server"}}, unprocessed);
    else if (!stream->head_.complete())
      stream->on_lost(
          {HttpError::Kind::Request, {cause::kRecvError, "Connection closed before the response head was complete"}},
          false);
    else
      stream->on_lost(
          {HttpError::Kind::Body, {cause::kPartialFile, "transfer closed with outstanding read data remaining"}},
          false);
  }
  close();
}

// Holds a reference to the session for as long as the loop runs, so the members it uses after a
// suspension still exist.
Awaitable<void> H2Session::reader() {
  auto self = shared_from_this();
  boost::system::error_code ec;
  while (state_ == State::Open) {
    co_await connection_->read_some(kReadSize, ec);
    // close() or abandon() may have run during the read; the result then no longer matters.
    if (state_ != State::Open) co_return;
    if (ec) {
      if (is_end_of_stream(ec))
        lost(std::nullopt);
      else
        lost(Problem{HttpError::Kind::Request, {cause::kRecvError, fmt::format("Recv failure: {}", ec.message())}});
      co_return;
    }
    const std::string_view input = connection_->input();
    const auto used =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    // The whole input can be dropped: nghttp2 stops early only when a callback pauses it or on an
    // error, and no callback here pauses.
    connection_->consume(input.size());
    if (used < 0) {
      lost(Problem{
          HttpError::Kind::Request,
          {cause::kRecvError, fmt::format("HTTP/2 framing error: {}", nghttp2_strerror(static_cast<int>(used)))}});
      co_return;
    }
    // Input can queue output, such as acknowledgements of SETTINGS and PING frames.
    wake_writer();
  }
}

// Each round does the first of these that applies: write what nghttp2 has queued, end a finished
// session, close an idle one, or sleep until woken. Sending comes first so that a final GOAWAY or
// RST_STREAM leaves before the session closes.
Awaitable<void> H2Session::writer() {
  auto self = shared_from_this();
  boost::system::error_code ec;
  std::vector<asio::const_buffer> buffers;
  while (state_ == State::Open) {
    if (!collect()) {
      lost(Problem{HttpError::Kind::Request, {cause::kSendError, "HTTP/2 framing error while sending"}});
      co_return;
    }
    if (!pieces_.empty()) {
      buffers.clear();
      // Pieces store offsets into out_ rather than addresses, because out_ may move while it
      // grows. The addresses are taken here, when the batch is complete, and stay valid until the
      // write ends and out_ is cleared.
      for (const Piece& piece : pieces_)
        buffers.emplace_back(piece.body != nullptr ? piece.body : out_.data() + piece.offset, piece.size);
      co_await connection_->write(buffers, ec);
      out_.clear();
      pieces_.clear();
      // Request bodies may be let go now; until the write ended, the socket was reading from them
      // directly.
      holds_.clear();
      batched_ = 0;
      if (state_ != State::Open) co_return;
      if (ec) {
        lost(Problem{HttpError::Kind::Request, {cause::kSendError, fmt::format("Send failure: {}", ec.message())}});
        co_return;
      }
      // More frames may have been queued during the write, so collect again before thinking of
      // sleep.
      continue;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      // The session is over: nghttp2 has sent its GOAWAY for a connection error of the server's,
      // or every stream has ended after the server's. Streams still open end now, as on a lost
      // connection, rather than each waiting out its time.
      lost(std::nullopt);
      co_return;
    }
    // With the last claim released at second 100 and an idle age of 60, the timer is set to second
    // 160 and the session closes then. While any claim is held, the writer sleeps without a
    // deadline.
    const bool idle = claimed_ == 0;
    const auto idle_until = idle_since_ + idle_age_;
    if (idle && (going_away_ || orphaned_ || pool_.expired() || Clock::now() >= idle_until)) {
      close();
      co_return;
    }
    if (!wake_) co_return;
    wake_->expires_at(idle ? idle_until : Clock::time_point::max());
    co_await wake_->async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

// The limit is checked between calls, so a batch can end up larger than kWriteBatch. DATA frames
// do not come back through `data`: nghttp2 calls send_body from within mem_send, and that adds its
// own pieces in the right order.
bool H2Session::collect() {
  while (batched_ < kWriteBatch) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    // nghttp2's buffer is valid only until the next mem_send call, hence the copy.
    append(data, static_cast<std::size_t>(n));
  }
  return true;
}

void H2Session::append(const std::uint8_t* data, std::size_t size) {
  // Neighbouring frames share one piece; a new one starts only after a request body. With 30 bytes
  // in out_ followed by a body piece, a 9-byte frame header opens a piece at offset 30, and later
  // frames extend it.
  if (pieces_.empty() || pieces_.back().body != nullptr) pieces_.push_back({out_.size(), 0, nullptr});
  out_.append(reinterpret_cast<const char*>(data), size);
  pieces_.back().size += size;
  batched_ += size;
}

std::int32_t H2Session::submit(H2Stream& stream) {
  const HttpHeaders& fields = stream.request_->plan.fields;
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  // The casts only satisfy nghttp2's field type. Without the no-copy flags nghttp2 copies names
  // and values, which lets the stream drop its request after submitting.
  for (const auto& [name, value] : fields)
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider provider{};
  provider.read_callback = &H2Session::read_body;
  // Without a provider, nghttp2 ends the request with its HEADERS frame, so an empty body sends no
  // DATA frame.
  const bool has_body = stream.body_ && !stream.body_->empty();
  const std::int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr, nullptr);
  // A negative result is an error code. The id is registered before the writer can send anything,
  // since the callbacks find the stream through it.
  if (id > 0) {
    ++carried_;
    by_id_.emplace(id, &stream);
  }
  wake_writer();
  return id;
}

// Does not release the stream's claim. nghttp2 closes the stream once the RST_STREAM has gone out,
// and on_stream_close releases it then, so the place stays counted until the reset is sent.
void H2Session::reset(H2Stream& stream) {
  if (state_ != State::Open || stream.id_ <= 0 || stream.closed_ || stream.reset_) return;
  stream.reset_ = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id_, NGHTTP2_CANCEL);
  wake_writer();
}

void H2Session::consumed(H2Stream& stream, std::size_t n) {
  if (state_ != State::Open || n == 0) return;
  // The connection's share is given back whether or not the stream is still open.
  nghttp2_session_consume(session_, stream.id_, n);
  // Consuming may queue a WINDOW_UPDATE, and a server with an exhausted window sends nothing until
  // it arrives.
  wake_writer();
}

void H2Session::release(H2Stream& stream) {
  // Failure, closing, loss and destruction can all come here for the same stream; the flag makes
  // the count fall once.
  if (!stream.claiming_) return;
  stream.claiming_ = false;
  if (--claimed_ == 0) {
    idle_since_ = Clock::now();
    // The writer was sleeping without a deadline and must now work out the idle one.
    wake_writer();
  }
}

// Called from the stream's destructor. It removes the raw pointers in by_id_ and members_, so
// callbacks that arrive later for this id find no stream.
void H2Session::detach(H2Stream& stream) {
  if (state_ == State::Open && stream.id_ > 0) {
    if (!stream.closed_ && !stream.reset_)
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id_, NGHTTP2_CANCEL);
    // Bytes nobody will read still count against the connection's window.
    if (const std::size_t unread = stream.pending_.size() - stream.pending_used_; unread > 0)
      nghttp2_session_consume_connection(session_, unread);
    wake_writer();
  }
  if (stream.id_ > 0) by_id_.erase(stream.id_);
  release(stream);
  members_.erase(&stream);
}

H2Stream* H2Session::stream_of(void* self, std::int32_t id) {
  // By id, not by nghttp2's stream data: a stream dropped while its HEADERS still wait in
  // nghttp2's queue leaves no pointer behind there.
  const auto& streams = session_of(self)->by_id_;
  const auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second;
}

int H2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  H2Stream* stream = stream_of(self, frame->hd.stream_id);
  if (stream == nullptr) return 0;
  // Refusing a field resets the stream, and nghttp2 decodes the rest of the block without
  // passing it on: a block that expands without bound costs the connection no memory.
  if (!stream->on_field({reinterpret_cast<const char*>(name), namelen},
                        {reinterpret_cast<const char*>(value), valuelen}))
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  return 0;
}

int H2Session::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  switch (frame->hd.type) {
    case NGHTTP2_GOAWAY: {
      // No stream may start here any more; those beyond the last one the server names were not
      // processed, and nghttp2 closes them.
      auto* owner = session_of(self);
      owner->going_away_ = true;
      owner->last_stream_id_ = frame->goaway.last_stream_id;
      if (auto pool = owner->pool_.lock()) pool->forget(owner);
      owner->wake_writer();
      return 0;
    }
    case NGHTTP2_SETTINGS: {
      auto* owner = session_of(self);
      // An acknowledgement only confirms our settings and carries none of the server's.
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) return 0;
      if (auto pool = owner->pool_.lock())
        pool->learned_streams(owner->key_,
                              nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
      return 0;
    }
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      H2Stream* stream = stream_of(self, frame->hd.stream_id);
      if (stream == nullptr) return 0;
      // nghttp2 reports a HEADERS frame after decoding its whole block, so every field has been
      // through on_header by now. The head is completed before the end flag is looked at, which
      // lets a response without a body finish in one frame.
      if (frame->hd.type == NGHTTP2_HEADERS) stream->on_head_block();
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        stream->remote_ended_ = true;
        stream->wake();
      }
      return 0;
    }
    default:
      return 0;
  }
}

int H2Session::on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int, void* self) {
  // A request that could not go (the server is going away) was never seen by it.
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  // on_stream_close reads this flag and reports the stream as unprocessed.
  if (H2Stream* stream = stream_of(self, frame->hd.stream_id)) stream->unsent_ = true;
  return 0;
}

int H2Session::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* self) {
  H2Stream* stream = stream_of(self, stream_id);
  // No reader will take these bytes. They are given back at once, or the connection's window would
  // shrink for all other streams.
  if (stream == nullptr || stream->finished_) {
    nghttp2_session_consume_connection(session, len);
    return 0;
  }
  stream->on_data(data, len);
  return 0;
}

int H2Session::on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code, void* self) {
  H2Stream* stream = stream_of(self, stream_id);
  if (stream == nullptr) return 0;
  auto* owner = session_of(self);
  // A refused stream, a request that never left, and an id above the one named in the GOAWAY all
  // mean that the server did not act on the request.
  const bool unprocessed = error_code == NGHTTP2_REFUSED_STREAM || stream->unsent_ ||
                           (owner->going_away_ && stream_id > owner->last_stream_id_);
  stream->on_close(error_code, unprocessed);
  owner->release(*stream);
  // Frames that arrive later for this id are ignored, and the erase in detach() then finds nothing
  // to do.
  owner->by_id_.erase(stream_id);
  return 0;
}

// Announces how much the next DATA frame carries and copies nothing. A 40000-byte body with a
// length of 16384 goes out as 16384, 16384 and 7232 bytes, the last one marked as the end.
ssize_t H2Session::read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t*, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source*, void* self) {
  H2Stream* stream = stream_of(self, stream_id);
  // fail() drops the body of a stream that has ended early; this error then ends that stream alone
  // and not the session.
  if (stream == nullptr || !stream->body_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t n = std::min(length, stream->body_->size() - stream->body_offered_);
  stream->body_offered_ += n;
  // The frame is written by `send_body`, straight from the request body.
  *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (stream->body_offered_ == stream->body_->size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int H2Session::send_body(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                         nghttp2_data_source*, void* self) {
  H2Stream* stream = stream_of(self, frame->hd.stream_id);
  if (stream == nullptr || !stream->body_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  auto* owner = session_of(self);
  // An HTTP/2 frame header is 9 bytes long.
  owner->append(framehd, 9);
  owner->pieces_.push_back({0, length, stream->body_->data() + stream->body_written_});
  // The stream may drop its body before the socket has written it, so the batch keeps a reference
  // of its own.
  owner->holds_.push_back(stream->body_);
  owner->batched_ += length;
  stream->body_written_ += length;
  stream->last_sent_ = Clock::now();
  // Sent here means placed in the batch, not yet written to the socket.
  if (stream->body_written_ == stream->body_->size()) {
    stream->body_sent_ = true;
    stream->release_body_if_sent();
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// H2Stream

H2Stream::H2Stream(std::shared_ptr<H2Session> session, std::shared_ptr<const Outbound> request,
                   std::shared_ptr<const std::string> body, const HttpClientSettings& settings)
    : session_(std::move(session)),
      request_(std::move(request)),
      url_(request_->url),
      body_(std::move(body)),
      limits_(settings, *request_),
      timer_(std::in_place, session_->executor_),
      last_progress_(Clock::now()) {
  session_->members_.insert(this);
  // A stream that takes over the opener's place adds nothing to claimed_, yet release() subtracts
  // one for it as for others; that place must therefore already be counted.
  if (session_->opener_place_ && session_->is_open())
    session_->opener_place_ = false;
  else
    ++session_->claimed_;
  body_sent_ = !body_ || body_->empty();
}

H2Stream::~H2Stream() { session_->detach(*this); }

// Unavailable means that nothing was submitted, Unprocessed that the server did not act on the
// request as far as can be told. After Failed, error_ holds the reason.
Awaitable<H2Stream::Outcome> H2Stream::start() {
  if (!co_await wait([this] { return !session_->is_opening(); }, true)) co_return Outcome::Failed;
  if (!session_->is_open()) {
    session_->release(*this);
    co_return Outcome::Unavailable;
  }
  // Read before submit() raises the count, so it tells whether an earlier request used this
  // connection.
  reused_ = session_->carried_ > 0;
  id_ = session_->submit(*this);
  request_.reset();
  if (id_ <= 0) {
    // Zero marks the stream as not submitted for fail() and detach(), which would otherwise see
    // nghttp2's error code as an id.
    id_ = 0;
    session_->release(*this);
    co_return Outcome::Unavailable;
  }
  last_progress_ = last_sent_ = Clock::now();
  if (!co_await wait([this] { return head_.complete() || problem_.has_value(); }, false)) co_return Outcome::Failed;
  if (head_.complete()) {
    // The upload may have finished before the head arrived, in which case no later callback would
    // free the body.
    release_body_if_sent();
    watch_while_away();
    co_return Outcome::Answered;
  }
  const bool unprocessed = unprocessed_;
  fail(*problem_);
  co_return unprocessed ? Outcome::Unprocessed : Outcome::Failed;
}

// The timer serves both as deadline and as signal: wake() cancels it, and either way the loop
// re-checks. The condition is tested before the limits, so an answer already here wins over a
// deadline that has just passed. A false result has gone through fail(), which sets error_;
// read_body relies on that.
template <class Ready>
Awaitable<bool> H2Stream::wait(Ready ready, bool connecting) {
  for (;;) {
    if (ready()) co_return true;
    const RequestLimits::Phase phase{connecting, head_.complete(), !connecting, last_progress_, last_sent_};
    if (auto causes = limits_.overrun(phase, Clock::now(), received_)) {
      fail(Problem{HttpError::Kind::Timeout, std::move(*causes)});
      co_return false;
    }
    if (!timer_) {
      fail(Problem{HttpError::Kind::Request, {cause::kContextShutDown}});
      co_return false;
    }
    // Tells the handler from watch_while_away, which shares this timer, to leave the limits to
    // this coroutine.
    waiting_ = true;
    timer_->expires_at(limits_.due(phase));
    boost::system::error_code ec;
    co_await timer_->async_wait(asio::redirect_error(use_awaitable, ec));
    waiting_ = false;
    co_await unwind_if_cancelled();
  }
}

Awaitable<void> H2Stream::unwind_if_cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none) co_return;
  // The server stops working on it; the connection goes on with the other streams.
  fail(Problem{HttpError::Kind::Request, {"Operation cancelled"}});
  throw boost::system::system_error(asio::error::operation_aborted);
}

void H2Stream::watch_while_away() {
  if (!timer_ || finished_ || waiting_) return;
  const auto due = limits_.due(away_phase());
  // No limit applies, so no timer is needed.
  if (due == Clock::time_point::max()) return;
  timer_->expires_at(due);
  // The weak reference keeps a pending timer from extending the stream's life.
  timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self || self->waiting_ || self->finished_) return;
    // Woken early (by arriving data): the limit still runs.
    if (ec) return self->watch_while_away();
    if (auto causes = self->limits_.overrun(self->away_phase(), Clock::now(), self->received_))
      self->fail(Problem{HttpError::Kind::Timeout, std::move(*causes)});
    else
      self->watch_while_away();
  });
}

void H2Stream::wake() {
  if (timer_) timer_->cancel();
}

// No value means that nothing can be decided yet and the caller has to wait; true means bytes were
// added, false a complete body. The server's end of stream is checked before problem_, so a
// finished response stays complete whatever happens to the connection afterwards.
std::optional<tl::expected<bool, HttpError>> H2Stream::read_buffered(std::string& out, std::size_t max) {
  const std::size_t before = out.size();
  // What arrived before an error is read first; what failed to decode, never.
  if (!error_ || error_->kind != HttpError::Kind::Decode) {
    if (auto taken = take(out, max); !taken) return fail(std::move(taken.error()));
    // Decoding can use up input without producing output yet, so success alone does not mean there
    // is something to return.
    if (out.size() > before) {
      watch_while_away();
      return true;
    }
  }
  if (finished_) {
    if (error_) return tl::unexpected(*error_);
    return false;
  }
  if (remote_ended_) {
    finished_ = true;
    return false;
  }
  if (problem_) return fail(*problem_);
  return std::nullopt;
}

Awaitable<tl::expected<bool, HttpError>> H2Stream::read_body(std::string& out, std::size_t max) {
  for (;;) {
    if (auto step = read_buffered(out, max)) co_return std::move(*step);
    if (!co_await wait([this] { return has_pending() || remote_ended_ || problem_.has_value(); }, false))
      co_return tl::unexpected(*error_);
  }
}

// The decoder can hold output after all input is taken, because one read returns no more than
// `max` bytes.
bool H2Stream::has_pending() const { return pending_used_ < pending_.size() || (decoder_ && decoder_->has_output()); }

tl::expected<void, Problem> H2Stream::take(std::string& out, std::size_t max) {
  if (!has_pending()) return {};
  // Reported only when body bytes are read, so an unknown coding on an empty body does no harm.
  if (unknown_encoding_)
    return tl::unexpected(Problem{HttpError::Kind::Decode, {cause::kBadEncoding, *unknown_encoding_}});
  std::string_view raw = std::string_view(pending_).substr(pending_used_);
  const std::size_t available = raw.size();
  if (decoder_) {
    if (auto decoded = decoder_->decode(raw, out, max); !decoded)
      return tl::unexpected(Problem{HttpError::Kind::Decode, {cause::kBadEncoding, std::move(decoded.error())}});
  } else if (out.empty() && pending_used_ == 0 && available <= max) {
    // The usual case of a stream: what arrived is the chunk, and its buffer goes with it.
    out = std::exchange(pending_, std::string());
    raw = {};
  } else {
    // With 10000 bytes pending, 4000 of them used and a `max` of 4096, this copies 4096, leaves
    // 1904 in raw and moves pending_used_ to 8096.
    const std::size_t n = std::min(max, available);
    out.append(raw.data(), n);
    raw.remove_prefix(n);
  }
  const std::size_t used = available - raw.size();
  pending_used_ += used;
  if (pending_used_ >= pending_.size()) {
    pending_.clear();
    pending_used_ = 0;
  }
  // Flow control counts bytes as received: 1000 compressed bytes that decode to 8000 give back
  // 1000.
  session_->consumed(*this, used);
  return {};
}

tl::unexpected<HttpError> H2Stream::fail(Problem problem) {
  // Past the head, every failure but a timeout or a decoding one is the body's.
  HttpError::Kind kind = problem.kind;
  if (head_.complete() && kind != HttpError::Kind::Timeout && kind != HttpError::Kind::Decode)
    kind = HttpError::Kind::Body;
  // The first error stays: a stream that already failed returns the same one again.
  if (!finished_ || !error_) error_ = http_error(kind, url_, head_.complete(), std::move(problem.causes));
  finished_ = true;
  body_.reset();
  // A live stream keeps its claim until the reset has gone out; one without an id, or already
  // closed, gives it up now.
  if (id_ > 0 && !closed_)
    session_->reset(*this);
  else
    session_->release(*this);
  return tl::unexpected(*error_);
}

// A stream can outlast its request by minutes, and a request may be megabytes of context; once
// the body is sent and the answer has begun, it is never sent again.
void H2Stream::release_body_if_sent() {
  if (body_sent_ && head_.complete()) body_.reset();
}

bool H2Stream::on_field(std::string_view name, std::string_view value) {
  if (!head_.field(name, value)) {
    // Set before nghttp2 resets the stream, so on_close keeps this cause instead of a plain reset.
    problem_ = Problem{HttpError::Kind::Request,
                       {cause::kWeirdReply, fmt::format("HTTP/2 header block over {} bytes", kMaxResponseHead)}};
    wake();
    return false;
  }
  if (!head_.complete()) last_progress_ = Clock::now();
  return true;
}

void H2Stream::on_head_block() {
  // Interim heads and trailers stop here, so the time and the decoder are set once, for the final
  // head.
  if (!head_.end_block()) return;
  head_.head().time_to_head = Clock::now() - limits_.started();
  if (!head_.encodings().empty()) {
    auto decoder = ContentDecoder::for_encoding(head_.encodings());
    if (decoder)
      decoder_ = std::move(*decoder);
    else
      unknown_encoding_ = std::move(decoder.error());
  }
  wake();
}

void H2Stream::on_data(const std::uint8_t* data, std::size_t len) {
  last_progress_ = Clock::now();
  pending_.append(reinterpret_cast<const char*>(data), len);
  received_ += len;
  // Counts unread bytes only. Windows reopen as take() removes bytes, so a slow reader holds the
  // server back.
  high_water_ = std::max(high_water_, pending_.size() - pending_used_);
  wake();
}

void H2Stream::on_close(std::uint32_t error_code, bool unprocessed) {
  if (closed_) return;
  closed_ = true;
  // After the server's end of stream, a reset does not spoil the answer, for instance when the
  // server stops an upload it no longer needs.
  if (!remote_ended_ && !problem_) {
    unprocessed_ = unprocessed && !head_.complete();
    problem_ = Problem{HttpError::Kind::Request, {cause::kRecvError, stream_reset(id_, error_code)}};
  }
  wake();
}

void H2Stream::on_lost(Problem problem, bool unprocessed) {
  if (closed_) return;
  closed_ = true;
  if (!remote_ended_ && !problem_) {
    unprocessed_ = unprocessed;
    problem_ = std::move(problem);
  }
  // The connection is gone and nghttp2 will not report this stream closed, so the claim is
  // released here.
  session_->release(*this);
  wake();
}

void H2Stream::abandon() {
  if (!closed_) {
    closed_ = true;
    if (!remote_ended_ && !problem_) problem_ = Problem{HttpError::Kind::Request, {cause::kContextShutDown}};
  }
  session_->release(*this);
  // A coroutine that calls wait() after this finds no timer and fails instead of suspending.
  timer_.reset();
}

}  // namespace quorvane::detail
