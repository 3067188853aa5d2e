#include "http/native_backend.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/async.hpp"
#include "http/h2_session.hpp"
#include "http/native_pool.hpp"
#include "http/native_request.hpp"
#include "http/response_reader.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane::detail {

namespace asio = boost::asio;
using Clock = Connection::Clock;

namespace {

// A Content-Length beyond this is not trusted for reserving the whole body up front.
constexpr std::uint64_t kMaxReserve = std::uint64_t{64} * 1024 * 1024;
// Decoded bytes a whole-body read appends per step.
constexpr std::size_t kWholeStep = std::size_t{1024} * 1024;
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
// Tries at a request over HTTP/2: a connection joined that never opened, and an unprocessed
// stream sent again, each cost one.
constexpr int kRounds = 4;

// The head and body of a request, shared with the writer that sends what the first write left.
struct Outgoing {
  std::shared_ptr<const Outbound> request;
  std::shared_ptr<const std::string> body;

  const std::string& head() const { return request->plan.head; }
  std::size_t size() const { return head().size() + body->size(); }
  // What is left to send once `sent` bytes have gone: one gathered write, the body not copied.
  std::array<asio::const_buffer, 2> from(std::size_t sent) const {
    const std::size_t in_head = std::min(sent, head().size());
    const std::size_t in_body = sent - in_head;
    return {asio::buffer(head().data() + in_head, head().size() - in_head),
            asio::buffer(body->data() + in_body, body->size() - in_body)};
  }
};

// Gives up a session that others may have joined while its connection opened, unless it started.
struct Opening {
  std::shared_ptr<H2Session> session;
  ~Opening() {
    if (session) session->give_up();
  }
};

bool is_end_of_stream(const boost::system::error_code& ec) {
  // A TLS server that closes without close_notify ends a body the same way a TCP one does.
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// One request and its response on a connection of the pool. It is the body source of a stream,
// and the watcher of its connection's deadlines. Used on the pool's io_context thread.
class Exchange final : public NativeResponse,
                       public Connection::Watcher,
                       public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<NativePool> pool, std::shared_ptr<const Outbound> request,
           std::shared_ptr<const std::string> body)
      : pool_(std::move(pool)),
        request_(std::move(request)),
        limits_(pool_->settings(), *request_),
        outgoing_(std::make_shared<Outgoing>(Outgoing{request_, std::move(body)})) {}
  ~Exchange() override { release_connection(false); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Sends the request and awaits the head of its answer; or, where the connection it opened
  // speaks HTTP/2, leaves the request to the session it started there (see `upgraded`).
  Awaitable<tl::expected<void, HttpError>> start(std::shared_ptr<TlsContext> tls);
  const std::shared_ptr<H2Session>& upgraded() const { return upgraded_; }

  HttpResponseHead take_head() override { return std::move(reader_->head()); }
  const HttpResponseHead& head() const override { return reader_->head(); }
  std::size_t buffered_high_water() const override { return high_water_; }
  std::size_t request_body_held() const override { return outgoing_ ? outgoing_->body->size() : 0; }

  Clock::time_point deadline() const override;
  void on_deadline(Clock::time_point now) override;

 private:
  static Awaitable<void> write_rest(std::weak_ptr<Exchange> self, std::shared_ptr<Connection> connection,
                                    std::shared_ptr<const Outgoing> outgoing, std::size_t sent);
  Awaitable<tl::expected<void, Problem>> send();
  Awaitable<tl::expected<void, Problem>> read_head();
  Awaitable<tl::expected<bool, HttpError>> read_body(std::string& out, std::size_t max) override;
  std::optional<tl::expected<bool, HttpError>> read_buffered(std::string& out, std::size_t max) override;
  std::optional<std::uint64_t> declared_length() const override { return reader_->declared_length(); }
  void reader_back() override { last_progress_ = Clock::now(); }
  // Reads once more from the connection, the watchdog minding the silence.
  Awaitable<boost::system::error_code> receive(std::size_t limit);
  // The awaiting coroutine was cancelled: the exchange ends and the await throws.
  Awaitable<void> unwind_if_cancelled();
  void written(const boost::system::error_code& ec);
  void release_body_if_sent();
  Problem receive_failure(const boost::system::error_code& ec) const;
  tl::unexpected<HttpError> fail(Problem problem) override;
  void release_connection(bool keep);
  RequestLimits::Phase phase() const {
    return {connecting_, reader_->head_done(), reading_, last_progress_, last_sent_};
  }

  std::shared_ptr<NativePool> pool_;
  std::shared_ptr<const Outbound> request_;
  RequestLimits limits_;
  std::shared_ptr<Outgoing> outgoing_;  // released once sent and answered
  std::shared_ptr<Connection> connection_;
  std::optional<ResponseReader> reader_;
  std::shared_ptr<H2Session> upgraded_;

  Clock::time_point last_progress_;
  Clock::time_point last_sent_ = limits_.started();
  bool connecting_ = false;
  bool reading_ = false;
  bool sent_ = false;
  bool finished_ = false;
  std::optional<HttpError> error_;
  std::size_t received_ = 0;
  std::size_t high_water_ = 0;
};

Awaitable<tl::expected<void, HttpError>> Exchange::start(std::shared_ptr<TlsContext> tls) {
  const HttpClientSettings& settings = pool_->settings();
  const RequestPlan& plan = request_->plan;
  const PoolKey key{plan.origin, plan.proxy ? plan.proxy->url : std::string()};
  const bool http2 = plan.origin.tls && settings.http2;
  for (bool retry = false;; retry = true) {
    connection_ = retry ? nullptr : pool_->take(key);
    const bool reused = connection_ != nullptr;
    reader_.emplace();
    received_ = 0;
    if (!reused) {
      connection_ = pool_->make(key);
      // Requests to the same server that come meanwhile wait for this connection, should it
      // speak HTTP/2, rather than each open one of their own.
      Opening opening{http2 && !pool_->speaks_http1(key) ? pool_->add_session(key) : nullptr};
      connecting_ = true;
      connection_->watch(this);
      auto opened = co_await connection_->open(plan, settings, tls);
      connecting_ = false;
      if (!opened) {
        co_await unwind_if_cancelled();
        co_return fail(std::move(opened.error()));
      }
      if (http2) pool_->learned(key, connection_->http2());
      if (connection_->http2()) {
        upgraded_ = opening.session ? std::move(opening.session) : pool_->add_session(key);
        connection_->unwatch();
        pool_->released();
        upgraded_->start(std::move(connection_));
        co_return tl::expected<void, HttpError>();
      }
    }
    connection_->watch(this);
    connection_->count_request();
    auto answered = co_await send();
    if (answered) answered = co_await read_head();
    if (answered) co_return tl::expected<void, HttpError>();
    co_await unwind_if_cancelled();
    // Nothing came back over a connection that had been idle: the server closed it meanwhile.
    if (reused && !retry && received_ == 0 && !connection_->problem()) {
      release_connection(false);
      continue;
    }
    co_return fail(std::move(answered.error()));
  }
}

Awaitable<tl::expected<void, Problem>> Exchange::send() {
  sent_ = false;
  last_progress_ = last_sent_ = Clock::now();
  boost::system::error_code ec;
  const std::size_t n = co_await connection_->write_some(outgoing_->from(0), ec);
  if (ec) {
    if (connection_->problem()) co_return tl::unexpected(*connection_->problem());
    co_return tl::unexpected(
        Problem{HttpError::Kind::Request, {cause::kSendError, fmt::format("Send failure: {}", ec.message())}});
  }
  if (n == outgoing_->size()) {
    sent_ = true;
  } else {
    // The rest goes out while the answer is awaited: a server may answer before it has read the
    // whole body.
    asio::co_spawn(pool_->executor(), write_rest(weak_from_this(), connection_, outgoing_, n), asio::detached);
  }
  co_return tl::expected<void, Problem>();
}

Awaitable<void> Exchange::write_rest(std::weak_ptr<Exchange> self, std::shared_ptr<Connection> connection,
                                     std::shared_ptr<const Outgoing> outgoing, std::size_t sent) {
  boost::system::error_code ec;
  while (sent < outgoing->size() && !ec) {
    sent += co_await connection->write_some(outgoing->from(sent), ec);
    auto exchange = self.lock();
    if (!exchange || exchange->connection_ != connection) co_return;
    exchange->last_progress_ = exchange->last_sent_ = Clock::now();
    if (sent == outgoing->size() || ec) exchange->written(ec);
  }
}

void Exchange::written(const boost::system::error_code& ec) {
  // A failed write shows in the read as well: the connection is broken either way.
  if (ec) return;
  sent_ = true;
  release_body_if_sent();
}

// A stream can outlast its request by minutes, and a request may be megabytes of context; once
// the body is sent and the answer has begun, it is never sent again.
void Exchange::release_body_if_sent() {
  if (sent_ && reader_->head_done()) outgoing_.reset();
}

Awaitable<tl::expected<void, Problem>> Exchange::read_head() {
  for (;;) {
    if (!connection_->input().empty()) {
      auto used = reader_->put_head(connection_->input());
      if (!used) co_return tl::unexpected(std::move(used.error()));
      connection_->consume(*used);
      if (reader_->head_done()) {
        reader_->head().time_to_head = Clock::now() - limits_.started();
        release_body_if_sent();
        co_return tl::expected<void, Problem>();
      }
    }
    if (auto ec = co_await receive(kNoLimit)) co_return tl::unexpected(receive_failure(ec));
  }
}

Awaitable<boost::system::error_code> Exchange::receive(std::size_t limit) {
  reading_ = true;
  connection_->rearm();
  boost::system::error_code ec;
  const std::size_t n = co_await connection_->read_some(limit, ec);
  reading_ = false;
  if (n > 0) last_progress_ = Clock::now();
  received_ += n;
  high_water_ = std::max(high_water_, connection_->input().size());
  co_return ec;
}

Problem Exchange::receive_failure(const boost::system::error_code& ec) const {
  if (connection_->problem()) return *connection_->problem();
  if (is_end_of_stream(ec) && received_ == 0)
    return {HttpError::Kind::Request, {cause::kGotNothing, "Empty reply from server"}};
  if (is_end_of_stream(ec))
    return {HttpError::Kind::Request, {cause::kRecvError, "Connection closed before the response head was complete"}};
  return {HttpError::Kind::Request, {cause::kRecvError, fmt::format("Recv failure: {}", ec.message())}};
}

std::optional<tl::expected<bool, HttpError>> Exchange::read_buffered(std::string& out, std::size_t max) {
  if (finished_) {
    if (error_) return tl::unexpected(*error_);
    return false;
  }
  const std::size_t before = out.size();
  for (;;) {
    auto used = reader_->put_body(connection_->input(), out, max);
    if (!used) return fail(std::move(used.error()));
    connection_->consume(*used);
    if (out.size() > before) return true;
    if (reader_->done()) {
      finished_ = true;
      release_connection(reader_->keep_alive() && sent_ && connection_->input().empty());
      return false;
    }
    if (reader_->has_pending() || (*used > 0 && !connection_->input().empty())) continue;
    return std::nullopt;
  }
}

Awaitable<tl::expected<bool, HttpError>> Exchange::read_body(std::string& out, std::size_t max) {
  const std::size_t before = out.size();
  for (;;) {
    if (auto step = read_buffered(out, max)) co_return std::move(*step);
    const auto ec = co_await receive(HttpResponseStream::kBufferLimit);
    if (is_end_of_stream(ec) && !connection_->problem()) {
      if (auto ended = reader_->put_eof(out, max); !ended) co_return fail(std::move(ended.error()));
      if (out.size() > before) co_return true;
      continue;
    }
    if (ec) {
      co_await unwind_if_cancelled();
      co_return fail(receive_failure(ec));
    }
  }
}

Awaitable<void> Exchange::unwind_if_cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none) co_return;
  // The connection is in the middle of an exchange: it cannot carry another. A stream read again
  // afterwards must not look complete.
  fail(Problem{HttpError::Kind::Request, {"Operation cancelled"}});
  throw boost::system::system_error(asio::error::operation_aborted);
}

