#include "http/native_pool.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "http/async.hpp"
#include "http/h2_session.hpp"

namespace quorvane::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// What one read takes from the socket at most: a large answer arrives in few system calls, and
// a stream's reader is never handed more than it may hold.
constexpr std::size_t kReadSize = HttpResponseStream::kBufferLimit;
// What the first read of a request takes: room for a head and a usual answer, without a large
// buffer made and freed for every request. A read that fills it doubles the next one's room.
constexpr std::size_t kFirstReadSize = std::size_t{16} * 1024;
// Idle connections that keep a read buffer of kFirstReadSize, at most (1 MiB in all).
constexpr std::size_t kIdleWithRoom = 64;
// What a connection waiting for its next bytes may keep of a read: the framing left between two
// chunks, not a partial head (copied again on every read while it trickles in).
constexpr std::size_t kHeldWhileWaiting = 64;
// The room of a read that is likely to wait: for an event of a stream (a token's event is 200 to
// 300 bytes; a longer one is read on at once).
constexpr std::size_t kWaitingRoom = 512;
// A proxy's answer to CONNECT that is longer than this is no answer.
constexpr std::size_t kConnectAnswerLimit = std::size_t{64} * 1024;

using KeepIdle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
using KeepInterval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;

// The status of a proxy's answer head ("HTTP/1.1 200 Connection established"), or 0.
int answer_status(std::string_view head) {
  const auto space = head.find(' ');
  if (!head.starts_with("HTTP/") || space == std::string_view::npos || head.size() < space + 4) return 0;
  int status = 0;
  auto [end, ec] = std::from_chars(head.data() + space + 1, head.data() + space + 4, status);
  return ec == std::errc() && end == head.data() + space + 4 ? status : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(const Executor& executor, PoolKey key, std::weak_ptr<NativePool> pool)
    : key_(std::move(key)),
      pool_(std::move(pool)),
      socket_(std::in_place, executor),
      watchdog_(std::in_place, executor),
      read_size_(kFirstReadSize) {}

Connection::~Connection() {
  if (auto pool = pool_.lock()) pool->forget(this);
}

Awaitable<tl::expected<void, Problem>> Connection::open(const RequestPlan& plan, const HttpClientSettings& settings,
                                                        const std::shared_ptr<TlsContext>& tls) {
  const Origin& first_hop = plan.proxy ? plan.proxy->origin : plan.origin;
  if (auto connected = co_await connect(first_hop, plan.proxy.has_value(), settings); !connected) co_return connected;
  if (!first_hop.tls && !plan.origin.tls) co_return tl::expected<void, Problem>();
  if (tls->setup_failure()) co_return tl::unexpected(Problem{HttpError::Kind::Connect, *tls->setup_failure()});
  tls_context_ = tls;
  if (first_hop.tls) {
    session_key_ = first_hop.authority();
    tls_ = std::make_unique<TlsStream>(*socket_, tls->context());
    // A proxy is spoken to in HTTP/1.1, whatever goes through its tunnel.
    if (auto secured = co_await handshake(*tls_, first_hop, session_key_, !plan.proxy && settings.http2); !secured)
      co_return secured;
  }
  if (!plan.proxy) {
    http2_ = TlsContext::chose_http2(tls_->native_handle());
    co_return tl::expected<void, Problem>();
  }
  // A plain request goes to the proxy as it is; a TLS one through a tunnel, end to end.
  if (!plan.origin.tls) co_return tl::expected<void, Problem>();
  if (auto tunnelled = co_await tunnel(plan); !tunnelled) co_return tunnelled;
  SSL* ssl = nullptr;
  if (tls_) {
    tunnelled_session_key_ = plan.origin.authority();
    tunnelled_tls_ = std::make_unique<TunnelledTlsStream>(*tls_, tls->context());
    ssl = tunnelled_tls_->native_handle();
    if (auto secured = co_await handshake(*tunnelled_tls_, plan.origin, tunnelled_session_key_, settings.http2);
        !secured)
      co_return secured;
  } else {
    session_key_ = plan.origin.authority();
    tls_ = std::make_unique<TlsStream>(*socket_, tls->context());
    ssl = tls_->native_handle();
    if (auto secured = co_await handshake(*tls_, plan.origin, session_key_, settings.http2); !secured)
      co_return secured;
  }
  http2_ = TlsContext::chose_http2(ssl);
  co_return tl::expected<void, Problem>();
}

template <class Stream>
Awaitable<tl::expected<void, Problem>> Connection::handshake(Stream& stream, const Origin& peer,
                                                             const std::string& session_key, bool offer_http2) {
  tls_context_->prepare(stream.native_handle(), peer, session_key, offer_http2);
  boost::system::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
  if (!ec) co_return tl::expected<void, Problem>();
  if (problem_) co_return tl::unexpected(*problem_);
  co_return tl::unexpected(
      Problem{HttpError::Kind::Connect, TlsContext::handshake_failure(stream.native_handle(), peer, ec)});
}

template <class Use>
decltype(auto) Connection::through(Use&& use) {
  if (tunnelled_tls_) return use(*tunnelled_tls_);
  if (tls_) return use(*tls_);
  return use(*socket_);
}

Awaitable<tl::expected<void, Problem>> Connection::connect(const Origin& to, bool is_proxy,
                                                           const HttpClientSettings& settings) {
  const auto started = Clock::now();
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  const auto address = asio::ip::make_address(to.host, ec);
  if (!ec) {
    endpoints.emplace_back(address, to.port);
  } else {
    resolver_.emplace(socket_->get_executor());
    auto results = co_await resolver_->async_resolve(to.host, std::to_string(to.port), TcpResolver::numeric_service,
                                                     asio::redirect_error(use_awaitable, ec));
    resolver_.reset();
    if (ec)
      co_return tl::unexpected(failure(is_proxy ? cause::kCouldntResolveProxy : cause::kCouldntResolveHost,
                                       fmt::format("Could not resolve {}: {}", is_proxy ? "proxy" : "host", to.host)));
    for (const auto& result : results) endpoints.push_back(result.endpoint());
  }
  co_await asio::async_connect(*socket_, endpoints, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    co_return tl::unexpected(
        failure(cause::kCouldntConnect, fmt::format("Failed to connect to {} port {} after {} ms: {}", to.host, to.port,
                                                    elapsed.count(), ec.message())));
  }
  // Options that fail to apply cost only what they were for.
  const int keepalive = static_cast<int>(settings.tcp_keepalive.count());
  socket_->set_option(tcp::no_delay(true), ec);
  socket_->set_option(asio::socket_base::keep_alive(true), ec);
  socket_->set_option(KeepIdle(keepalive), ec);
  socket_->set_option(KeepInterval(keepalive), ec);
  co_return tl::expected<void, Problem>();
}

Awaitable<tl::expected<void, Problem>> Connection::tunnel(const RequestPlan& plan) {
  const std::string head = connect_head(plan.origin, *plan.proxy);
  const std::vector<asio::const_buffer> buffers{asio::buffer(head)};
  boost::system::error_code ec;
  co_await write(buffers, ec);
  if (ec)
    co_return tl::unexpected(failure(cause::kCouldntConnect, fmt::format("Proxy CONNECT aborted: {}", ec.message())));
  // The proxy answers with a head alone; the server speaks only after our TLS hello.
  for (;;) {
    const std::string_view answer = input();
    if (const auto end = answer.find("\r\n\r\n"); end != std::string_view::npos) {
      const int status = answer_status(answer);
      consume(end + 4);
      if (status / 100 == 2) co_return tl::expected<void, Problem>();
      // The proxy was reached and answered: its refusal is a failed receive, not a failure to
      // connect.
      if (problem_) co_return tl::unexpected(*problem_);
      co_return tl::unexpected(Problem{HttpError::Kind::Request,
                                       {cause::kRecvError, fmt::format("CONNECT tunnel failed, response {}", status)}});
    }
    if (answer.size() >= kConnectAnswerLimit)
      co_return tl::unexpected(failure(cause::kCouldntConnect, "CONNECT tunnel failed, answer head too long"));
    co_await read_some(kConnectAnswerLimit, ec);
    if (ec)
      co_return tl::unexpected(failure(cause::kCouldntConnect, fmt::format("Proxy CONNECT aborted: {}", ec.message())));
  }
}

Problem Connection::failure(const char* summary, std::string detail) const {
  if (problem_) return *problem_;
  return Problem{HttpError::Kind::Connect, {summary, std::move(detail)}};
}

void Connection::release_input(bool keep_room) {
  if (!keep_room || input_.capacity() > kFirstReadSize) input_.shrink_to_fit();
  read_size_ = kFirstReadSize;
  drained_ = false;  // the first read of an answer has the full room: its head and often all of it
}

Awaitable<std::size_t> Connection::read_some(std::size_t limit, boost::system::error_code& ec) {
  if (!socket_ || problem_) {
    ec = asio::error::not_connected;
    co_return 0;
  }
  std::size_t room = std::min(read_size_, limit > input_.size() ? limit - input_.size() : std::size_t{1});
  // A read after one that drained the socket is likely to wait for a stream's next event, perhaps
  // for minutes beside thousands of other streams. It waits with a small room,
  // holding at most the few bytes of framing kept between events (a chunk's closing CRLF) and no
  // larger buffer. A read that fills its room is followed by one of full size, so a large answer
  // still arrives in few system calls. (Over TLS, records may wait decrypted with the socket
  // quiet: not here.) An ordinary asynchronous read, not a wait and a read: Asio re-registers the
  // socket with epoll for every wait, a system call per answer.
  if (!tls_ && drained_ && input_.size() <= kHeldWhileWaiting) {
    if (input_.capacity() > kWaitingRoom) input_.shrink_to_fit();
    room = std::min(room, kWaitingRoom - input_.size());
  }
  auto buffers = input_.prepare(room);
  const std::size_t n = co_await through(
      [&](auto& stream) { return stream.async_read_some(buffers, asio::redirect_error(use_awaitable, ec)); });
  input_.commit(n);
  drained_ = n < room;
  if (n == read_size_) read_size_ = std::min(read_size_ * 2, kReadSize);
  co_return n;
}

Awaitable<std::size_t> Connection::write_some(const std::array<asio::const_buffer, 2>& buffers,
                                              boost::system::error_code& ec) {
  if (!socket_ || problem_) {
    ec = asio::error::not_connected;
    co_return 0;
  }
  co_return co_await through(
      [&](auto& stream) { return stream.async_write_some(buffers, asio::redirect_error(use_awaitable, ec)); });
}

Awaitable<void> Connection::write(const std::vector<asio::const_buffer>& buffers, boost::system::error_code& ec) {
  if (!socket_ || problem_) {
    ec = asio::error::not_connected;
    co_return;
  }
  co_await through(
      [&](auto& stream) { return asio::async_write(stream, buffers, asio::redirect_error(use_awaitable, ec)); });
}

std::string_view Connection::input() const {
  const auto data = input_.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

bool Connection::drained() {
  if (input_.size() > 0) return false;
  // Records read from the socket but not yet decrypted wait in SSL's buffer or its input BIO, in
  // either TLS layer.
  const auto holds_records = [](SSL* ssl) {
    return SSL_has_pending(ssl) != 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) != 0;
  };
  if (tunnelled_tls_ && holds_records(tunnelled_tls_->native_handle())) return false;
  return !tls_ || !holds_records(tls_->native_handle());
}

void Connection::mark_idle() { idle_since_ = Clock::now(); }

// An idle connection is not watched while it waits: arming a wait for readiness costs a system
// call per request (Asio re-registers the socket with epoll), and this one check at reuse sees
// everything such a wait would have: bytes, the end of the connection, or an error.
bool Connection::reclaim() {
  if (!is_open()) return false;
  pollfd ready{socket_->native_handle(), POLLIN | POLLRDHUP, 0};
  return ::poll(&ready, 1, 0) == 0;
}

void Connection::fail(Problem problem) {
  if (!problem_) problem_ = std::move(problem);
  close();
}

void Connection::close() {
  boost::system::error_code ignored;
  if (resolver_) resolver_->cancel();
  if (socket_) socket_->close(ignored);
  if (watchdog_) watchdog_->cancel();
  watcher_ = nullptr;
}

void Connection::abandon() {
  fail(Problem{HttpError::Kind::Request, {cause::kContextShutDown}});
  tunnelled_tls_.reset();
  tls_.reset();
  resolver_.reset();
  socket_.reset();
  watchdog_.reset();
}

void Connection::watch(Watcher* watcher) {
  watcher_ = watcher;
  rearm();
}

// The timer is armed lazily: a deadline later than the one it waits for leaves it alone, and it
// re-arms itself for the real deadline when it wakes early. Re-arming an asio timer for each
// request costs a system call whenever it is the io_context's earliest.
void Connection::rearm() {
  if (watcher_ == nullptr || !watchdog_) return;
  const auto due = watcher_->deadline();
  if (due == Clock::time_point::max() || (armed_ && armed_for_ <= due)) return;
  armed_ = true;
  armed_for_ = due;
  watchdog_->expires_at(due);
  watchdog_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;  // re-armed, or closed
    if (auto self = weak.lock()) self->on_watchdog();
  });
}

