/*
 * Serves scripted replies over real loopback sockets, plain or TLS, and records what clients send.
 * Each accepted connection gets a coroutine that reads a request, asks the owner which reply
 * applies to its path, records the request and plays the reply, with its delays, signals and
 * deliberate cuts. All coroutines run on one I/O thread, which alone touches the connections. The
 * scripts, recorded requests and counters are shared with the test's thread under one mutex, and
 * one condition variable wakes the waiting methods.
 */
#include "support/fake_http_server.hpp"

#include "types/json_writer.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <list>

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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

namespace quorvane::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using net::awaitable;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return beast::iequals(h.first, name); });
}

// A forward proxy is sent the absolute URL ("http://host:port/path?query"); its path routes it.
std::string_view path_of(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    if (auto authority = target.find("://"); authority != std::string_view::npos) {
      auto path = target.find_first_of("/?", authority + 3);
      target = path == std::string_view::npos ? std::string_view() : target.substr(path);
    }
  }
  target = target.substr(0, target.find('?'));
  return target.empty() ? "/" : target;
}

// Each connection's socket and timer sit behind a shared handle so that shutdown can close
// them while the serving coroutine is suspended on either. Over TLS, `tls` runs on top of
// `socket`, which still carries the cuts and the close.
struct Connection {
  // The timer takes its executor from the member, which is initialized first because it is
  // declared first.
  explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  net::steady_timer timer;
  // Refers to `socket` above, so a Connection must stay where it is once TLS is set up; the shared
  // handle sees to that.
  std::optional<ssl::stream<tcp::socket&>> tls;
};

}  // namespace

// ---- Reply ----------------------------------------------------------------------------------

