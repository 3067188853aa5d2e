// The fake server is the ground the end-to-end tests stand on, so it is checked here with a
// real HTTP client (libcurl) the way those tests will use it.

#include "support/fake_http_server.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>

#include <gtest/gtest.h>

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The outcome of one transfer. The curl code and the HTTP status are independent: a reply cut off
// in its body has status 200 and an error code, so a test that cares about completeness must look
// at the code.
struct Response {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string head;
  std::string body;
  std::vector<std::string> pieces;                   // body as handed over by each write callback
  std::function<void(std::size_t pieces)> on_piece;  // told after each piece arrives
};

struct Request {
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;
  long timeout_ms = 2000;
};

// Curl's write callback. It must return the full byte count, since curl takes a different value as
// a failure and aborts the transfer. The data has no terminating NUL, hence the explicit lengths.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  r->body.append(data, size * n);
  r->pieces.emplace_back(data, size * n);
  // Runs on the thread inside curl_easy_perform, after the piece is stored, so the count passed
  // for the first piece is 1.
  if (r->on_piece) r->on_piece(r->pieces.size());
  return size * n;
}

size_t on_head(char* data, size_t size, size_t n, void* user) {
  static_cast<Response*>(user)->head.append(data, size * n);
  return size * n;
}

// One easy handle per client, so successive calls reuse its keep-alive connection.
class Client {
 public:
  Client() : curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }

  // Blocks until the transfer ends. The handle keeps pointers to r, the header list and the
  // request body rather than copies, so these must stay alive until curl_easy_perform returns.
  Response perform(const std::string& url, const Request& req = {},
                   std::function<void(std::size_t)> on_piece = nullptr) {
    Response r;
    r.on_piece = std::move(on_piece);
    curl_slist* list = nullptr;
    for (const auto& h : req.headers) list = curl_slist_append(list, h.c_str());
    // Clears the options of the previous call, such as its method and body, but keeps open
    // connections, on which the keep-alive counts below depend.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // Setting a body switches curl to a POST, so GET skips this; other methods send the body under
    // the name set above. The explicit size lets it contain NUL bytes.
    if (req.method != "GET") {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, req.timeout_ms);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, on_head);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &r);
    r.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    return r;
  }

 private:
  CURL* curl_;
};

// Three requests over one client: a scripted path, then an unscripted one before and after a
// default reply exists. They share one connection and are recorded in order, the one answered with
// 404 included.
TEST(FakeHttpServer, FixedJsonReplyAndRecordedRequest) {
  FakeHttpServer server;
  EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));
  server.on("/v1/chat/completions", Reply::json(200, R"({"ok":true})").with_header("x-request-id", "r-1"));

  Client client;
  // The reply was registered without a query, so this also checks that matching uses the path
  // alone, while the recorded target keeps "?trace=1".
  Response r = client.perform(server.base_url() + "/v1/chat/completions?trace=1",
                              {.method = "POST",
                               .body = R"({"model":"m"})",
                               .headers = {"Content-Type: application/json", "X-Quorvane-Bypass: yes"}});
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_NE(r.head.find("content-type: application/json"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("x-request-id: r-1"), std::string::npos) << r.head;

  // Unscripted paths get a 404 until a default reply is set.
  EXPECT_EQ(client.perform(server.base_url() + "/other").status, 404);
  server.on_default(Reply::text(204, ""));
  EXPECT_EQ(client.perform(server.base_url() + "/other").status, 204);

  ASSERT_TRUE(server.wait_for_requests(3, 1s));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions?trace=1");
  EXPECT_EQ(reqs[0].path(), "/v1/chat/completions");
  EXPECT_EQ(reqs[0].body, R"({"model":"m"})");
  EXPECT_EQ(reqs[0].header("x-quorvane-bypass"), "yes");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  ASSERT_FALSE(reqs[0].headers.empty());
  EXPECT_EQ(reqs[0].headers.front().first, "host");  // lower-cased, in arrival order
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[2].target, "/other");
  EXPECT_EQ(server.connections_accepted(), 1u);  // keep-alive across all three

  server.clear_requests();
  EXPECT_EQ(server.request_count(), 0u);
  // Clearing starts the count again at zero, so the wait must give up after its 20 ms and report
  // false.
  EXPECT_FALSE(server.wait_for_requests(1, 20ms));
}

