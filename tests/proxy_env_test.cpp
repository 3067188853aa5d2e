// The proxy variables of the environment: which proxy a URL goes through, and, through the real
// binary, that a request really travels through it (to a host nobody could resolve) or, for a
// NO_PROXY host, around it.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/io_thread.hpp"
#include "support/process.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

TEST(ProxyFor, ChoosesBySchemeAndHonoursNoProxy) {
  const std::string H = "http://h-proxy:3128", S = "http://s-proxy:3128";
  auto both = [&](std::optional<std::string> no_proxy) { return ProxyEnvironment{H, S, std::move(no_proxy)}; };
  struct Case {
    ProxyEnvironment env;
    std::string url;
    std::optional<std::string> proxy;
  };
  const Case cases[] = {
      {both({}), "http://example.com/v1", H},
      {both({}), "https://example.com/v1", S},
      {both({}), "HTTPS://example.com/v1", S},
      {{H, {}, {}}, "https://example.com/v1", {}},
      {{{}, S, {}}, "http://example.com/v1", {}},
      {both({}), "not a url", {}},
      // Names: the host itself and its subdomains, a leading dot or not, any case, any port.
      {both("example.com"), "http://example.com:8080/v1", {}},
      {both("example.com"), "https://api.example.com/v1", {}},
      {both(".example.com"), "https://example.com/v1", {}},
      {both(".example.com"), "https://a.b.example.com/v1", {}},
      {both("EXAMPLE.com"), "https://Api.Example.COM/v1", {}},
      {both("example.com"), "https://notexample.com/v1", S},
      {both("example.com"), "https://example.com.evil.test/v1", S},
      {both("api.example.com"), "https://example.com/v1", S},
      {both("other.test,  example.com ,x.test"), "http://example.com/v1", {}},
      {both(" , ,"), "http://example.com/v1", H},
      {both("*"), "https://anything.test/v1", {}},
      // Addresses: only the same address, however it is written.
      {both("127.0.0.1"), "http://127.0.0.1:8080/v1", {}},
      {both("0.0.1"), "http://127.0.0.1/v1", H},
      {both("0.1"), "http://127.0.0.1/v1", H},
      {both("::1"), "http://[::1]:8080/v1", {}},
      {both("[::1]"), "https://[::1]:8080/v1", {}},
      {both("0:0::1"), "https://[::1]/v1", {}},
      {both("::2"), "http://[::1]/v1", H},
      {both("1"), "http://[::1]/v1", H},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " with NO_PROXY=" + c.env.no_proxy.value_or("(unset)"));
    EXPECT_EQ(c.env.proxy_for(c.url), c.proxy);
  }
}

const char* const kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                       "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};

// Sets the proxy variables of this process as given (the rest unset) for a scope.
class ProxyVariables {
 public:
  explicit ProxyVariables(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const char* name : kProxyVariables) {
      if (const char* old = std::getenv(name)) saved_.emplace_back(name, old);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyVariables() {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(ProxyVariablesRead, EitherCaseAndLowerCaseWins) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> set;
    ProxyEnvironment expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"HTTP_PROXY", "U"}, {"HTTPS_PROXY", "US"}, {"NO_PROXY", "UN"}}, {"U", "US", "UN"}},
      {{{"http_proxy", "l"}, {"https_proxy", "ls"}, {"no_proxy", "ln"}}, {"l", "ls", "ln"}},
      {{{"http_proxy", "l"},
        {"HTTP_PROXY", "U"},
        {"https_proxy", "ls"},
        {"HTTPS_PROXY", "US"},
        {"no_proxy", "ln"},
        {"NO_PROXY", "UN"}},
       {"l", "ls", "ln"}},
      // An empty variable counts as unset.
      {{{"http_proxy", ""}, {"HTTP_PROXY", "U"}, {"no_proxy", ""}}, {"U", {}, {}}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.set) trace += name + "=" + value + " ";
    SCOPED_TRACE(trace);
    ProxyVariables scope(c.set);
    const auto env = ProxyEnvironment::from_environment();
    EXPECT_EQ(env.http_proxy, c.expected.http_proxy);
    EXPECT_EQ(env.https_proxy, c.expected.https_proxy);
    EXPECT_EQ(env.no_proxy, c.expected.no_proxy);
  }
}