Reply Reply::fixed(int status, std::string body, Headers headers) {
  Reply r;
  r.kind = Kind::Fixed;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

Reply Reply::json(int status, std::string body) {
  return fixed(status, std::move(body), {{"content-type", "application/json"}});
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  return fixed(status, std::move(body), {{"content-type", std::move(content_type)}});
}

Reply Reply::sse(std::vector<Chunk> chunks, int status, Headers headers) {
  Reply r;
  r.kind = Kind::Chunked;
  r.status = status;
  r.chunks = std::move(chunks);
  // A content type given by the caller wins, in whatever case its name is written.
  if (!has_header(headers, "content-type")) {
    headers.insert(headers.begin(), {"content-type", "text/event-stream"});
  }
  r.headers = std::move(headers);
  return r;
}

Reply Reply::never_answer() {
  Reply r;
  r.kind = Kind::NeverAnswer;
  return r;
}

Reply Reply::hangup() {
  Reply r;
  r.kind = Kind::Hangup;
  return r;
}

std::string Reply::sse_event(std::string_view payload) {
  // "hi" gives "data: hi" and a blank line. The payload is not split, so one with a line feed in
  // it would not stay a single data field.
  std::string out = "data: ";
  out.append(payload);
  out += "\n\n";
  return out;
}

// Like the setters after it, returns the same object so that calls can be chained.
Reply& Reply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::with_head_delay(std::chrono::milliseconds delay) {
  head_delay = delay;
  return *this;
}

// A shared future, so copies of the reply, such as those served from a route, all wait for the
// same signal. The head delay starts only after it.
Reply& Reply::held_until(std::shared_future<void> signal) {
  release = std::move(signal);
  return *this;
}

// Takes effect for chunked replies only and counts entries of the script, empty ones included. 0
// cuts right after the head.
Reply& Reply::drop_after(std::size_t chunks_sent, Drop mode) {
  drop_after_chunks = chunks_sent;
  drop_mode = mode;
  return *this;
}

// Takes effect for fixed replies only; the delay lies between the last byte sent and the cut. The
// mode is shared with drop_after, so the later call sets it.
Reply& Reply::drop_after_body_bytes(std::size_t bytes_sent, Drop mode, std::chrono::milliseconds delay) {
  drop_after_bytes = bytes_sent;
  drop_mode = mode;
  drop_delay = delay;
  return *this;
}

Reply& Reply::closing() {
  close_connection = true;
  return *this;
}

// ---- RecordedRequest ------------------------------------------------------------------------

std::string RecordedRequest::path() const { return std::string(path_of(target)); }

// Returns the first match when a header was sent more than once.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

// ---- Serving --------------------------------------------------------------------------------

struct FakeHttpServer::Impl {
  // The owner is still being constructed at this point, so only its address is taken and none of
  // its members are used.
  Impl(FakeHttpServer& o, const TlsIdentity* identity) : owner(o) {
    if (identity != nullptr) {
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain_file(identity->certificate.string());
      tls->use_private_key_file(identity->private_key.string(), ssl::context::pem);
      // Records what each client offers by ALPN and settles on HTTP/1.1, the only protocol
      // served here (a client offering nothing else is refused the handshake).
      SSL_CTX_set_alpn_select_cb(tls->native_handle(), &Impl::select_protocol, &owner);
    }
    // Port 0 lets the system pick a free one. Since listening starts here, clients can connect
    // before the I/O thread runs.
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  }

  // OpenSSL calls this during a handshake, on the I/O thread, if the client sent an ALPN list.
  static int select_protocol(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                             unsigned int in_len, void* owner) {
    std::vector<std::string> offered;
    // The list is a length byte followed by that many characters, repeated. For "h2" and
    // "http/1.1" the entries start at 0 and 3, and the list ends at 12. An entry that would reach
    // past the end stops the loop.
    for (unsigned int i = 0; i < in_len && i + 1 + in[i] <= in_len; i += 1 + in[i])
      offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), in[i]);
    const bool http1 = std::find(offered.begin(), offered.end(), "http/1.1") != offered.end();
    // Recorded before the choice is made, so the offers of refused clients can be seen too.
    static_cast<FakeHttpServer*>(owner)->protocols_offered(std::move(offered));
    if (!http1) return SSL_TLSEXT_ERR_ALERT_FATAL;
    // Static because OpenSSL reads it after this function has returned.
    static const unsigned char kHttp1[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
    *out = kHttp1;
    *out_len = sizeof kHttp1;
    return SSL_TLSEXT_ERR_OK;
  }

  FakeHttpServer& owner;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::optional<ssl::context> tls;
  // Touched only on the I/O thread.
  std::list<std::shared_ptr<Connection>> live;
  // Checked after waits as well as the error code: an operation may have completed successfully
  // just before shutdown() cancelled it.
  bool stopping = false;

  // Cancels whatever the coroutines wait on, so that each resumes, sees the error or the flag, and
  // ends by itself. The context then runs out of work and run() returns.
  void shutdown() {
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    for (auto& c : live) {
      c->timer.cancel();
      c->socket.close(ignored);
    }
  }

  awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (stopping || !acceptor.is_open()) co_return;
      if (ec) continue;
      owner.connection_opened();
      auto conn = std::make_shared<Connection>(std::move(socket));
      // serve() gets the iterator to remove its own entry. That works because iterators of a
      // std::list stay valid while other connections come and go.
      auto it = live.insert(live.end(), conn);
      net::co_spawn(ioc, serve(conn, it), net::detached);
    }
  }

  awaitable<void> serve(std::shared_ptr<Connection> conn, std::list<std::shared_ptr<Connection>>::iterator self) {
    try {
      if (!tls) {
        co_await serve_requests(conn->socket, *conn);
      } else {
        conn->tls.emplace(conn->socket, *tls);
        beast::error_code ec;
        // After a failed handshake nothing is served, but the connection still goes through the
        // common ending below and is counted as closed.
        co_await conn->tls->async_handshake(ssl::stream_base::server, net::redirect_error(net::use_awaitable, ec));
        if (!ec && SSL_session_reused(conn->tls->native_handle()) == 1) owner.session_resumed();
        if (!ec && !stopping) co_await serve_requests(*conn->tls, *conn);
      }
    } catch (const std::exception&) {
      // A malformed script (e.g. an impossible status) ends the connection, not the server.
    }
    // Skipped after cut(), which has already closed the socket in the way the script asked for.
    beast::error_code ignored;
    if (conn->socket.is_open()) {
      conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
      conn->socket.close(ignored);
    }
    // `conn` still holds the object, so erasing the entry does not destroy it under this
    // coroutine. The count drops last, once the socket is closed.
    live.erase(self);
    owner.connection_closed();
  }

  // `stream` is the connection's socket, or the TLS stream over it.
  template <class Stream>
  awaitable<void> serve_requests(Stream& stream, Connection& conn) {
    // Kept for the whole connection, since a read may already take in the start of the next
    // request.
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      // A parser handles a single message, so each request gets a new one. The limits are raised
      // to 1 MiB of headers and 4 GiB of body so that large requests reach the test.
      http::request_parser<http::string_body> parser;
      parser.header_limit(1u << 20);
      parser.body_limit(std::uint64_t{1} << 32);
      co_await http::async_read_header(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
      if (ec || stopping) co_return;
      // Clients holding back a large body until told to go on (curl does) must be told.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await net::async_write(stream, net::buffer(kContinue), net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return;
      }
      // The body is read apart from the header so that the go-ahead above can be sent in between.
      co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
      if (ec || stopping) co_return;

      http::request<http::string_body> req = parser.release();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& field : req) {
        rec.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
      }
      rec.body = std::move(req.body());
      // The reply is chosen before the request is recorded: once wait_for_requests has returned,
      // scripting a new reply cannot change the answer to a request it counted. The record also
      // has to come second because it moves `rec` away.
      const Reply reply = owner.reply_for(std::string(path_of(rec.target)), rec);
      owner.record(std::move(rec));
      if (!co_await answer(stream, conn, reply, req.keep_alive(), req.version())) co_return;
    }
  }

  // Waits on the connection's timer; false if the server is stopping meanwhile.
  awaitable<bool> pause(Connection& conn, std::chrono::milliseconds delay) {
    // Without a delay the timer is left alone, and the answer depends only on whether the server
    // is stopping.
    if (delay.count() <= 0) co_return !stopping;
    beast::error_code ec;
    conn.timer.expires_after(delay);
    co_await conn.timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    co_return !ec && !stopping;
  }

  // Works on the TCP socket even under TLS, so the client gets no TLS close message. Lingering for
  // 0 seconds makes close() send a reset; the other mode ends the connection in the normal TCP
  // way, though possibly in the middle of a body.
  static void cut(Connection& conn, Reply::Drop mode) {
    beast::error_code ignored;
    if (mode == Reply::Drop::Reset) {
      conn.socket.set_option(tcp::socket::linger(true, 0), ignored);
    } else {
      conn.socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    conn.socket.close(ignored);
  }

  template <class Message>
  static void apply_head(Message& res, const Reply& reply, bool keep_alive, unsigned version) {
    res.version(version);
    res.result(static_cast<unsigned>(reply.status));
    // Inserted rather than set, so a header scripted twice is sent twice. The Connection header is
    // settled afterwards, from keep_alive.
    for (const auto& [name, value] : reply.headers) res.insert(name, value);
    res.keep_alive(keep_alive);
  }

  // Returns whether the connection may serve another request.
  template <class Stream>
  awaitable<bool> answer(Stream& stream, Connection& conn, const Reply& reply, bool keep_alive, unsigned version) {
    if (reply.release.valid()) {
      // Polled, because blocking on the future would stop the only I/O thread and with it every
      // other connection. Each pause also notices a shutdown, so a signal that never comes does
      // not hang the destructor.
      while (reply.release.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (!co_await pause(conn, std::chrono::milliseconds(5))) co_return false;
      }
    }
    if (!co_await pause(conn, reply.head_delay)) co_return false;
    // The connection is kept only if the client wants it and the script does not close it.
    keep_alive = keep_alive && !reply.close_connection;
    beast::error_code ec;

    switch (reply.kind) {
      case Reply::Kind::Hangup:
        // Nothing has been written, so the client sees the connection close without an answer. The
        // signal and head delay have been waited for by then.
        co_return false;

      case Reply::Kind::NeverAnswer: {
        // Reading keeps the connection open and notices when the client gives up.
        std::array<char, 4096> sink;
        for (;;) {
          co_await stream.async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, ec));
          if (ec || stopping) co_return false;
        }
      }

      case Reply::Kind::Fixed: {
        http::response<http::string_body> res;
        apply_head(res, reply, keep_alive, version);
        res.body() = reply.body;
        // A scripted length is left as it is, so a test can announce another length than the body
        // has.
        if (!has_header(reply.headers, "content-length")) res.prepare_payload();
        if (reply.drop_after_bytes) {
          // The head promises the whole body; the connection dies partway through it.
          http::response_serializer<http::string_body> serializer(res);
          co_await http::async_write_header(stream, serializer, net::redirect_error(net::use_awaitable, ec));
          if (ec) co_return false;
          // For a body of 100 bytes, 10 sends the first 10, while 500 sends all 100; the
          // connection is cut in both cases.
          const std::size_t n = std::min(*reply.drop_after_bytes, reply.body.size());
          co_await net::async_write(stream, net::buffer(reply.body.data(), n),
                                    net::redirect_error(net::use_awaitable, ec));
          if (ec || !co_await pause(conn, reply.drop_delay)) co_return false;
          cut(conn, reply.drop_mode);
          co_return false;
        }
        co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
        co_return !ec && keep_alive && !stopping;
      }

      case Reply::Kind::Chunked: {
        // Only the head goes through the serializer. The chunks are written by hand below, which
        // allows waits and cuts between them.
        http::response<http::empty_body> res;
        apply_head(res, reply, keep_alive, version);
        res.chunked(true);
        http::response_serializer<http::empty_body> serializer(res);
        co_await http::async_write_header(stream, serializer, net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return false;
        for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
          // Tested before the chunk's own gate and delay, so these do not put off the cut. With 2,
          // entries 0 and 1 are sent and entry 2 is not.
          if (reply.drop_after_chunks && i == *reply.drop_after_chunks) {
            cut(conn, reply.drop_mode);
            co_return false;
          }
          const Chunk& chunk = reply.chunks[i];
          // The gate comes first and the delay runs after it opens. It is polled for the same
          // reason as the reply's signal.
          if (chunk.gate.valid()) {
            while (chunk.gate.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
              if (!co_await pause(conn, std::chrono::milliseconds(2))) co_return false;
            }
          }
          if (!co_await pause(conn, chunk.delay)) co_return false;
          // An empty chunk would read as the end of the body, so it is only a pause.
          if (chunk.data.empty()) continue;
          co_await net::async_write(stream, http::make_chunk(net::buffer(chunk.data)),
                                    net::redirect_error(net::use_awaitable, ec));
          if (ec) co_return false;
          // Counts completed writes, which does not mean that the client has read them. Empty
          // entries are skipped above and not counted.
          owner.chunk_written();
        }
        // Reached when the script has no more entries than the number asked for. All were sent,
        // but the final empty chunk is withheld, so the body still ends incomplete.
        if (reply.drop_after_chunks) {
          cut(conn, reply.drop_mode);
          co_return false;
        }
        co_await net::async_write(stream, http::make_chunk_last(), net::redirect_error(net::use_awaitable, ec));
        co_return !ec && keep_alive && !stopping;
      }
    }
    co_return false;
  }
};