Clock::time_point Exchange::deadline() const { return limits_.due(phase()); }

void Exchange::on_deadline(Clock::time_point now) {
  if (auto causes = limits_.overrun(phase(), now, received_))
    connection_->fail(Problem{HttpError::Kind::Timeout, std::move(*causes)});
}

tl::unexpected<HttpError> Exchange::fail(Problem problem) {
  const bool after_head = reader_ && reader_->head_done();
  // Past the head, every failure but a timeout or a decoding one is the body's.
  HttpError::Kind kind = problem.kind;
  if (after_head && kind != HttpError::Kind::Timeout && kind != HttpError::Kind::Decode) kind = HttpError::Kind::Body;
  error_ = http_error(kind, request_->url, after_head, std::move(problem.causes));
  finished_ = true;
  release_connection(false);
  return tl::unexpected(*error_);
}

void Exchange::release_connection(bool keep) {
  if (!connection_) return;
  connection_->unwatch();
  if (keep)
    pool_->give_back(std::move(connection_));
  else
    connection_->close();
  pool_->released();
  connection_.reset();
  if (finished_) outgoing_.reset();
}

// ---------------------------------------------------------------------------------------------
// NativeResponse

Awaitable<tl::expected<std::string, HttpError>> NativeResponse::read_all(std::size_t limit) {
  const auto too_large = [&] {
    HttpError error = fail(Problem{HttpError::Kind::Body, {cause::kFileSizeExceeded}}).value();
    error = too_large_error(error.url, limit);
    log::warn(log::targets::kServer, "{}: the transfer was cut", error.message);
    return tl::unexpected(std::move(error));
  };
  std::string body;
  if (auto length = declared_length()) {
    if (*length > limit) co_return too_large();
    body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kMaxReserve)) + kResponseBodySlack);
  }
  for (;;) {
    // Bytes go into the room the body has; a declared length is reserved whole (and the slack),
    // so such a body arrives without a copy and is parsed without one. The buffer grows by
    // doubling up to the limit and no further, and only by what has arrived: whether more follows
    // a full buffer is asked with a buffer of its own, so that a body that filled its declared
    // length is not moved to learn that it ended.
    const std::size_t room = std::min(body.capacity(), limit) - std::min(body.size(), limit);
    if (room > 0) {
      auto more = co_await read_body(body, std::min(room, kWholeStep));
      if (!more) co_return tl::unexpected(std::move(more.error()));
      if (!*more) co_return body;
      continue;
    }
    const bool full = body.size() >= limit;
    std::string beyond;
    auto more = co_await read_body(beyond, full ? 1 : std::min(kWholeStep, limit - body.size()));
    if (!more) co_return tl::unexpected(std::move(more.error()));
    if (!*more) co_return body;
    if (full) co_return too_large();
    body.reserve(std::min(limit, std::max(body.capacity() * 2, body.size() + beyond.size())));
    body.append(beyond);
  }
}

