#pragma once
// HTTP/2 for the native client, over a TLS connection whose server chose it by ALPN: one
// `H2Session` per connection runs nghttp2's client session and carries many requests at once, one
// `H2Stream` each. Internal to the HTTP client; include it only from src/http.
//
// Threading: everything runs on the pool's io_context thread (or after it has stopped). Two
// coroutines of the session alone touch the socket: one reads and feeds nghttp2, the other writes
// what nghttp2 has to send whenever it is woken. A stream waits on a timer of its own, which
// stands at the stream's earliest deadline and is cancelled to wake it.
//
// Flow control: a stream's window is given back only as its reader takes the bytes, so a slow
// reader slows its own stream at the server, never the proxy's memory nor the other streams.
//
// A server's faults: a header block that decodes past kMaxResponseHead fails its stream, which is
// reset, and the rest of the block is decoded without being kept. A connection error of the
// server's (nghttp2 answers it with GOAWAY) ends every stream still open at once, as a lost
// connection does.
//
// Lifetime: the pool keeps a session while it may take streams (and while it is idle, for up to
// the pool's idle age); its coroutines and streams keep it while they run. When the io_context
// shuts down the pool abandons every session, which fails its streams and drops every Asio
// object, its streams' timers included.

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <tl/expected.hpp>

#include "http/async.hpp"
#include "http/backend.hpp"
#include "http/client.hpp"
#include "http/content_decoder.hpp"
#include "http/h2_head.hpp"
#include "http/native_backend.hpp"
#include "http/native_pool.hpp"
#include "http/native_request.hpp"

namespace quorvane::detail {

class H2Stream;

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  using Clock = std::chrono::steady_clock;
  // Streams at once on one connection at most, whatever the server allows: past this a request
  // opens another connection, so that one connection's loss or slowness costs a bounded share.
  static constexpr std::size_t kMaxStreams = 128;
  // A stream's receive window: no more than a stream's reader may hold waiting (the client's
  // buffer bound), so a reader that stops costs this much at most.
  static constexpr std::int32_t kStreamWindow = static_cast<std::int32_t>(HttpResponseStream::kBufferLimit);
  // The connection's window covers every stream's at once: readers that stop hold back only their
  // own streams, never the others on the connection.
  static constexpr std::int32_t kConnectionWindow = kStreamWindow * static_cast<std::int32_t>(kMaxStreams);

  // `expected_streams`: how many streams may join while the connection opens, as many as the
  // server allowed last time.
  H2Session(const Executor& executor, PoolKey key, std::weak_ptr<NativePool> pool, const HttpClientSettings& settings,
            std::size_t expected_streams);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  const PoolKey& key() const { return key_; }
  bool is_open() const { return state_ == State::Open; }
  // Whether the connection is still being opened; its streams wait for it.
  bool is_opening() const { return state_ == State::Opening; }
  // Whether another stream may join: open or opening, not going away, and below the streams
  // allowed at once.
  bool has_room() const;
  // The streams that have joined and not ended.
  std::size_t streams() const { return claimed_; }

  // The connection has been opened and its server chose HTTP/2: the session starts on it.
  void start(std::shared_ptr<Connection> connection);
  // The connection did not come to HTTP/2 (it failed, or speaks HTTP/1.1): the streams that
  // waited for it go their own ways.
  void give_up();
  // The pool is gone: close now if idle, else once the last stream ends.
  void orphan();
  // The io_context is going: fail every stream and drop every Asio object.
  void abandon();

 private:
  friend class H2Stream;
  enum class State { Opening, Open, Closed };
  // What a write sends: bytes of `out_`, or a piece of a request body, which is not copied.
  struct Piece {
    std::size_t offset = 0;  // into out_, where `body` is null
    std::size_t size = 0;
    const char* body = nullptr;
  };

  bool init_session();
  void wake_writer();
  void wake_streams();
  Awaitable<void> reader();
  Awaitable<void> writer();
  // Takes what nghttp2 has to send, up to a batch; false on a failure of the session.
  bool collect();
  void append(const std::uint8_t* data, std::size_t size);
  // The connection is lost: every stream still open ends with `problem`, or, where it is none
  // (the server closed the connection), with the failure its progress calls for.
  void lost(std::optional<Problem> problem);
  void close();