void Connection::on_watchdog() {
  armed_ = false;
  armed_for_ = Clock::time_point::max();
  if (watcher_ == nullptr) return;
  const auto now = Clock::now();
  if (watcher_->deadline() <= now) watcher_->on_deadline(now);
  rearm();
}

// ---------------------------------------------------------------------------------------------
// NativePool

NativePool::NativePool(Executor executor, HttpClientSettings settings)
    : executor_(std::move(executor)), settings_(settings), sweeper_(std::in_place, executor_) {}

NativePool::~NativePool() {
  // The client is gone: its idle HTTP/2 connections close now, busy ones once their streams end.
  for (auto& session : std::vector(sessions_)) session->orphan();
}

std::shared_ptr<Connection> NativePool::take(const PoolKey& key) {
  sweep();
  for (std::size_t i = idle_.size(); i-- > 0;) {
    if (!(idle_[i]->key() == key)) continue;
    auto connection = std::move(idle_[i]);
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    if (!connection->reclaim()) {
      connection->close();
      continue;
    }
    peak_in_use_ = std::max(peak_in_use_, ++in_use_);
    return connection;
  }
  return nullptr;
}

std::shared_ptr<Connection> NativePool::make(const PoolKey& key) {
  auto connection = std::make_shared<Connection>(executor_, key, weak_from_this());
  live_.insert(connection.get());
  peak_in_use_ = std::max(peak_in_use_, ++in_use_);
  return connection;
}

