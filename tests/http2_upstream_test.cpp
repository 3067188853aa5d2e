// The native client over HTTP/2 to an HTTPS upstream that chooses it: requests share connections,
// a request given up resets its own stream alone, unprocessed streams go again, a slow reader holds
// at most a window, and the setting that turns HTTP/2 off.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "error/error.hpp"
#include "http/async.hpp"
#include "http/client.hpp"
#include "support/connect_proxy.hpp"
#include "support/fake_http_server.hpp"
#include "support/h2_server.hpp"
#include "support/io_thread.hpp"
#include "support/test_pki.hpp"

namespace quorvane::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kPath = "/v1/chat/completions";

class Http2Upstream : public WithPki<> {
 protected:
  static std::shared_ptr<HttpClient> client(HttpClientSettings settings = {.request_timeout = 20s}) {
    return std::make_shared<HttpClient>(settings, ProxyEnvironment{}, CaEnvironment{pki_->ca.string(), {}});
  }
  static HttpRequestData request_to(const std::string& url, std::string body = "{}") {
    HttpRequestData request;
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}, {"X-Trace", "t-1"}, {"Connection", "keep-alive"}};
    request.body = std::move(body);
    return request;
  }
};

// The rest of a stream's body, or "error: …" where it broke off.
Awaitable<std::string> read_rest(HttpResponseStream& stream, std::chrono::milliseconds pause = 0ms) {
  std::string out;
  SteadyTimer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (pause > 0ms) {
      timer.expires_after(pause);
      co_await timer.async_wait(use_awaitable);
    }
    auto chunk = co_await stream.next();
    if (!chunk) co_return out + "error: " + error_chain(chunk.error());
    if (!*chunk) co_return out;
    out += **chunk;
  }
}

Awaitable<std::string> stream_whole(const HttpClient* client, HttpRequestData request) {
  auto stream = co_await client->post_streaming(std::move(request));
  if (!stream) co_return "failed: " + error_chain(stream.error());
  co_return co_await read_rest(*stream);
}

// Requests at once gather on as few connections as the server's stream limit allows, and go out
// as HTTP/2 fields: pseudo-headers from the URL, names lower-cased, no connection-specific field.
TEST_F(Http2Upstream, ConcurrentRequestsShareConnectionsUpToTheStreamLimit) {
  struct Case {
    std::uint32_t server_limit;
    std::size_t requests;
    bool warm_up;  // one request first, so that the limit is known before the burst
    std::size_t connections;
  };
  for (const Case c : {Case{100, 40, false, 1}, Case{8, 20, true, 3}}) {
    SCOPED_TRACE(c.server_limit);
    H2Server upstream(pki_->signed_for_localhost, {.max_concurrent_streams = c.server_limit});
    auto http = client();
    IoThread io;
    if (c.warm_up) {
      upstream.on(kPath, H2Reply::json(200, "{}"));
      ASSERT_TRUE(io.run(http->post(request_to(upstream.base_url() + kPath))));
    }
    // Every stream stays open until all have arrived: they are all in flight at once.
    std::promise<void> all_arrived;
    const auto gate = all_arrived.get_future().share();
    upstream.on(kPath, H2Reply::sse({{"data: 1\n\n"}, {"data: 2\n\n", 0ms, gate}}));
    std::vector<std::future<std::string>> bodies;
    for (std::size_t i = 0; i < c.requests; ++i)
      bodies.push_back(io.spawn(stream_whole(http.get(), request_to(upstream.base_url() + kPath, "{\"n\":1}"))));
    EXPECT_TRUE(upstream.wait_until([&](const H2Server& s) { return s.open_streams() == c.requests; }, 10s));
    all_arrived.set_value();
    for (auto& body : bodies) {
      ASSERT_EQ(body.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(body.get(), "data: 1\n\ndata: 2\n\n");
    }
    EXPECT_EQ(upstream.connections_accepted(), c.connections);

    const RecordedRequest seen = upstream.requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, kPath);
    EXPECT_EQ(seen.header(":scheme"), "https");
    EXPECT_EQ(seen.header(":authority"), "localhost:" + upstream.base_url().substr(upstream.base_url().rfind(':') + 1));
    EXPECT_EQ(seen.header("x-trace"), "t-1");
    EXPECT_EQ(seen.header("content-length"), "7");
    EXPECT_EQ(seen.header("connection"), std::nullopt);
    EXPECT_EQ(seen.body, "{\"n\":1}");
  }
}

