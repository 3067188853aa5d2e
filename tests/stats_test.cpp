/*
 * These tests drive Stats through its record calls, take a reading with counters(), and check
 * either the fields of that reading or the JSON that stats_body makes from it and a Config. The
 * first two compare the whole body as one exact string, so a changed key, order or config default
 * fails them. The later ones go to the edges: sums that wrap, the cap on models, over-long names
 * and counting from several threads. Those that expect a warning install a capturing log sink
 * first and an empty sink list at the end.
 */
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "log/log.hpp"
#include "proxy/stats.hpp"

namespace quorvane {
namespace {

TEST(StatsTest, FreshBodyIsAllZeros) {
  // The default Config supplies both URLs and the two enabled flags, so its defaults are pinned
  // here too. The keys of each object come in alphabetical order, and routes and endpoints with no
  // traffic are still listed with zeros.
  Config config;
  EXPECT_EQ(
      stats_body(config, StatsCounters{}),
      R"({"image_pipeline_enabled":true,"local":{"input_tokens_estimated":0,"requests":0},)"
      R"("local_llm":"http://localhost:8081/v1/chat/completions","per_model":{},)"
      R"("relayed":{"audio":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"batches":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"completions":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"embeddings":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"files":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"images":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"models":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"moderations":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"other":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"responses":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0}},)"
      R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
      R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,)"
      R"("total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},"requests_processed":0,)"
      R"("routes":{"bypass":0,"cached":0,"fallback":0,"local_only":0,"local_then_remote":0,"remote_only":0},)"
      R"("tool_execution_enabled":true,"upstream":"https://api.openai.com/v1"})");
}

