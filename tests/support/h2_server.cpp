/*
 * Plays a scripted HTTP/2 peer: tests store replies and read counters while one I/O thread does
 * the networking. An accepted connection does the TLS handshake, then runs a reader that feeds
 * nghttp2 and a writer that sends what nghttp2 produces. Once a request has fully arrived, its own
 * coroutine picks the reply and hands it over piece by piece. Session state has no lock because
 * only the I/O thread touches it; recorded counts and scripted replies are guarded by the server's
 * mutex. Code that queues output must then cancel the writer's wake timer, or the bytes stay
 * unsent.
 */
#include "support/h2_server.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <list>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quorvane::testing {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using net::awaitable;

// The body goes in as a single chunk, and no content-length is added, so only the end of the
// stream tells the client where the body stops.
H2Reply H2Reply::json(int status, std::string body) {
  H2Reply r;
  r.status = status;
  r.headers = {{"content-type", "application/json"}};
  r.chunks.push_back({std::move(body)});
  return r;
}

H2Reply H2Reply::sse(std::vector<Chunk> chunks) {
  H2Reply r;
  r.headers = {{"content-type", "text/event-stream"}};
  r.chunks = std::move(chunks);
  return r;
}

H2Reply H2Reply::refuse() {
  H2Reply r;
  r.kind = Kind::Refuse;
  return r;
}

H2Reply H2Reply::goaway() {
  H2Reply r;
  r.kind = Kind::GoAway;
  return r;
}

H2Reply H2Reply::silent() {
  H2Reply r;
  r.kind = Kind::Silent;
  return r;
}

// With before_head set, respond() sends the reset in place of the whole answer; otherwise the head
// and chunks go first. Returns the reply itself so that calls can be chained.
H2Reply& H2Reply::reset_with(std::uint32_t code, bool before_head) {
  reset_code = code;
  reset_before_head = before_head;
  return *this;
}

// Appends, so the header added last is the one that repeat_last_header repeats.
H2Reply& H2Reply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

namespace {

// What connections tell the server.
struct Recorder {
  // Takes a queued one-shot reply off its queue, so it must be called once per request.
  virtual H2Reply reply_for(const std::string& path) = 0;
  virtual void record(RecordedRequest request) = 0;
  virtual void streams_changed(int by) = 0;
  virtual void reset_received(std::uint32_t code) = 0;
  virtual void connection_closed() = 0;

 protected:
  // Protected and not virtual: a connection only borrows its recorder and cannot delete it through
  // this type.
  ~Recorder() = default;
};

// One HTTP/2 connection: a reader feeding nghttp2, a writer draining it, a task per stream.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Shared by the stream table and the respond() coroutine, so it outlives its table entry when
  // the client resets the stream in the middle of a reply.
  struct Stream {
    std::int32_t id = 0;
    RecordedRequest request;
    std::string out;  // body bytes waiting for the data source
    // The script has put its last byte into `out`; read_body() ends the stream once `out` is empty
    // too.
    bool done = false;
    // Set when nghttp2 drops the stream; from then on respond() must stop using the id.
    bool closed = false;
    // respond() sleeps on this; cancelling it wakes the coroutine early to look at the closed
    // flags.
    std::unique_ptr<net::steady_timer> timer;
  };

  Conn(tcp::socket socket, ssl::context& context, Recorder& recorder, std::uint32_t max_streams)
      : socket_(std::move(socket)),
        tls_(socket_, context),
        wake_(socket_.get_executor()),
        recorder_(recorder),
        max_streams_(max_streams) {}
  // The session is freed here and not in close(), because a coroutine that still holds the
  // connection may be about to use it.
  ~Conn() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // Can be reached from the reader, the writer, a reply or the server's shutdown; the flag lets
  // only the first call through, so the open connection count drops once. Closing the socket fails
  // pending reads and writes, and cancelling the timers wakes the sleepers, which then see closed_
  // and finish.
  void close() {
    if (closed_) return;
    closed_ = true;
    recorder_.connection_closed();
    boost::system::error_code ignored;
    socket_.close(ignored);
    wake_.cancel();
    for (auto& [id, stream] : streams_)
      if (stream->timer) stream->timer->cancel();
  }

