// The native client against upstreams that misbehave on purpose: bytes no request asked for,
// answers that expand without bound, endless heads and chunk-size lines, heads that trickle in,
// and HTTP/2 connection errors. No answer may reach the wrong request, hold unbounded memory, or
// keep a request waiting past its limits.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "error/error.hpp"
#include "http/async.hpp"
#include "http/client.hpp"
#include "support/encoded.hpp"
#include "support/h2_server.hpp"
#include "support/hostile_upstream.hpp"
#include "support/io_thread.hpp"
#include "support/test_pki.hpp"

namespace quorvane::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPath = "/v1/chat/completions";

enum class Transport { Plain, Tls, Http2 };

std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  switch (info.param) {
    case Transport::Plain:
      return "Plain";
    case Transport::Tls:
      return "Tls";
    case Transport::Http2:
      return "Http2";
  }
  return "";
}

class HostileUpstreamTest : public WithPki<::testing::TestWithParam<Transport>> {
 protected:
  static std::shared_ptr<HttpClient> client(HttpClientSettings settings = {.request_timeout = 20s}) {
    return std::make_shared<HttpClient>(settings, ProxyEnvironment{}, CaEnvironment{pki_->ca.string(), {}});
  }
  // An HTTP/1.1 upstream of the test's transport (plain or TLS).
  static std::unique_ptr<HostileUpstream> http1_upstream() {
    if (GetParam() == Transport::Plain) return std::make_unique<HostileUpstream>();
    return std::make_unique<HostileUpstream>(pki_->signed_for_localhost);
  }
  static HttpRequestData request_to(const std::string& url) {
    HttpRequestData request;
    request.url = url;
    request.headers = {{"content-type", "application/json"}};
    request.body = "{}";
    return request;
  }
};

// Failures must come well before the client's 20 s timeout, however slow the build (a head of
// hundreds of MiB takes about a second to refuse under ThreadSanitizer).
constexpr auto kBeforeTheTimeout = std::chrono::seconds(15);

// A whole answer that fits is `body`; one that does not fails with `kind`, within `within` of `start`.
void expect_answer(const HttpClient::Response& answer, bool fits, const std::string& body, HttpError::Kind kind,
                   Clock::time_point start, Clock::duration within) {
  if (fits) {
    ASSERT_TRUE(answer) << error_chain(answer.error());
    EXPECT_EQ(answer->body, body);
    return;
  }
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, kind) << error_chain(answer.error());
  EXPECT_LT(Clock::now() - start, within);
}

// The rest of a stream's body, or "error: …" where it broke off.
Awaitable<std::string> stream_whole(const HttpClient* client, HttpRequestData request) {
  auto stream = co_await client->post_streaming(std::move(request));
  if (!stream) co_return "failed: " + error_chain(stream.error());
  std::string out;
  for (;;) {
    auto chunk = co_await stream->next();
    if (!chunk) co_return out + "error: " + error_chain(chunk.error());
    if (!*chunk) co_return out;
    out += **chunk;
  }
}

// ---- Bytes no request asked for -------------------------------------------------------------

// Whatever an upstream sends after an answer, on a connection back in the pool, answers no
// request: the next request goes over a connection of its own and gets its own answer.
TEST_P(HostileUpstreamTest, BytesAfterAnAnswerReachNoOtherRequest) {
  if (GetParam() == Transport::Http2) GTEST_SKIP() << "see StrayFramesReachNoOtherStream";
  const std::string first = HostileUpstream::answer(200, "first");
  const std::string timeout_408 = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    std::string name;
    Script script;
  };
  const Case cases[] = {
      {"a second answer later", {Act::send(first), Act::send(HostileUpstream::answer(200, "stale"), 100ms)}},
      {"a 408 on the idle connection, then a close", {Act::send(first), Act::send(timeout_408, 100ms), Act::hang_up()}},
      {"a 408 on the idle connection, left open", {Act::send(first), Act::send(timeout_408, 100ms)}},
      {"more than the content-length, at once", {Act::send(first + "HTTP/1.1 200 X\r\n\r\nstale")}},
      {"more than the content-length, later", {Act::send(first), Act::send("stale bytes", 100ms)}},
  };
  auto http = client();
  IoThread io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto upstream = http1_upstream();
    upstream->push(c.script);
    upstream->push({Act::send(HostileUpstream::answer(200, "second"))});
    auto answer = io.run(http->post(request_to(upstream->base_url() + kPath)));
    ASSERT_TRUE(answer) << error_chain(answer.error());
    EXPECT_EQ(answer->body, "first");
    ASSERT_TRUE(upstream->wait_for_scripts_done(1, 5s));
    std::this_thread::sleep_for(20ms);  // the stray bytes cross the loopback
    auto next = io.run(http->post(request_to(upstream->base_url() + kPath)));
    ASSERT_TRUE(next) << error_chain(next.error());
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "second");
    EXPECT_EQ(upstream->connections_accepted(), 2u);
  }
}