TEST(StatsTest, EventsLandInTheirCountersAndModelsSortByBytes) {
  Stats s;
  // Bypassed requests count for the model and in bypass_requests, but not in the remote
  // "requests", which stays at 2 for "b" and "B".
  s.record_bypass("a", 0, 0);
  s.record_bypass("a", 0, 0);
  s.record_remote("b", 0, 0);
  // Names are compared by case, so "B" and "b" get an entry each, and in byte order the capital
  // sorts before "a".
  s.record_remote("B", 12, 30);
  s.record_stream("c");
  // The stream and its usage arrive in separate calls: the first counts the request, the second
  // only tokens. The totals add both kinds of traffic: 12 + 5 = 17 in, 30 + 0 = 30 out, 47
  // together.
  s.record_stream_usage("c", 5, 0);
  s.record_stream_mid_error();
  s.record_local(7);
  s.record_relayed(RelayEndpoint::Responses, ChatOutcome::Ok);
  s.record_relayed_usage(RelayEndpoint::Responses, 4, 6);
  // An error status still counts as a request for its endpoint, with no tokens.
  s.record_relayed(relay_endpoint("/v1/embeddings"), ChatOutcome::ErrorStatus);
  // The path merely begins with the text of "/v1/responses", so it must land in "other" and leave
  // the count for "responses" at 1.
  s.record_relayed(relay_endpoint("/v1/responsesx/1"), ChatOutcome::Failed);
  // Routes are counted whatever the outcome, so one Ok and one Failed make "bypass" 2. These calls
  // leave bypass_requests alone: it would exceed 2 if they added to it as well.
  s.record_chat(ChatRoute::Bypass, ChatOutcome::Ok);
  s.record_chat(ChatRoute::Bypass, ChatOutcome::Failed);
  s.record_chat(ChatRoute::LocalOnly, ChatOutcome::ErrorStatus);
  // Only record_request moves requests_processed: the calls above add nothing to the 9.
  for (int i = 0; i < 9; ++i) s.record_request();
  Config config;
  // Switched off to show that the flag in the body follows the config, while the image flag keeps
  // its default.
  config.tool_execution.enabled = false;
  EXPECT_EQ(
      stats_body(config, s.counters()),
      R"({"image_pipeline_enabled":true,"local":{"input_tokens_estimated":7,"requests":1},)"
      R"("local_llm":"http://localhost:8081/v1/chat/completions","per_model":{)"
      R"("B":{"input_tokens":12,"output_tokens":30,"requests":1,"stream_requests":0,"total_tokens":42},)"
      R"("a":{"input_tokens":0,"output_tokens":0,"requests":2,"stream_requests":0,"total_tokens":0},)"
      R"("b":{"input_tokens":0,"output_tokens":0,"requests":1,"stream_requests":0,"total_tokens":0},)"
      R"("c":{"input_tokens":5,"output_tokens":0,"requests":0,"stream_requests":1,"total_tokens":5}},)"
      R"("relayed":{"audio":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"batches":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"completions":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"embeddings":{"input_tokens":0,"output_tokens":0,"requests":1,"total_tokens":0},"files":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"images":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"models":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"moderations":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},"other":{"input_tokens":0,"output_tokens":0,"requests":1,"total_tokens":0},"responses":{"input_tokens":4,"output_tokens":6,"requests":1,"total_tokens":10}},)"
      R"("remote":{"bypass_requests":2,"input_tokens":12,"output_tokens":30,"requests":2,)"
      R"("stream_input_tokens":5,"stream_mid_errors":1,"stream_output_tokens":0,"stream_requests":1,)"
      R"("total_input_tokens":17,"total_output_tokens":30,"total_tokens":47},"requests_processed":9,)"
      R"("routes":{"bypass":2,"cached":0,"fallback":0,"local_only":1,"local_then_remote":0,"remote_only":0},)"
      R"("tool_execution_enabled":false,"upstream":"https://api.openai.com/v1"})");
}

TEST(StatsTest, CountersAndSumsWrap) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  Stats s;
  s.record_remote("m", kMax, 2);
  s.record_remote("m", 1, 0);  // input wraps to 0
  EXPECT_EQ(s.counters().remote_input_tokens, 0u);
  // Goes to the stream counter, which is kept apart from the remote one that has just wrapped to
  // 0.
  s.record_stream_usage("m", kMax, 0);
  StatsCounters counters = s.counters();
  // Set in the copy of the reading, since no test could call record_request that many times.
  counters.requests_processed = kMax;
  // Only the fragments of interest are looked for, so other keys may change without failing this
  // test.
  auto body = stats_body(Config{}, counters);
  // total_input = 0 + max = max; total = max + 2 wraps to 1
  EXPECT_NE(body.find(R"("total_input_tokens":18446744073709551615,"total_output_tokens":2,"total_tokens":1})"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("requests_processed":18446744073709551615)"), std::string::npos);
}

// Model names are the client's: past 1,000 entries a new name is counted in the totals only, and
// the first one is reported once.
TEST(StatsTest, ModelEntriesAreCapped) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::install(log::Filter::at(log::Level::Info), {sink});
  Stats s;
  // Formatted rather than "m" + std::to_string(i), over which g++ 12 warns of a memcpy overlap that cannot be.
  for (std::size_t i = 0; i < Stats::kMaxModels; ++i) s.record_remote(fmt::format("m{}", i), 1, 2);
  // The table is full now, and the next three calls each bring a new name by a different way in.
  // None may add an entry, and together they may log only one warning.
  s.record_remote("one too many", 10, 20);
  s.record_stream("another");
  s.record_stream_usage("yet another", 5, 0);
  s.record_bypass("m0", 0, 0);  // a model with an entry keeps counting
  EXPECT_EQ(s.counters().per_model.size(), Stats::kMaxModels);
  EXPECT_FALSE(s.counters().per_model.contains("one too many"));
  // The capped name still counts in the totals: 1,000 + 1 requests, and below 1,000 x 1 + 10 =
  // 1,010 input tokens. The 5 stream tokens and the bypass are not part of these two.
  EXPECT_EQ(s.counters().remote_requests, Stats::kMaxModels + 1);
  EXPECT_EQ(s.counters().remote_input_tokens, Stats::kMaxModels + 10);
  // Usage alone is no request, so only the call for "another" counts.
  EXPECT_EQ(s.counters().stream_requests, 1u);
  // One remote request from the loop and one bypass after the cap was reached.
  EXPECT_EQ(s.counters().per_model.at("m0").requests, 2u);
  const auto lines = sink->lines();
  // An ASSERT, because the lines below index the first element, which must exist.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].target, "quorvane::server");
  EXPECT_EQ(lines[0].message, "Statistics hold 1000 models; further models are counted in the totals only");
  log::install(log::Filter::at(log::Level::Info), {});
}

// Long names share one entry, so that 1,000 names cannot make /stats and /metrics huge.
TEST(StatsTest, LongModelNamesShareOneEntry) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::install(log::Filter::at(log::Level::Info), {sink});
  Stats s;
  // A name of exactly the limit keeps its own entry; the stream's name below is one byte over and
  // does not.
  const std::string at_limit(Stats::kMaxModelName, 'a');
  s.record_remote(at_limit, 1, 2);
  // Three different names of 1 MiB each, to show that they fall into the same entry rather than
  // one apiece.
  for (char c : {'x', 'y', 'z'}) s.record_remote(std::string(1024 * 1024, c), 1, 2);
  s.record_stream(std::string(Stats::kMaxModelName + 1, 'b'));
  const auto& models = s.counters().per_model;
  EXPECT_EQ(models.size(), 2u);
  EXPECT_EQ(models.at(at_limit).requests, 1u);
  const ModelStats& shared = models.at(std::string(Stats::kLongModelName));
  // The three remote requests; the fourth long name came as a stream, so it shows in
  // stream_requests and adds no tokens.
  EXPECT_EQ(shared.requests, 3u);
  EXPECT_EQ(shared.stream_requests, 1u);
  EXPECT_EQ(shared.input_tokens, 3u);
  const auto lines = sink->lines();
  // Four long names give one warning, which tells the size of the first: 1024 x 1024 = 1048576
  // bytes.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].message,
            "A model name of 1048576 bytes is counted as \"(long model name)\" (names over 256 bytes)");
  log::install(log::Filter::at(log::Level::Info), {});
}