// Pushed replies are used up one per request before the standing one set with on, even though that
// was registered first: 500 "first", then 200 "second", then "steady".
TEST(FakeHttpServer, QueuedRepliesGoFirstInOrder) {
  FakeHttpServer server;
  server.on("/v1/models", Reply::json(200, "steady"));
  server.push("/v1/models", Reply::json(500, "first"));
  server.push("/v1/models", Reply::json(200, "second").with_head_delay(100ms));

  Client client;
  const std::string url = server.base_url() + "/v1/models";
  Response first = client.perform(url);
  const auto t0 = Clock::now();
  Response second = client.perform(url);
  const auto waited = Clock::now() - t0;
  Response third = client.perform(url);

  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.body, "first");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "second");
  EXPECT_GE(waited, 100ms);
  EXPECT_EQ(third.body, "steady");
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(FakeHttpServer, SseChunksArriveInOrderEachFlushed) {
  FakeHttpServer server;
  const std::vector<std::string> events = {Reply::sse_event(R"({"n":1})"), Reply::sse_event(R"({"n":2})"),
                                           Reply::sse_event("[DONE]")};
  // Each chunk after the first waits until the client has the one before it.
  std::promise<void> first_in, second_in;
  // Meant for the first request only. The second must get the plain reply below, because a promise
  // can be fulfilled once and a further set_value would throw.
  server.push("/stream", Reply::sse({{events[0]},
                                     {events[1], 0ms, first_in.get_future().share()},
                                     {events[2], 0ms, second_in.get_future().share()}}));
  server.on("/stream", Reply::sse({{events[0]}, {events[1]}, {events[2]}}));

  Client client;
  Response r = client.perform(server.base_url() + "/stream", {.method = "POST", .body = "{}", .headers = {}},
                              [&](std::size_t pieces) {
                                if (pieces == 1) first_in.set_value();
                                if (pieces == 2) second_in.set_value();
                              });
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.head.find("Transfer-Encoding: chunked"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("content-type: text/event-stream"), std::string::npos) << r.head;
  // Pieces can match events one to one because the next event is not sent until the previous one
  // has reached the callback. A server that held chunks back would leave both sides waiting until
  // the 2 s timeout.
  EXPECT_EQ(r.pieces, events);

  // The connection stays usable after a chunked reply.
  EXPECT_EQ(client.perform(server.base_url() + "/stream").body, events[0] + events[1] + events[2]);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(FakeHttpServer, LargeBodiesBothWays) {
  FakeHttpServer server;
  const std::string big(2 << 20, 'x');
  server.on("/big", Reply::text(200, big));

  Client client;
  Response r = client.perform(server.base_url() + "/big", {.method = "POST", .body = big, .headers = {}});
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body.size(), big.size());
  ASSERT_TRUE(server.wait_for_requests(1, 1s));
  EXPECT_EQ(server.requests()[0].body.size(), big.size());
  // curl holds back a body this size until the server says to go on.
  EXPECT_EQ(server.requests()[0].header("expect"), "100-continue");
}

struct BrokenCase {
  const char* name;
  Reply reply;
  CURLcode expected;
  const char* body_seen;  // nullptr: not checked (a reset may discard bytes in flight)
};

TEST(FakeHttpServer, BrokenRepliesAreErrorsForTheClient) {
  const std::vector<Chunk> chunks = {{"data: a\n\n"}, {"data: b\n\n", 20ms}, {"data: c\n\n"}};
  // Dropping after 9 of only 3 chunks sends them all and then closes without the end marker of the
  // chunked body, which curl still reports as CURLE_PARTIAL_FILE.
  const std::vector<BrokenCase> cases = {
      {"close after two chunks", Reply::sse(chunks).drop_after(2), CURLE_PARTIAL_FILE, "data: a\n\ndata: b\n\n"},
      {"close after all chunks", Reply::sse(chunks).drop_after(9), CURLE_PARTIAL_FILE,
       "data: a\n\ndata: b\n\ndata: c\n\n"},
      {"reset after one chunk", Reply::sse(chunks).drop_after(1, Reply::Drop::Reset), CURLE_RECV_ERROR, nullptr},
      {"hang up without answer", Reply::hangup(), CURLE_GOT_NOTHING, ""},
  };
  FakeHttpServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/x", c.reply);
    // A new client per case means a new connection. Curl may silently repeat a request when a
    // reused connection dies before answering, which would upset the request count checked at the
    // end.
    Client client;
    Response r = client.perform(server.base_url() + "/x");
    EXPECT_EQ(r.code, c.expected) << curl_easy_strerror(r.code);
    if (c.body_seen) {
      EXPECT_EQ(r.body, c.body_seen);
    }
  }
  EXPECT_EQ(server.request_count(), cases.size());
}

TEST(FakeHttpServer, NeverAnswerTimesOutTheClientAndStillStopsQuickly) {
  // Held by pointer so that the test can destroy the server midway and time it.
  auto server = std::make_unique<FakeHttpServer>();
  server->on_default(Reply::never_answer());

  Client client;
  Response r = client.perform(server->base_url() + "/v1/chat/completions",
                              {.method = "POST", .body = "{}", .headers = {}, .timeout_ms = 300});
  EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(server->request_count(), 1u);  // recorded although never answered

  // A connection still held open by the client must not keep the server from stopping.
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::socket socket(ioc);
  socket.connect({net::ip::make_address_v4("127.0.0.1"), server->port()});
  net::write(socket, net::buffer(std::string_view("GET /held HTTP/1.1\r\nHost: x\r\n\r\n")));
  // Request one was curl's, two is this one; waiting makes sure that the server already holds it
  // when it is stopped.
  ASSERT_TRUE(server->wait_for_requests(2, 1s));

  // Stopping closes the held connection rather than waiting for it (a generous bound: a hang is
  // what it rules out).
  const auto t0 = Clock::now();
  server.reset();
  EXPECT_LT(Clock::now() - t0, 5s);
  char byte;
  boost::system::error_code ec;
  // End of file on the first byte means an orderly close with nothing sent; a reset would give
  // another error and an answer would give none.
  net::read(socket, net::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, net::error::eof);  // closed by the server, without an answer
}

}  // namespace
}  // namespace quorvane::testing
