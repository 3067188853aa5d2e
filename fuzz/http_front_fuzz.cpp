// The connection front, bytes in and answers out. Whatever a client sends, in HTTP/1.1 or in
// cleartext HTTP/2, a handler only ever sees a well-formed request, and every answer a handler
// gives reaches the client as the handler gave it (over HTTP/2 an answer may also be dropped, when
// the client resets its stream or breaks the protocol; over HTTP/1.1 never). An HTTP/1.1 exchange
// gives the same bytes back however the client's bytes are split, since the server reads them as
// a stream.
//
// The first byte of an input steers the client:
//   bits 0-2  how many following bytes describe a split (0..7); each, used in turn and
//             cyclically, is the size of the next write (0 meaning one). With none, the bytes go
//             out in one write and there is nothing to compare against.
//   bits 3-5  all set (one input in eight): the first NUL byte of the payload stands for a filler
//             of about the body limit, bits 6-7 choosing it around the limit, so that refused and
//             just-accepted bodies are reached without megabyte inputs.
// The rest is what the client sends; once the server has answered, the client shuts down its
// sending side and reads until the server closes.
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/async.hpp"
#include "server/connection.hpp"

using namespace quorvane;
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kHealthBody = R"({"status":"ok"})";
// The empty chunk must not end an HTTP/1.1 chunked body early.
const std::array<std::string, 3> kChunks = {"alpha", "", "beta-gamma"};
constexpr std::string_view kStreamedBody = "alphabeta-gamma";

// Short, so that nothing a client leaves unfinished can hold a run up; the client always ends its
// side, so these rarely fire at all.
constexpr ConnectionLimits kTimeouts{std::chrono::milliseconds(100), std::chrono::milliseconds(100)};
// Far above what any exchange takes (a few milliseconds); reaching it means something hangs.
constexpr auto kDeadline = std::chrono::seconds(2);

std::string_view reply_under_check;  // shown with a failure: the crash alone rarely tells why

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "http_front: %s\n", why);
  if (!reply_under_check.empty()) {
    std::string shown;
    for (unsigned char c : reply_under_check.substr(0, 4096)) {
      if (c == '\n' || (c >= 0x20 && c < 0x7f))
        shown += static_cast<char>(c);
      else
        shown += fmt::format("\\x{:02x}", c);
    }
    std::fprintf(stderr, "http_front: the reply (%zu bytes):\n%s\n", reply_under_check.size(), shown.c_str());
  }
  std::fflush(stderr);
  __builtin_trap();
}

// One handler call and the answer the client must receive for it.
struct Call {
  std::string route;
  std::string method;
  int status;
  std::string body;  // as it reaches the client: nothing for HEAD
  bool operator==(const Call&) const = default;
};
std::vector<Call> calls;  // of the exchange under way

bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

void check_request(const HttpRequest& req) {
  if (req.method.empty() || req.target.empty()) fail("a request without method or target reached a handler");
  if (req.body.size() > kMaxRequestBody) fail("a body over the limit was buffered");
  if (req.body_too_large && !req.body.empty()) fail("a refused body was kept");
  const std::string* length = nullptr;
  int lengths = 0;
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || name.front() == ':') fail("a header without a proper name reached a handler");
    for (char c : name)
      if (c >= 'A' && c <= 'Z') fail("a header name is not lower case");
    if (name == "content-length") {
      length = &value;
      ++lengths;
    }
  }
  // A body taken in whole is as long as declared.
  if (lengths == 1 && !req.body_too_large && !req.header("transfer-encoding") && all_digits(*length) &&
      std::stoull(*length) != req.body.size())
    fail("a body differs from its declared length");
}

HttpResponse answer(HttpRequest& req, std::string route, HttpResponse res, std::string body_seen) {
  check_request(req);
  res.headers.emplace_back("x-route", route);
  calls.push_back({std::move(route), req.method, res.status, req.method == "HEAD" ? std::string() : body_seen});
  return res;
}