std::shared_ptr<H2Session> NativePool::h2_with_room(const PoolKey& key, const H2Session* other_than) {
  std::shared_ptr<H2Session> best;
  for (const auto& session : sessions_) {
    if (session.get() == other_than || !(session->key() == key) || !session->has_room()) continue;
    if (!best || (session->is_open() && !best->is_open()) ||
        (session->is_open() == best->is_open() && session->streams() > best->streams()))
      best = session;
  }
  return best;
}

std::shared_ptr<H2Session> NativePool::add_session(const PoolKey& key) {
  auto session = std::make_shared<H2Session>(executor_, key, weak_from_this(), settings_,
                                             streams_allowed(key, H2Session::kMaxStreams));
  live_sessions_.insert(session.get());
  sessions_.push_back(session);
  return session;
}

void NativePool::forget(H2Session* session) {
  std::erase_if(sessions_, [&](const auto& s) { return s.get() == session; });
}

NativePool::Learned* NativePool::learned_for(const PoolKey& key) {
  for (Learned& known : learned_)
    if (known.key == key) return &known;
  return nullptr;
}

bool NativePool::speaks_http1(const PoolKey& key) const {
  return std::any_of(learned_.begin(), learned_.end(), [&](const Learned& l) { return l.key == key && !l.http2; });
}