// A connection whose answers end cleanly is still reused.
TEST_P(HostileUpstreamTest, CleanAnswersKeepTheirConnection) {
  if (GetParam() == Transport::Http2) GTEST_SKIP() << "HTTP/1.1 pooling";
  auto upstream = http1_upstream();
  for (const char* body : {"one", "two", "three"}) upstream->push({Act::send(HostileUpstream::answer(200, body))});
  auto http = client();
  IoThread io;
  for (const char* body : {"one", "two", "three"}) {
    auto answer = io.run(http->post(request_to(upstream->base_url() + kPath)));
    ASSERT_TRUE(answer) << error_chain(answer.error());
    EXPECT_EQ(answer->body, body);
    ASSERT_TRUE(upstream->wait_for_scripts_done(1, 5s));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(upstream->connections_accepted(), 1u);
}

// A stream waits for each piece with what it keeps of the last read: a head cut short (shorter
// and longer than the few bytes a waiting connection holds), a chunk-size line, a chunk's data or
// its closing CRLF cut anywhere. Every byte reaches the body once, and the connection, read to
// its exact end, carries the next request.
TEST_P(HostileUpstreamTest, AStreamCutAtEveryPauseArrivesWhole) {
  if (GetParam() == Transport::Http2) GTEST_SKIP() << "HTTP/1.1 framing";
  const std::string head = HostileUpstream::head(
      200, {{"content-type", "text/event-stream"}, {"transfer-encoding", "chunked"}, {"cache-control", "no-cache"}});
  ASSERT_GT(head.size(), 80u);
  const std::vector<std::string> pieces = {head.substr(0, 10),
                                           head.substr(10, 70),
                                           head.substr(80) + "b\r\ndata: o",
                                           "ne\n\n",
                                           "\r",
                                           "\nb",
                                           "\r\ndata: two\n\n\r\n0\r",
                                           "\n\r\n"};
  Script script;
  for (const auto& piece : pieces) script.push_back(Act::send(piece, 30ms));
  auto upstream = http1_upstream();
  upstream->push(std::move(script));
  upstream->push({Act::send(HostileUpstream::answer(200, "second"))});
  auto http = client();
  IoThread io;

  EXPECT_EQ(io.run(stream_whole(http.get(), request_to(upstream->base_url() + kPath))), "data: one\n\ndata: two\n\n");
  ASSERT_TRUE(upstream->wait_for_scripts_done(1, 5s));
  auto next = io.run(http->post(request_to(upstream->base_url() + kPath)));
  ASSERT_TRUE(next) << error_chain(next.error());
  EXPECT_EQ(next->body, "second");
  EXPECT_EQ(upstream->connections_accepted(), 1u);
}

// Over HTTP/2 each answer names its stream: frames for a stream that has ended are the server's
// error, and the next request still gets its own answer.
TEST_P(HostileUpstreamTest, StrayFramesReachNoOtherStream) {
  if (GetParam() != Transport::Http2) GTEST_SKIP() << "HTTP/2 only";
  H2Server upstream(pki_->signed_for_localhost);
  // HEADERS (":status: 200", END_STREAM | END_HEADERS) and DATA for stream 1, which has ended.
  const std::string stray = std::string("\x00\x00\x01\x01\x05\x00\x00\x00\x01\x88", 10) +
                            std::string("\x00\x00\x05\x00\x01\x00\x00\x00\x01stale", 14);
  H2Reply first = H2Reply::json(200, "first");
  first.raw_after_end = stray;
  upstream.push(kPath, first);
  upstream.on(kPath, H2Reply::json(200, "second"));
  auto http = client();
  IoThread io;
  auto answer = io.run(http->post(request_to(upstream.base_url() + kPath)));
  ASSERT_TRUE(answer) << error_chain(answer.error());
  EXPECT_EQ(answer->body, "first");
  std::this_thread::sleep_for(150ms);
  auto next = io.run(http->post(request_to(upstream.base_url() + kPath)));
  ASSERT_TRUE(next) << error_chain(next.error());
  EXPECT_EQ(next->body, "second");
}

// ---- Answers without bound ------------------------------------------------------------------

// A whole answer is cut at the client's limit however it is framed or encoded, before it is held
// whole: one that declares a longer length at once, an encoded one as it decodes. A stream is not
// bounded in length.
TEST_P(HostileUpstreamTest, WholeAnswersStopAtTheLimit) {
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  constexpr std::size_t kBomb = std::size_t{64} << 20;
  struct Case {
    std::string name;
    std::string encoding;  // empty: none
    std::string body;
    bool declared_length = true;  // else chunked over HTTP/1.1
    bool fits = false;
  };
  const std::string zeros(2 * kLimit, '\0');
  std::vector<Case> cases = {
      {"declared too long", "", zeros},
      {"chunked, too long", "", zeros, false},
      {"exactly the limit", "", zeros.substr(0, kLimit), true, true},
      {"gzip, exactly the limit", "gzip", encoded_zeros("gzip", kLimit), true, true},
  };
  for (const char* encoding : {"gzip", "deflate", "br", "zstd"})
    cases.push_back({std::string(encoding) + " bomb", encoding, encoded_zeros(encoding, kBomb)});

  auto http = client({.request_timeout = 20s, .max_response_bytes = kLimit});
  IoThread io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<HostileUpstream> http1;
    std::unique_ptr<H2Server> h2;
    std::string url;
    Headers fields;
    if (!c.encoding.empty()) fields.emplace_back("Content-Encoding", c.encoding);
    if (GetParam() == Transport::Http2) {
      h2 = std::make_unique<H2Server>(pki_->signed_for_localhost);
      H2Reply reply = H2Reply::json(200, c.body);
      for (const auto& [name, value] : fields) reply.with_header(name, value);
      h2->on(kPath, reply);
      url = h2->base_url() + kPath;
    } else {
      http1 = http1_upstream();
      std::string bytes;
      if (c.declared_length) {
        bytes = HostileUpstream::answer(200, c.body, fields);
      } else {
        fields.emplace_back("Transfer-Encoding", "chunked");
        bytes = HostileUpstream::head(200, fields) + fmt::format("{:x}\r\n", c.body.size()) + c.body + "\r\n0\r\n\r\n";
      }
      http1->push({Act::send(bytes)});
      http1->push({Act::send(bytes)});
      url = http1->base_url() + kPath;
    }
    auto answer = io.run(http->post(request_to(url)));
    if (c.fits) {
      ASSERT_TRUE(answer) << error_chain(answer.error());
      EXPECT_EQ(answer->body.size(), kLimit);
      continue;
    }
    ASSERT_FALSE(answer) << answer->body.size() << " bytes";
    EXPECT_EQ(answer.error().kind, HttpError::Kind::Body) << error_chain(answer.error());
    EXPECT_EQ(answer.error().message,
              "response body over the limit of 1 MiB (server.max-response-mb) for url (" + url + ")");
    EXPECT_TRUE(answer.error().after_head);

    auto streamed = io.run(stream_whole(http.get(), request_to(url)));
    EXPECT_EQ(streamed.size(), c.encoding.empty() ? c.body.size() : kBomb) << streamed.substr(0, 200);
  }
}