class FewChunks final : public BodyStream {
 public:
  Awaitable<tl::expected<std::optional<std::string>, std::string>> next() override {
    if (next_ == kChunks.size()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(kChunks[next_++]);
  }

 private:
  std::size_t next_ = 0;
};

std::shared_ptr<const Router> router() {
  static const auto instance = [] {
    auto r = std::make_shared<Router>();
    r->add("/health", [](HttpRequest& req) -> Awaitable<HttpResponse> {
      co_return answer(req, "health", HttpResponse::json(200, std::string(kHealthBody)), std::string(kHealthBody));
    });
    r->add("/echo", [](HttpRequest& req) -> Awaitable<HttpResponse> {
      std::string body = req.body_too_large ? "too large" : std::to_string(req.body.size());
      co_return answer(req, "echo", HttpResponse::text(req.body_too_large ? 413 : 200, body), body);
    });
    r->add("/stream", [](HttpRequest& req) -> Awaitable<HttpResponse> {
      HttpResponse res = HttpResponse::empty(200);
      res.headers.emplace_back("content-type", "text/plain");
      res.stream = std::make_unique<FewChunks>();
      co_return answer(req, "stream", std::move(res), std::string(kStreamedBody));
    });
    return std::shared_ptr<const Router>(std::move(r));
  }();
  return instance;
}

asio::io_context& io() {
  static asio::io_context ctx{1};
  return ctx;
}

using Client = asio::local::stream_protocol::socket::rebind_executor<Executor>::other;

// Lets the server read what was written before the next write, so that the two arrive as reads
// of their own instead of merging in the socket (bounded: the server may have stopped reading).
Awaitable<void> until_read(Client& client) {
  for (int i = 0; i < 64; ++i) {
    int queued = 0;
    if (::ioctl(client.native_handle(), SIOCOUTQ, &queued) != 0 || queued == 0) co_return;
    co_await asio::post(client.get_executor(), use_awaitable);
  }
}

// Waits until the server has read everything and, for a while, sent nothing more: it has answered
// all it can. The server does its work on this thread, so a few quiet rounds of the loop suffice.
Awaitable<void> until_quiet(Client& client, const std::string& reply) {
  std::size_t seen = reply.size();
  for (int calm = 0, round = 0; calm < 16 && round < 4096; ++round) {
    co_await asio::post(client.get_executor(), use_awaitable);
    int queued = 0;
    const bool consumed = ::ioctl(client.native_handle(), SIOCOUTQ, &queued) != 0 || queued == 0;
    calm = consumed && reply.size() == seen ? calm + 1 : 0;
    seen = reply.size();
  }
}

Awaitable<void> write_side(Client& client, std::string_view payload, std::span<const std::size_t> sizes,
                           std::size_t scale, const std::string& reply) {
  boost::system::error_code ec;
  std::size_t turn = 0;
  for (std::size_t pos = 0; pos < payload.size();) {
    std::size_t n = sizes.empty() ? payload.size() : sizes[turn++ % sizes.size()] * scale;
    n = std::min(n, payload.size() - pos);
    co_await asio::async_write(client, asio::buffer(payload.substr(pos, n)), asio::redirect_error(use_awaitable, ec));
    if (ec) break;  // the server closed without reading everything
    pos += n;
    if (pos < payload.size()) co_await until_read(client);
  }
  // The server takes the end of the client's input for a client gone away (an HTTP/2 connection
  // closes on it, a streamed HTTP/1.1 body stops), so the client first lets it answer what it
  // was sent, as a client done with the connection would.
  co_await until_quiet(client, reply);
  client.shutdown(Client::shutdown_send, ec);
}

Awaitable<void> read_side(Client& client, std::string& reply) {
  std::array<char, 16 * 1024> buf;
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = co_await client.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    reply.append(buf.data(), n);
    if (ec) break;
  }
}

// Serves one connection fed with `payload` and returns every byte the server sent. On return every
// coroutine of the exchange has finished and both sockets are closed.
std::string exchange(std::string_view payload, std::span<const std::size_t> sizes, std::size_t scale) {
  auto& ctx = io();
  calls.clear();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("no socket pair");
  std::string reply;
  bool served = false;
  {
    // The server takes the stream socket as TCP; the options it sets that a local socket lacks
    // fail quietly, as they would on any socket that refuses them.
    TcpSocket server(ctx);
    server.assign(asio::ip::tcp::v4(), fds[0]);
    Client client(ctx);
    client.assign(asio::local::stream_protocol(), fds[1]);

    spawn_connection(std::move(server), router(), kTimeouts, [&](const std::exception_ptr& e) {
      if (e) fail("an exception left the connection");
      served = true;
    });
    asio::co_spawn(ctx, write_side(client, payload, sizes, scale, reply), asio::detached);
    asio::co_spawn(ctx, read_side(client, reply), asio::detached);
    ctx.restart();
    try {
      ctx.run_for(kDeadline);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http_front: %s\n", e.what());
      fail("an exception left a coroutine");
    }
    // Stopped means out of work: no coroutine, timer or socket operation is left.
    if (!ctx.stopped()) fail("the exchange did not end in time");
    if (!served) fail("the connection never finished");
  }
  if (::fcntl(fds[0], F_GETFD) != -1 || ::fcntl(fds[1], F_GETFD) != -1) fail("a socket was left open");
  return reply;
}