void NativePool::learned(const PoolKey& key, bool http2) {
  if (Learned* known = learned_for(key))
    known->http2 = http2;
  else
    learned_.push_back({key, http2, std::nullopt});
}

std::size_t NativePool::streams_allowed(const PoolKey& key, std::size_t limit) const {
  for (const Learned& known : learned_)
    if (known.key == key && known.streams) return std::min(limit, *known.streams);
  return limit;
}

void NativePool::learned_streams(const PoolKey& key, std::size_t allowed) {
  if (Learned* known = learned_for(key)) known->streams = allowed;
}

void NativePool::give_back(std::shared_ptr<Connection> connection) {
  if (shut_down_ || !connection->is_open() || !connection->drained() || settings_.pool_idle_timeout.count() <= 0)
    return;
  // The connections a busy worker reuses at once keep their read buffer, which it would otherwise
  // allocate anew for every answer; past the first few, an idle connection holds none, however
  // many a burst left behind.
  connection->release_input(idle_.size() < kIdleWithRoom);
  connection->mark_idle();
  idle_.push_back(std::move(connection));
  // As many idle connections as were ever in use at once are kept, so that a lull does not close
  // what the next burst needs.
  if (idle_.size() > std::max(kMinIdle, peak_in_use_)) idle_.erase(idle_.begin());
  arm_sweeper();
}

// One wait at a time, for the connection idle longest: the timer is re-armed about once per
// idle period, not once per request.
void NativePool::arm_sweeper() {
  if (sweeping_ || !sweeper_ || idle_.empty()) return;
  sweeping_ = true;
  sweeper_->expires_at(idle_.front()->idle_since() + settings_.pool_idle_timeout);
  sweeper_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    self->sweeping_ = false;
    self->sweep();
    self->arm_sweeper();
  });
}

void NativePool::sweep() {
  const auto oldest = Connection::Clock::now() - settings_.pool_idle_timeout;
  auto fresh = std::find_if(idle_.begin(), idle_.end(), [&](const auto& c) { return c->idle_since() > oldest; });
  idle_.erase(idle_.begin(), fresh);
}

void NativePool::shut_down() {
  shut_down_ = true;
  sweeper_.reset();
  idle_.clear();
  const std::vector<H2Session*> sessions(live_sessions_.begin(), live_sessions_.end());
  for (H2Session* session : sessions) session->abandon();
  sessions_.clear();
  const std::vector<Connection*> live(live_.begin(), live_.end());
  for (Connection* connection : live) connection->abandon();
}

}  // namespace quorvane::detail
