// HTTPS upstreams. The certificates come from a CA made for the test run and trusted only through
// SSL_CERT_FILE or SSL_CERT_DIR: an answer arriving proves the variable was honoured, and every
// certificate that should fail verification must fail it, whatever the variables say.

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "support/backends.hpp"
#include "support/connect_proxy.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/io_thread.hpp"
#include "support/process.hpp"
#include "support/test_pki.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

// Sets (or, with nullopt, removes) an environment variable of this process for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

const std::string kAnswer = R"({"id":"tls","choices":[]})";
const std::string kStream =
    Reply::sse_event(R"({"choices":[{"delta":{"content":"secure"}}]})") + Reply::sse_event("[DONE]");

// Each test runs against both implementations of the outgoing client, in the client itself or in
// the proxy it serves.
class TlsUpstream : public WithPki<::testing::TestWithParam<HttpClientSettings::Backend>> {};

// Each upstream is tried with a bypassed request and a streamed one, since the two forwards set up
// their transfers apart.
TEST_P(TlsUpstream, ProxyRelaysVerifiedUpstreamsAndRefusesTheRest) {
  struct Case {
    std::string name;
    std::optional<TlsIdentity> identity;  // none: the fake serves plain HTTP to an https:// URL
    bool verifies;
  };
  const Case cases[] = {
      {"signed by the trusted CA, reached by name", pki_->signed_for_localhost, true},
      {"signed by the trusted CA, reached by address",
       TlsIdentity{pki_->signed_for_localhost.certificate, pki_->signed_for_localhost.private_key, "127.0.0.1"}, true},
      {"self-signed", pki_->self_signed, false},
      {"signed for another name", pki_->signed_for_other, false},
      {"plain HTTP behind an https URL", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto upstream = c.identity ? std::make_unique<FakeHttpServer>(*c.identity) : std::make_unique<FakeHttpServer>();
    std::string url = upstream->base_url();
    if (!c.identity) url.replace(0, 4, "https");
    upstream->on("/v1/chat/completions", Reply::json(200, kAnswer));
    auto proxy = start_proxy({.upstream_url = url + "/v1",
                              .upstream_timeout_secs = 10,
                              .server_yaml = upstream_client_yaml(GetParam()),
                              .env = {"SSL_CERT_FILE=" + pki_->ca.string()}});
    ASSERT_NE(proxy, nullptr);

    auto bypass = http_request({.method = "POST",
                                .url = proxy->base_url() + "/v1/chat/completions",
                                .headers = {"Content-Type: application/json", "X-Quorvane-Bypass: true"},
                                .body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
                                .timeout = 15s});
    upstream->on("/v1/chat/completions", Reply::sse({{kStream}}));
    auto streamed = http_request({.method = "POST",
                                  .url = proxy->base_url() + "/v1/chat/completions",
                                  .headers = {"Content-Type: application/json"},
                                  .body = R"({"model":"m","messages":[{"role":"user","content":"hi"}],)"
                                          R"("stream":true,"stream_options":{"include_usage":true}})",
                                  .timeout = 15s});
    if (c.verifies) {
      EXPECT_EQ(bypass.status, 200);
      EXPECT_EQ(bypass.body, kAnswer);
      EXPECT_EQ(streamed.status, 200);
      EXPECT_EQ(streamed.body, kStream);
      EXPECT_EQ(upstream->request_count(), 2u);
    } else {
      for (const auto* res : {&bypass, &streamed}) {
        EXPECT_EQ(res->status, 502);
        EXPECT_EQ(res->body.rfind(R"({"error":{"code":"UPSTREAM_ERROR")", 0), 0u) << res->body;
      }
      EXPECT_EQ(upstream->request_count(), 0u) << "no request may travel over a connection that failed verification";
    }
  }
}

// The client alone: the CA is trusted exactly when a variable names it, read when the client is
// made. An empty variable counts as unset.
TEST_P(TlsUpstream, ClientTrustsWhatTheEnvironmentNames) {
  FakeHttpServer upstream(pki_->signed_for_localhost);
  upstream.on("/v1/chat/completions", Reply::json(200, kAnswer));
  struct Case {
    std::string name;
    std::optional<std::string> file, dir;
    bool verifies;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE", pki_->ca.string(), std::nullopt, true},
      {"SSL_CERT_DIR", std::nullopt, pki_->ca_dir.string(), true},
      {"neither", std::nullopt, std::nullopt, false},
      {"both empty", "", "", false},
      {"a file without the CA", pki_->self_signed.certificate.string(), std::nullopt, false},
  };
  IoThread io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<HttpClient> client;
    {
      ScopedEnv file("SSL_CERT_FILE", c.file);
      ScopedEnv dir("SSL_CERT_DIR", c.dir);
      auto created = HttpClient::create({.request_timeout = 10s, .backend = GetParam()});
      ASSERT_TRUE(created) << created.error();
      client = *created;
    }
    HttpRequestData request;
    request.url = upstream.base_url() + "/v1/chat/completions";
    request.headers = {{"content-type", "application/json"}};
    request.body = "{}";
    auto response = io.run(client->post(std::move(request)));
    if (c.verifies) {
      ASSERT_TRUE(response) << error_chain(response.error());
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, kAnswer);
    } else {
      ASSERT_FALSE(response) << "status " << response->status;
      EXPECT_EQ(response.error().kind, HttpError::Kind::Connect) << error_chain(response.error());
    }
  }
}