// Each thread counts apart and a reading sums them: nothing is lost, a stream may close on another
// thread than opened it, and the model cap and its one warning hold for the sum, whichever thread
// names a model first.
TEST(StatsTest, ThreadsCountApartAndSumExactlyUnderOneCap) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::install(log::Filter::at(log::Level::Info), {sink});
  Stats s;
  // The shared names count once and the own names once per thread: 600 + 4 x 300 = 1,800. That is
  // more than the cap of 1,000, so the threads compete for the last entries.
  constexpr std::size_t kThreads = 4, kShared = 600, kOwn = 300;  // 1,800 names in all
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&s, t] {
      for (std::size_t i = 0; i < kShared; ++i) {
        s.record_request();
        s.record_remote(fmt::format("m{}", i), 1, 2);
        s.record_stream_opened();
        // 2 ms, chosen to fall inside the second bucket, which is checked by its index 1 below.
        s.record_classification(0.002);
      }
      // The thread's number is part of the name, so no other thread sends it.
      for (std::size_t i = 0; i < kOwn; ++i) s.record_bypass(fmt::format("t{}-{}", t, i), 3, 0);
    });
  }
  // All counting on the workers must be over before the sums are read and compared exactly.
  for (auto& t : threads) t.join();
  // The workers opened 600 streams each, and all 2,400 are closed on this thread, so the open
  // count comes to 0 only in the sum over threads.
  for (std::size_t i = 0; i < kThreads * kShared; ++i) s.record_stream_closed();

  const StatsCounters c = s.counters();
  EXPECT_EQ(c.requests_processed, kThreads * kShared);
  EXPECT_EQ(c.remote_requests, kThreads * kShared);
  EXPECT_EQ(c.bypass_requests, kThreads * kOwn);
  // 2,400 remote requests with 1 token and 1,200 bypasses with 3 tokens: 2,400 + 3,600 = 6,000,
  // including the names that got no entry.
  EXPECT_EQ(c.remote_input_tokens, kThreads * kShared + 3 * kThreads * kOwn);
  EXPECT_EQ(c.streams_open, 0u);
  EXPECT_EQ(c.classification_seconds.counts()[1], kThreads * kShared);  // the bucket up to 2.5 ms
  EXPECT_EQ(c.per_model.size(), Stats::kMaxModels);
  // A name either has an entry that counts every request for it, on whichever thread, or none.
  for (const auto& [name, m] : c.per_model) {
    // Each of the four threads sends every "m" name once, so an admitted one must show 4. A
    // smaller number would mean that one thread's request was dropped before another thread got
    // the name admitted.
    const std::uint64_t want = name.starts_with('m') ? kThreads : 1;
    EXPECT_EQ(m.requests, want) << name;
  }
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Statistics hold 1000 models; further models are counted in the totals only");
  log::install(log::Filter::at(log::Level::Info), {});
}

}  // namespace
}  // namespace quorvane
