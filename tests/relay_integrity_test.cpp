// A long event stream through the real binary: what the client receives must be exactly what the
// upstream sent, whatever sizes the upstream's writes have, over HTTP/1.1 and HTTP/2. A client that
// did not ask for usage must get the same bytes less the usage event alone.

#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/stats.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

constexpr std::string_view kUsageEvent =
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":123,\"completion_tokens\":456}}\n\n";

// About `size` bytes of events with random payload lengths (1 B to 40 KiB, some over the 64 KiB
// line bound), then a usage event and the end marker; cut into writes of random sizes that ignore
// event boundaries: single bytes, a split "\r\n", a split "data: ".
std::vector<Chunk> random_stream(std::size_t size, std::uint32_t seed, std::string* all) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string text;
  text.reserve(size + 256);
  while (text.size() < size) {
    std::size_t payload = std::uniform_int_distribution<std::size_t>(1, 40 * 1024)(rng);
    if (rng() % 64 == 0) payload = 70 * 1024;
    text += "data: {\"choices\":[{\"delta\":{\"content\":\"";
    std::size_t start = text.size();
    text.resize(start + payload, 'x');
    for (std::size_t i = start; i < text.size(); i += 61) text[i] = static_cast<char>(letter(rng));
    text += (rng() % 2) ? "\"}}]}\n\n" : "\"}}]}\r\n\r\n";
  }
  text += kUsageEvent;
  text += "data: [DONE]\n\n";

  std::vector<Chunk> chunks;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t n;
    switch (rng() % 4) {
      case 0:
        n = std::uniform_int_distribution<std::size_t>(1, 16)(rng);
        break;
      case 1:
        n = std::uniform_int_distribution<std::size_t>(1, 4096)(rng);
        break;
      default:
        n = std::uniform_int_distribution<std::size_t>(1, 128 * 1024)(rng);
        break;
    }
    n = std::min(n, text.size() - at);
    chunks.push_back({text.substr(at, n)});
    at += n;
  }
  *all = std::move(text);
  return chunks;
}

struct Relay {
  bool http2;
  bool client_asks_usage;  // else the proxy asks, and the usage event is not relayed
};

class RelayIntegrity : public ::testing::TestWithParam<Relay> {};

TEST_P(RelayIntegrity, HundredMegabytesOfEventsArriveUnchanged) {
  const bool http2 = GetParam().http2;
  std::string sent;
  auto chunks = random_stream(100u << 20, http2 ? 2 : 1, &sent);
  std::string want = sent;
  if (!GetParam().client_asks_usage) want.erase(want.rfind(kUsageEvent), kUsageEvent.size());

  FakeHttpServer upstream;
  upstream.on("/v1/chat/completions", Reply::sse(std::move(chunks)));
  auto proxy = start_proxy({.upstream_url = upstream.base_url() + "/v1", .upstream_timeout_secs = 300});
  ASSERT_NE(proxy, nullptr);

  auto res = http_request(
      {.method = "POST",
       .url = proxy->base_url() + "/v1/chat/completions",
       .headers = {"Content-Type: application/json"},
       .body = GetParam().client_asks_usage
                   ? R"({"model":"big","messages":[],"stream":true,"stream_options":{"include_usage":true}})"
                   : R"({"model":"big","messages":[],"stream":true})",
       .http2 = http2,
       .timeout = 240s});
  ASSERT_EQ(res.curl_code, 0);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body.size(), want.size());
  EXPECT_EQ(fnv1a(res.body), fnv1a(want)) << "the relayed stream differs from what the upstream sent";

  EXPECT_TRUE(counters_include(
      fetch_counters(proxy->base_url()),
      {{"remote.stream_input_tokens", 123}, {"remote.stream_mid_errors", 0}, {"remote.stream_output_tokens", 456}}));
}

// Each protocol once, each with one of the two relays (both are above the transport).
INSTANTIATE_TEST_SUITE_P(Protocols, RelayIntegrity, ::testing::Values(Relay{false, true}, Relay{true, false}),
                         [](const auto& info) {
                           return std::string(info.param.http2 ? "Http2" : "Http1") +
                                  (info.param.client_asks_usage ? "_ClientAsksUsage" : "_ProxyAsksUsage");
                         });

}  // namespace
}  // namespace quorvane::testing