// ---- Heads, chunk-size lines and trailers ---------------------------------------------------

// A head is read up to 64 KiB decoded, over either protocol; past it the request fails (over
// HTTP/2 its stream alone is reset, the connection serves on).
TEST_P(HostileUpstreamTest, HeadsAreBoundedAt64KiB) {
  const std::string value(3000, 'v');
  struct Case {
    std::string name;
    std::size_t fields;  // of 3000-byte values
    bool fits;
  };
  const Case cases[] = {{"about 60 KiB", 20, true}, {"about 66 KiB", 22, false}, {"hundreds of MiB", 150000, false}};
  auto http = client();
  IoThread io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<HostileUpstream> http1;
    std::unique_ptr<H2Server> h2;
    std::string url;
    if (GetParam() == Transport::Http2) {
      h2 = std::make_unique<H2Server>(pki_->signed_for_localhost);
      H2Reply bomb = H2Reply::json(200, "big head").with_header("x-big", value);
      bomb.repeat_last_header = c.fields - 1;
      h2->push(kPath, bomb);
      h2->on(kPath, H2Reply::json(200, "after"));
      url = h2->base_url() + kPath;
    } else {
      http1 = http1_upstream();
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n";
      Script script;
      // Hundreds of MiB are sent as they are read, and the connection is cut when refused.
      const std::size_t written = std::min<std::size_t>(c.fields, 1000);
      for (std::size_t i = 0; i < written; ++i) head += "X-Big: " + value + "\r\n";
      script.push_back(Act::send(head));
      if (c.fields > written) script.push_back(Act::repeated("X-Big: " + value + "\r\n", c.fields - written));
      script.push_back(Act::send("\r\nbig head"));
      http1->push(script);
      url = http1->base_url() + kPath;
    }
    const auto start = Clock::now();
    auto answer = io.run(http->post(request_to(url)));
    expect_answer(answer, c.fits, "big head", HttpError::Kind::Request, start, kBeforeTheTimeout);
    if (c.fits || answer) continue;
    // A block over nghttp2's count of CONTINUATION frames costs the whole connection instead.
    if (h2 && c.fields < 1000) {
      EXPECT_TRUE(h2->wait_until([](const H2Server& s) { return s.resets_received(NGHTTP2_INTERNAL_ERROR) == 1; }, 5s));
      auto after = io.run(http->post(request_to(url)));
      ASSERT_TRUE(after) << error_chain(after.error());
      EXPECT_EQ(after->body, "after");
      EXPECT_EQ(h2->connections_accepted(), 1u);
    }
  }
}

