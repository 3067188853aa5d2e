#pragma once
// A raw HTTP/2 client for tests that need what a stock client does not do: many streams on one
// connection under the test's control, a stream reset while others go on, frames in any order.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace quorvane::testing {

// One HTTP/2 prior-knowledge client connection on nghttp2, driven from the test thread by
// `run_until`: every stream submitted goes out at once, on this one connection.
class H2Connection {
 public:
  struct Stream {
    std::string request_body;
    std::size_t sent = 0;
    int status = 0;
    std::string body;
    bool closed = false;
    std::uint32_t error = 0;  // the reset code when the stream did not end cleanly
    bool open_ended = false;  // its body goes on as `feed` gives it, and never ends
  };

  explicit H2Connection(std::uint16_t port) : authority_("127.0.0.1:" + std::to_string(port)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ended_ = true;
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Connection::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Connection::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Connection::on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Connection::on_frame);
    // nghttp2 holds back header blocks over 64 KiB unless told otherwise; the server must get them.
    nghttp2_option* options = nullptr;
    nghttp2_option_new(&options);
    nghttp2_option_set_max_send_header_block_length(options, 1 << 20);
    nghttp2_session_client_new2(&session_, callbacks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Connection() {
    nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  // A POST whose body never ends: what `feed` gives it is sent, then the stream waits.
  std::int32_t submit_open(const std::string& path, std::string first_bytes,
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return submit(path, std::move(first_bytes), headers, true);
  }
  void feed(std::int32_t id, const std::string& bytes) {
    streams_.at(id)->request_body += bytes;
    nghttp2_session_resume_data(session_, id);
  }

  // A POST of `body` (a GET without one), sent by the next `run_until`; returns its stream id.
  std::int32_t submit(const std::string& path, std::string body = {},
                      const std::vector<std::pair<std::string, std::string>>& headers = {}, bool open_ended = false) {
    const std::string method = body.empty() && !open_ended ? "GET" : "POST";
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "http"}, {":authority", authority_}, {":path", path}};
    fields.insert(fields.end(), headers.begin(), headers.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    auto stream = std::make_unique<Stream>();
    stream->request_body = std::move(body);
    stream->open_ended = open_ended;
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = &H2Connection::read_body;
    const bool has_body = !stream->request_body.empty() || open_ended;
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr, nullptr);
    if (id > 0) streams_[id] = std::move(stream);
    return id;
  }

  // Closes the connection at once, as a client that gives up on everything does.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ended_ = true;
  }

  // Resets stream `id` as a client giving up on it does.
  void cancel(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  // Exchanges frames until `done` holds; false if it does not within `limit` or the connection
  // ends first.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (!flush(deadline)) return done();
      if (done()) return true;
      if (Clock::now() >= deadline || ended_) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::uint8_t buf[16 * 1024];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ended_ = true;
        return done();
      }
      if (n > 0 && nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(n)) < 0) ended_ = true;
    }
  }

  const Stream& stream(std::int32_t id) const { return *streams_.at(id); }
  bool closed(std::int32_t id) const { return streams_.at(id)->closed; }
  // A setting the server announced (nghttp2's default until its SETTINGS frame has come).
  std::uint32_t remote_setting(nghttp2_settings_id id) const {
    return nghttp2_session_get_remote_settings(session_, id);
  }
  // Whether the server sent GOAWAY or closed the connection.
  bool ended() const { return ended_ || goaway_; }

 private:
  // Writes what the session has to send; false once the connection is unusable or the server
  // has not taken it by `deadline`.
  bool flush(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::send(fd_, data + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w < 0 && (errno == EAGAIN || errno == EINTR) && std::chrono::steady_clock::now() < deadline) {
          pollfd p{fd_, POLLOUT, 0};
          ::poll(&p, 1, 50);
          continue;
        }
        if (w <= 0) {
          ended_ = true;
          return false;
        }
        off += w;
      }
    }
  }

  static H2Connection* self(void* user) { return static_cast<H2Connection*>(user); }
  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, size_t length, std::uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, s->request_body.size() - s->sent);
    if (n == 0 && s->open_ended) return NGHTTP2_ERR_DEFERRED;
    std::memcpy(buf, s->request_body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->request_body.size() && !s->open_ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, size_t namelen,
                       const std::uint8_t* value, size_t valuelen, std::uint8_t, void* user) {
    Stream* s = self(user)->find(frame->hd.stream_id);
    if (s != nullptr && std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
      s->status = std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, size_t len,
                     void* user) {
    if (Stream* s = self(user)->find(id)) s->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
    if (Stream* s = self(user)->find(id)) {
      s->closed = true;
      s->error = error;
    }
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) self(user)->goaway_ = true;
    return 0;
  }

  int fd_ = -1;
  std::string authority_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  bool ended_ = false;
  bool goaway_ = false;
};

}  // namespace quorvane::testing