  // For the streams.
  std::int32_t submit(H2Stream& stream);
  void reset(H2Stream& stream);
  // The reader of `stream` has taken `n` bytes: the server may send that many more.
  void consumed(H2Stream& stream, std::size_t n);
  // `stream` no longer counts against the streams allowed at once.
  void release(H2Stream& stream);
  void detach(H2Stream& stream);
  static H2Stream* stream_of(void* self, std::int32_t id);

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags,
                       void* self);
  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* self);
  static int on_frame_not_send(nghttp2_session* session, const nghttp2_frame* frame, int error, void* self);
  static int on_data_chunk(nghttp2_session* session, std::uint8_t flags, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* self);
  static int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code, void* self);
  static ssize_t read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* self);
  static int send_body(nghttp2_session* session, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                       nghttp2_data_source* source, void* self);

  Executor executor_;
  PoolKey key_;
  std::weak_ptr<NativePool> pool_;
  std::chrono::seconds idle_age_;
  std::size_t expected_streams_;
  State state_ = State::Opening;
  bool going_away_ = false;
  std::int32_t last_stream_id_ = 0;  // the server's last processed stream, once going away
  bool orphaned_ = false;
  nghttp2_session* session_ = nullptr;
  std::shared_ptr<Connection> connection_;
  std::optional<SteadyTimer> wake_;
  std::unordered_set<H2Stream*> members_;              // every stream on the session, ended or not
  std::unordered_map<std::int32_t, H2Stream*> by_id_;  // the streams sent, until they end or go
  std::size_t claimed_ = 1;                            // the streams that count against the limit
  // The first place is kept for the request that opens the connection, whose stream comes once
  // the connection is open: joiners cannot crowd it out past the server's limit.
  bool opener_place_ = true;
  std::size_t carried_ = 0;  // streams sent so far
  Clock::time_point idle_since_;
  // The batch being written.
  std::string out_;
  std::vector<Piece> pieces_;
  std::vector<std::shared_ptr<const std::string>> holds_;  // the bodies pieces point into
  std::size_t batched_ = 0;
};

// One request over an H2Session, and its response: the body source of a stream.
class H2Stream final : public NativeResponse, public std::enable_shared_from_this<H2Stream> {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome {
    Answered,     // the head has come
    Failed,       // see error()
    Unprocessed,  // the server did not process the request (see error()): it may go again
    Unavailable,  // the session never opened: nothing was sent
  };

  // Joins `session`, counting against its streams at once.
  H2Stream(std::shared_ptr<H2Session> session, std::shared_ptr<const Outbound> request,
           std::shared_ptr<const std::string> body, const HttpClientSettings& settings);
  ~H2Stream() override;
  H2Stream(const H2Stream&) = delete;
  H2Stream& operator=(const H2Stream&) = delete;

  // Awaits the session's opening if it is opening, sends the request and awaits the head.
  Awaitable<Outcome> start();
  const HttpError& error() const { return *error_; }

  HttpResponseHead take_head() override { return std::move(head_.head()); }
  const HttpResponseHead& head() const override { return head_.head(); }
  std::size_t buffered_high_water() const override { return high_water_; }
  std::size_t request_body_held() const override { return body_ ? body_->size() : 0; }

 private:
  friend class H2Session;

  // Awaits `ready` (checked on every wake), within the request's limits. False when a limit ran
  // out (the stream has failed); throws when the awaiting coroutine is cancelled.
  template <class Ready>
  Awaitable<bool> wait(Ready ready, bool connecting);
  Awaitable<void> unwind_if_cancelled();
  Awaitable<tl::expected<bool, HttpError>> read_body(std::string& out, std::size_t max) override;
  std::optional<tl::expected<bool, HttpError>> read_buffered(std::string& out, std::size_t max) override;
  void reader_back() override { last_progress_ = Clock::now(); }
  // Moves what has arrived, decoded, to `out`, at most `max` bytes.
  tl::expected<void, Problem> take(std::string& out, std::size_t max);
  bool has_pending() const;
  // While the reader is away the whole-request limit still runs, as over HTTP/1.1: the stream is
  // reset when it is up, and the reader finds the timeout when it comes back.
  void watch_while_away();
  RequestLimits::Phase away_phase() const { return {false, head_.complete(), false, last_progress_, last_sent_}; }
  tl::unexpected<HttpError> fail(Problem problem) override;
  void release_body_if_sent();
  void wake();

  // From the session. False when the header block has grown past kMaxResponseHead: the stream
  // has failed, and the rest of the block is not passed on.
  bool on_field(std::string_view name, std::string_view value);
  void on_head_block();
  void on_data(const std::uint8_t* data, std::size_t len);
  void on_close(std::uint32_t error_code, bool unprocessed);
  void on_lost(Problem problem, bool unprocessed);
  void abandon();

  std::shared_ptr<H2Session> session_;
  std::shared_ptr<const Outbound> request_;  // let go once sent: nghttp2 keeps its own copy
  std::string url_;
  std::shared_ptr<const std::string> body_;  // released once sent and answered
  RequestLimits limits_;
  std::optional<SteadyTimer> timer_;
  std::int32_t id_ = 0;
  bool claiming_ = true;  // counted against the session's streams at once
  bool reused_ = false;   // the session had carried other streams before
  bool unsent_ = false;   // the request never left
  bool closed_ = false;   // the stream has ended at nghttp2
  bool reset_ = false;    // RST_STREAM(CANCEL) has been asked for
  bool waiting_ = false;  // the reader waits on the timer
  bool remote_ended_ = false;
  bool body_sent_ = false;
  std::size_t body_offered_ = 0;
  std::size_t body_written_ = 0;
  H2ResponseHead head_;
  std::unique_ptr<ContentDecoder> decoder_;
  std::optional<std::string> unknown_encoding_;
  std::string pending_;  // body bytes received and not yet taken, from pending_used_
  std::size_t pending_used_ = 0;
  std::size_t received_ = 0;
  std::size_t high_water_ = 0;
  Clock::time_point last_progress_;
  Clock::time_point last_sent_;
  std::optional<Problem> problem_;  // how the stream ended, if not cleanly
  bool unprocessed_ = false;
  bool finished_ = false;
  std::optional<HttpError> error_;
};

}  // namespace quorvane::detail
