// The outgoing client against the fake upstream: what goes on the wire, what comes back, how
// failures are classified, and that streaming holds memory bounded under a slow consumer.

#include "http/async.hpp"
#include "http/client.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "error/error.hpp"
#include "support/fake_http_server.hpp"
#include "support/io_thread.hpp"

namespace quorvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Chunk;
using testing::FakeHttpServer;
using testing::Reply;
using Clock = std::chrono::steady_clock;

using testing::IoThread;

class HttpClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpClient> make_client(std::chrono::seconds request_timeout = 0s) const {
    return make_client(HttpClientSettings{.request_timeout = request_timeout});
  }
  std::shared_ptr<HttpClient> make_client(HttpClientSettings settings) const {
    auto client = HttpClient::create(settings);
    if (!client) throw std::runtime_error(client.error());
    return *client;
  }
};

HttpRequestData request_to(std::string url, std::string body = "{}") {
  HttpRequestData request;
  request.url = std::move(url);
  request.headers = {{"content-type", "application/json"}};
  request.body = std::move(body);
  return request;
}

struct Collected {
  std::vector<std::string> chunks;
  std::optional<HttpError> error;  // how the body ended, if not cleanly
  std::size_t high_water = 0;
  std::string joined() const {
    std::string out;
    for (const auto& c : chunks) out += c;
    return out;
  }
};

// Streams `request` to the end, pausing `delay` before each pull to play a slow consumer.
Awaitable<tl::expected<Collected, HttpError>> collect(const HttpClient* client, HttpRequestData request,
                                                      std::chrono::milliseconds delay = 0ms) {
  auto stream = co_await client->post_streaming(std::move(request));
  if (!stream) co_return tl::unexpected(stream.error());
  Collected out;
  SteadyTimer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (delay > 0ms) {
      timer.expires_after(delay);
      co_await timer.async_wait(use_awaitable);
    }
    auto chunk = co_await stream->next();
    if (!chunk) {
      out.error = chunk.error();
      break;
    }
    if (!*chunk) break;
    out.chunks.push_back(std::move(**chunk));
  }
  out.high_water = stream->buffered_high_water();
  co_return out;
}

// The rest of a stream's body, or "error: …" where it broke off.
Awaitable<std::string> read_rest(HttpResponseStream stream) {
  std::string out;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) co_return "error: " + error_chain(chunk.error());
    if (!*chunk) co_return out;
    out += **chunk;
  }
}

// A loopback port with nothing listening.
std::uint16_t closed_port() {
  asio::io_context context;
  TcpAcceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

TEST_F(HttpClientTest, PostsExactBytesAndHeadersAndReturnsTheWholeResponse) {
  FakeHttpServer server;
  server.on("/v1/chat/completions",
            Reply::json(200, R"({"id":"x","usage":{"prompt_tokens":1}})").with_header("X-Request-Id", "req-7"));
  server.on("/limited", Reply::json(429, R"({"error":"slow down"})"));
  auto client = make_client(5s);
  IoThread io;

  const std::string body = std::string("{\"q\":\"caf\xc3\xa9\"}\0\r\n tail", 20);
  auto request = request_to(server.base_url() + "/v1/chat/completions?x=1", body);
  request.headers.emplace_back("authorization", "Bearer sk-1");
  auto response = io.run(client->post(std::move(request)));

  ASSERT_TRUE(response) << error_chain(response.error());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->reason, "OK");
  EXPECT_EQ(response->body, R"({"id":"x","usage":{"prompt_tokens":1}})");
  // Held in a buffer of about its size, not of the most a whole answer may grow to, with room for
  // a JSON parser's padding, so that reading its usage copies nothing.
  EXPECT_LT(response->body.capacity(), 4096u);
  EXPECT_GE(response->body.capacity(), response->body.size() + kResponseBodySlack);
  ASSERT_NE(response->header("x-request-id"), nullptr);
  EXPECT_EQ(*response->header("x-request-id"), "req-7");
  EXPECT_EQ(*response->header("content-type"), "application/json");

  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].target, "/v1/chat/completions?x=1");
  EXPECT_EQ(recorded[0].body, body);
  EXPECT_EQ(recorded[0].header("content-type"), "application/json");
  EXPECT_EQ(recorded[0].header("authorization"), "Bearer sk-1");
  EXPECT_EQ(recorded[0].header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(recorded[0].header("expect"), std::nullopt);

  // A non-2xx answer is a response like any other, and it comes over the same pooled connection.
  auto limited = io.run(client->post(request_to(server.base_url() + "/limited")));
  ASSERT_TRUE(limited) << error_chain(limited.error());
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->reason, "Too Many Requests");
  EXPECT_EQ(limited->body, R"({"error":"slow down"})");
  EXPECT_EQ(server.connections_accepted(), 1u);
  // It also went out on the first request's connection and buffers, which kept nothing of that request.
  recorded = server.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].target, "/limited");
  EXPECT_EQ(recorded[1].body, "{}");
  EXPECT_EQ(recorded[1].header("authorization"), std::nullopt);
}

