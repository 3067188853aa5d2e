#pragma once
// Traffic statistics: in memory only, zero at start, only growing. Every thread that records
// counts into counters of its own, behind a lock that only it and a reader take, so the workers
// never wait for one another to count; a reader sums every thread's counters into one snapshot
// (`Stats::counters`) and formats that with no lock held. Counters wrap modulo 2^64.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "error/error.hpp"
#include "types/intent.hpp"

namespace quorvane {

// Where a chat request went, as its answer's "x-quorvane-route" says.
enum class ChatRoute : std::uint8_t { Bypass, LocalOnly, LocalThenRemote, RemoteOnly, Cached, Fallback };
inline constexpr std::array<std::string_view, 6> kChatRouteNames = {"bypass",      "local_only", "local_then_remote",
                                                                    "remote_only", "cached",     "fallback"};
ChatRoute chat_route(Route route);
// The header that names it on every answer of a chat request, and of a relayed one ("bypass").
inline constexpr std::string_view kRouteHeader = "x-quorvane-route";

// How a chat request ended: answered with a status below 400, answered with an error status (the
// upstream's, relayed), or failed in the proxy (its own error answer).
enum class ChatOutcome : std::uint8_t { Ok, ErrorStatus, Failed };
inline constexpr std::array<std::string_view, 3> kChatOutcomeNames = {"ok", "error_status", "failed"};

// The servers requests are sent on to: the remote upstream, and the local LLM server when it
// answers in the upstream's place.
enum class Peer : std::uint8_t { Upstream, LocalModel };
inline constexpr std::array<std::string_view, 2> kPeerNames = {"upstream", "local_model"};

// How an exchange with a peer failed: the outgoing client's error kinds (Other for a request that
// could not be made), or an answer whose status is not 2xx.
enum class PeerFailure : std::uint8_t { Connect, Timeout, Body, Decode, Status, Other };
inline constexpr std::array<std::string_view, 6> kPeerFailureNames = {"connect", "timeout", "body",
                                                                      "decode",  "status",  "other"};
PeerFailure peer_failure(HttpError::Kind kind);

// Observations counted into fixed buckets, as a Prometheus histogram reports them. `bounds` are
// the buckets' upper bounds, ascending, and must outlive the histogram.
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds) : bounds_(bounds), counts_(bounds.size() + 1) {}
  // Into the first bucket whose bound is not below `value`, else the last (+Inf).
  void observe(double value);
  std::span<const double> bounds() const { return bounds_; }
  // One count per bound, then the count above them all; each bucket counted alone (not cumulative).
  std::span<const std::uint64_t> counts() const { return counts_; }
  double sum() const { return sum_; }
  // Adds `other`'s observations to these; both must have the same bounds.
  void add(const Histogram& other);

 private:
  std::span<const double> bounds_;
  std::vector<std::uint64_t> counts_;
  double sum_ = 0;
};

// Bucket bounds in seconds: a response head from a remote API takes from tens of milliseconds to
// a minute (a model that thinks before it answers); a local classification is a model call too.
inline constexpr std::array<double, 13> kTimeToHeadBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                             1,     2.5,  5,     10,   30,  60};
inline constexpr std::array<double, 13> kClassificationBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                                 0.25,  0.5,    1,     2.5,  5,     10};

// The endpoints under /v1/ that are relayed to the upstream as they are, counted apart by the first
// segment of their path; any other path under /v1/ counts as "other". In ascending order of name.
enum class RelayEndpoint : std::uint8_t {
  Audio,
  Batches,
  Completions,
  Embeddings,
  Files,
  Images,
  Models,
  Moderations,
  Other,
  Responses
};
inline constexpr std::array<std::string_view, 10> kRelayEndpointNames = {
    "audio", "batches", "completions", "embeddings", "files", "images", "models", "moderations", "other", "responses"};
// The endpoint of a path under /v1/ ("/v1/responses/resp_1/cancel": Responses).
RelayEndpoint relay_endpoint(std::string_view path);

struct RelayStats {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::array<std::uint64_t, 3> outcomes{};  // by ChatOutcome
};

struct ModelStats {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t stream_requests = 0;
};

// The counters: one thread's share, or the sum over every thread that `Stats::counters` returns.
struct StatsCounters {
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  std::unordered_map<std::string, ModelStats, Hash, std::equal_to<>> per_model;
  std::uint64_t requests_processed = 0;  // chat requests whose body was accepted
  std::uint64_t local_requests = 0;
  std::uint64_t local_input_tokens_estimated = 0;
  std::uint64_t remote_requests = 0;
  std::uint64_t remote_input_tokens = 0;
  std::uint64_t remote_output_tokens = 0;
  std::uint64_t stream_requests = 0;
  std::uint64_t stream_input_tokens = 0;
  std::uint64_t stream_output_tokens = 0;
  std::uint64_t bypass_requests = 0;
  std::uint64_t stream_mid_errors = 0;

