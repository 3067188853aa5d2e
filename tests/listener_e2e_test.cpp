// The listener through the real binary, beyond one request per connection: many streams on one
// HTTP/2 connection at once, a stream the client resets among them, request heads over the size
// limit, and a listener on an IPv6 address.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "support/fake_http_server.hpp"
#include "support/h2_connection.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the fake upstream answers a request whose model is `model`: its own body, so that an
// answer arriving on the wrong stream shows.
std::string answer_for(const std::string& model) { return R"({"id":")" + model + R"(","choices":[]})"; }
std::vector<Chunk> stream_for(const std::string& model, std::chrono::milliseconds gap) {
  return {{Reply::sse_event(R"({"id":")" + model + R"(","n":1})")},
          {Reply::sse_event(R"({"id":")" + model + R"(","n":2})"), gap},
          {Reply::sse_event("[DONE]"), gap}};
}
std::string joined(const std::vector<Chunk>& chunks) {
  std::string out;
  for (const auto& c : chunks) out += c.data;
  return out;
}

std::string model_of(const std::string& body) {
  const std::string key = R"("model":")";
  auto at = body.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return body.substr(at, body.find('"', at) - at);
}

std::string chat_body(const std::string& model, bool stream) {
  return R"({"model":")" + model + R"(","messages":[{"role":"user","content":"hi"}])" +
         (stream ? R"(,"stream":true,"stream_options":{"include_usage":true}})" : "}");
}

using Fields = std::vector<std::pair<std::string, std::string>>;
const Fields kBypass = {{"content-type", "application/json"}, {"x-quorvane-bypass", "true"}};
const Fields kJson = {{"content-type", "application/json"}};

// Requests and their answers, one per model: models starting with "b" are bypassed, with "s"
// streamed. The upstream holds every answer back until `open()`, so that all of them are in
// flight at once, then answers each after a pause of its own (so they finish out of order).
class MultiplexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_.answer_with("/v1/chat/completions", [this](const RecordedRequest& request) {
      const std::string model = model_of(request.body);
      if (model == "s_endless") return Reply::sse(std::vector<Chunk>(3000, Chunk{Reply::sse_event("{}"), 20ms}));
      const int n = model.empty() ? 0 : model.back() - '0';
      Reply reply = model.front() == 's' ? Reply::sse(stream_for(model, std::chrono::milliseconds(5 * n)))
                                         : Reply::json(200, answer_for(model));
      return reply.held_until(gate_).with_head_delay(std::chrono::milliseconds(20 * (8 - n)));
    });
    proxy_ = start_proxy({.upstream_url = upstream_.base_url() + "/v1", .upstream_timeout_secs = 30});
    ASSERT_NE(proxy_, nullptr);
    h2_ = std::make_unique<H2Connection>(proxy_->port);
  }

  std::int32_t add(const std::string& model) {
    const bool stream = model.front() == 's';
    const std::int32_t id = h2_->submit("/v1/chat/completions", chat_body(model, stream), stream ? kJson : kBypass);
    EXPECT_GT(id, 0);
    sent_.emplace_back(model, id);
    return id;
  }
  bool all_closed() const {
    for (const auto& [model, id] : sent_)
      if (!h2_->closed(id)) return false;
    return true;
  }
  void open() { release_.set_value(); }

  // Every request added by `add`, but the cancelled one, got its own answer whole.
  void expect_own_answers(std::int32_t cancelled = 0) {
    for (const auto& [model, id] : sent_) {
      if (id == cancelled) continue;
      SCOPED_TRACE(model);
      const auto& s = h2_->stream(id);
      EXPECT_TRUE(s.closed);
      EXPECT_EQ(s.error, NGHTTP2_NO_ERROR);
      EXPECT_EQ(s.status, 200);
      EXPECT_EQ(s.body, model.front() == 's' ? joined(stream_for(model, 0ms)) : answer_for(model));
    }
  }

  std::promise<void> release_;
  std::shared_future<void> gate_ = release_.get_future().share();
  FakeHttpServer upstream_;
  std::unique_ptr<RunningProxy> proxy_;
  std::unique_ptr<H2Connection> h2_;
  std::vector<std::pair<std::string, std::int32_t>> sent_;
};

TEST_F(MultiplexTest, ConcurrentStreamsOnOneConnectionEachGetTheirOwnAnswer) {
  for (const char* model : {"b0", "s0", "b1", "b2", "s1", "b3", "b4", "b5", "s2", "b6", "b7"}) add(model);
  ASSERT_TRUE(h2_->run_until([&] { return upstream_.request_count() == sent_.size(); }))
      << "every request must be in flight at once; the upstream got " << upstream_.request_count();
  open();
  ASSERT_TRUE(h2_->run_until([&] { return all_closed(); }));
  expect_own_answers();
  EXPECT_FALSE(h2_->ended());
}

TEST_F(MultiplexTest, ResetStreamEndsAloneAndReleasesItsUpstream) {
  for (const char* model : {"b0", "s1", "b2", "s3"}) add(model);
  const std::int32_t endless = add("s_endless");
  ASSERT_TRUE(
      h2_->run_until([&] { return upstream_.request_count() == sent_.size() && !h2_->stream(endless).body.empty(); }));
  ASSERT_TRUE(upstream_.wait_for_open_connections(sent_.size(), 5s));

  h2_->cancel(endless);
  // The proxy lets the reset stream's upstream go while the others still wait for theirs.
  EXPECT_TRUE(h2_->run_until([&] { return upstream_.wait_for_open_connections(sent_.size() - 1, 0ms); }, 10s))
      << "the reset stream's upstream connection stays open";
  open();
  ASSERT_TRUE(h2_->run_until([&] { return all_closed(); }));
  expect_own_answers(endless);

  // The same connection goes on serving.
  const std::int32_t after = add("b9");
  ASSERT_TRUE(h2_->run_until([&] { return h2_->closed(after); }));
  expect_own_answers(endless);
  EXPECT_FALSE(h2_->ended());
}