  awaitable<void> run() {
    // Keeps the connection alive while this coroutine is suspended; the server holds only a weak
    // pointer.
    auto self = shared_from_this();
    boost::system::error_code ec;
    co_await tls_.async_handshake(ssl::stream_base::server, net::redirect_error(net::use_awaitable, ec));
    // The writer starts only after this, since it needs both the finished handshake and a session.
    if (ec || closed_ || !start_session()) co_return close();
    net::co_spawn(socket_.get_executor(), writer(), net::detached);
    std::array<std::uint8_t, 16384> buffer;
    while (!closed_) {
      const std::size_t n =
          co_await tls_.async_read_some(net::buffer(buffer), net::redirect_error(net::use_awaitable, ec));
      if (ec || closed_) break;
      // Runs the static callbacks below before it returns. A negative result means the session
      // cannot go on.
      if (nghttp2_session_mem_recv(session_, buffer.data(), n) < 0) break;
      // Input can make nghttp2 queue frames of its own, such as a SETTINGS or PING
      // acknowledgement, so the writer has to look again.
      wake_.cancel();
    }
    close();
  }

 private:
  bool start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Conn::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Conn::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Conn::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Conn::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Conn::on_close);
    // A header block as large as a test asks for goes out.
    nghttp2_option* options = nullptr;
    nghttp2_option_new(&options);
    nghttp2_option_set_max_send_header_block_length(options, std::size_t{1} << 31);
    // Passing `this` as user data is what lets self() find the connection in the callbacks.
    // nghttp2 copies the callbacks and options, so both are freed whether or not this succeeds.
    const int rv = nghttp2_session_server_new2(&session_, callbacks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams_}};
    // Only queued here; it becomes the first frame the writer sends, as HTTP/2 demands of a
    // server.
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
  }

  // Gathers everything that is ready into `out`, writes it, and looks again before sleeping. No
  // suspension lies between finding nothing to send and starting the wait, so a wake-up cannot
  // slip in between, and one that comes during a write is covered by the next round.
  awaitable<void> writer() {
    auto self = shared_from_this();
    boost::system::error_code ec;
    std::string out;
    while (!closed_) {
      for (;;) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) co_return close();
        if (n == 0) break;
        // The pointer is valid only until the next mem_send call, hence the copy.
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      // Taken after nghttp2 has been drained, so raw bytes follow the frames queued before them.
      out += std::exchange(raw_, std::string());
      if (!out.empty()) {
        // A cancelled wake_ wait leaves operation_aborted in ec; kept, it would skip the write and
        // close the connection.
        ec = {};
        for (std::size_t at = 0; at < out.size() && !ec;) {
          // When trickling, one byte per write with a pause before each but the first: three bytes
          // at 10 ms leave at about 0, 10 and 20 ms. Otherwise the whole batch goes in one write.
          const std::size_t n = trickle_.count() > 0 ? 1 : out.size() - at;
          if (at > 0 && trickle_.count() > 0) {
            net::steady_timer pause(socket_.get_executor(), trickle_);
            co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
            // close() does not cancel this local timer, so the flag has to be checked after the
            // wait.
            if (closed_) co_return;
          }
          co_await net::async_write(tls_, net::buffer(out.data() + at, n), net::redirect_error(net::use_awaitable, ec));
          at += n;
        }
        out.clear();
        if (ec) co_return close();
        continue;
      }
      // nghttp2 wants neither once the session is over, for example after a GOAWAY when no streams
      // are left.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return close();
      // The timer never expires by itself; it serves as a signal that wake_.cancel() raises.
      // Setting the expiry before each wait arms it anew.
      wake_.expires_at(net::steady_timer::time_point::max());
      co_await wake_.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
  }

  // Waits `delay` on the stream's timer; false once the stream or connection has ended.
  awaitable<bool> pause(Stream& stream, std::chrono::milliseconds delay) {
    // A zero delay does not suspend. The wait's error is ignored, because a cancelled timer and an
    // expired one are told apart by the flags.
    if (delay.count() > 0) {
      boost::system::error_code ec;
      stream.timer->expires_after(delay);
      co_await stream.timer->async_wait(net::redirect_error(net::use_awaitable, ec));
    }
    co_return !stream.closed && !closed_;
  }

  // Plays one scripted reply. After each suspension the stream or connection may have ended, so
  // the code checks the flags before it touches the session again.
  awaitable<void> respond(std::shared_ptr<Stream> stream) {
    auto self = shared_from_this();
    // Spawned from an nghttp2 callback: leave it before touching the session.
    co_await net::post(socket_.get_executor(), net::use_awaitable);
    // The reply is chosen before the request is recorded: a test that sees the request can change
    // the script without affecting this answer. Silent replies are recorded as well.
    const H2Reply reply = recorder_.reply_for(stream->request.path());
    recorder_.record(stream->request);
    if (stream->closed || closed_ || reply.kind == H2Reply::Kind::Silent) co_return;
    // These take the place of an answer, so no head may have been submitted yet.
    if (reply.kind == H2Reply::Kind::Refuse || (reply.reset_code && reply.reset_before_head)) {
      nghttp2_submit_rst_stream(
          session_, NGHTTP2_FLAG_NONE, stream->id,
          reply.kind == H2Reply::Kind::Refuse ? std::uint32_t{NGHTTP2_REFUSED_STREAM} : *reply.reset_code);
      wake_.cancel();
      co_return;
    }
    if (reply.kind == H2Reply::Kind::GoAway) {
      // Client stream ids are odd and go up by two, so the one before 5 is 3. For stream 1 the
      // result is held at 0, meaning nothing was processed.
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, std::max(0, stream->id - 2), NGHTTP2_NO_ERROR, nullptr, 0);
      wake_.cancel();
      co_return;
    }
    // nghttp2 is told not to copy the values, which a head of hundreds of MiB in repeats would make
    // slow enough to blur the client's timing; they live as long as the connection instead.
    auto& fields = heads_.emplace_back();
    // The field list is completed before nva takes pointers into it, since growing the vector
    // could move the strings. HTTP/2 wants :status ahead of the ordinary headers.
    fields.emplace_back(":status", std::to_string(reply.status));
    fields.insert(fields.end(), reply.headers.begin(), reply.headers.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NO_COPY_VALUE});
    // Repeats share the same name and value pointers, so they cost no copy of the value here. A
    // JSON reply repeated twice gives four fields: :status and three content-type.
    for (std::size_t i = 0; i < reply.repeat_last_header; ++i) nva.push_back(nva.back());
    nghttp2_data_provider provider{};
    provider.read_callback = &Conn::read_body;
    // Set before the head is submitted so that the head trickles too. It applies to the whole
    // connection until another answered stream sets it.
    trickle_ = reply.trickle;
    nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(), &provider);
    // The body is still empty, so nghttp2 can send only the head for this stream before the writer
    // reaches these bytes.
    raw_ += reply.raw_after_head;
    wake_.cancel();
    for (const Chunk& chunk : reply.chunks) {
      if (chunk.gate.valid()) {
        // Polled every 2 ms, because blocking on the future would stall every connection on the
        // I/O thread. The chunk's delay starts once the gate is open.
        while (chunk.gate.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
          if (!co_await pause(*stream, std::chrono::milliseconds(2))) co_return;
      }
      if (!co_await pause(*stream, chunk.delay)) co_return;
      stream->out += chunk.data;
      // read_body() defers when it has nothing to give, and nghttp2 does not ask again until
      // resumed. If the stream was not deferred, the call changes nothing and the next read picks
      // up the bytes.
      nghttp2_session_resume_data(session_, stream->id);
      wake_.cancel();
    }
    if (reply.hang_up) {
      // An empty `out` means read_body() has handed the last bytes to nghttp2.
      while (!stream->out.empty())
        if (!co_await pause(*stream, std::chrono::milliseconds(2))) co_return;
      co_return close();
    }
    // nghttp2 sends a reset ahead of queued DATA, so submitting it early would drop the remaining
    // body. `done` stays false on this path, so the stream gets no ordinary end.
    if (reply.reset_code) {
      // What was written goes first.
      while (!stream->out.empty())
        if (!co_await pause(*stream, std::chrono::milliseconds(2))) co_return;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, *reply.reset_code);
    } else {
      // The resume is needed even with no new bytes: read_body() must run once more to report the
      // end.
      stream->done = true;
      nghttp2_session_resume_data(session_, stream->id);
    }
    wake_.cancel();
    if (!reply.raw_after_end.empty()) {
      // The stream is over by then: it may be gone, the connection not.
      net::steady_timer later(socket_.get_executor(), std::chrono::milliseconds(50));
      boost::system::error_code ec;
      co_await later.async_wait(net::redirect_error(net::use_awaitable, ec));
      if (closed_) co_return;
      raw_ += reply.raw_after_end;
      wake_.cancel();
    }
  }

  static Conn* self(void* p) { return static_cast<Conn*>(p); }
  // Null once on_close() has removed the stream, so callers must check.
  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // Called by nghttp2 from the writer's mem_send to fill a DATA frame. With 20000 bytes waiting
  // and room for 16384, the first call gives 16384 and the second 3616, which carries the end flag
  // if `done` is set.
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* p) {
    Stream* s = self(p)->find(id);
    // Fails this stream alone; the connection goes on.
    if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t n = std::min(length, s->out.size());
    std::memcpy(buf, s->out.data(), n);
    s->out.erase(0, n);
    // Returning 0 without the end flag would not mean "later"; deferring parks the stream until
    // resume_data.
    if (n == 0 && !s->done) return NGHTTP2_ERR_DEFERRED;
    if (s->out.empty() && s->done) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    // Trailers also arrive as HEADERS but in another category; they must not replace the existing
    // stream.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<Stream>();
    stream->id = frame->hd.stream_id;
    stream->timer = std::make_unique<net::steady_timer>(self(p)->socket_.get_executor());
    self(p)->streams_[stream->id] = std::move(stream);
    self(p)->recorder_.streams_changed(1);
    return 0;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* p) {
    Stream* s = self(p)->find(frame->hd.stream_id);
    if (s == nullptr) return 0;
    std::string k(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    // Pseudo-headers fill the request's own fields and are kept in the header list as well.
    if (k == ":method")
      s->request.method = v;
    else if (k == ":path")
      s->request.target = v;
    s->request.headers.emplace_back(std::move(k), std::move(v));
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* p) {
    if (Stream* s = self(p)->find(id)) s->request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      self(p)->recorder_.reset_received(frame->rst_stream.error_code);
      return 0;
    }
    // A request ends with the HEADERS frame when it has no body, otherwise with its last DATA
    // frame; only the one with END_STREAM starts the reply.
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
      return 0;
    auto it = self(p)->streams_.find(frame->hd.stream_id);
    if (it != self(p)->streams_.end())
      net::co_spawn(self(p)->socket_.get_executor(), self(p)->respond(it->second), net::detached);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* p) {
    auto it = self(p)->streams_.find(id);
    if (it == self(p)->streams_.end()) return 0;
    // Marked before the table lets go, so a respond() still holding the stream sees it when the
    // cancelled timer wakes it.
    it->second->closed = true;
    it->second->timer->cancel();
    self(p)->streams_.erase(it);
    self(p)->recorder_.streams_changed(-1);
    return 0;
  }

  tcp::socket socket_;
  // Refers to socket_, which must therefore be declared first.
  ssl::stream<tcp::socket&> tls_;
  net::steady_timer wake_;
  Recorder& recorder_;
  std::uint32_t max_streams_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::list<std::vector<std::pair<std::string, std::string>>> heads_;  // the fields of every head sent
  bool closed_ = false;
  std::string raw_;  // bytes to write after what nghttp2 has to send
  std::chrono::milliseconds trickle_{0};
};

}  // namespace

