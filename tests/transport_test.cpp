// The HTTP/1.1 and HTTP/2 transports in process, behind a router with test handlers.

#include <sys/socket.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "http/async.hpp"
#include "log/log.hpp"
#include "server/connection.hpp"
#include "server/listener.hpp"
#include "support/h2_connection.hpp"
#include "support/http_client.hpp"
#include "support/raw_socket.hpp"

namespace quorvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ClientResponse;
using testing::http_request;

// Yields `count` chunks "chunk-i\n", each after a short pause, then fails if asked to.
class CountingStream : public BodyStream {
 public:
  CountingStream(int count, bool fail_at_end) : count_(count), fail_(fail_at_end) {}
  Awaitable<tl::expected<std::optional<std::string>, std::string>> next() override {
    if (i_ % 2 == 1) {  // every other chunk is ready at once
      SteadyTimer pause(co_await asio::this_coro::executor, 1ms);
      co_await pause.async_wait(use_awaitable);
    }
    if (i_ < count_) co_return std::optional<std::string>("chunk-" + std::to_string(i_++) + "\n");
    if (fail_) co_return tl::unexpected(std::string("upstream went away"));
    co_return std::optional<std::string>();
  }

 private:
  int count_, i_ = 0;
  bool fail_;
};

// 3 MiB in which every 4 KiB block starts with its own letter, so that a block lost, repeated or
// out of place shows.
std::string big_body() {
  std::string body(3 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
  return body;
}

struct WaitProgress {
  std::atomic<int> began{0};
  std::atomic<int> ended{0};
};

class InProcessServer {
 public:
  explicit InProcessServer(ConnectionLimits timeouts = {})
      : acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}), timeouts_(timeouts) {
    auto router = std::make_shared<Router>();
    router->add("/echo", [](HttpRequest& req) -> Awaitable<HttpResponse> {
      auto res = HttpResponse::text(200, req.method + " " + req.target + " " + std::to_string(req.body.size()) +
                                             (req.body_too_large ? " too-large" : ""));
      if (auto* h = req.header("x-test")) res.headers.emplace_back("x-echo", *h);
      co_return res;
    });
    router->add("/throw", [](HttpRequest&) -> Awaitable<HttpResponse> {
      throw std::runtime_error("broken handler");
      co_return HttpResponse::empty(200);
    });
    router->add("/big", [](HttpRequest&) -> Awaitable<HttpResponse> { co_return HttpResponse::text(200, big_body()); });
    auto streamed = [](bool fail) {
      return [fail](HttpRequest&) -> Awaitable<HttpResponse> {
        HttpResponse res;
        res.status = 201;
        res.headers.emplace_back("content-type", "text/event-stream");
        res.stream = std::make_unique<CountingStream>(50, fail);
        co_return res;
      };
    };
    // Waits far longer than any test; counts how many calls began and how many have ended.
    router->add("/wait", [progress = waits_](HttpRequest&) -> Awaitable<HttpResponse> {
      progress->began += 1;
      struct Ended {
        std::shared_ptr<WaitProgress> progress;
        ~Ended() { progress->ended += 1; }
      } ended{progress};
      SteadyTimer wait(co_await asio::this_coro::executor, 60s);
      co_await wait.async_wait(use_awaitable);
      co_return HttpResponse::text(200, "waited");
    });
    // What a relayed answer may hold: a body on a status that takes none, framing fields of its
    // own, and a value that would split the head.
    router->add("/nocontent", [](HttpRequest&) -> Awaitable<HttpResponse> {
      HttpResponse res = HttpResponse::text(204, "stray body");
      res.headers.emplace_back("content-length", "999");
      res.headers.emplace_back("x-split", "a\r\nx-injected: 1");
      res.headers.emplace_back("x-kept", "yes");
      co_return res;
    });
    router->add("/stream", streamed(false));
    router->add("/broken", streamed(true));
    router_ = router;
    asio::co_spawn(ctx_, accept(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~InProcessServer() {
    ctx_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const WaitProgress& waits() const { return *waits_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }

 private:
  Awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(use_awaitable);
      spawn_connection(std::move(socket), router_, timeouts_);
    }
  }
  asio::io_context ctx_;
  TcpAcceptor acceptor_;
  ConnectionLimits timeouts_;
  std::shared_ptr<WaitProgress> waits_ = std::make_shared<WaitProgress>();
  std::shared_ptr<const Router> router_;
  std::thread thread_;
};

std::string expected_stream(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "chunk-" + std::to_string(i) + "\n";
  return out;
}

class Transport : public ::testing::TestWithParam<bool> {
 protected:
  ClientResponse call(const std::string& method, const std::string& path, std::string body = {},
                      std::vector<std::string> headers = {}) {
    return http_request({.method = method,
                         .url = server_.url(path),
                         .headers = std::move(headers),
                         .body = std::move(body),
                         .http2 = GetParam()});
  }
  InProcessServer server_;
};

TEST_P(Transport, CarriesMethodTargetHeadersAndBody) {
  auto res = call("POST", "/echo?x=1", std::string(100000, 'b'), {"X-Test: hello", "Content-Type: text/plain"});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "POST /echo?x=1 100000");
  ASSERT_TRUE(res.header("x-echo"));
  EXPECT_EQ(res.header("x-echo"), "hello");
}

