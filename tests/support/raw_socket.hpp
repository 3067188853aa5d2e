#pragma once
// A client socket for tests that need bytes a real client would not send, or a client that reads
// as slowly as it likes: connected to 127.0.0.1 at construction, closed at destruction.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::testing {

class RawSocket {
 public:
  struct Options {
    std::optional<int> receive_buffer;  // SO_RCVBUF, set before connecting
    int read_timeout_secs = 5;          // a read waits at most this long for a byte
  };
  explicit RawSocket(std::uint16_t port) : RawSocket(port, Options{}) {}
  RawSocket(std::uint16_t port, Options options);
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // All of `data`; false if the connection fails first.
  bool send(std::string_view data);
  // One read of at most `max` bytes: empty when the peer closed or nothing came in time.
  std::string read_some(std::size_t max = 16 * 1024);
  // Reads until `done` says the bytes so far suffice, the peer closes, or a read times out.
  std::string read_until(const std::function<bool(const std::string&)>& done);
  // One whole HTTP/1.1 response with a content-length (only the head when it has none).
  std::string read_response();
  void close();

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace quorvane::testing