// A chunk-size line, extensions and all, is read up to 4 KiB, and a trailer section up to 64 KiB:
// longer ones fail the body at once, however they arrive, rather than costing time or memory.
TEST_P(HostileUpstreamTest, ChunkLinesAndTrailersAreBounded) {
  if (GetParam() == Transport::Http2) GTEST_SKIP() << "HTTP/1.1 framing";
  const std::string head = HostileUpstream::head(200, {{"Transfer-Encoding", "chunked"}});
  const auto line_of = [](std::size_t size) { return "4;" + std::string(size - 2, 'e') + "\r\n"; };
  struct Case {
    std::string name;
    Script script;
    bool fits;
  };
  const Case cases[] = {
      {"a 4 KiB line", {Act::send(head + line_of(4096) + "body\r\n0\r\n\r\n")}, true},
      {"a line one byte longer", {Act::send(head + line_of(4097) + "body\r\n0\r\n\r\n")}, false},
      {"a long line after a chunk", {Act::send(head + "4\r\nbody\r\n" + line_of(5000) + "body\r\n0\r\n\r\n")}, false},
      {"an endless extension", {Act::send(head + "4;"), Act::repeated(std::string(64 * 1024, 'e'), 256)}, false},
      {"endless trailers", {Act::send(head + "4\r\nbody\r\n0\r\n"), Act::repeated("X-T: t\r\n", 1 << 20)}, false},
  };
  auto http = client();
  IoThread io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto upstream = http1_upstream();
    upstream->push(c.script);
    const auto start = Clock::now();
    auto answer = io.run(http->post(request_to(upstream->base_url() + kPath)));
    expect_answer(answer, c.fits, "body", HttpError::Kind::Body, start, kBeforeTheTimeout);
  }
}