TEST_P(Transport, FlagsBodiesAboveTheLimitWithoutBufferingThem) {
  auto exact = call("POST", "/echo", std::string(kMaxRequestBody, 'a'));
  EXPECT_EQ(exact.body, "POST /echo 2097152");
  auto over = call("POST", "/echo", std::string(kMaxRequestBody + 1, 'a'));
  EXPECT_EQ(over.body, "POST /echo 0 too-large");
}

TEST_P(Transport, LargeFixedBodiesArriveWhole) {
  auto res = call("GET", "/big");
  ASSERT_EQ(res.body.size(), 3u * 1024 * 1024);
  EXPECT_TRUE(res.body == big_body()) << "the body differs from what the handler gave";
}

TEST_P(Transport, StreamedBodiesArriveInOrderAndComplete) {
  auto res = call("GET", "/stream");
  EXPECT_EQ(res.curl_code, 0);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, expected_stream(50));
  ASSERT_TRUE(res.header("content-type"));
  EXPECT_EQ(res.header("content-type"), "text/event-stream");
}

TEST_P(Transport, AFailingStreamIsCutOffNotCompleted) {
  auto res = call("GET", "/broken");
  EXPECT_NE(res.curl_code, 0) << "the client must see an incomplete response";
  // Over HTTP/2 the reset may reach the client in the same read as the last data, which libcurl
  // then drops; what arrives is always a prefix of what was sent.
  if (GetParam())
    EXPECT_EQ(expected_stream(50).rfind(res.body, 0), 0u);
  else
    EXPECT_EQ(res.body, expected_stream(50));
  // The connection failure does not disturb the server.
  EXPECT_EQ(call("GET", "/stream").body, expected_stream(50));
}

// Over HTTP/2 as over HTTP/1.1 (whose exact bytes Http1HeadTest checks), the handler's framing
// fields are not sent and a status without a body goes out without one.
TEST_P(Transport, ResponsesAreFramedByTheTransport) {
  auto res = call("GET", "/nocontent");
  EXPECT_EQ(res.curl_code, 0);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  EXPECT_FALSE(res.header("content-length"));
  EXPECT_EQ(res.header("x-kept"), "yes");
  EXPECT_EQ(call("GET", "/echo").body, "GET /echo 0");
}