// Whichever way a request is given up (its awaiting coroutine cancelled, its stream dropped, its
// silence limit run out), the server sees RST_STREAM(CANCEL) for that stream, and the connection
// goes on serving.
TEST_F(Http2Upstream, AStreamGivenUpIsResetAndTheConnectionServesOn) {
  H2Server upstream(pki_->signed_for_localhost);
  upstream.on("/slow", H2Reply::sse({{"data: 1\n\n"}, {"data: 2\n\n", 60s}}));
  upstream.on(kPath, H2Reply::json(200, R"({"ok":true})"));
  auto http = client();
  IoThread io;
  enum class Way { Cancel, Drop, Silence };
  std::size_t resets = 0;
  for (const Way way : {Way::Cancel, Way::Drop, Way::Silence}) {
    SCOPED_TRACE(static_cast<int>(way));
    auto request = request_to(upstream.base_url() + "/slow");
    if (way == Way::Silence) request.idle_timeout = 200ms;
    std::promise<void> first_chunk;
    auto reading = [](const HttpClient* http, HttpRequestData request, Way way,
                      std::promise<void>* first_chunk) -> Awaitable<std::string> {
      try {
        auto stream = co_await http->post_streaming(std::move(request));
        if (!stream) co_return "failed: " + error_chain(stream.error());
        auto chunk = co_await stream->next();
        first_chunk->set_value();
        if (way == Way::Drop) co_return "dropped";
        chunk = co_await stream->next();
        if (!chunk)
          co_return "error: " + std::string(chunk.error().kind == HttpError::Kind::Timeout ? "timeout" : "other");
        co_return "ended";
      } catch (const boost::system::system_error& e) {
        co_return e.code() == asio::error::operation_aborted ? "aborted" : e.what();
      }
    };
    asio::cancellation_signal signal;
    auto outcome = asio::co_spawn(io.context(), reading(http.get(), std::move(request), way, &first_chunk),
                                  asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    ASSERT_EQ(first_chunk.get_future().wait_for(5s), std::future_status::ready);
    if (way == Way::Cancel) asio::post(io.context(), [&signal] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    const char* expected[] = {"aborted", "dropped", "error: timeout"};
    EXPECT_EQ(outcome.get(), expected[static_cast<int>(way)]);
    ++resets;
    EXPECT_TRUE(
        upstream.wait_until([&](const H2Server& s) { return s.resets_received(NGHTTP2_CANCEL) == resets; }, 5s));

    auto after = io.run(http->post(request_to(upstream.base_url() + kPath)));
    ASSERT_TRUE(after) << error_chain(after.error());
    EXPECT_EQ(after->body, R"({"ok":true})");
  }
  EXPECT_EQ(upstream.connections_accepted(), 1u);
}

// The whole-request limit runs while the reader is away, too: the stream is reset when it is up,
// not when the reader comes back, and the reader then finds the timeout.
TEST_F(Http2Upstream, TheRequestLimitRunsWhileTheReaderIsAway) {
  H2Server upstream(pki_->signed_for_localhost);
  upstream.on("/slow", H2Reply::sse({{"data: 1\n\n"}, {"data: 2\n\n", 60s}}));
  auto http = client({.request_timeout = 1s});
  IoThread io;
  auto stream = io.run(http->post_streaming(request_to(upstream.base_url() + "/slow")));
  ASSERT_TRUE(stream) << error_chain(stream.error());
  EXPECT_TRUE(upstream.wait_until([](const H2Server& s) { return s.resets_received(NGHTTP2_CANCEL) == 1; }, 5s));
  const std::string rest = io.run(read_rest(*stream));
  EXPECT_EQ(rest.substr(0, rest.find("error: ")), "data: 1\n\n");
  EXPECT_NE(rest.find("Timeout was reached"), std::string::npos) << rest;
  io.run([](HttpResponseStream* stream) -> Awaitable<void> {
    *stream = HttpResponseStream();
    co_return;
  }(&*stream));
}

// A request the server did not process (refused, or beyond its GOAWAY) goes once more over a new
// connection; refused twice, it fails.
TEST_F(Http2Upstream, UnprocessedStreamsGoOnceMoreOverANewConnection) {
  struct Case {
    std::string name;
    std::vector<H2Reply> first;
    bool answered;
  };
  const Case cases[] = {
      {"refused", {H2Reply::refuse()}, true},
      {"beyond GOAWAY", {H2Reply::goaway()}, true},
      {"refused twice", {H2Reply::refuse(), H2Reply::refuse()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Server upstream(pki_->signed_for_localhost);
    upstream.on(kPath, H2Reply::json(200, R"({"n":2})"));
    auto http = client();
    IoThread io;
    // A connection already open, so that the stream with the trouble goes on a kept one.
    ASSERT_TRUE(io.run(http->post(request_to(upstream.base_url() + kPath))));
    for (const auto& reply : c.first) upstream.push(kPath, reply);
    auto response = io.run(http->post(request_to(upstream.base_url() + kPath, "again")));
    if (c.answered) {
      ASSERT_TRUE(response) << error_chain(response.error());
      EXPECT_EQ(response->body, R"({"n":2})");
      EXPECT_EQ(upstream.requests().back().body, "again");
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().kind, HttpError::Kind::Request);
      EXPECT_NE(error_chain(response.error()).find("REFUSED_STREAM"), std::string::npos)
          << error_chain(response.error());
    }
    EXPECT_EQ(upstream.connections_accepted(), 2u);
  }
}

// A server's RST_STREAM is the request's failure before the head, the body's after it (what came
// before it is read first); either way as a failed receive, with the HTTP/2 code.
TEST_F(Http2Upstream, ServerResetsFailTheRequestOrTheBody) {
  H2Server upstream(pki_->signed_for_localhost);
  upstream.on("/before", H2Reply::sse({}).reset_with(NGHTTP2_INTERNAL_ERROR, true));
  upstream.on("/after", H2Reply::sse({{"data: 1\n\n"}}).reset_with(NGHTTP2_INTERNAL_ERROR));
  auto http = client();
  IoThread io;

  auto before = io.run(http->post(request_to(upstream.base_url() + "/before")));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind, HttpError::Kind::Request);
  EXPECT_FALSE(before.error().after_head);
  ASSERT_EQ(before.error().cause_texts.size(), 2u);
  EXPECT_EQ(before.error().cause_texts[0], "Failure when receiving data from the peer");
  EXPECT_NE(before.error().cause_texts[1].find("INTERNAL_ERROR"), std::string::npos);

  auto after = io.run(stream_whole(http.get(), request_to(upstream.base_url() + "/after")));
  EXPECT_EQ(after.substr(0, after.find("error: ")), "data: 1\n\n");
  EXPECT_NE(after.find("Failure when receiving data from the peer"), std::string::npos) << after;
}

// The head and body come out as over HTTP/1.1: status and fields in order, no reason, a body
// encoded anyway decoded, an encoding not known a Decode failure.
TEST_F(Http2Upstream, HeadAndEncodedBodiesAsOverHttp11) {
  const std::string plain = R"({"id":"z","usage":{"prompt_tokens":3,"completion_tokens":4}})";
  const std::string gzipped(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\xca\x4c\x51\xb2\x52\xaa\x52\xd2\x51\x2a\x2d\x4e"
      "\x4c\x4f\x55\xb2\xaa\x56\x2a\x28\xca\xcf\x2d\x28\x89\x2f\xc9\xcf\x4e\xcd\x2b\x56\xb2\x32\xd6\x51"
      "\x4a\x06\x0a\xe4\xa4\x96\x64\xe6\xe7\xc1\x45\x4d\x6a\x6b\x01\x68\x01\x51\xb6\x3c\x00\x00\x00",
      71);
  H2Server upstream(pki_->signed_for_localhost);
  upstream.on("/gzip",
              H2Reply::json(201, gzipped).with_header("content-encoding", "gzip").with_header("x-model", "m-1"));
  upstream.on("/compress", H2Reply::json(200, plain).with_header("content-encoding", "compress"));
  auto http = client();
  IoThread io;

  auto response = io.run(http->post(request_to(upstream.base_url() + "/gzip")));
  ASSERT_TRUE(response) << error_chain(response.error());
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->reason, "");
  EXPECT_EQ(response->headers,
            (HttpHeaders{{"content-type", "application/json"}, {"content-encoding", "gzip"}, {"x-model", "m-1"}}));
  EXPECT_GT(response->time_to_head.count(), 0);
  EXPECT_EQ(response->body, plain);
  EXPECT_EQ(io.run(stream_whole(http.get(), request_to(upstream.base_url() + "/gzip"))), plain);

  auto undecodable = io.run(http->post(request_to(upstream.base_url() + "/compress")));
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().kind, HttpError::Kind::Decode);
}

