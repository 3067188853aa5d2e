#pragma once
// The connections of the native client: one `NativePool` per client and io_context (see
// http/context_pools.hpp) keeps the idle ones for reuse and closes them when they have been idle
// too long. Internal to the HTTP client; include it only from src/http.
//
// Threading: everything here runs on the pool's io_context thread, or after it has stopped.
//
// Lifetime: an HTTP/1.1 connection carries one request at a time for the exchange that holds it,
// and goes back to the pool between requests. An HTTP/2 one belongs to its session
// (http/h2_session.hpp), which the pool keeps while it is open, busy or idle. When the io_context
// shuts down, every session and connection, idle or in use, is failed and drops its Asio objects,
// so an exchange or stream still held afterwards finds it closed and touches no Asio service.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <tl/expected.hpp>

#include "http/async.hpp"
#include "http/backend.hpp"
#include "http/client.hpp"
#include "http/context_pools.hpp"
#include "http/native_request.hpp"
#include "http/tls_context.hpp"

namespace quorvane::detail {

class NativePool;
class H2Session;

// Which connections can carry a request: the same server, reached the same way.
struct PoolKey {
  Origin origin;
  std::string proxy_url;  // empty: direct
  friend bool operator==(const PoolKey&, const PoolKey&) = default;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  // The exchange using the connection, which decides when its time is up.
  class Watcher {
   public:
    // The earliest moment its time could be up; Clock::time_point::max() for never.
    virtual Clock::time_point deadline() const = 0;
    // A deadline has come (perhaps one that has moved since): fail the connection if time is up.
    virtual void on_deadline(Clock::time_point now) = 0;

   protected:
    ~Watcher() = default;
  };

  Connection(const Executor& executor, PoolKey key, std::weak_ptr<NativePool> pool);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const PoolKey& key() const { return key_; }
  bool is_open() const { return socket_ && socket_->is_open() && !problem_; }
  // Requests this connection has carried before the current one.
  std::size_t reuses() const { return requests_; }
  void count_request() { ++requests_; }

  // Connects to the key's server (through its proxy, if any), within the watcher's deadlines:
  // resolving, TCP with the settings' options, the TLS handshake with an https:// proxy, the
  // proxy's tunnel, the TLS handshake with the server (offering HTTP/2 if the settings allow).
  // `tls` may be null when neither the server nor the proxy is reached over TLS.
  Awaitable<tl::expected<void, Problem>> open(const RequestPlan& plan, const HttpClientSettings& settings,
                                              const std::shared_ptr<TlsContext>& tls);

  // Reads once from the connection into `input`, so that at most `limit` bytes wait there.
  Awaitable<std::size_t> read_some(std::size_t limit, boost::system::error_code& ec);
  // Writes once some of `buffers` (any number of bytes).
  Awaitable<std::size_t> write_some(const std::array<boost::asio::const_buffer, 2>& buffers,
                                    boost::system::error_code& ec);
  // Writes all of `buffers`.
  Awaitable<void> write(const std::vector<boost::asio::const_buffer>& buffers, boost::system::error_code& ec);
  // Whether the server chose HTTP/2 in the TLS handshake.
  bool http2() const { return http2_; }
  // Bytes received and not yet consumed.
  std::string_view input() const;
  // Whether nothing the server sent waits unread, in `input` or in the TLS layer: only then was
  // the last answer read to its exact end, and may the connection carry another request.
  bool drained();
  void consume(std::size_t n) { input_.consume(n); }
  // Readies the connection to wait idle: it holds no read buffer, or with `keep_room` one of at
  // most the first read's size, for the next answer.
  void release_input(bool keep_room);

  // Why the connection was failed, if it was (a deadline, the io_context's shutdown).
  const std::optional<Problem>& problem() const { return problem_; }
  // Closes the connection because of `problem`: what is pending on it ends.
  void fail(Problem problem);
  void close();
  // The io_context is going: fail and drop every Asio object.
  void abandon();

  // The watchdog: `watcher` is asked about its deadline until `unwatch`.
  void watch(Watcher* watcher);
  void unwatch() { watcher_ = nullptr; }
  // The watcher's deadline may have come nearer: wake up in time for it.
  void rearm();

  Clock::time_point idle_since() const { return idle_since_; }
  // The connection goes idle in the pool.
  void mark_idle();
  // Takes the connection out of idleness for a request: false if anything has arrived meanwhile
  // (bytes, the end of the connection or an error), since what arrives on an idle connection
  // answers no request. Such a connection is closed then, or when it has been idle too long.
  bool reclaim();