// Owns the network side and turns what connections report into changes of the server's counters,
// under its mutex.
struct H2Server::Impl final : Recorder {
  Impl(H2Server& o, const TlsIdentity& identity, Options options) : owner(o), options(options) {
    tls.use_certificate_chain_file(identity.certificate.string());
    tls.use_private_key_file(identity.private_key.string(), ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(tls.native_handle(), &Impl::select_protocol, &owner);
  }

  static int select_protocol(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                             unsigned int in_len, void* owner) {
    std::vector<std::string> offered;
    // The offer is a run of names, each behind a length byte: 2 "h2" 8 "http/1.1" is 12 bytes,
    // with names starting at 1 and 4. A length that runs past the end stops the loop.
    for (unsigned int i = 0; i < in_len && i + 1 + in[i] <= in_len; i += 1 + in[i])
      offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), in[i]);
    const bool h2 = std::find(offered.begin(), offered.end(), "h2") != offered.end();
    auto* server = static_cast<H2Server*>(owner);
    {
      // Recorded before the decision, so refused handshakes show up in alpn_offers() too.
      std::lock_guard lock(server->mutex_);
      server->alpn_offers_.push_back(std::move(offered));
    }
    if (!h2) return SSL_TLSEXT_ERR_ALERT_FATAL;
    // OpenSSL reads the name after this function returns, so it needs static storage.
    static const unsigned char kH2[] = {'h', '2'};
    *out = kH2;
    *out_len = sizeof kH2;
    return SSL_TLSEXT_ERR_OK;
  }

  awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      // shutdown() closes the acceptor, which ends the pending accept and this loop; other accept
      // errors are retried.
      if (!acceptor.is_open()) co_return;
      if (ec) continue;
      {
        std::lock_guard lock(owner.mutex_);
        // Counted before the handshake. One that fails still counts as accepted, and close() takes
        // it off the open count.
        ++owner.connections_;
        ++owner.open_connections_;
      }
      owner.changed_.notify_all();
      auto conn = std::make_shared<Conn>(std::move(socket), tls, *this, options.max_concurrent_streams);
      live.push_back(conn);
      net::co_spawn(ioc, conn->run(), net::detached);
    }
  }

  H2Reply reply_for(const std::string& path) override { return owner.reply_for(path); }
  void record(RecordedRequest request) override {
    changed([&] { owner.requests_.push_back(std::move(request)); });
  }
  void streams_changed(int by) override {
    // Goes through a signed type because `by` is -1 when a stream ends.
    changed([&] { owner.open_streams_ = static_cast<std::size_t>(static_cast<long>(owner.open_streams_) + by); });
  }
  void reset_received(std::uint32_t code) override {
    changed([&] { ++owner.resets_[code]; });
  }
  void connection_closed() override {
    changed([&] { --owner.open_connections_; });
  }
  // Notifies after unlocking, so a woken waiter need not block on the mutex. `change` runs under
  // the lock and must not call the server's public members, which take it too.
  template <class Change>
  void changed(Change change) {
    {
      std::lock_guard lock(owner.mutex_);
      change();
    }
    owner.changed_.notify_all();
  }

  // Must run on the I/O thread, since neither `live` nor the connections are locked.
  void shutdown() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& weak : live)
      if (auto conn = weak.lock()) conn->close();
  }

  H2Server& owner;
  Options options;
  net::io_context ioc{1};
  // Port 0 lets the system pick a free one, so servers can run side by side.
  tcp::acceptor acceptor{ioc, {net::ip::make_address_v4("127.0.0.1"), 0}};
  ssl::context tls{ssl::context::tls_server};
  // Weak, so a finished connection is freed when its last coroutine ends.
  std::list<std::weak_ptr<Conn>> live;
};