TEST_P(Transport, HeadIsAnsweredWithTheHeadAlone) {
  auto fixed = call("HEAD", "/big");
  EXPECT_EQ(fixed.curl_code, 0);
  EXPECT_EQ(fixed.status, 200);
  EXPECT_EQ(fixed.body, "");
  ASSERT_TRUE(fixed.header("content-length"));
  EXPECT_EQ(fixed.header("content-length"), "3145728");
  auto streamed = call("HEAD", "/stream");
  EXPECT_EQ(streamed.curl_code, 0);
  EXPECT_EQ(streamed.status, 201);
  EXPECT_EQ(streamed.body, "");
}

TEST_P(Transport, ManyConcurrentRequests) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (call("GET", "/stream").body == expected_stream(50)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
}

INSTANTIATE_TEST_SUITE_P(Protocols, Transport, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Http2" : "Http1"; });

// Connects, sends `bytes`, then waits for the server to close; returns how long that took, or
// nullopt if it did not close within `limit`.
struct Closed {
  std::chrono::milliseconds after;
  std::string reply;  // what the server sent before it closed
};

std::optional<Closed> time_until_closed(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds limit) {
  asio::io_context ctx;
  TcpSocket socket(ctx);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(bytes));
  auto start = std::chrono::steady_clock::now();
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  std::string reply;
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) break;
    if (n < 0) return std::nullopt;  // timed out with the connection still open
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return Closed{std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start),
                std::move(reply)};
}

// Each case is cut by the timeout that governs it: the read timeout while a request is awaited or
// arriving, the idle timeout between requests. The two are far apart, so a server that closes at
// once, or swaps them, falls outside the bounds.
TEST(ConnectionLimitsTest, SilentSlowAndIdleClientsAreDisconnected) {
  constexpr auto kRead = 300ms;
  constexpr auto kIdle = 3000ms;
  InProcessServer server({.request_read = kRead, .idle = kIdle});
  const std::string h2_preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  const std::string answered = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    std::chrono::milliseconds timeout;
    std::string last_reply;  // the start of the last response before the close, if any
  };
  const Case cases[] = {
      {"silent", "", kRead, ""},
      {"half a head", "GET /echo HTTP/1.1\r\nHost: x", kRead, "HTTP/1.1 408 Request Timeout\r\n"},
      {"half a body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", kRead, ""},
      {"idle after a request", answered, kIdle, "HTTP/1.1 200 OK\r\n"},
      {"half a second head", answered + "GET /echo HTTP/1.1\r\n", kIdle, "HTTP/1.1 408 Request Timeout\r\n"},
      {"idle HTTP/2", h2_preface, kIdle, ""},
      // HEADERS for a POST to "/" at authority "x", without END_STREAM, then no body: the stream
      // is answered 408 and reset when its request is late, then the connection idles out.
      {"half an HTTP/2 request", h2_preface + std::string("\0\0\6\1\4\0\0\0\1\x83\x86\x84\x41\x01x", 15), kIdle, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto closed = time_until_closed(server.port(), c.bytes, 8s);
    ASSERT_TRUE(closed.has_value());
    // A timer never fires early; late, it may be by a loaded machine's scheduling, but never as
    // late as the other timeout.
    EXPECT_GE(closed->after, c.timeout - 20ms);
    EXPECT_LT(closed->after, c.timeout == kRead ? kIdle - 500ms : kIdle + 3000ms);
    if (c.bytes.starts_with("PRI")) continue;  // HTTP/2 frames, not checked here
    const auto last = closed->reply.rfind("HTTP/1.1 ");
    const std::string last_reply = last == std::string::npos ? "" : closed->reply.substr(last);
    if (c.last_reply.empty()) {
      EXPECT_EQ(closed->reply, "");
    } else {
      EXPECT_TRUE(last_reply.starts_with(c.last_reply)) << closed->reply;
    }
  }
}