  // Beyond /stats, for /metrics.
  std::array<std::array<std::uint64_t, kChatOutcomeNames.size()>, kChatRouteNames.size()> chat_requests{};
  std::array<RelayStats, kRelayEndpointNames.size()> relayed{};
  std::uint64_t chat_rejected = 0;      // bodies refused before the request was counted
  std::uint64_t streams_completed = 0;  // upstream streams relayed to their end
  std::uint64_t streams_open = 0;       // upstream streams being relayed now
  std::array<std::array<std::uint64_t, kPeerFailureNames.size()>, kPeerNames.size()> peer_failures{};
  std::array<Histogram, kPeerNames.size()> time_to_head{Histogram(kTimeToHeadBounds), Histogram(kTimeToHeadBounds)};
  Histogram classification_seconds{kClassificationBounds};

  // Adds every count of `other` to this one (modulo 2^64), its models' entries by name.
  void add(const StatsCounters& other);
};

// Every change to the statistics is one of the events below, each recorded by one operation.
// Thread safety: any thread may record and read at any time. A recording takes only the calling
// thread's own lock (and, the first time that thread names a model, the lock of the set of model
// names); `counters` takes each thread's lock in turn, never two at once.
class Stats {
 public:
  // Model names come from clients (any web page can reach a loopback port), so the entries are
  // capped: a model first seen once the cap is reached is counted in every total but gets no
  // entry of its own, and the first such model is reported once as a warning. The cap holds for
  // the sum over all threads: a name is admitted once, for every thread.
  static constexpr std::size_t kMaxModels = 1000;
  // Longer names are counted under kLongModelName, and the first one is reported once as a
  // warning, so that /stats and /metrics stay within kMaxModels × this length.
  static constexpr std::size_t kMaxModelName = 256;
  static constexpr std::string_view kLongModelName = "(long model name)";

  Stats();
  ~Stats();
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // The sum of every thread's counters. Each thread's share is read whole, but not all at one
  // instant: an event recorded while the sum is taken may be in it or not.
  StatsCounters counters() const;

  // A chat request whose body was accepted, counted before it goes anywhere.
  void record_request();
  // A bypassed request answered with these token counts (zero when the answer reports none).
  void record_bypass(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);
  // A forwarded request whose answer reported usage.
  void record_remote(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);
  // A streaming request, counted when it starts.
  void record_stream(std::string_view model);
  // A usage report inside a stream.
  void record_stream_usage(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);
  // A stream that failed after it had started.
  void record_stream_mid_error();
  // A request answered locally, with the estimate of its prompt tokens.
  void record_local(std::uint64_t input_tokens_estimated);

  // A chat request answered or failed, by the route it took.
  void record_chat(ChatRoute route, ChatOutcome outcome);
  // A request relayed to `endpoint` that ended with `outcome`, and the tokens its answer reported
  // (a stream's are added as they come, by `record_relayed_usage`).
  void record_relayed(RelayEndpoint endpoint, ChatOutcome outcome);
  void record_relayed_usage(RelayEndpoint endpoint, std::uint64_t input_tokens, std::uint64_t output_tokens);
  // A chat request whose body was refused (400, 413, 415, 422).
  void record_chat_rejected();
  // An upstream stream that began to be relayed, and its end however it came (completed, broken,
  // or dropped with the client that left). The two may be recorded on different threads.
  void record_stream_opened();
  void record_stream_closed();
  // An upstream stream relayed to its end.
  void record_stream_completed();
  // A peer's response head, this long after the request was started.
  void record_peer_head(Peer peer, double seconds);
  void record_peer_failure(Peer peer, PeerFailure failure);
  // The pipeline's classification of one request.
  void record_classification(double seconds);

 private:
  struct Shard;

  // The calling thread's counters, made on its first recording.
  Shard& shard();
  // Runs `f` on the calling thread's counters under its lock.
  template <class F>
  void record(F&& f);
  // The entry for `model` in `shard`, created with zeros on its first use there; for a model
  // refused by the cap, a scratch entry that no reader sees.
  ModelStats& model(Shard& shard, std::string_view model);
  // Whether `model` has, or may now have, an entry of its own.
  bool admit(std::string_view model);
  // What a non-streamed answer adds, bypassed or not: its tokens, and a request of its model.
  void add_answer(Shard& shard, std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);

  const std::uint64_t id_;  // unique in the process, so that a thread's cached shard is never another's
  mutable std::mutex shards_mu_;
  std::vector<std::unique_ptr<Shard>> shards_;  // one per thread that recorded; never removed
  // The names with an entry, at most kMaxModels. Once full it never changes again, and is read
  // without the lock.
  std::mutex models_mu_;
  std::unordered_set<std::string, StatsCounters::Hash, std::equal_to<>> models_;
  std::atomic<bool> models_full_{false};
  std::atomic<bool> cap_reported_{false};
  std::atomic<bool> long_name_reported_{false};
};

// The entries of `per_model` in ascending order of their names, by byte comparison.
std::vector<const std::pair<const std::string, ModelStats>*> sorted_models(const StatsCounters& counters);

struct Config;
// The /stats body: compact, keys ascending, sums computed here.
std::string stats_body(const Config& config, const StatsCounters& counters);

}  // namespace quorvane
