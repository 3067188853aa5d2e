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

class TlsUpstream : public WithPki<> {};

// Each upstream is tried with a bypassed request and a streamed one, since the two forwards set up
// their transfers apart.
TEST_F(TlsUpstream, ProxyRelaysVerifiedUpstreamsAndRefusesTheRest) {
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
    auto proxy = start_proxy(
        {.upstream_url = url + "/v1", .upstream_timeout_secs = 10, .env = {"SSL_CERT_FILE=" + pki_->ca.string()}});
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
TEST_F(TlsUpstream, ClientTrustsWhatTheEnvironmentNames) {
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
      auto created = HttpClient::create({.request_timeout = 10s});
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
TEST_F(TlsUpstream, ConnectionsAndTlsSessionsOutlastALull) {
  FakeHttpServer upstream(pki_->signed_for_localhost);
  ScopedEnv file("SSL_CERT_FILE", pki_->ca.string());
  auto created = HttpClient::create({.request_timeout = 10s});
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
  // HTTP/2 is offered first, and HTTP/1.1 settled on with a server that picks it, pooled as above.
  const std::vector<std::string> offered{"h2", "http/1.1"};
  EXPECT_FALSE(upstream.alpn_offers().empty());
  for (const auto& offer : upstream.alpn_offers()) EXPECT_EQ(offer, offered);
}

// HTTPS_PROXY: the request goes through a CONNECT tunnel, authorised by the proxy URL's user and
// password (percent-decoded), and the server is verified at the end of the tunnel as if reached
// directly. A proxy that refuses the tunnel has answered: a failed receive (kind Request) rather
// than a failure to connect.
TEST_F(TlsUpstream, TunnelsThroughAConnectProxy) {
  FakeHttpServer upstream(pki_->signed_for_localhost);
  upstream.on("/v1/chat/completions", Reply::json(200, kAnswer));
  ConnectProxy tunnels;
  const std::string proxy_url = "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(tunnels.port());
  const auto client =
      std::make_shared<HttpClient>(HttpClientSettings{.request_timeout = 10s}, ProxyEnvironment{{}, proxy_url, {}},
                                   CaEnvironment{pki_->ca.string(), {}});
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
      std::make_shared<HttpClient>(HttpClientSettings{.request_timeout = 10s}, ProxyEnvironment{{}, tunnels.url(), {}},
                                   CaEnvironment{pki_->ca.string(), {}});
  HttpRequestData request;
  request.url = upstream.base_url() + "/v1/chat/completions";
  auto failed = io.run(refused->post(std::move(request)));
  ASSERT_FALSE(failed) << "status " << failed->status;
  EXPECT_EQ(failed.error().kind, HttpError::Kind::Request) << error_chain(failed.error());
  EXPECT_NE(error_chain(failed.error()).find("CONNECT tunnel failed, response 407"), std::string::npos);
  EXPECT_EQ(upstream.request_count(), 2u);
}

// An https:// proxy is itself reached over TLS, verified as a server is: an https:// request
// tunnels inside that TLS, a plain http:// one goes to the proxy in absolute form over it, each
// authorised by the proxy URL's user and password. A proxy that fails verification fails the
// request as a server would, before any request or tunnel reaches it.
TEST_F(TlsUpstream, ReachesAnHttpsProxyOverVerifiedTls) {
  FakeHttpServer upstream(pki_->signed_for_localhost);
  upstream.on("/v1/chat/completions", Reply::json(200, kAnswer));
  const CaEnvironment trusted{pki_->ca.string(), {}};
  const auto with_user = [](std::string url) { return url.insert(url.find("://") + 3, "us%40er:p%3Ass@"); };
  const std::string credentials = "Basic dXNAZXI6cDpzcw==";  // "us@er:p:ss"
  IoThread io;
  auto post = [&](const HttpClient& client, std::string url) {
    HttpRequestData request;
    request.url = std::move(url);
    request.body = "{}";
    return io.run(client.post(std::move(request)));
  };

  // Two requests to an https:// upstream share one tunnel, and the upstream one connection.
  ConnectProxy tunnels(pki_->signed_for_localhost);
  const auto tunnelling = std::make_shared<HttpClient>(HttpClientSettings{.request_timeout = 10s},
                                                       ProxyEnvironment{{}, with_user(tunnels.url()), {}}, trusted);
  for (int i = 0; i < 2; ++i) {
    auto response = post(*tunnelling, upstream.base_url() + "/v1/chat/completions");
    ASSERT_TRUE(response) << error_chain(response.error());
    EXPECT_EQ(response->body, kAnswer);
  }
  ASSERT_EQ(tunnels.tunnels().size(), 1u);
  EXPECT_EQ(tunnels.tunnels()[0].target, "localhost:" + std::to_string(upstream.port()));
  EXPECT_EQ(tunnels.tunnels()[0].authorization, credentials);
  EXPECT_EQ(upstream.connections_accepted(), 1u);

  FakeHttpServer forward(pki_->signed_for_localhost);
  forward.on("/v1/chat/completions", Reply::json(200, kAnswer));
  const auto forwarding = std::make_shared<HttpClient>(
      HttpClientSettings{.request_timeout = 10s}, ProxyEnvironment{with_user(forward.base_url()), {}, {}}, trusted);
  auto plain = post(*forwarding, "http://upstream.invalid:8000/v1/chat/completions");
  ASSERT_TRUE(plain) << error_chain(plain.error());
  EXPECT_EQ(plain->body, kAnswer);
  ASSERT_EQ(forward.request_count(), 1u);
  EXPECT_EQ(forward.requests()[0].target, "http://upstream.invalid:8000/v1/chat/completions");
  EXPECT_EQ(forward.requests()[0].header("proxy-authorization"), credentials);

  ConnectProxy self_signed(pki_->self_signed);
  ConnectProxy misnamed(pki_->signed_for_other);
  struct Case {
    std::string name;
    std::string proxy;
    std::string cause;  // in the error's chain
  };
  const Case cases[] = {
      {"self-signed", self_signed.url(),
       "SSL peer certificate or SSH remote key was not OK \u2192 SSL certificate problem: "},
      {"signed for another name", misnamed.url(),
       "SSL peer certificate or SSH remote key was not OK \u2192 SSL: no alternative certificate subject name "
       "matches target host name '127.0.0.1'"},
      // Without a port, an https:// proxy is looked for on 443 (where nothing listens here).
      {"no port", "https://127.0.0.1", "Failed to connect to 127.0.0.1 port 443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool tls : {true, false}) {
      const auto client = std::make_shared<HttpClient>(HttpClientSettings{.request_timeout = 10s},
                                                       ProxyEnvironment{c.proxy, c.proxy, {}}, trusted);
      auto failed = post(*client, tls ? upstream.base_url() + "/v1" : "http://upstream.invalid:8000/v1");
      ASSERT_FALSE(failed) << "status " << failed->status;
      EXPECT_EQ(failed.error().kind, HttpError::Kind::Connect) << error_chain(failed.error());
      EXPECT_NE(error_chain(failed.error()).find(c.cause), std::string::npos) << error_chain(failed.error());
    }
  }
  EXPECT_TRUE(self_signed.tunnels().empty());
  EXPECT_TRUE(misnamed.tunnels().empty());
  EXPECT_EQ(upstream.request_count(), 2u);
  EXPECT_EQ(forward.request_count(), 1u);
}

}  // namespace
}  // namespace quorvane::testing