const std::string kAnswer = R"({"id":"via-proxy","choices":[]})";

ClientResponse bypass_chat(const RunningProxy& proxy) {
  return http_request({.method = "POST",
                       .url = proxy.base_url() + "/v1/chat/completions",
                       .headers = {"Content-Type: application/json", "X-Quorvane-Bypass: true"},
                       .body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
                       .timeout = 15s});
}

// The client alone: a plain http:// request goes to HTTP_PROXY in absolute form, with the proxy
// URL's user and password (percent-decoded) as Basic credentials; a proxy that cannot be reached
// is a failure to connect.
TEST(ProxyClient, SendsPlainRequestsToTheProxyInAbsoluteForm) {
  FakeHttpServer forward;
  forward.on("/v1/chat/completions", Reply::json(200, kAnswer));
  const HttpClientSettings settings{.request_timeout = 10s};
  const std::string credentials = "http://jane:s3cr%20et@127.0.0.1:" + std::to_string(forward.port());
  const auto client = std::make_shared<HttpClient>(settings, ProxyEnvironment{credentials, {}, {}});
  IoThread io;
  HttpRequestData request;
  request.url = "http://upstream.invalid:8000/v1/chat/completions?x=1";
  request.body = "{}";
  auto response = io.run(client->post(request));
  ASSERT_TRUE(response) << error_chain(response.error());
  EXPECT_EQ(response->body, kAnswer);
  ASSERT_EQ(forward.request_count(), 1u);
  const auto sent = forward.requests()[0];
  EXPECT_EQ(sent.target, "http://upstream.invalid:8000/v1/chat/completions?x=1");
  EXPECT_EQ(sent.header("host"), "upstream.invalid:8000");
  EXPECT_EQ(sent.header("proxy-authorization"), "Basic amFuZTpzM2NyIGV0");  // "jane:s3cr et"

  ClosedPort nobody;
  const auto stranded = std::make_shared<HttpClient>(settings, ProxyEnvironment{nobody.url(), {}, {}});
  auto failed = io.run(stranded->post(request));
  ASSERT_FALSE(failed) << "status " << failed->status;
  EXPECT_EQ(failed.error().kind, HttpError::Kind::Connect) << error_chain(failed.error());
}

// Through the binary.
TEST(ProxyEnvironmentE2e, RequestsTravelThroughTheNamedProxy) {
  FakeHttpServer forward;
  forward.on("/v1/chat/completions", Reply::json(200, kAnswer));
  for (const char* variable : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(variable);
    forward.clear_requests();
    auto proxy = start_proxy({.upstream_url = "http://upstream.invalid:80/v1",
                              .upstream_timeout_secs = 10,
                              .env = {std::string(variable) + "=" + forward.base_url()}});
    ASSERT_NE(proxy, nullptr);
    auto res = bypass_chat(*proxy);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, kAnswer);
    auto requests = forward.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The scheme's default port is left out of both.
    EXPECT_EQ(requests[0].target, "http://upstream.invalid/v1/chat/completions");
    EXPECT_EQ(requests[0].header("host"), "upstream.invalid");
  }
}

TEST(ProxyEnvironmentE2e, NoProxyHostsAreReachedDirectly) {
  FakeHttpServer forward;
  FakeHttpServer upstream;
  forward.on_default(Reply::json(200, R"({"id":"wrong way"})"));
  upstream.on("/v1/chat/completions", Reply::json(200, kAnswer));
  auto proxy = start_proxy({.upstream_url = upstream.base_url() + "/v1",
                            .upstream_timeout_secs = 10,
                            .env = {"HTTP_PROXY=" + forward.base_url(), "NO_PROXY=localhost,127.0.0.1"}});
  ASSERT_NE(proxy, nullptr);
  auto res = bypass_chat(*proxy);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kAnswer);
  ASSERT_EQ(upstream.request_count(), 1u);
  EXPECT_EQ(upstream.requests()[0].target, "/v1/chat/completions");
  EXPECT_EQ(forward.request_count(), 0u);
}

}  // namespace
}  // namespace quorvane::testing