// Bodies are asked for unencoded; a server that encodes anyway is decoded, whole or streamed, since
// its content-encoding header does not travel on with the body. Data that does not decode, or an
// encoding not known, fails the body with kind Decode.
TEST_F(HttpClientTest, EncodedAnswersAreDecoded) {
  const std::string plain = R"({"id":"z","usage":{"prompt_tokens":3,"completion_tokens":4}})";
  struct Case {
    std::string encoding;
    std::string body;
    bool decodes = true;
  };
  const Case cases[] = {
      {"gzip",
       std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\xca\x4c\x51\xb2\x52\xaa\x52\xd2\x51\x2a\x2d\x4e"
                   "\x4c\x4f\x55\xb2\xaa\x56\x2a\x28\xca\xcf\x2d\x28\x89\x2f\xc9\xcf\x4e\xcd\x2b\x56\xb2\x32\xd6\x51"
                   "\x4a\x06\x0a\xe4\xa4\x96\x64\xe6\xe7\xc1\x45\x4d\x6a\x6b\x01\x68\x01\x51\xb6\x3c\x00\x00\x00",
                   71)},
      {"deflate",
       std::string("\x78\x9c\xab\x56\xca\x4c\x51\xb2\x52\xaa\x52\xd2\x51\x2a\x2d\x4e\x4c\x4f\x55\xb2\xaa\x56"
                   "\x2a\x28\xca\xcf\x2d\x28\x89\x2f\xc9\xcf\x4e\xcd\x2b\x56\xb2\x32\xd6\x51\x4a\x06\x0a\xe4\xa4\x96"
                   "\x64\xe6\xe7\xc1\x45\x4d\x6a\x6b\x01\x64\x69\x15\x0a",
                   59)},
      {"br",
       std::string("\x1b\x3b\x00\xf8\x8d\xc3\x74\xa3\x3d\x7f\x84\x72\x6c\x36\x19\x81\xdd\x52\xff\x50\xa7\x75"
                   "\x45\x11\x9c\x1d\x92\xa5\x0e\x4b\x5f\x1f\xa2\x09\x3c\x03\xe9\x12\x38\xc9\xc5\x18\x57\xe6\xc0\x17"
                   "\x39\x4a\x9e\xbd\xf2\xf5\x22\x2e\x91\x11\x6c\x0f",
                   58)},
      {"zstd",
       std::string("\x28\xb5\x2f\xfd\x24\x3c\xc5\x01\x00\x32\xc3\x0b\x11\xa0\xed\xd4\xcd\xcf\x52\xcb\xd9\xb4"
                   "\x04\x40\x04\xa6\x3b\xfd\x2f\x42\x73\x0a\xc6\xe8\xad\xea\xc5\xe5\x20\xe8\x1d\xdb\xc4\x6f\xbc\x5e"
                   "\xdc\xfa\x52\xbf\x87\x38\x78\xf0\x78\xbd\x41\x97\x01\x01\x00\x90\xc5\x84\x02\xf9\x65\x0f\xda",
                   69)},
      {"identity", plain},
      // Not decodable: the answer is a Decode failure, not a garbled body.
      {"gzip", std::string("\x1f\x8b\x08\x00not gzip at all, only its magic", 35), false},
      {"compress", plain, false},
  };
  FakeHttpServer server;
  auto client = make_client(5s);
  IoThread io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding + " of " + std::to_string(c.body.size()) + " bytes");
    server.on("/encoded", Reply::json(200, c.body).with_header("content-encoding", c.encoding));
    auto whole = io.run(client->post(request_to(server.base_url() + "/encoded")));
    auto streamed = io.run([](const HttpClient* client, std::string url) -> Awaitable<std::string> {
      auto stream = co_await client->post_streaming(request_to(std::move(url)));
      std::string body;
      if (!stream) co_return "error: " + stream.error().text();
      for (;;) {
        auto chunk = co_await stream->next();
        if (!chunk) co_return "error: " + chunk.error().text();
        if (!*chunk) co_return body;
        body += **chunk;
      }
    }(client.get(), server.base_url() + "/encoded"));
    if (c.decodes) {
      ASSERT_TRUE(whole) << error_chain(whole.error());
      EXPECT_EQ(whole->body, plain);
      EXPECT_LT(whole->body.capacity(), 4096u);
      EXPECT_EQ(streamed, plain);
    } else {
      ASSERT_FALSE(whole) << whole->body;
      EXPECT_EQ(whole.error().kind, HttpError::Kind::Decode) << error_chain(whole.error());
      EXPECT_EQ(streamed, "error: error decoding response body for url (" + server.base_url() + "/encoded)");
    }
  }
  for (const auto& recorded : server.requests()) EXPECT_EQ(recorded.header("accept-encoding"), "identity");
}

