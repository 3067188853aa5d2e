#pragma once
// A scriptable HTTP/2 server over TLS on 127.0.0.1 for tests of the outgoing client: it stands in
// for an upstream that chooses HTTP/2 by ALPN. Tests tell it what to answer per path (JSON, a
// slow event stream, a reset, a refusal, a GOAWAY) and read back what it saw: the requests, the
// connections, the streams the client reset.
//
// It runs its own I/O thread; every public member may be called from any thread. Destruction
// closes the listener and every connection and joins the thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"

namespace quorvane::testing {

struct H2Reply {
  enum class Kind {
    Answer,  // a head, then the chunks, then the end of the stream (or a reset, see below)
    Refuse,  // RST_STREAM(REFUSED_STREAM) at once: the request was not processed
    GoAway,  // GOAWAY naming the stream before this one as the last processed, and no answer
    Silent,  // no answer at all
  };
  Kind kind = Kind::Answer;
  int status = 200;
  Headers headers;
  std::vector<Chunk> chunks;  // each written after its delay
  // Once the chunks are written the stream is reset with this code instead of ended.
  std::optional<std::uint32_t> reset_code;
  bool reset_before_head = false;  // the reset comes at once, with no head at all
  // Once the chunks are written the whole connection is closed, every stream on it cut.
  bool hang_up = false;
  // Misbehaviours. The last header sent this many more times (HPACK codes each repeat in a byte
  // or two); bytes written as they are, frames nghttp2 would never send, after the head or 50 ms
  // after the end of the stream; and the connection's bytes from the head on written one at a
  // time, this far apart.
  std::size_t repeat_last_header = 0;
  std::string raw_after_head;
  std::string raw_after_end;
  std::chrono::milliseconds trickle{0};

  static H2Reply json(int status, std::string body);
  // An event stream, content-type text/event-stream.
  static H2Reply sse(std::vector<Chunk> chunks);
  static H2Reply refuse();
  static H2Reply goaway();
  static H2Reply silent();
  H2Reply& reset_with(std::uint32_t code, bool before_head = false);
  H2Reply& with_header(std::string name, std::string value);
};

struct H2ServerOptions {
  std::uint32_t max_concurrent_streams = 100;
};

class H2Server {
 public:
  using Options = H2ServerOptions;
  // Serves `tls`'s identity, choosing "h2" by ALPN (a client that does not offer it is refused
  // the handshake).
  explicit H2Server(TlsIdentity tls, Options options = {});
  ~H2Server();
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  std::string base_url() const;  // "https://HOST:PORT"

  // The reply for every request to exactly `path`, until replaced.
  void on(std::string path, H2Reply reply);
  // A one-shot reply for `path`; queued replies go first, oldest first.
  void push(std::string path, H2Reply reply);

  std::vector<RecordedRequest> requests() const;
  std::size_t connections_accepted() const;
  std::size_t open_connections() const;
  std::size_t open_streams() const;
  // RST_STREAM frames the clients sent, by error code.
  std::size_t resets_received(std::uint32_t code) const;
  std::vector<std::vector<std::string>> alpn_offers() const;
  // Waits until `done` holds, checked whenever the server records something; false on timeout.
  bool wait_until(const std::function<bool(const H2Server&)>& done, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  friend struct Impl;
  H2Reply reply_for(const std::string& path);

  std::unique_ptr<Impl> impl_;
  std::string host_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, H2Reply, std::less<>> routes_;
  std::map<std::string, std::deque<H2Reply>, std::less<>> queues_;
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;
  std::size_t open_connections_ = 0;
  std::size_t open_streams_ = 0;
  std::map<std::uint32_t, std::size_t> resets_;
  std::vector<std::vector<std::string>> alpn_offers_;
  std::thread thread_;
};

}  // namespace quorvane::testing
