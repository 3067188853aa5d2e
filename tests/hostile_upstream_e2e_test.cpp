// Upstreams that misbehave on purpose, through the real binary: what its clients get, what it
// logs, and what memory and time it spends. Each prints its figures ("figure: …") for comparison.

#include <chrono>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/encoded.hpp"
#include "support/h2_server.hpp"
#include "support/hostile_upstream.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_pki.hpp"

namespace quorvane::testing {
namespace {

// A sanitizer's runtime keeps shadow memory and freed blocks of its own, so the process's RSS
// measures the sanitizer there; the bounds are checked in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kGiB = std::size_t{1} << 30;
const std::string kRequest = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
const std::string kStreamRequest =
    R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})";

class HostileUpstreamE2e : public WithPki<> {
 protected:
  // One worker, so that every request meets the same pooled connections.
  static std::unique_ptr<RunningProxy> proxy_for(const std::string& base_url, int timeout_secs = 10) {
    return start_proxy({.upstream_url = base_url + "/v1",
                        .upstream_timeout_secs = timeout_secs,
                        .workers = 1,
                        .env = {"SSL_CERT_FILE=" + pki_->ca.string()}});
  }
  static ClientResponse chat(const RunningProxy& proxy, const std::string& body = kRequest,
                             std::chrono::milliseconds timeout = 30s) {
    return http_request({.method = "POST",
                         .url = proxy.base_url() + "/v1/chat/completions",
                         .headers = {"Content-Type: application/json", "X-Quorvane-Bypass: true"},
                         .body = body,
                         .timeout = timeout});
  }
  // A 502 naming the limit, one WARN naming it, and memory for the limit's worth of body and a
  // margin for the process itself (about 13 MiB idle). A body of unknown length grows by
  // doubling, so its last step maps half the limit beside the whole of it while it copies; and
  // the kernel's count of resident pages, read at full speed, runs tens of MiB behind the frees
  // (77 MiB in a run slowed by a debugger, 106 to 123 MiB at full speed): half the limit again.
  static void expect_cut_at_the_limit(const RunningProxy& proxy, const ClientResponse& answer) {
    EXPECT_EQ(answer.status, 502);
    EXPECT_NE(answer.body.find("over the limit of 64 MiB (server.max-response-mb)"), std::string::npos)
        << answer.body.substr(0, 300);
    if (kMemoryIsMeasurable) {
      EXPECT_LT(process_usage(proxy.process->pid()).peak_rss_bytes, 64 * kMiB + 32 * kMiB + 48 * kMiB);
    }
    const std::regex warning(R"(WARN .*over the limit of 64 MiB \(server.max-response-mb\))");
    std::this_thread::sleep_for(100ms);
    const std::string log = proxy.process->out();
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), warning), std::sregex_iterator()), 1) << log;
  }
  static void report(const std::string& what, const RunningProxy& proxy, double cpu_before) {
    const ProcessUsage usage = process_usage(proxy.process->pid());
    std::cout << "figure: " << what << ": peak RSS " << usage.peak_rss_bytes / kMiB << " MiB, CPU "
              << usage.cpu_seconds - cpu_before << " s\n";
  }
};

// Bytes an upstream sends on an idle pooled connection (a second answer, the 408 servers send
// before closing one, a surplus past the content-length) reach no client: the next client gets
// its own answer.
TEST_F(HostileUpstreamE2e, AnswersReachOnlyTheirOwnClients) {
  const std::string first = HostileUpstream::answer(200, R"({"n":"first"})");
  const std::string second = HostileUpstream::answer(200, R"({"n":"second"})");
  const Script shapes[] = {
      {Act::send(first), Act::send(HostileUpstream::answer(200, R"({"n":"stale"})"), 100ms)},
      {Act::send(first), Act::send("HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n", 100ms), Act::hang_up()},
      {Act::send(first), Act::send("surplus", 100ms)},
  };
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto upstream =
        tls ? std::make_unique<HostileUpstream>(pki_->signed_for_localhost) : std::make_unique<HostileUpstream>();
    auto proxy = proxy_for(upstream->base_url());
    ASSERT_NE(proxy, nullptr);
    std::size_t scripts = 0;
    for (const Script& shape : shapes) {
      upstream->push(shape);
      upstream->push({Act::send(second)});
      EXPECT_EQ(chat(*proxy).body, R"({"n":"first"})");
      ASSERT_TRUE(upstream->wait_for_scripts_done(scripts += 1, 5s));
      std::this_thread::sleep_for(20ms);
      const auto next = chat(*proxy);
      EXPECT_EQ(next.status, 200);
      EXPECT_EQ(next.body, R"({"n":"second"})");
      ASSERT_TRUE(upstream->wait_for_scripts_done(scripts += 1, 5s));
    }
  }
}