// A connection that breaks fails every stream on it: one under way with the body's error after
// what it had received, one not yet answered goes once more over a new connection.
TEST_F(Http2Upstream, ALostConnectionFailsOrResendsItsStreams) {
  H2Server upstream(pki_->signed_for_localhost);
  H2Reply cut = H2Reply::sse({{"data: 1\n\n"}, {"", 300ms}});
  cut.hang_up = true;
  upstream.on("/cut", cut);
  upstream.push("/late", H2Reply::silent());
  upstream.push("/late", H2Reply::json(200, R"({"late":true})"));
  auto http = client();
  IoThread io;
  auto streamed = io.spawn(stream_whole(http.get(), request_to(upstream.base_url() + "/cut")));
  ASSERT_TRUE(upstream.wait_until([](const H2Server& s) { return s.open_streams() == 1; }, 5s));
  auto late = io.spawn(http->post(request_to(upstream.base_url() + "/late")));

  ASSERT_EQ(streamed.wait_for(5s), std::future_status::ready);
  const std::string body = streamed.get();
  EXPECT_EQ(body.substr(0, body.find("error: ")), "data: 1\n\n");
  EXPECT_NE(body.find("error reading response body"), std::string::npos) << body;
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
  auto answered = late.get();
  ASSERT_TRUE(answered) << error_chain(answered.error());
  EXPECT_EQ(answered->body, R"({"late":true})");
  EXPECT_EQ(upstream.connections_accepted(), 2u);
}