// An HTTP/2 request body is bounded in time and size per stream, as HTTP/1.1's is per connection:
// a body that trickles on is answered 408, one declared over the limit 413 before any of it is
// taken in, and each stream is reset while the connection serves on.
TEST(ConnectionLimitsTest, Http2BodiesThatStallOrAreTooLargeAreRefusedPerStream) {
  constexpr auto kRead = 500ms;
  InProcessServer server({.request_read = kRead, .idle = 10s, .max_request_body = 1000});
  testing::H2Connection h2(server.port());
  const auto stalled = h2.submit_open("/echo", "abc");
  const auto declared = h2.submit_open("/echo", "", {{"content-length", "209715200"}});
  const auto started = std::chrono::steady_clock::now();
  // A byte every 100 ms keeps the connection busy, but not the request.
  for (int i = 0; i < 30 && !h2.closed(stalled); ++i) {
    h2.feed(stalled, "x");
    h2.run_until([] { return false; }, 100ms);
  }
  ASSERT_TRUE(h2.run_until([&] { return h2.closed(stalled) && h2.closed(declared); }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kRead - 20ms);
  EXPECT_EQ(h2.stream(stalled).status, 408);
  EXPECT_EQ(h2.stream(stalled).error, NGHTTP2_NO_ERROR);
  EXPECT_EQ(h2.stream(declared).status, 200);
  EXPECT_EQ(h2.stream(declared).body, "POST /echo 0 too-large") << "the handler is told, with no byte taken in";
  EXPECT_EQ(h2.stream(declared).error, NGHTTP2_NO_ERROR);

  const auto after = h2.submit("/echo", "ok");
  ASSERT_TRUE(h2.run_until([&] { return h2.closed(after); }, 5s));
  EXPECT_EQ(h2.stream(after).body, "POST /echo 2");
  EXPECT_FALSE(h2.ended());
}

// A handler that throws is logged with its route; its client is told (500 over HTTP/1.1, a reset
// stream over HTTP/2), and the connection serves on.
TEST(HandlerFailureTest, IsAnsweredAndTheConnectionServesOn) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::install(log::Filter::at(log::Level::Info), {sink});
  InProcessServer server;
  {
    testing::ClientSession session;
    auto failed = session.request({.method = "GET", .url = server.url("/throw?x=1")});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body,
              R"({"error":{"code":"INTERNAL_ERROR","message":"Internal error: the request could not be handled"}})");
    auto next = session.request({.method = "GET", .url = server.url("/echo")});
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(session.connections_opened(), 1);
  }
  {
    testing::H2Connection h2(server.port());
    const auto failed = h2.submit("/throw");
    ASSERT_TRUE(h2.run_until([&] { return h2.closed(failed); }, 5s));
    EXPECT_EQ(h2.stream(failed).error, NGHTTP2_INTERNAL_ERROR);
    const auto next = h2.submit("/echo");
    ASSERT_TRUE(h2.run_until([&] { return h2.closed(next); }, 5s));
    EXPECT_EQ(h2.stream(next).status, 200);
  }
  int logged = 0;
  for (const auto& line : sink->lines())
    if (line.level == log::Level::Error && line.message == "The handler of GET /throw failed: broken handler") ++logged;
  EXPECT_EQ(logged, 2);
  log::install(log::Filter::at(log::Level::Info), {});
}