Awaitable<tl::expected<std::optional<std::string>, HttpError>> NativeResponse::next() {
  reader_back();
  std::string chunk;
  auto more = co_await read_body(chunk, HttpResponseStream::kBufferLimit);
  if (!more) co_return tl::unexpected(std::move(more.error()));
  if (!*more) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(chunk));
}

std::optional<tl::expected<std::optional<std::string>, HttpError>> NativeResponse::try_next() {
  reader_back();
  std::string chunk;
  auto more = read_buffered(chunk, HttpResponseStream::kBufferLimit);
  if (!more) return std::nullopt;
  if (!*more) return tl::unexpected(std::move(more->error()));
  if (!**more) return std::optional<std::string>();
  return std::optional<std::string>(std::move(chunk));
}

// ---------------------------------------------------------------------------------------------
// NativeBackend

NativeBackend::NativeBackend(const HttpClient& client)
    : client_(client), pools_([settings = client.settings()](const Executor& executor) -> std::shared_ptr<ContextPool> {
        return std::make_shared<NativePool>(executor, settings);
      }) {}

std::shared_ptr<TlsContext> NativeBackend::tls() const {
  std::lock_guard lock(tls_mutex_);
  if (!tls_) tls_ = std::make_shared<TlsContext>(client_.cas());
  return tls_;
}