TEST_F(HttpClientTest, CarriesTwoMebibyteBodiesBothWays) {
  FakeHttpServer server;
  const std::string big = pattern(2 * 1024 * 1024);
  server.on("/big", Reply::text(200, big, "application/octet-stream"));
  auto client = make_client(10s);
  IoThread io;

  auto response = io.run(client->post(request_to(server.base_url() + "/big", big)));
  ASSERT_TRUE(response) << error_chain(response.error());
  EXPECT_TRUE(response->body == big) << "received " << response->body.size() << " bytes";
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(server.requests()[0].body == big);
}

TEST_F(HttpClientTest, StreamsChunksInOrderAsTheyArrive) {
  FakeHttpServer server;
  const std::vector<std::string> events = {Reply::sse_event(R"({"n":1})"), Reply::sse_event(R"({"n":2})"),
                                           Reply::sse_event("[DONE]")};
  // Each event after the first is written only once the client has yielded the one before: a
  // chunk held back, merged or reordered shows.
  std::promise<void> first_in, second_in;
  server.on("/stream", Reply::sse({{events[0]},
                                   {events[1], 0ms, first_in.get_future().share()},
                                   {events[2], 0ms, second_in.get_future().share()}}));
  auto client = make_client(5s);
  IoThread io;

  auto chunks = io.run([](const HttpClient* client, std::string url, std::promise<void>* first,
                          std::promise<void>* second) -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    auto stream = co_await client->post_streaming(request_to(std::move(url)));
    if (!stream) co_return got;
    for (;;) {
      auto chunk = co_await stream->next();
      if (!chunk || !*chunk) co_return got;
      got.push_back(std::move(**chunk));
      if (got.size() == 1) first->set_value();
      if (got.size() == 2) second->set_value();
    }
  }(client.get(), server.base_url() + "/stream", &first_in, &second_in));
  EXPECT_EQ(chunks, events);
}