// A client that leaves while its handler still works cancels the handler at once: by closing
// its connection (either protocol) or by resetting its HTTP/2 stream while the connection stays.
TEST(ClientLeavingTest, CancelsTheHandlerAtOnce) {
  InProcessServer server;
  const auto& waits = server.waits();
  auto await_count = [](const std::atomic<int>& n, int want) {
    for (auto until = std::chrono::steady_clock::now() + 5s; n < want && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    return n.load();
  };
  {
    SCOPED_TRACE("HTTP/1.1 close");
    testing::RawSocket client(server.port());
    ASSERT_TRUE(client.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(await_count(waits.began, 1), 1);
  }
  EXPECT_EQ(await_count(waits.ended, 1), 1);
  {
    SCOPED_TRACE("HTTP/2 reset");
    testing::H2Connection h2(server.port());
    const auto id = h2.submit("/wait");
    const auto other = h2.submit("/echo");
    ASSERT_TRUE(h2.run_until([&] { return waits.began == 2 && h2.closed(other); }));
    h2.cancel(id);
    EXPECT_TRUE(h2.run_until([&] { return waits.ended == 2; }, 5s));
    // The connection goes on serving.
    const auto after = h2.submit("/echo");
    ASSERT_TRUE(h2.run_until([&] { return h2.closed(after); }, 5s));
    EXPECT_EQ(h2.stream(after).status, 200);
    EXPECT_FALSE(h2.ended());
  }
  {
    SCOPED_TRACE("HTTP/2 close");
    testing::H2Connection h2(server.port());
    h2.submit("/wait");
    h2.submit("/wait");
    ASSERT_TRUE(h2.run_until([&] { return waits.began == 4; }));
    h2.close();
  }
  EXPECT_EQ(await_count(waits.ended, 4), 4);
}

// A body after the head of an answer to HEAD would be read as the start of the next response.
TEST(Http1HeadTest, TheNextPipelinedResponseFollowsTheHeadDirectly) {
  InProcessServer server;
  asio::io_context ctx;
  TcpSocket socket(ctx);
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  asio::write(socket, asio::buffer(std::string_view("HEAD /big HTTP/1.1\r\nHost: x\r\n\r\n"
                                                    "HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n"
                                                    "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  timeval tv{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(socket.native_handle(), buf, sizeof buf, 0)) > 0;) reply.append(buf, n);

  std::vector<std::string> heads;
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    const auto end = reply.find("\r\n\r\n", pos);
    ASSERT_NE(end, std::string::npos) << reply;
    heads.push_back(reply.substr(pos, end + 4 - pos));
    pos = end + 4;
  }
  EXPECT_EQ(heads[0].rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  EXPECT_NE(heads[0].find("Content-Length: 3145728\r\n"), std::string::npos) << reply;
  EXPECT_EQ(heads[1].rfind("HTTP/1.1 201 ", 0), 0u) << reply;
  EXPECT_EQ(heads[2].rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(pos), "GET /echo 0");
}

// The transport alone frames a response: a status without a body goes out bare, whatever the
// handler put in it, and the next pipelined response follows it directly.
TEST(Http1HeadTest, FramingIsTheTransportsOwn) {
  InProcessServer server;
  asio::io_context ctx;
  TcpSocket socket(ctx);
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  asio::write(socket, asio::buffer(std::string_view("GET /nocontent HTTP/1.1\r\nHost: x\r\n\r\n"
                                                    "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  timeval tv{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(socket.native_handle(), buf, sizeof buf, 0)) > 0;) reply.append(buf, n);

  const auto end = reply.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << reply;
  const std::string head = reply.substr(0, end + 4);
  EXPECT_EQ(head.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nx-kept: yes\r\n"), std::string::npos) << head;
  for (const char* absent : {"ength:", "x-split", "x-injected", "stray"})
    EXPECT_EQ(head.find(absent), std::string::npos) << absent << " in " << head;
  const std::string rest = reply.substr(end + 4);
  EXPECT_EQ(rest.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << rest;
  EXPECT_NE(rest.find("Connection: close\r\nContent-Length: 11\r\n\r\nGET /echo 0"), std::string::npos) << rest;
}

TEST(SocketAddressTest, AcceptsOnlyAddressAndPort) {
  struct Case {
    std::string_view text;
    std::string_view rendered;  // empty: rejected
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"[::1]:8080", "[::1]:8080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"localhost:8080", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:65536", ""},
      {"::1:8080", ""},
      {"[::1]", ""},
      {"[127.0.0.1]:80", ""},
      {"127.0.0.1:80x", ""},
      {"", ""},
      {" 127.0.0.1:80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = SocketAddress::parse(c.text);
    if (c.rendered.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->to_string(), c.rendered);
    }
  }
}

}  // namespace
}  // namespace quorvane
