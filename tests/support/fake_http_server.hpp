#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 for tests: it stands in for the remote upstream and
// for the local LLM server. Tests tell it what to answer per path and read back what it received.
// It may serve HTTPS instead, and it answers requests sent to it as a forward proxy (with an
// absolute-form target) like any other, routed by the target's path.
//
// The server runs its own I/O thread; every public member may be called from any thread while
// it runs. Destruction closes the listener and every open connection (including ones held open
// by a `never_answer` reply) and joins the thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One piece of a chunked body, written and flushed on its own after waiting `delay`.
struct Chunk {
  std::string data;
  std::chrono::milliseconds delay{0};
  // When valid, the chunk is written only once this is ready (and `delay` has passed): a test
  // releases the next chunk when it has seen the last, instead of hoping a pause keeps them apart.
  std::shared_future<void> gate;
};

// What the server does with one request.
struct Reply {
  enum class Kind {
    Fixed,        // status, headers and a body with content-length
    Chunked,      // status, headers and a chunked body, written chunk by chunk
    NeverAnswer,  // read the request, then keep the connection open without answering
    Hangup,       // read the request, then close the connection without answering
  };
  enum class Drop {
    Close,  // orderly close (FIN): clients see a truncated chunked body
    Reset,  // RST: clients see a connection reset; bytes in flight may be lost
  };

  Kind kind = Kind::Fixed;
  int status = 200;
  Headers headers;
  std::string body;           // Fixed
  std::vector<Chunk> chunks;  // Chunked
  // Chunked only: once this many chunks are written, cut the connection without the
  // terminating chunk. More than `chunks.size()` means all chunks, then the cut.
  std::optional<std::size_t> drop_after_chunks;
  // Fixed only: the head still declares the whole body's length, but only this many body bytes
  // are written; the connection is cut `drop_delay` later (a reset can destroy bytes still in
  // flight, so a pause makes sure the client has them).
  std::optional<std::size_t> drop_after_bytes;
  std::chrono::milliseconds drop_delay{0};
  Drop drop_mode = Drop::Close;
  std::chrono::milliseconds head_delay{0};
  // When valid, nothing is sent until it is ready (a test's promise fulfilled); `head_delay`
  // runs from then. Lets a test hold answers until requests it expects have all arrived.
  std::shared_future<void> release;
  bool close_connection = false;  // answer with "connection: close" and close afterwards

  static Reply fixed(int status, std::string body, Headers headers = {});
  static Reply json(int status, std::string body);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  // A chunked response; content-type text/event-stream unless `headers` names one.
  static Reply sse(std::vector<Chunk> chunks, int status = 200, Headers headers = {});
  static Reply never_answer();
  static Reply hangup();

  // "data: {payload}\n\n", one server-sent event.
  static std::string sse_event(std::string_view payload);

  Reply& with_header(std::string name, std::string value);
  Reply& with_head_delay(std::chrono::milliseconds delay);
  Reply& held_until(std::shared_future<void> signal);
  Reply& drop_after(std::size_t chunks_sent, Drop mode = Drop::Close);
  Reply& drop_after_body_bytes(std::size_t bytes_sent, Drop mode = Drop::Close,
                               std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  Reply& closing();
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path with query, or the absolute URL a proxy is sent; as received
  Headers headers;     // names lower-cased, values as received, in arrival order
  std::string body;

  std::string path() const;  // target without scheme, authority and query
  // First value of the header, looked up case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

// What an HTTPS server needs: PEM files of its certificate chain (its own first) and key.
struct TlsIdentity {
  std::filesystem::path certificate;
  std::filesystem::path private_key;
  // The host `base_url` names; a name the certificate lists makes the URL verifiable
  // ("localhost"), one it does not list makes it fail verification. It must resolve to 127.0.0.1.
  std::string host = "127.0.0.1";
};

class FakeHttpServer {
 public:
  // Binds 127.0.0.1 on an ephemeral port and starts serving; throws if binding fails.
  FakeHttpServer();
  // The same, over TLS; throws as well if the certificate or key cannot be loaded. A client
  // that fails the handshake leaves nothing recorded.
  explicit FakeHttpServer(TlsIdentity tls);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT", or "https://HOST:PORT"

  // The reply for every request to exactly `path` (query ignored), until replaced.
  void on(std::string path, Reply reply);
  // As `on`, with each reply made from its request. Runs on the server's I/O thread: it must
  // not block, and must not call back into the server.
  using Responder = std::function<Reply(const RecordedRequest&)>;
  void answer_with(std::string path, Responder responder);
  // The reply for a path with neither a queued nor an `on` reply. Without one: 404 JSON.
  void on_default(Reply reply);
  // Queues a one-shot reply for `path`; queued replies go first, oldest first.
  void push(std::string path, Reply reply);
  // Forgets all scripted replies.
  void clear_replies();

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();
  // True once at least `n` requests have been recorded since the last clear; false on timeout.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Chunks of chunked replies written to the wire so far, over all connections.
  std::size_t chunks_written() const;
  // True once at least `n` chunks have been written; false on timeout.
  bool wait_for_chunks_written(std::size_t n, std::chrono::milliseconds timeout) const;

  // Connections accepted so far, to tell reused keep-alive connections from new ones.
  std::size_t connections_accepted() const;
  // TLS handshakes that resumed an earlier session instead of a full one.
  std::size_t tls_sessions_resumed() const;
  // The protocols each TLS client offered by ALPN, a list per handshake that offered any.
  std::vector<std::vector<std::string>> alpn_offers() const;
  // True once exactly `n` connections are open; false on timeout. The server sees a client's
  // close when it next reads or writes, not while a reply waits out a delay.
  bool wait_for_open_connections(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  Reply reply_for(const std::string& path, const RecordedRequest& request);
  void record(RecordedRequest request);
  void connection_opened();
  void session_resumed();
  void protocols_offered(std::vector<std::string> protocols);
  void connection_closed();
  void chunk_written();

  void start();

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::string scheme_and_host_;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, Reply, std::less<>> routes_;
  std::map<std::string, Responder, std::less<>> responders_;
  std::map<std::string, std::deque<Reply>, std::less<>> queues_;
  std::optional<Reply> default_reply_;
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;
  std::size_t resumed_ = 0;
  std::vector<std::vector<std::string>> alpn_offers_;
  std::size_t open_ = 0;
  std::size_t chunks_written_ = 0;

  std::thread thread_;
};

// The body of a chat completion whose first choice says `answer`: what a local LLM server answers.
std::string llm_reply(const std::string& answer);

}  // namespace quorvane::testing