// Request heads above the 64 KiB limit: one header over it, and several that only together are.
struct OversizedHeadTest : ::testing::Test {
  void SetUp() override {
    upstream.on("/v1/chat/completions", Reply::json(200, answer_for("b0")));
    proxy = start_proxy({.upstream_url = upstream.base_url() + "/v1"});
    ASSERT_NE(proxy, nullptr);
  }

  struct Shape {
    std::string name;
    Fields fields;  // the bypass headers and the big ones
  };
  static std::vector<Shape> shapes() {
    std::vector<Shape> out = {
        {"one header of 70 KiB", {{"x-big", std::string(70 * 1024, 'a')}}},
        {"two headers of 35 KiB", {{"x-big-1", std::string(35 * 1024, 'a')}, {"x-big-2", std::string(35 * 1024, 'b')}}},
    };
    for (auto& shape : out) shape.fields.insert(shape.fields.begin(), kBypass.begin(), kBypass.end());
    return out;
  }
  ClientResponse over_http1(const Fields& fields) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : fields) lines.push_back(name + ": " + value);
    return http_request(
        {.method = "POST", .url = proxy->base_url() + "/v1/chat/completions", .headers = lines, .body = body});
  }

  const std::string body = chat_body("b0", false);
  FakeHttpServer upstream;
  std::unique_ptr<RunningProxy> proxy;
};

// Whatever becomes of the oversized request, it costs nobody else anything: over HTTP/1.1 the
// next connection is served, over HTTP/2 the other streams on the same connection are.
TEST_F(OversizedHeadTest, TheProxyGoesOnServing) {
  for (const auto& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    EXPECT_NE(over_http1(shape.fields).status, 200);
    EXPECT_EQ(http_request({.url = proxy->base_url() + "/health"}).status, 200);

    H2Connection h2(proxy->port);
    const std::int32_t before = h2.submit("/health");
    const std::int32_t big = h2.submit("/v1/chat/completions", body, shape.fields);
    const std::int32_t after = h2.submit("/health");
    ASSERT_TRUE(h2.run_until([&] { return h2.closed(before) && h2.closed(big) && h2.closed(after); }));
    EXPECT_EQ(h2.stream(before).status, 200);
    EXPECT_EQ(h2.stream(after).status, 200);
    EXPECT_FALSE(h2.ended());
  }
  // Just under the limit is a request like any other.
  Fields fits = kBypass;
  fits.emplace_back("x-big", std::string(60 * 1024, 'a'));
  EXPECT_EQ(over_http1(fits).status, 200);
}

// The client is told why, over either protocol, and nothing is relayed.
TEST_F(OversizedHeadTest, IsRefusedWithAStatus) {
  for (const auto& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const long h1 = over_http1(shape.fields).status;
    EXPECT_EQ(h1, 431);

    H2Connection h2(proxy->port);
    const std::int32_t big = h2.submit("/v1/chat/completions", body, shape.fields);
    ASSERT_TRUE(h2.run_until([&] { return h2.closed(big); }));
    const int status = h2.stream(big).status;
    EXPECT_EQ(status, 431);
    // The bound was announced, so that a client may keep within it.
    EXPECT_EQ(h2.remote_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), 64u * 1024);
  }
  EXPECT_EQ(upstream.request_count(), 0u);
}

// A free TCP port on ::1, or 0 when this machine has no IPv6 loopback.
std::uint16_t free_port_v6() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin6_port);
  ::close(fd);
  return port;
}

TEST(Ipv6Listener, ServesBothProtocolsOnTheLoopback) {
  const std::uint16_t port = free_port_v6();
  if (port == 0) GTEST_SKIP() << "no IPv6 loopback here";
  ClosedPort nowhere;  // for the upstream and the LLM, which /health does not reach
  TempDir dir;
  dir.write("quorvane.yaml", "server:\n  bind: \"[::1]:" + std::to_string(port) +
                                 "\"\n  workers: 2\n  upstream-url: \"" + nowhere.url() +
                                 "/v1\"\nllm:\n  endpoint: \"" + nowhere.url() + "/v1/chat/completions\"\n");
  Process proxy({{"--config", "quorvane.yaml"}, dir.path(), {"NO_COLOR=1"}});
  ASSERT_TRUE(proxy.wait_for_output("Starting QUORVANE proxy server on [::1]:" + std::to_string(port), 20s))
      << proxy.out() << proxy.err();
  const std::string url = "http://[::1]:" + std::to_string(port) + "/health";
  // The line is written just before the listener opens.
  const auto deadline = Clock::now() + 20s;
  while (http_request({.url = url, .timeout = 500ms}).status != 200 && Clock::now() < deadline && proxy.running())
    std::this_thread::sleep_for(25ms);
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "h2" : "h1");
    auto res = http_request({.url = url, .http2 = http2});
    EXPECT_EQ(res.curl_code, 0);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"service":"quorvane","status":"healthy","version":"0.1.0"})");
    EXPECT_EQ(res.http_version, http2 ? 3 /* CURL_HTTP_VERSION_2 */ : 2 /* 1.1 */);
  }
}

}  // namespace
}  // namespace quorvane::testing