// Bursts of requests separated by lulls, as agents send them. Connections stay pooled through a
// lull instead of being closed when few transfers are left, and every connection after the first
// resumes the TLS session of an earlier one rather than making a full handshake.
TEST_P(TlsUpstream, ConnectionsAndTlsSessionsOutlastALull) {
  FakeHttpServer upstream(pki_->signed_for_localhost);
  ScopedEnv file("SSL_CERT_FILE", pki_->ca.string());
  auto created = HttpClient::create({.request_timeout = 10s, .backend = GetParam()});
  ASSERT_TRUE(created) << created.error();
  const std::shared_ptr<HttpClient> client = *created;
  IoThread io;
  constexpr std::size_t kBurst = 8;

  // `n` requests at once, answered only once all of them have arrived: `n` connections in use.
  auto burst = [&](std::size_t n) {
    std::promise<void> all_arrived;
    upstream.on("/v1/chat/completions", Reply::json(200, kAnswer).held_until(all_arrived.get_future().share()));
    const std::size_t before = upstream.request_count();
    std::vector<std::future<HttpClient::Response>> responses;
    for (std::size_t i = 0; i < n; ++i) {
      HttpRequestData request;
      request.url = upstream.base_url() + "/v1/chat/completions";
      request.body = "{}";
      responses.push_back(io.spawn(client->post(std::move(request))));
    }
    EXPECT_TRUE(upstream.wait_for_requests(before + n, 10s));
    all_arrived.set_value();
    for (auto& response : responses) {
      ASSERT_EQ(response.wait_for(10s), std::future_status::ready);
      auto answered = response.get();
      ASSERT_TRUE(answered) << error_chain(answered.error());
      EXPECT_EQ(answered->status, 200);
    }
  };
  // Each burst needs one connection more than the one before, and so makes a single handshake.
  for (std::size_t n = 1; n <= kBurst; ++n) burst(n);
  burst(1);
  burst(kBurst);
  EXPECT_EQ(upstream.connections_accepted(), kBurst);
  EXPECT_EQ(upstream.tls_sessions_resumed(), kBurst - 1);
  // libcurl offers HTTP/1.1 alone (its HTTP/2 had framing faults); the native client offers HTTP/2
  // first, and settles on HTTP/1.1 with a server that picks it, pooled as above.
  const auto offered = GetParam() == HttpClientSettings::Backend::Curl ? std::vector<std::string>{"http/1.1"}
                                                                       : std::vector<std::string>{"h2", "http/1.1"};
  EXPECT_FALSE(upstream.alpn_offers().empty());
  for (const auto& offer : upstream.alpn_offers()) EXPECT_EQ(offer, offered);
}

// HTTPS_PROXY: the request goes through a CONNECT tunnel, authorised by the proxy URL's user and
// password (percent-decoded), and the server is verified at the end of the tunnel as if reached
// directly. A proxy that refuses the tunnel has answered: libcurl reports a failed receive (kind
// Request) rather than a failure to connect.
TEST_P(TlsUpstream, TunnelsThroughAConnectProxy) {
  FakeHttpServer upstream(pki_->signed_for_localhost);
  upstream.on("/v1/chat/completions", Reply::json(200, kAnswer));
  ConnectProxy tunnels;
  const std::string proxy_url = "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(tunnels.port());
  const auto client =
      std::make_shared<HttpClient>(HttpClientSettings{.request_timeout = 10s, .backend = GetParam()},
                                   ProxyEnvironment{{}, proxy_url, {}}, CaEnvironment{pki_->ca.string(), {}});
  IoThread io;
  auto post = [&] {
    HttpRequestData request;
    request.url = upstream.base_url() + "/v1/chat/completions";
    request.body = "{}";
    return io.run(client->post(std::move(request)));
  };

  auto response = post();
  ASSERT_TRUE(response) << error_chain(response.error());
  EXPECT_EQ(response->body, kAnswer);
  ASSERT_EQ(tunnels.tunnels().size(), 1u);
  EXPECT_EQ(tunnels.tunnels()[0].target, "localhost:" + std::to_string(upstream.port()));
  EXPECT_EQ(tunnels.tunnels()[0].authorization, "Basic dXNAZXI6cDpzcw==");  // "us@er:p:ss"
  EXPECT_EQ(upstream.requests().at(0).target, "/v1/chat/completions");

  // A second request reuses the tunnel; a new tunnel that the proxy refuses fails the request.
  ASSERT_TRUE(post());
  EXPECT_EQ(tunnels.tunnels().size(), 1u);
  tunnels.refuse_with(407);
  const auto refused =
      std::make_shared<HttpClient>(HttpClientSettings{.request_timeout = 10s, .backend = GetParam()},
                                   ProxyEnvironment{{}, tunnels.url(), {}}, CaEnvironment{pki_->ca.string(), {}});
  HttpRequestData request;
  request.url = upstream.base_url() + "/v1/chat/completions";
  auto failed = io.run(refused->post(std::move(request)));
  ASSERT_FALSE(failed) << "status " << failed->status;
  EXPECT_EQ(failed.error().kind, HttpError::Kind::Request) << error_chain(failed.error());
  EXPECT_NE(error_chain(failed.error()).find("CONNECT tunnel failed, response 407"), std::string::npos);
  EXPECT_EQ(upstream.request_count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Backends, TlsUpstream, kBackends, backend_name);

}  // namespace
}  // namespace quorvane::testing