 private:
  void on_watchdog();
  Awaitable<tl::expected<void, Problem>> connect(const Origin& to, bool is_proxy, const HttpClientSettings& settings);
  Awaitable<tl::expected<void, Problem>> tunnel(const RequestPlan& plan);
  // The TLS handshake of `stream` with `peer`, its session kept under `session_key`.
  template <class Stream>
  Awaitable<tl::expected<void, Problem>> handshake(Stream& stream, const Origin& peer, const std::string& session_key,
                                                   bool offer_http2);
  // Calls `use` with the stream the exchanges' bytes go through: the innermost of the socket,
  // the TLS over it and the TLS inside that.
  template <class Use>
  decltype(auto) through(Use&& use);
  // The failure of an operation that ended with `ec`: the watchdog's reason if it closed us.
  Problem failure(const char* summary, std::string detail) const;

  PoolKey key_;
  std::weak_ptr<NativePool> pool_;
  using TlsStream = boost::asio::ssl::stream<TcpSocket&>;
  using TunnelledTlsStream = boost::asio::ssl::stream<TlsStream&>;

  // The session keys outlive the TLS streams, whose SSL objects point at them.
  std::string session_key_;
  std::string tunnelled_session_key_;
  std::shared_ptr<TlsContext> tls_context_;  // the sessions of both TLS streams are saved through it
  std::optional<TcpSocket> socket_;
  // TLS with the first hop: the server, or an https:// proxy. Each is made only where it is used:
  // a plain connection, of which thousands may carry held streams, has no room for them.
  std::unique_ptr<TlsStream> tls_;
  // TLS with the server inside the tunnel through an https:// proxy's TLS.
  std::unique_ptr<TunnelledTlsStream> tunnelled_tls_;
  std::optional<TcpResolver> resolver_;  // only while opening
  std::optional<SteadyTimer> watchdog_;
  bool armed_ = false;
  Clock::time_point armed_for_ = Clock::time_point::max();
  Watcher* watcher_ = nullptr;
  boost::beast::flat_buffer input_;
  std::size_t read_size_;  // the room of the next read
  bool drained_ = false;   // the last read took less than its room: the next one may wait
  std::optional<Problem> problem_;
  std::size_t requests_ = 0;
  Clock::time_point idle_since_;
  bool http2_ = false;
};

class NativePool : public ContextPool, public std::enable_shared_from_this<NativePool> {
 public:
  // Idle connections kept at least (nginx's default per worker).
  static constexpr std::size_t kMinIdle = 64;

  NativePool(Executor executor, HttpClientSettings settings);
  ~NativePool() override;

  const Executor& executor() const { return executor_; }
  const HttpClientSettings& settings() const { return settings_; }
  bool is_shut_down() const { return shut_down_; }

  // The most recently used idle connection to `key`, or null; ones idle too long are closed.
  std::shared_ptr<Connection> take(const PoolKey& key);
  // A new connection to `key`, not yet open.
  std::shared_ptr<Connection> make(const PoolKey& key);
  // Keeps `connection`, open and between requests, for the next request to its server.
  void give_back(std::shared_ptr<Connection> connection);
  // An exchange is done with a connection, kept or not.
  void released() { --in_use_; }

  // An HTTP/2 connection to `key` (but `other_than`) with room for another stream, or one being
  // opened that may turn out to be one; null when there is none. The open ones are preferred,
  // the fullest first, so that requests gather on as few connections as they fit in.
  std::shared_ptr<H2Session> h2_with_room(const PoolKey& key, const H2Session* other_than = nullptr);
  // The session of a connection to `key` being opened, which other requests may join meanwhile.
  std::shared_ptr<H2Session> add_session(const PoolKey& key);
  // Whether connections to `key` are known to speak HTTP/1.1: none waits for another to open then.
  bool speaks_http1(const PoolKey& key) const;
  void learned(const PoolKey& key, bool http2);
  // The streams at once the server of `key` last allowed over HTTP/2, for as many requests to
  // join a connection still opening; `limit` when not known.
  std::size_t streams_allowed(const PoolKey& key, std::size_t limit) const;
  void learned_streams(const PoolKey& key, std::size_t allowed);

  void shut_down() override;

 private:
  friend class Connection;
  friend class H2Session;
  void forget(Connection* connection) { live_.erase(connection); }
  // A session is closed: no request may join it any more.
  void forget(H2Session* session);
  void gone(H2Session* session) { live_sessions_.erase(session); }
  // Closes the connections idle too long.
  void sweep();
  void arm_sweeper();

  Executor executor_;
  HttpClientSettings settings_;
  std::vector<std::shared_ptr<Connection>> idle_;     // the longest idle first
  std::unordered_set<Connection*> live_;              // every connection, for the shutdown
  std::vector<std::shared_ptr<H2Session>> sessions_;  // open or opening
  std::unordered_set<H2Session*> live_sessions_;      // every session, for the shutdown
  // What servers were found to speak, by key.
  struct Learned {
    PoolKey key;
    bool http2 = false;
    std::optional<std::size_t> streams;
  };
  Learned* learned_for(const PoolKey& key);
  std::vector<Learned> learned_;
  std::optional<SteadyTimer> sweeper_;
  bool sweeping_ = false;
  std::size_t in_use_ = 0;
  std::size_t peak_in_use_ = 0;
  bool shut_down_ = false;
};

}  // namespace quorvane::detail