// A whole answer that decodes past server.max-response-mb (64 MiB by default) is cut as it
// decodes: the client gets 502 naming the limit, one warning says so, and the proxy's memory
// stays near the limit however large the answer would have grown.
TEST_F(HostileUpstreamE2e, AnswersPastTheLimitAreCutWithMemoryBounded) {
  struct Case {
    std::string name;
    Script script;
  };
  const std::string zeros(64 * 1024, '\0');
  const Case cases[] = {
      {"1 GiB brotli bomb",
       {Act::send(HostileUpstream::answer(200, encoded_zeros("br", kGiB), {{"Content-Encoding", "br"}}))}},
      {"1 GiB gzip bomb",
       {Act::send(HostileUpstream::answer(200, encoded_zeros("gzip", kGiB), {{"Content-Encoding", "gzip"}}))}},
      {"1 GiB without a length",
       {Act::send(HostileUpstream::head(200, {{"Connection", "close"}})), Act::repeated(zeros, kGiB / zeros.size()),
        Act::hang_up()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileUpstream upstream;
    upstream.push(c.script);
    auto proxy = proxy_for(upstream.base_url(), 60);
    ASSERT_NE(proxy, nullptr);
    const double cpu_before = process_usage(proxy->process->pid()).cpu_seconds;
    const auto answer = chat(*proxy, kRequest, 60s);
    report(c.name, *proxy, cpu_before);
    expect_cut_at_the_limit(*proxy, answer);
  }
}

// The same bound over a TLS upstream and over HTTP/2, where the body is decoded by other code.
TEST_F(HostileUpstreamE2e, AnswersPastTheLimitAreCutOverTlsAndHttp2) {
  const auto bomb_through_proxy = [](const std::string& name, const std::string& base_url) {
    SCOPED_TRACE(name);
    auto proxy = proxy_for(base_url, 60);
    ASSERT_NE(proxy, nullptr);
    const double cpu_before = process_usage(proxy->process->pid()).cpu_seconds;
    const auto answer = chat(*proxy, kRequest, 60s);
    report(name, *proxy, cpu_before);
    expect_cut_at_the_limit(*proxy, answer);
  };
  HostileUpstream tls(pki_->signed_for_localhost);
  tls.push({Act::send(HostileUpstream::answer(200, encoded_zeros("zstd", kGiB), {{"Content-Encoding", "zstd"}}))});
  bomb_through_proxy("1 GiB zstd bomb over TLS", tls.base_url());

  H2Server h2(pki_->signed_for_localhost);
  h2.on("/v1/chat/completions",
        H2Reply::json(200, encoded_zeros("deflate", kGiB)).with_header("content-encoding", "deflate"));
  bomb_through_proxy("1 GiB deflate bomb over HTTP/2", h2.base_url());
}

// An HTTP/2 header block that decodes to hundreds of MiB (a few kilobytes of HPACK references to
// one large field) fails its request with 502 after 64 KiB, at little cost in memory or time.
TEST_F(HostileUpstreamE2e, AnHttp2HeaderBlockPast64KiBIsRefused) {
  H2Server upstream(pki_->signed_for_localhost);
  H2Reply bomb = H2Reply::json(200, "{}").with_header("x-big", std::string(3000, 'v'));
  bomb.repeat_last_header = 150000;  // about 450 MB decoded
  upstream.on("/v1/chat/completions", bomb);
  auto proxy = proxy_for(upstream.base_url());
  ASSERT_NE(proxy, nullptr);
  const double cpu_before = process_usage(proxy->process->pid()).cpu_seconds;
  const auto answer = chat(*proxy);
  report("HTTP/2 header block of 450 MB", *proxy, cpu_before);
  EXPECT_EQ(answer.status, 502) << answer.body.substr(0, 300);
  if (kMemoryIsMeasurable) {
    EXPECT_LT(process_usage(proxy->process->pid()).peak_rss_bytes, 64 * kMiB);
  }
}

// A streamed request whose upstream trickles its head gets its answer (502, the upstream failed)
// once upstream-timeout-secs has passed, not once the head has crept in.
TEST_F(HostileUpstreamE2e, AStreamedRequestWaitsForItsHeadOnlyTheTimeout) {
  HostileUpstream upstream;
  upstream.push(
      {Act::trickled(HostileUpstream::head(200, {{"Content-Type", "text/event-stream"}}) + "data: [DONE]\n\n", 200ms)});
  auto proxy = proxy_for(upstream.base_url(), 1);
  ASSERT_NE(proxy, nullptr);
  const auto start = Clock::now();
  const auto answer = chat(*proxy, kStreamRequest);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(answer.status, 502) << answer.body.substr(0, 300);
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 3s);
}

}  // namespace
}  // namespace quorvane::testing