H2Server::H2Server(TlsIdentity tls, Options options)
    : impl_(std::make_unique<Impl>(*this, tls, options)), host_(tls.host) {
  // The acceptor already listens once Impl is built, so the port is known and clients can connect
  // before the thread starts.
  port_ = impl_->acceptor.local_endpoint().port();
  net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
  thread_ = std::thread([this] { impl_->ioc.run(); });
}

H2Server::~H2Server() {
  // With the listener and connections closed, the coroutines finish, run() is out of work and the
  // join returns.
  net::post(impl_->ioc, [this] { impl_->shutdown(); });
  thread_.join();
}

std::string H2Server::base_url() const { return "https://" + host_ + ":" + std::to_string(port_); }

void H2Server::on(std::string path, H2Reply reply) {
  std::lock_guard lock(mutex_);
  routes_.insert_or_assign(std::move(path), std::move(reply));
}

void H2Server::push(std::string path, H2Reply reply) {
  std::lock_guard lock(mutex_);
  queues_[std::move(path)].push_back(std::move(reply));
}

H2Reply H2Server::reply_for(const std::string& path) {
  std::lock_guard lock(mutex_);
  // A queue that has run empty falls through to the standing route: after two push() calls and one
  // on(), the third request gets the route's reply. Routes are copied out, so they can be served
  // again.
  if (auto q = queues_.find(path); q != queues_.end() && !q->second.empty()) {
    H2Reply r = std::move(q->second.front());
    q->second.pop_front();
    return r;
  }
  if (auto r = routes_.find(path); r != routes_.end()) return r->second;
  return H2Reply::json(404, R"({"error":"no reply scripted for this path"})");
}

std::vector<RecordedRequest> H2Server::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t H2Server::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::size_t H2Server::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_connections_;
}

std::size_t H2Server::open_streams() const {
  std::lock_guard lock(mutex_);
  return open_streams_;
}

std::size_t H2Server::resets_received(std::uint32_t code) const {
  std::lock_guard lock(mutex_);
  auto it = resets_.find(code);
  return it == resets_.end() ? 0 : it->second;
}

std::vector<std::vector<std::string>> H2Server::alpn_offers() const {
  std::lock_guard lock(mutex_);
  return alpn_offers_;
}

bool H2Server::wait_until(const std::function<bool(const H2Server&)>& done, std::chrono::milliseconds timeout) const {
  // `done` reads through the public members, which lock; so poll rather than wait on the lock.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done(*this)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    // The short limit also covers a notification sent between the check above and this wait, and
    // changes made without one. `done` is called with the mutex free.
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

}  // namespace quorvane::testing