// HTTP/1.1: the reply is a sequence of whole responses; each that a handler gave (marked by its
// route) comes in the order of the calls, with the handler's status and body, and none is missing.
// The router's own answers (404, preflight) carry no body.
void check_http1(std::string_view reply) {
  std::size_t pos = 0, next_call = 0;
  while (pos < reply.size()) {
    http::response_parser<http::string_body> parser;
    boost::system::error_code ec;
    pos += parser.put(asio::buffer(reply.substr(pos)), ec);  // the header alone: not eager
    if (ec || !parser.is_header_done()) fail("the reply is not a sequence of HTTP/1.1 responses");
    const auto& head = parser.get();
    const int status = head.result_int();
    if (status / 100 == 1) {
      if (status != 100 || !parser.is_done()) fail("an unexpected interim response");
      continue;
    }
    const Call* call = nullptr;
    if (auto route = head.find("x-route"); route != head.end()) {
      if (next_call == calls.size()) fail("an answer that no handler gave");
      call = &calls[next_call++];
      if (call->route != route->value()) fail("answers out of order");
    }
    // The answer to HEAD ends with its header, whatever length it announces.
    if (!call || call->method != "HEAD") {
      parser.eager(true);
      while (!parser.is_done()) {
        std::size_t n = parser.put(asio::buffer(reply.substr(pos)), ec);
        if (ec || n == 0) fail("a response body is malformed or cut short");
        pos += n;
      }
    }
    const std::string body = call && call->method == "HEAD" ? std::string() : parser.get().body();
    if (call) {
      if (status != call->status || body != call->body) fail("an answer differs from the handler's");
    } else if (status == 400 || status == 408 || status == 414 || status == 431) {
      // The transport refusing a request it cannot read: the last thing on the connection.
      if (pos != reply.size()) fail("a refusal followed by more");
    } else if (!body.empty() || (status != 404 && status != 200)) {
      fail("an unexpected answer from the router");
    }
  }
  if (next_call != calls.size()) fail("a handler's answer never reached the client");
}

struct InflaterDeleter {
  void operator()(nghttp2_hd_inflater* p) const { nghttp2_hd_inflate_del(p); }
};