// A request body larger than the server's windows goes whole, in order, as the server opens them;
// once sent and answered the stream holds none of it.
TEST_F(Http2Upstream, LargeRequestBodiesGoWholeAndAreLetGo) {
  H2Server upstream(pki_->signed_for_localhost);
  upstream.on("/events", H2Reply::sse({{"data: 1\n\n"}, {"data: 2\n\n", 50ms}}));
  auto http = client();
  IoThread io;
  std::string body(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  auto outcome = io.run(
      [](const HttpClient* http, HttpRequestData request) -> Awaitable<std::string> {
        auto stream = co_await http->post_streaming(std::move(request));
        if (!stream) co_return "failed: " + error_chain(stream.error());
        std::string out = stream->request_body_held() == 0 ? "let go; " : "held; ";
        co_return out + co_await read_rest(*stream);
      }(http.get(), request_to(upstream.base_url() + "/events", body)),
      30s);
  EXPECT_EQ(outcome, "let go; data: 1\n\ndata: 2\n\n");
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_TRUE(upstream.requests()[0].body == body);
}

// A reader that takes its stream slowly holds at most the stream's window: the server waits,
// the bytes are not piled up in the proxy.
TEST_F(Http2Upstream, SlowReaderHoldsAtMostItsWindow) {
  H2Server upstream(pki_->signed_for_localhost);
  std::string big(4 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  upstream.on(kPath, H2Reply::json(200, big));
  auto http = client({.request_timeout = 60s});
  IoThread io;
  auto outcome = io.run(
      [](const HttpClient* http, HttpRequestData request) -> Awaitable<std::pair<std::string, std::size_t>> {
        auto stream = co_await http->post_streaming(std::move(request));
        if (!stream) co_return std::pair{"failed: " + error_chain(stream.error()), std::size_t{0}};
        auto body = co_await read_rest(*stream, 1ms);
        co_return std::pair{std::move(body), stream->buffered_high_water()};
      }(http.get(), request_to(upstream.base_url() + kPath)),
      60s);
  EXPECT_TRUE(outcome.first == big) << outcome.first.substr(0, 200);
  EXPECT_LE(outcome.second, HttpResponseStream::kBufferLimit);
  EXPECT_GE(outcome.second, HttpResponseStream::kBufferLimit / 2);
}

// `http2: false` offers HTTP/1.1 alone; by default HTTP/2 comes first.
TEST_F(Http2Upstream, TheSettingDecidesWhatIsOffered) {
  for (const bool http2 : {true, false}) {
    SCOPED_TRACE(http2);
    FakeHttpServer upstream(pki_->signed_for_localhost);
    upstream.on(kPath, Reply::json(200, "{}"));
    auto http = client({.request_timeout = 10s, .http2 = http2});
    IoThread io;
    auto response = io.run(http->post(request_to(upstream.base_url() + kPath)));
    ASSERT_TRUE(response) << error_chain(response.error());
    ASSERT_EQ(upstream.alpn_offers().size(), 1u);
    const auto offered = http2 ? std::vector<std::string>{"h2", "http/1.1"} : std::vector<std::string>{"http/1.1"};
    EXPECT_EQ(upstream.alpn_offers()[0], offered);
  }
}

// Through HTTPS_PROXY, HTTP/2 is spoken inside the tunnel, which the requests share; the proxy
// may itself be reached over TLS (an https:// proxy), the tunnel's TLS then running inside that.
TEST_F(Http2Upstream, SpokenInsideAConnectTunnel) {
  for (const bool proxy_tls : {false, true}) {
    SCOPED_TRACE(proxy_tls ? "https:// proxy" : "http:// proxy");
    H2Server upstream(pki_->signed_for_localhost);
    upstream.on(kPath, H2Reply::json(200, R"({"via":"tunnel"})"));
    ConnectProxy tunnels(proxy_tls ? std::optional(pki_->signed_for_localhost) : std::nullopt);
    const auto http =
        std::make_shared<HttpClient>(HttpClientSettings{.request_timeout = 10s},
                                     ProxyEnvironment{{}, tunnels.url(), {}}, CaEnvironment{pki_->ca.string(), {}});
    IoThread io;
    for (int i = 0; i < 2; ++i) {
      auto response = io.run(http->post(request_to(upstream.base_url() + kPath)));
      ASSERT_TRUE(response) << error_chain(response.error());
      EXPECT_EQ(response->body, R"({"via":"tunnel"})");
    }
    EXPECT_EQ(tunnels.tunnels().size(), 1u);
    EXPECT_EQ(upstream.connections_accepted(), 1u);
  }
}

// An idle HTTP/2 connection stays for the next requests, and closes once idle longer than the
// pool keeps connections.
TEST_F(Http2Upstream, IdleConnectionsStayUntilTooOld) {
  H2Server upstream(pki_->signed_for_localhost);
  upstream.on(kPath, H2Reply::json(200, "{}"));
  auto http = client({.request_timeout = 5s, .pool_idle_timeout = 1s});
  IoThread io;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(io.run(http->post(request_to(upstream.base_url() + kPath))));
  EXPECT_EQ(upstream.connections_accepted(), 1u);
  EXPECT_EQ(upstream.open_connections(), 1u);
  EXPECT_TRUE(upstream.wait_until([](const H2Server& s) { return s.open_connections() == 0; }, 5s));
}

// The io_context may end while a stream is held and another request waits on the same connection:
// nothing is left behind that touches it afterwards.
TEST_F(Http2Upstream, IoContextMayEndUnderOpenStreams) {
  H2Server upstream(pki_->signed_for_localhost);
  upstream.on("/open", H2Reply::sse({{"data: 1\n\n"}, {"data: 2\n\n", 60s}}));
  auto http = client();
  std::optional<HttpResponseStream> kept;
  {
    IoThread io;
    auto stream = io.run(http->post_streaming(request_to(upstream.base_url() + "/open")));
    ASSERT_TRUE(stream) << error_chain(stream.error());
    kept.emplace(std::move(*stream));
    asio::co_spawn(io.context(), http->post(request_to(upstream.base_url() + "/open")), asio::detached);
    ASSERT_TRUE(upstream.wait_until([](const H2Server& s) { return s.open_streams() == 2; }, 5s));
  }
  EXPECT_EQ(kept->status(), 200);
  kept.reset();
  http.reset();
}

}  // namespace
}  // namespace quorvane::testing