// ---- FakeHttpServer -------------------------------------------------------------------------

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>(*this, nullptr)), scheme_and_host_("http://127.0.0.1") {
  start();
}

FakeHttpServer::FakeHttpServer(TlsIdentity tls)
    : impl_(std::make_unique<Impl>(*this, &tls)), scheme_and_host_("https://" + tls.host) {
  start();
}

// Both constructors end here, when impl_ exists. The accept loop is spawned before the thread
// starts, as run() would return at once without work.
void FakeHttpServer::start() {
  port_ = impl_->acceptor.local_endpoint().port();
  net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
  thread_ = std::thread([this] { impl_->ioc.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  // Posted because the connections belong to the I/O thread. The join must finish before the
  // members go, since the ending coroutines still call back into this object. A responder that is
  // running has to return first.
  net::post(impl_->ioc, [this] { impl_->shutdown(); });
  thread_.join();
}

std::string FakeHttpServer::base_url() const { return scheme_and_host_ + ":" + std::to_string(port_); }

void FakeHttpServer::on(std::string path, Reply reply) {
  std::lock_guard lock(mutex_);
  // reply_for looks at responders before routes, so one left for this path would hide the new
  // reply. Replies already pushed for the path stay queued and are served first. The path is moved
  // only after this use.
  responders_.erase(path);
  routes_.insert_or_assign(std::move(path), std::move(reply));
}

void FakeHttpServer::answer_with(std::string path, Responder responder) {
  std::lock_guard lock(mutex_);
  routes_.erase(path);
  responders_.insert_or_assign(std::move(path), std::move(responder));
}

void FakeHttpServer::on_default(Reply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

void FakeHttpServer::push(std::string path, Reply reply) {
  std::lock_guard lock(mutex_);
  // Each pushed reply is used once, in the order of the pushes; when none are left, the path falls
  // back to its responder, route or default.
  queues_[std::move(path)].push_back(std::move(reply));
}

void FakeHttpServer::clear_replies() {
  std::lock_guard lock(mutex_);
  routes_.clear();
  responders_.clear();
  queues_.clear();
  default_reply_.reset();
}

Reply FakeHttpServer::reply_for(const std::string& path, const RecordedRequest& request) {
  // The order is: queue, responder, route, default, then a 404 that names the cause in its body.
  std::unique_lock lock(mutex_);
  if (auto q = queues_.find(path); q != queues_.end() && !q->second.empty()) {
    Reply r = std::move(q->second.front());
    q->second.pop_front();
    return r;
  }
  if (auto f = responders_.find(path); f != responders_.end()) {
    // Copied and called without the lock, so that a responder may itself call methods of this
    // server, which take the same mutex, or replace itself. It runs on the I/O thread, so other
    // connections wait until it returns.
    Responder responder = f->second;
    lock.unlock();
    return responder(request);
  }
  if (auto r = routes_.find(path); r != routes_.end()) return r->second;
  if (default_reply_) return *default_reply_;
  return Reply::json(404, R"({"error":"no reply scripted for this path"})");
}

void FakeHttpServer::record(RecordedRequest request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex. All waiters are woken because they wait for different conditions on the same variable.
  arrived_.notify_all();
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns at once if enough requests are there already. On a timeout the result is that of a
  // last check, so false means fewer than `n`. Requests removed by clear_requests no longer count.
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::size_t FakeHttpServer::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<std::vector<std::string>> FakeHttpServer::alpn_offers() const {
  std::lock_guard lock(mutex_);
  return alpn_offers_;
}

void FakeHttpServer::protocols_offered(std::vector<std::string> protocols) {
  std::lock_guard lock(mutex_);
  alpn_offers_.push_back(std::move(protocols));
}

std::size_t FakeHttpServer::tls_sessions_resumed() const {
  std::lock_guard lock(mutex_);
  return resumed_;
}

void FakeHttpServer::session_resumed() {
  std::lock_guard lock(mutex_);
  ++resumed_;
}

void FakeHttpServer::connection_opened() {
  std::lock_guard lock(mutex_);
  // The first number only grows, so reconnects can be told from reuse; the second goes down again
  // in connection_closed.
  ++connections_;
  ++open_;
}

void FakeHttpServer::connection_closed() {
  {
    std::lock_guard lock(mutex_);
    --open_;
  }
  arrived_.notify_all();
}

void FakeHttpServer::chunk_written() {
  {
    std::lock_guard lock(mutex_);
    ++chunks_written_;
  }
  arrived_.notify_all();
}

std::size_t FakeHttpServer::chunks_written() const {
  std::lock_guard lock(mutex_);
  return chunks_written_;
}

bool FakeHttpServer::wait_for_chunks_written(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return chunks_written_ >= n; });
}

bool FakeHttpServer::wait_for_open_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Waits for exactly `n`, unlike the other waits, since this number also falls: with 0 it waits
  // until the last connection is gone.
  return arrived_.wait_for(lock, timeout, [&] { return open_ == n; });
}

std::string llm_reply(const std::string& answer) {
  // The answer becomes a JSON string: every character JSON requires escaped is (quotes,
  // backslashes, line feeds and the other control characters).
  std::string content;
  quorvane::append_json_string(content, answer);
  // The text around the content has no quotes for it, because append_json_string supplies them
  // along with the escapes.
  return R"({"id":"x","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":)" +
         content + R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
}

}  // namespace quorvane::testing