TEST_F(HttpClientTest, StreamHeadCarriesStatusAndHeadersBeforeTheBody) {
  // The body would come after a minute, longer than the run below may take: the head must not
  // wait for it.
  FakeHttpServer server;
  server.on("/late", Reply::sse({{"data: a\n\n", 60s}}, 401));
  auto client = make_client(120s);
  IoThread io;

  auto first = io.run(
      [](const HttpClient* client, std::string url) -> Awaitable<tl::expected<std::pair<int, std::string>, HttpError>> {
        auto stream = co_await client->post_streaming(request_to(url));
        if (!stream) co_return tl::unexpected(stream.error());
        const std::string* type = stream->head().header("content-type");
        co_return std::pair{stream->status(), type ? *type : std::string("(none)")};
      }(client.get(), server.base_url() + "/late"),
      10s);

  ASSERT_TRUE(first) << error_chain(first.error());
  EXPECT_EQ(first->first, 401);
  EXPECT_EQ(first->second, "text/event-stream");
}

TEST_F(HttpClientTest, StreamCutMidBodyYieldsReceivedChunksThenABodyError) {
  FakeHttpServer server;
  server.on("/cut", Reply::sse({{"data: 1\n\n"}, {"data: 2\n\n", 30ms}, {"data: 3\n\n", 30ms}}).drop_after(2));
  auto client = make_client(5s);
  IoThread io;

  const std::string url = server.base_url() + "/cut";
  auto collected = io.run(collect(client.get(), request_to(url)));
  ASSERT_TRUE(collected) << "the head arrived, so the failure belongs to the body";
  EXPECT_EQ(collected->joined(), "data: 1\n\ndata: 2\n\n");
  ASSERT_TRUE(collected->error);
  EXPECT_EQ(collected->error->kind, HttpError::Kind::Body);
  EXPECT_EQ(collected->error->message, "error reading response body for url (" + url + ")");
  EXPECT_EQ(collected->error->url, url);
  EXPECT_TRUE(collected->error->after_head);
  EXPECT_FALSE(collected->error->cause_texts.empty());

  // The whole-body call reports the same cut as a body failure rather than a short body.
  auto whole = io.run(client->post(request_to(url)));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind, HttpError::Kind::Body);
  EXPECT_TRUE(whole.error().after_head);
}

TEST_F(HttpClientTest, ClassifiesFailuresBeforeTheHead) {
  FakeHttpServer server;
  server.on("/silent", Reply::never_answer());
  server.on("/hangup", Reply::hangup());
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  IoThread io;

  struct Case {
    std::string name;
    std::chrono::seconds timeout;
    std::string url;
    std::optional<std::chrono::milliseconds> head_deadline;
    HttpError::Kind kind;
    std::string last_cause_part;
    std::chrono::milliseconds min_elapsed;
    std::chrono::milliseconds max_elapsed;
  };
  const Case cases[] = {
      {"refused", 5s, refused_url, {}, HttpError::Kind::Connect, "Connection refused", 0ms, 2000ms},
      {"never answers", 1s, server.base_url() + "/silent", {}, HttpError::Kind::Timeout, "", 900ms, 3000ms},
      {"head deadline", 0s, server.base_url() + "/silent", 300ms, HttpError::Kind::Timeout,
       "no response head within 300 ms", 250ms, 2000ms},
      {"hangs up", 5s, server.base_url() + "/hangup", {}, HttpError::Kind::Request, "", 0ms, 2000ms},
      {"not a url", 5s, "not a url", {}, HttpError::Kind::Builder, "", 0ms, 2000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_client(c.timeout);
    auto request = request_to(c.url);
    request.head_deadline = c.head_deadline;
    auto streamed_request = request;

    const auto start = Clock::now();
    auto response = io.run(client->post(std::move(request)));
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(response) << "status " << response->status;
    const HttpError& error = response.error();
    EXPECT_EQ(error.kind, c.kind) << error.debug();
    EXPECT_EQ(error.url, c.url);
    EXPECT_FALSE(error.after_head);
    ASSERT_FALSE(error.cause_texts.empty());
    EXPECT_NE(error.cause_texts.back().find(c.last_cause_part), std::string::npos) << error_chain(error);
    EXPECT_GE(elapsed, c.min_elapsed);
    EXPECT_LE(elapsed, c.max_elapsed);
    if (c.kind != HttpError::Kind::Builder) {
      EXPECT_EQ(error.message, "error sending request for url (" + c.url + ")");
    }

    // Streaming fails the same way, before any stream exists.
    auto stream = io.run(client->post_streaming(std::move(streamed_request)));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().kind, c.kind) << stream.error().debug();
  }
}