// HTTP/2: the reply is a sequence of frames opening with the server's SETTINGS (the last may be cut
// short by the close). Each stream that was answered in full carries a handler's answer as given,
// or an empty router answer; a response never gets DATA after its end.
void check_http2(std::string_view reply) {
  nghttp2_hd_inflater* raw = nullptr;
  if (nghttp2_hd_inflate_new(&raw) != 0) fail("no HPACK inflater");
  std::unique_ptr<nghttp2_hd_inflater, InflaterDeleter> inflater(raw);

  struct Response {
    std::string status, route, body;
    bool head_done = false, ended = false;
  };
  std::map<std::uint32_t, Response> responses;
  std::string block;               // a header block spread over HEADERS and CONTINUATION
  std::uint32_t block_stream = 0;  // its stream, while it is incomplete

  auto decode = [&](std::uint32_t id) {
    Response& r = responses[id];
    if (r.head_done) fail("a second header block on one response");
    auto in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t n = nghttp2_hd_inflate_hd2(inflater.get(), &nv, &flags, in, left, 1);
      if (n < 0) fail("a response header block does not decode");
      in += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        if (name == ":status") r.status = value;
        if (name == "x-route") r.route = value;
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater.get());
        break;
      }
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
    }
    r.head_done = true;
  };

  std::size_t pos = 0;
  bool first = true;
  while (reply.size() - pos >= 9) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(reply[pos + i]); };
    const std::size_t length = (std::size_t{b(0)} << 16) | (std::size_t{b(1)} << 8) | b(2);
    const std::uint8_t type = b(3), flags = b(4);
    const std::uint32_t id = ((std::uint32_t{b(5)} << 24) | (b(6) << 16) | (b(7) << 8) | b(8)) & 0x7fffffffu;
    if (reply.size() - pos - 9 < length) break;
    std::string_view payload = reply.substr(pos + 9, length);
    pos += 9 + length;

    if (first && (type != NGHTTP2_SETTINGS || (flags & NGHTTP2_FLAG_ACK) || id != 0))
      fail("the server did not open with its SETTINGS");
    first = false;
    if (block_stream != 0 && (type != NGHTTP2_CONTINUATION || id != block_stream))
      fail("a header block was interrupted");
    if (flags & NGHTTP2_FLAG_PADDED && (type == NGHTTP2_DATA || type == NGHTTP2_HEADERS)) {
      if (payload.empty() || static_cast<std::uint8_t>(payload[0]) >= payload.size()) fail("bad padding");
      payload = payload.substr(1, payload.size() - 1 - static_cast<std::uint8_t>(payload[0]));
    }
    switch (type) {
      case NGHTTP2_DATA: {
        Response& r = responses[id];
        if (id == 0 || !r.head_done || r.ended) fail("DATA outside a response");
        r.body.append(payload);
        if (flags & NGHTTP2_FLAG_END_STREAM) r.ended = true;
        break;
      }
      case NGHTTP2_HEADERS:
        if (id == 0 || id % 2 == 0) fail("a response on a stream the client did not open");
        if (flags & NGHTTP2_FLAG_PRIORITY) payload = payload.substr(std::min<std::size_t>(5, payload.size()));
        if (flags & NGHTTP2_FLAG_END_STREAM) responses[id].ended = true;
        block.assign(payload);
        if (flags & NGHTTP2_FLAG_END_HEADERS)
          decode(id);
        else
          block_stream = id;
        break;
      case NGHTTP2_CONTINUATION:
        if (block_stream == 0) fail("CONTINUATION without a header block");
        block.append(payload);
        if (flags & NGHTTP2_FLAG_END_HEADERS) {
          decode(id);
          block_stream = 0;
        }
        break;
      default:
        break;
    }
  }

  std::vector<Call> unmatched = calls;
  for (const auto& entry : responses) {
    const Response& r = entry.second;  // a lambda cannot capture a structured binding in clang 14
    if (!r.ended) continue;            // cut short by the close
    if (r.route.empty()) {
      if (!r.body.empty() || (r.status != "404" && r.status != "200")) fail("an unexpected answer from the router");
      continue;
    }
    auto it = std::find_if(unmatched.begin(), unmatched.end(), [&](const Call& c) {
      return c.route == r.route && std::to_string(c.status) == r.status && c.body == r.body;
    });
    if (it == unmatched.end()) fail("an HTTP/2 answer differs from every handler's");
    unmatched.erase(it);
  }
}

void check(std::string_view payload, std::string_view reply) {
  reply_under_check = reply;
  if (payload.starts_with(kPreface))
    check_http2(reply);
  else
    check_http1(reply);
  reply_under_check = {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)sigpipe_ignored;
  if (size == 0) return 0;
  const std::size_t header = std::min<std::size_t>(data[0] & 7, size - 1);
  const bool amplify = (data[0] & 0x38) == 0x38;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < header; ++i) sizes.push_back(data[1 + i] == 0 ? 1 : data[1 + i]);

  std::string payload(reinterpret_cast<const char*>(data) + 1 + header, size - 1 - header);
  std::size_t scale = 1;
  if (amplify) {
    const std::size_t filler = kMaxRequestBody - 64 + 64 * (data[0] >> 6);
    std::size_t at = payload.find('\0');
    if (at == std::string::npos)
      at = payload.size();
    else
      payload.erase(at, 1);
    payload.insert(at, filler, 'x');
    scale = 4096;  // a few hundred writes at most, not thousands
  }

  const std::string whole = exchange(payload, {}, 1);
  check(payload, whole);
  if (sizes.empty()) return 0;

  const std::vector<Call> whole_calls = calls;
  const std::string split = exchange(payload, sizes, scale);
  check(payload, split);
  if (payload.starts_with(kPreface)) return 0;  // frames and their order legitimately vary
  if (split != whole || calls != whole_calls) {
    // A timer firing under a loaded machine can end a connection early; only a difference that
    // comes back on a second try is the server's.
    const std::string again_whole = exchange(payload, {}, 1);
    const std::string again_split = exchange(payload, sizes, scale);
    if (again_whole != again_split) fail("the answer depends on how the request bytes were split");
  }
  return 0;
}
