#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 for tests: it stands in for the remote upstream and
// for the local LLM server. Tests tell it what to answer per path and read back what it received.
//
// The server runs its own I/O thread; every public member may be called from any thread while
// it runs. Destruction closes the listener and every open connection (including ones held open
// by a `never_answer` reply) and joins the thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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
  std::string body;            // Fixed
  std::vector<Chunk> chunks;   // Chunked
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
  Reply& drop_after(std::size_t chunks_sent, Drop mode = Drop::Close);
  Reply& drop_after_body_bytes(std::size_t bytes_sent, Drop mode = Drop::Close,
                               std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  Reply& closing();
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path with query, as received
  Headers headers;     // names lower-cased, values as received, in arrival order
  std::string body;

  std::string path() const;  // target without the query
  // First value of the header, looked up case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeHttpServer {
 public:
  // Binds 127.0.0.1 on an ephemeral port and starts serving; throws if binding fails.
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  // The reply for every request to exactly `path` (query ignored), until replaced.
  void on(std::string path, Reply reply);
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

  // Connections accepted so far, to tell reused keep-alive connections from new ones.
  std::size_t connections_accepted() const;

 private:
  struct Impl;
  Reply reply_for(const std::string& path);
  void record(RecordedRequest request);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, Reply, std::less<>> routes_;
  std::map<std::string, std::deque<Reply>, std::less<>> queues_;
  std::optional<Reply> default_reply_;
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;

  std::thread thread_;
};

// The body of a chat completion whose first choice says `answer`: what a local LLM server answers.
std::string llm_reply(const std::string& answer);

}  // namespace quorvane::testing