TEST_F(HttpClientTest, RefusedConnectionRendersItsWholeChain) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  auto client = make_client(5s);
  IoThread io;
  auto response = io.run(client->post(request_to(url)));
  ASSERT_FALSE(response);
  const std::string chain = error_chain(response.error());
  const std::string head = "error sending request for url (" + url + ") \u2192 Couldn't connect to server \u2192 ";
  EXPECT_EQ(chain.substr(0, head.size()), head) << chain;
  EXPECT_NE(chain.find("Connection refused"), std::string::npos) << chain;
}

TEST_F(HttpClientTest, HeadDeadlineDoesNotLimitTheBody) {
  FakeHttpServer server;
  server.on("/slow-body", Reply::sse({{"a", 250ms}, {"b", 250ms}}));
  auto client = make_client(5s);
  IoThread io;
  auto request = request_to(server.base_url() + "/slow-body");
  request.head_deadline = 150ms;
  auto collected = io.run(collect(client.get(), std::move(request)));
  ASSERT_TRUE(collected) << error_chain(collected.error());
  EXPECT_FALSE(collected->error) << collected->error->debug();
  EXPECT_EQ(collected->joined(), "ab");
}

TEST_F(HttpClientTest, SlowConsumerKeepsTheStreamBufferBounded) {
  FakeHttpServer server;
  const std::string big = pattern(20 * 1024 * 1024);
  server.on("/firehose", Reply::text(200, big, "text/event-stream"));
  auto client = make_client(60s);
  IoThread io;

  auto collected = io.run(collect(client.get(), request_to(server.base_url() + "/firehose"), 1ms), 60s);
  ASSERT_TRUE(collected) << error_chain(collected.error());
  ASSERT_FALSE(collected->error) << collected->error->debug();
  EXPECT_TRUE(collected->joined() == big);
  EXPECT_LE(collected->high_water, HttpResponseStream::kBufferLimit);
  // The buffer did fill up, so it was the pause that held it at the limit.
  EXPECT_GE(collected->high_water, HttpResponseStream::kBufferLimit / 2);
}