Awaitable<tl::expected<std::shared_ptr<NativeResponse>, HttpError>> NativeBackend::exchange(
    HttpRequestData request) const {
  auto plan = plan_request(request, client_.proxies());
  if (!plan) co_return tl::unexpected(std::move(plan.error()));
  auto executor = co_await asio::this_coro::executor;
  auto pool = std::static_pointer_cast<NativePool>(pools_.pool_on(executor));
  auto tls = plan->origin.tls || (plan->proxy && plan->proxy->origin.tls) ? this->tls() : nullptr;
  const PoolKey key{plan->origin, plan->proxy ? plan->proxy->url : std::string()};
  auto outbound = std::make_shared<const Outbound>(
      Outbound{std::move(request.url), request.head_deadline, request.idle_timeout, std::move(*plan), Clock::now()});
  auto body = std::make_shared<const std::string>(std::move(request.body));
  const bool http2 = outbound->plan.origin.tls && client_.settings().http2;
  // A stream the server did not process goes once more, over another connection. A connection
  // that never came to HTTP/2 took nothing: the request tries again. Either way it joins another
  // connection being opened (or opens one) rather than every such request opening its own.
  bool retried = false;
  std::shared_ptr<const H2Session> refused;  // the connection a retry must not go over
  for (int round = 0; round < kRounds; ++round) {
    auto session = http2 ? pool->h2_with_room(key, refused.get()) : nullptr;
    if (!session) {
      auto started = std::make_shared<Exchange>(pool, outbound, body);
      if (auto head = co_await started->start(tls); !head) co_return tl::unexpected(std::move(head.error()));
      session = started->upgraded();
      if (!session) co_return started;
    }
    auto stream = std::make_shared<H2Stream>(session, outbound, body, client_.settings());
    switch (co_await stream->start()) {
      case H2Stream::Outcome::Answered:
        co_return stream;
      case H2Stream::Outcome::Failed:
        co_return tl::unexpected(stream->error());
      case H2Stream::Outcome::Unprocessed:
        if (retried) co_return tl::unexpected(stream->error());
        retried = true;
        refused = std::move(session);
        break;
      case H2Stream::Outcome::Unavailable:
        break;
    }
  }
  co_return tl::unexpected(http_error(HttpError::Kind::Request, outbound->url, false,
                                      {cause::kSendError, "HTTP/2 connections to the server could not be used"}));
}

Awaitable<HttpClient::Response> NativeBackend::post(HttpRequestData request) const {
  auto started = co_await exchange(std::move(request));
  if (!started) co_return tl::unexpected(std::move(started.error()));
  auto body = co_await (*started)->read_all(client_.settings().max_response_bytes);
  if (!body) co_return tl::unexpected(std::move(body.error()));
  HttpResponseData response;
  static_cast<HttpResponseHead&>(response) = (*started)->take_head();
  response.body = std::move(*body);
  co_return response;
}

Awaitable<HttpClient::StreamResponse> NativeBackend::post_streaming(HttpRequestData request) const {
  auto started = co_await exchange(std::move(request));
  if (!started) co_return tl::unexpected(std::move(started.error()));
  co_return HttpResponseStream(std::move(*started));
}

}  // namespace quorvane::detail
