#pragma once
// An HTTP/1.1 upstream on 127.0.0.1, plain or over TLS, that answers with whatever bytes a test
// scripts, whenever it scripts them: answers that are malformed, endless, trickled, or followed by
// bytes no request asked for. For tests of how the outgoing client stands up to a server that
// misbehaves. It reads each request (a head and a content-length body) and answers it with the
// next script in line, whichever connection it came on; with no script left it answers
// 200 "unscripted".
//
// It runs its own I/O thread; every public member may be called from any thread. Destruction
// closes the listener and every connection and joins the thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"

namespace quorvane::testing {

// One step of an answer: after `delay`, write `bytes` (`repeat` times over, or one byte each
// `trickle` apart); or close the connection.
struct Act {
  std::string bytes;
  std::chrono::milliseconds delay{0};
  std::size_t repeat = 1;
  std::chrono::milliseconds trickle{0};
  bool close = false;

  static Act send(std::string bytes, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // `piece` written `times` times: a large answer without holding it.
  static Act repeated(std::string piece, std::size_t times);
  static Act trickled(std::string bytes, std::chrono::milliseconds every);
  static Act hang_up(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
};

// The acts answering one request, in order. Once they are done the connection reads the next
// request, unless an act closed it.
using Script = std::vector<Act>;

class HostileUpstream {
 public:
  HostileUpstream();  // plain HTTP
  explicit HostileUpstream(TlsIdentity tls);
  ~HostileUpstream();
  HostileUpstream(const HostileUpstream&) = delete;
  HostileUpstream& operator=(const HostileUpstream&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT", or "https://HOST:PORT"

  void push(Script script);

  std::size_t requests() const;
  std::size_t connections_accepted() const;
  // True once `n` scripts have been played to their end (a client that left ends one too);
  // false on timeout.
  bool wait_for_scripts_done(std::size_t n, std::chrono::milliseconds timeout) const;

  // The head of an answer: "HTTP/1.1 {status} X\r\n", the fields, and the blank line.
  static std::string head(int status, const Headers& fields = {});
  // A whole answer with a content-length.
  static std::string answer(int status, const std::string& body, Headers fields = {});

 private:
  struct Impl;
  friend struct Impl;
  explicit HostileUpstream(const TlsIdentity* tls);
  std::optional<Script> next_script();
  void changed(const std::function<void()>& change);

  std::unique_ptr<Impl> impl_;
  std::string scheme_and_host_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Script> scripts_;
  std::size_t requests_ = 0;
  std::size_t connections_ = 0;
  std::size_t scripts_done_ = 0;
  std::thread thread_;
};

}  // namespace quorvane::testing