TEST_F(HttpClientTest, DroppingAStreamEarlyAbortsItsTransfer) {
  FakeHttpServer server;
  std::vector<Chunk> endless;
  for (int i = 0; i < 200; ++i) endless.push_back({"data: tick\n\n", 20ms});
  server.on("/endless", Reply::sse(std::move(endless)));
  server.on("/after", Reply::json(200, "{}"));
  auto client = make_client(30s);
  IoThread io;

  auto first = io.run([](const HttpClient* client, std::string url) -> Awaitable<std::string> {
    auto stream = co_await client->post_streaming(request_to(url));
    if (!stream) co_return "no stream: " + error_chain(stream.error());
    auto chunk = co_await stream->next();
    co_return chunk&&* chunk ? **chunk : "no chunk";
  }(client.get(), server.base_url() + "/endless"));
  EXPECT_EQ(first, "data: tick\n\n");

  // The aborted connection was closed, not returned to the pool mid-body.
  auto after = io.run(client->post(request_to(server.base_url() + "/after")));
  ASSERT_TRUE(after) << error_chain(after.error());
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_F(HttpClientTest, TwoWorkerThreadsShareOneClient) {
  FakeHttpServer server;
  constexpr int kPerThread = 24;
  for (int i = 0; i < 2 * kPerThread; ++i) {
    const std::string path = "/r/" + std::to_string(i);
    if (i % 2 == 0)
      server.on(path,
                Reply::json(200, "{\"i\":" + std::to_string(i) + "}").with_head_delay(std::chrono::milliseconds(i)));
    else
      server.on(path, Reply::sse({{"data: " + std::to_string(i) + "\n\n", 5ms}, {"data: end\n\n", 5ms}}));
  }
  auto client = make_client(20s);
  IoThread workers[2];

  // Each worker starts all its requests at once and checks every answer against its path.
  auto batch = [](const HttpClient* client, std::string base, int first) -> Awaitable<int> {
    std::vector<std::future<bool>> results;
    auto executor = co_await asio::this_coro::executor;
    for (int i = first; i < first + kPerThread; ++i) {
      auto one = [](const HttpClient* client, std::string url, int i) -> Awaitable<bool> {
        if (i % 2 == 0) {
          auto response = co_await client->post(request_to(url, std::to_string(i)));
          co_return response && response->body == "{\"i\":" + std::to_string(i) + "}";
        }
        auto collected = co_await collect(client, request_to(url, std::to_string(i)));
        co_return collected && !collected->error &&
            collected->joined() == "data: " + std::to_string(i) + "\n\ndata: end\n\n";
      };
      results.push_back(asio::co_spawn(executor, one(client, base + "/r/" + std::to_string(i), i), asio::use_future));
    }
    // The futures complete on this very thread, so wait by yielding to it rather than blocking.
    SteadyTimer timer(executor);
    int good = 0;
    for (auto& result : results) {
      while (result.wait_for(0s) != std::future_status::ready) {
        timer.expires_after(2ms);
        co_await timer.async_wait(use_awaitable);
      }
      good += result.get() ? 1 : 0;
    }
    co_return good;
  };

  auto a = asio::co_spawn(workers[0].context(), batch(client.get(), server.base_url(), 0), asio::use_future);
  auto b = asio::co_spawn(workers[1].context(), batch(client.get(), server.base_url(), kPerThread), asio::use_future);
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(a.get(), kPerThread);
  EXPECT_EQ(b.get(), kPerThread);
  EXPECT_EQ(server.request_count(), 2u * kPerThread);
}

// A host name takes the resolver's path, whose sockets come and go differently from those of an
// address literal. "localhost" resolves from the hosts file, without any query leaving the
// machine.
TEST_F(HttpClientTest, ResolvesHostNames) {
  const std::string name = "localhost";
  FakeHttpServer server;
  server.on("/named", Reply::json(200, "{}"));
  auto client = make_client(5s);
  IoThread io;
  for (int i = 0; i < 3; ++i) {
    auto response = io.run(
        client->post(request_to("http://" + std::string(name) + ":" + std::to_string(server.port()) + "/named")));
    ASSERT_TRUE(response) << error_chain(response.error());
    EXPECT_EQ(response->status, 200);
  }
}

// The server's order: worker io_contexts stop and go while the client, shared by them, lives
// on; here a stream is still open and another request still waiting when that happens.
TEST_F(HttpClientTest, IoContextMayEndBeforeTheClientAndItsStreams) {
  FakeHttpServer server;
  server.on("/open", Reply::sse({{"data: 1\n\n"}, {"data: 2\n\n", 5000ms}}));
  server.on("/silent", Reply::never_answer());
  auto client = make_client(30s);
  std::optional<HttpResponseStream> kept;
  {
    IoThread io;
    auto stream = io.run(client->post_streaming(request_to(server.base_url() + "/open")));
    ASSERT_TRUE(stream) << error_chain(stream.error());
    kept.emplace(std::move(*stream));
    asio::co_spawn(io.context(), client->post(request_to(server.base_url() + "/silent")), asio::detached);
    ASSERT_TRUE(server.wait_for_requests(2, 5s));
  }
  EXPECT_EQ(kept->status(), 200);
  kept.reset();
  client.reset();
}

// A stream may last long after its request was sent; the request body is let go once sent.
TEST_F(HttpClientTest, StreamReleasesItsRequestBodyOnceSent) {
  FakeHttpServer server;
  server.on("/events", Reply::sse({{"data: 1\n\n"}, {"data: 2\n\n", 50ms}}));
  auto client = make_client(30s);
  IoThread io;
  for (std::size_t size : {std::size_t{2}, std::size_t{3 * 1024 * 1024}}) {
    SCOPED_TRACE(size);
    const std::string body = pattern(size);
    auto stream = io.run(client->post_streaming(request_to(server.base_url() + "/events", body)));
    ASSERT_TRUE(stream) << error_chain(stream.error());
    EXPECT_EQ(stream->request_body_held(), 0u);
    auto rest = io.run(read_rest(std::move(*stream)));
    EXPECT_EQ(rest, "data: 1\n\ndata: 2\n\n");
    EXPECT_TRUE(server.requests().back().body == body);
  }
}

// A server that answers before reading the request body: the head and a first event at once,
// then it reads the whole body and reports whether it arrived intact.
TEST_F(HttpClientTest, BodyStillBeingSentWhenTheHeadArrivesIsSentWhole) {
  const std::string body = pattern(32 * 1024 * 1024);  // more than loopback's socket buffers hold
  asio::io_context server_context;
  TcpAcceptor acceptor(server_context, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::string verdict;
  std::thread server_thread([&] {
    pollfd pending{acceptor.native_handle(), POLLIN, 0};
    if (::poll(&pending, 1, 20000) != 1) return;
    TcpSocket socket = acceptor.accept();
    const timeval limit{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    boost::system::error_code ec;
    std::string in;
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      char buf[4096];
      std::size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec) return;
      in.append(buf, n);
    }
    std::string received = in.substr(head_end + 4);
    asio::write(socket,
                asio::buffer(std::string_view(
                    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n"
                    "d\r\ndata: early\n\n\r\n")),
                ec);
    std::vector<char> buf(1 << 20);
    while (!ec && received.size() < body.size()) {
      std::size_t n = socket.read_some(asio::buffer(buf), ec);
      received.append(buf.data(), n);
    }
    const std::string event = fmt::format("data: {} {}\n\n", received.size(), received == body ? "intact" : "damaged");
    asio::write(socket, asio::buffer(fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", event.size(), event)), ec);
  });

  auto client = make_client(30s);
  IoThread io;
  auto outcome = io.run(
      [](const HttpClient* client, HttpRequestData request) -> Awaitable<std::string> {
        auto stream = co_await client->post_streaming(std::move(request));
        if (!stream) co_return "no stream: " + error_chain(stream.error());
        std::string out = stream->request_body_held() > 0 ? "held; " : "released early; ";
        co_return out + co_await read_rest(std::move(*stream));
      }(client.get(), request_to(fmt::format("http://127.0.0.1:{}/early", port), body)),
      60s);
  server_thread.join();
  EXPECT_EQ(outcome, fmt::format("held; data: early\n\ndata: {} intact\n\n", body.size()));
}

// The other order: the client goes first; what is in flight finishes, and the io_context is
// left with nothing of the client once it has.
TEST_F(HttpClientTest, ClientMayEndBeforeItsStreams) {
  FakeHttpServer server;
  server.on("/open", Reply::sse({{"data: 1\n\n"}, {"data: 2\n\n", 100ms}}));
  auto client = make_client(30s);
  IoThread io;
  auto stream = io.run(client->post_streaming(request_to(server.base_url() + "/open")));
  ASSERT_TRUE(stream) << error_chain(stream.error());
  client.reset();

  auto rest = io.run(read_rest(std::move(*stream)));
  EXPECT_EQ(rest, "data: 1\n\ndata: 2\n\n");
}

// A transport whose client leaves cancels the coroutine awaiting the upstream: the await throws
// operation_aborted at once, whether it waits for the head or for the body, and the connection is
// closed rather than left to the server.
TEST_F(HttpClientTest, CancelledAwaitAbortsTheTransferAtOnce) {
  FakeHttpServer server;
  server.on("/silent", Reply::never_answer());
  server.on("/slow", Reply::sse({{"data: 1\n\n"}, {"data: 2\n\n", 60s}}));
  auto client = make_client(120s);
  IoThread io;
  for (const bool in_body : {false, true}) {
    SCOPED_TRACE(in_body ? "awaiting the body" : "awaiting the head");
    std::promise<void> first_chunk;
    auto awaited = [](const HttpClient* client, std::string url, bool in_body,
                      std::promise<void>* first_chunk) -> Awaitable<std::string> {
      try {
        if (!in_body) {
          auto response = co_await client->post(request_to(url));
          co_return response ? "answered" : "failed: " + error_chain(response.error());
        }
        auto stream = co_await client->post_streaming(request_to(url));
        if (!stream) co_return "failed: " + error_chain(stream.error());
        auto chunk = co_await stream->next();
        first_chunk->set_value();
        chunk = co_await stream->next();
        co_return "ended";
      } catch (const boost::system::system_error& e) {
        co_return e.code() == asio::error::operation_aborted ? "aborted" : e.what();
      }
    };
    asio::cancellation_signal signal;
    auto outcome = asio::co_spawn(
        io.context(), awaited(client.get(), server.base_url() + (in_body ? "/slow" : "/silent"), in_body, &first_chunk),
        asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    if (in_body) {
      ASSERT_EQ(first_chunk.get_future().wait_for(5s), std::future_status::ready);
    } else {
      ASSERT_TRUE(server.wait_for_requests(1, 5s));
    }
    asio::post(io.context(), [&signal] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "aborted");
    // A server waiting for its request's next byte sees the close at once.
    if (!in_body) {
      EXPECT_TRUE(server.wait_for_open_connections(0, 5s));
    }
  }
}

// A pooled connection that dies before any byte of the answer (the server closed it while it sat
// idle) did not get the request processed: it is sent again, once, over a new connection.
TEST_F(HttpClientTest, RequestOverAPooledConnectionThatDiesUnansweredGoesAgain) {
  FakeHttpServer server;
  server.push("/chat", Reply::json(200, R"({"n":1})"));
  server.push("/chat", Reply::hangup());
  server.push("/chat", Reply::json(200, R"({"n":2})"));
  auto client = make_client(5s);
  IoThread io;
  auto first = io.run(client->post(request_to(server.base_url() + "/chat")));
  ASSERT_TRUE(first) << error_chain(first.error());
  auto second = io.run(client->post(request_to(server.base_url() + "/chat", "again")));
  ASSERT_TRUE(second) << error_chain(second.error());
  EXPECT_EQ(second->body, R"({"n":2})");
  EXPECT_EQ(server.connections_accepted(), 2u);
  ASSERT_EQ(server.request_count(), 3u);
  EXPECT_EQ(server.requests()[2].body, "again");
}

// Idle pooled connections older than the pool's limit are closed by a timer, so that a quiet
// client does not hold the server's connections.
TEST_F(HttpClientTest, IdleConnectionsAreClosedOnceTooOld) {
  FakeHttpServer server;
  server.on("/chat", Reply::json(200, "{}"));
  auto client = make_client(HttpClientSettings{.request_timeout = 5s, .pool_idle_timeout = 1s});
  IoThread io;
  auto response = io.run(client->post(request_to(server.base_url() + "/chat")));
  ASSERT_TRUE(response) << error_chain(response.error());
  EXPECT_TRUE(server.wait_for_open_connections(1, 1s));
  EXPECT_TRUE(server.wait_for_open_connections(0, 5s));
}

}  // namespace
}  // namespace quorvane