// ---- Waits ----------------------------------------------------------------------------------

// A stream's head is due within its silence limit of the request going out, however it trickles
// in; once the head is in, only silence counts, and a trickling body goes on.
TEST_P(HostileUpstreamTest, AStreamedHeadIsDueWithinTheSilenceLimit) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 9\r\n\r\n";
  auto http = client({.request_timeout = 0s});
  IoThread io;
  for (const bool trickle_head : {true, false}) {
    SCOPED_TRACE(trickle_head ? "trickled head" : "trickled body");
    std::unique_ptr<HostileUpstream> http1;
    std::unique_ptr<H2Server> h2;
    std::string url;
    if (GetParam() == Transport::Http2) {
      h2 = std::make_unique<H2Server>(pki_->signed_for_localhost);
      H2Reply reply = H2Reply::sse({{"data: 1\n\n"}});
      if (trickle_head) {
        reply.repeat_last_header = 10;  // a head of some length, trickled byte by byte
        reply.trickle = 100ms;
      } else {
        reply.chunks = {{"da"}, {"ta", 300ms}, {": ", 300ms}, {"1\n", 300ms}, {"\n", 300ms}};
      }
      h2->on(kPath, reply);
      url = h2->base_url() + kPath;
    } else {
      http1 = http1_upstream();
      if (trickle_head)
        http1->push({Act::trickled(head + "data: 1\n\n", 100ms)});
      else
        http1->push({Act::send(head), Act::trickled("data: 1\n\n", 150ms)});
      url = http1->base_url() + kPath;
    }
    auto request = request_to(url);
    request.idle_timeout = 500ms;
    const auto start = Clock::now();
    auto body = io.run(stream_whole(http.get(), std::move(request)));
    const auto elapsed = Clock::now() - start;
    if (trickle_head) {
      EXPECT_EQ(body.rfind("failed: ", 0), 0u) << body;
      EXPECT_NE(body.find("no response head within 500 ms"), std::string::npos) << body;
      EXPECT_GE(elapsed, 450ms);
      EXPECT_LT(elapsed, 1500ms);
    } else {
      EXPECT_EQ(body, "data: 1\n\n");
      EXPECT_GE(elapsed, 1000ms);
    }
  }
}

// An HTTP/2 connection error of the server's (here a window beyond the largest allowed, a DATA
// frame on the connection's own stream) ends the streams in flight at once, as a lost connection
// does, rather than each waiting out its limit.
TEST_P(HostileUpstreamTest, ConnectionErrorsEndTheStreamsAtOnce) {
  if (GetParam() != Transport::Http2) GTEST_SKIP() << "HTTP/2 only";
  struct Case {
    std::string name;
    std::string frame;
  };
  const Case cases[] = {
      {"window overflow", std::string("\x00\x00\x04\x08\x00\x00\x00\x00\x00\x7f\xff\xff\xff", 13)},
      {"DATA on stream 0", std::string("\x00\x00\x01\x00\x00\x00\x00\x00\x00x", 10)},
  };
  auto http = client({.request_timeout = 20s});
  IoThread io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Server upstream(pki_->signed_for_localhost);
    H2Reply reply = H2Reply::sse({{"data: 1\n\n"}, {"data: 2\n\n", 30s}});
    reply.raw_after_head = c.frame;
    upstream.on(kPath, reply);
    const auto start = Clock::now();
    auto body = io.run(stream_whole(http.get(), request_to(upstream.base_url() + kPath)));
    EXPECT_TRUE(body.find("error: ") != std::string::npos || body.starts_with("failed: ")) << body;
    EXPECT_LT(Clock::now() - start, 2s) << body;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, HostileUpstreamTest,
                         ::testing::Values(Transport::Plain, Transport::Tls, Transport::Http2), transport_name);

}  // namespace
}  // namespace quorvane::testing
