// The service routes (/health, /v1/models, /stats), the 404 fallback and the cross-origin layer,
// over both protocols, on a server run in process.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/in_process_proxy.hpp"
#include "support/process.hpp"

namespace quorvane::testing {
namespace {

// One in-process proxy serves the whole suite, so both protocol runs of a test talk to the same
// server and share its counters. Each test sends its requests through call(), which takes the
// protocol from the bool parameter, and compares status, headers and body as exact text. Nothing
// here needs a working backend, because both backend addresses lead to a closed port. A new test
// must not send a request that the proxy counts, or the zeros expected from /stats would depend on
// test order.
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

class ServiceRoutes : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    // Created first because the config needs its URL. Both backends share this port and differ
    // only in path: /v1 for the upstream, /v1/chat/completions for the local model.
    closed_ = new ClosedPort();
    Config config = InProcessProxy::config(closed_->url() + "/v1", closed_->url() + "/v1/chat/completions");
    config.llm.model = "local-model-x";
    proxy_ = new InProcessProxy(std::move(config));
    ASSERT_TRUE(proxy_->ok());
  }
  static void TearDownTestSuite() {
    // The proxy goes first, while the port its config points at is still held. Clearing the
    // pointers leaves nothing dangling if the suite is set up again in the same process, as with
    // --gtest_repeat.
    delete proxy_;
    delete closed_;
    proxy_ = nullptr;
    closed_ = nullptr;
  }
  // The path is appended to the base URL as it is, so it must begin with a slash and may carry a
  // query.
  ClientResponse call(std::string method, std::string path, std::vector<std::string> headers = {}) {
    return http_request({.method = std::move(method),
                         .url = proxy_->base_url() + path,
                         .headers = std::move(headers),
                         .http2 = GetParam()});
  }
  // Static because GoogleTest builds a new fixture object for each test, while these two must
  // outlive them all.
  static ClosedPort* closed_;
  static InProcessProxy* proxy_;
};
ClosedPort* ServiceRoutes::closed_ = nullptr;
InProcessProxy* ServiceRoutes::proxy_ = nullptr;

TEST_P(ServiceRoutes, HealthAnswersEveryMethodAlike) {
  for (const char* method : {"GET", "POST", "DELETE", "PUT"}) {
    SCOPED_TRACE(method);
    auto res = call(method, "/health");
    EXPECT_EQ(res.curl_code, 0);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"service":"quorvane","status":"healthy","version":"0.1.0"})");
    // Presence is asserted before the value, so a missing header ends the test here, including the
    // methods still to be tried.
    ASSERT_TRUE(res.header("content-type"));
    EXPECT_EQ(res.header("content-type"), "application/json");
    ASSERT_TRUE(res.header("access-control-allow-origin"));
    EXPECT_EQ(res.header("access-control-allow-origin"), "*");
    ASSERT_TRUE(res.header("vary"));
    EXPECT_EQ(res.header("vary"), kVary);
    EXPECT_FALSE(res.header("allow"));
    // Catches a silent fallback: an HTTP/2 run answered over 1.1 would report 2 instead of 3.
    EXPECT_EQ(res.http_version, GetParam() ? 3 /* CURL_HTTP_VERSION_2 */ : 2 /* 1.1 */);
  }
}

// The id comes from the model name set in SetUpTestSuite. The comparison is textual, so key order
// and spacing count too.
TEST_P(ServiceRoutes, ModelsListsTheConfiguredLocalModel) {
  auto res = call("GET", "/v1/models");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"data":[{"created":1700000000,"id":"local-model-x","object":"model","owned_by":"quorvane"}],)"
                      R"("object":"list"})");
}

// In declaration order this follows eight /health and two /v1/models requests, so the zeros also
// show that those routes are not counted.
TEST_P(ServiceRoutes, StatsStartAtZero) {
  auto res = call("GET", "/stats");
  EXPECT_EQ(res.status, 200);
  ASSERT_TRUE(res.header("content-type"));
  EXPECT_EQ(res.header("content-type"), "application/json");
  // The proxy under test is pointed at a closed port for both, as every test proxy is.
  const std::string closed = closed_->url();
  // The literal is split around the closed port's URL, which is known only at run time.
  EXPECT_EQ(
      res.body,
      R"({"image_pipeline_enabled":true,"local":{"input_tokens_estimated":0,"requests":0},)"
      R"("local_llm":")" +
          closed +
          R"(/v1/chat/completions","per_model":{},)"
          R"("relayed":{"audio":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"batches":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"completions":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"embeddings":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"files":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"images":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"models":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"moderations":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"other":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"responses":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0}},)"
          R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
          R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,)"
          R"("total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},"requests_processed":0,)"
          R"("routes":{"bypass":0,"cached":0,"fallback":0,"local_only":0,"local_then_remote":0,"remote_only":0},)"
          R"("tool_execution_enabled":true,"upstream":")" +
          closed + R"(/v1"})");
}

// Matching is exact: a suffix or trailing slash misses /health, and /v1 without its slash is not
// under /v1/.
TEST_P(ServiceRoutes, UnknownPathsGetAnEmpty404WithCors) {
  // (Every other path under /v1/ is relayed.)
  for (const char* path : {"/healthz", "/health/", "/v2/models", "/", "/v1"}) {
    SCOPED_TRACE(path);
    auto res = call("GET", path);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "");
    ASSERT_TRUE(res.header("access-control-allow-origin"));
    EXPECT_EQ(res.header("access-control-allow-origin"), "*");
  }
  EXPECT_EQ(call("GET", "/health?probe=1").status, 200);  // the query is not part of the path
}

// A 200 for /nowhere, where no route exists, and for the chat path, whose backends are closed,
// shows that OPTIONS is answered without routing or relaying. The request-method header makes no
// difference.
TEST_P(ServiceRoutes, PreflightIsAnsweredOnEveryPath) {
  for (const char* path : {"/v1/chat/completions", "/nowhere"}) {
    for (bool with_method : {false, true}) {
      SCOPED_TRACE(path);
      std::vector<std::string> headers{"Origin: http://example.test"};
      if (with_method) headers.push_back("Access-Control-Request-Method: POST");
      auto res = call("OPTIONS", path, headers);
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, "");
      ASSERT_TRUE(res.header("access-control-allow-methods"));
      EXPECT_EQ(res.header("access-control-allow-methods"), "GET,POST,OPTIONS");
      ASSERT_TRUE(res.header("access-control-allow-headers"));
      EXPECT_EQ(res.header("access-control-allow-headers"), "*");
      ASSERT_TRUE(res.header("access-control-allow-origin"));
      EXPECT_EQ(res.header("access-control-allow-origin"), "*");
      ASSERT_TRUE(res.header("vary"));
      EXPECT_EQ(res.header("vary"), kVary);
    }
  }
}

// The names replace the default index, giving for example StatsStartAtZero/Http1 for false.
INSTANTIATE_TEST_SUITE_P(Protocols, ServiceRoutes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Http2" : "Http1"; });

}  // namespace
}  // namespace quorvane::testing
