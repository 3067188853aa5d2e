#pragma once
// Traffic statistics: in memory only, zero at start, only growing. `Stats` has no locking of its
// own; the server state keeps it behind one reader-writer lock (`LockedStats`): every recording
// runs with that lock held for writing, readers hold it for reading. Counters wrap modulo 2^64.

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvane {

struct ModelStats {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t stream_requests = 0;
};

// The counters as they stand. Read them through `Stats::counters`; only `Stats` writes them.
struct StatsCounters {
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  std::unordered_map<std::string, ModelStats, Hash, std::equal_to<>> per_model;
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
};

// Every change to the statistics is one of the events below, each recorded by one operation.
class Stats {
 public:
  // Model names come from clients (any web page can reach a loopback port), so the entries are
  // capped: a model first seen once the cap is reached is counted in every total but gets no
  // entry of its own, and the first such model is reported once as a warning.
  static constexpr std::size_t kMaxModels = 1000;

  const StatsCounters& counters() const { return counters_; }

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

 private:
  // The entry for `model`, created with zeros on first use; past the cap, a scratch entry that
  // /stats never shows.
  ModelStats& model(std::string_view model);
  // What a non-streamed answer adds, bypassed or not: its tokens, and a request of its model.
  void add_answer(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);

  StatsCounters counters_;
  ModelStats uncounted_;
  bool cap_reported_ = false;
};

// `Stats` behind its reader-writer lock. `write` and `read` run a short function under the lock;
// nothing that waits for I/O may run inside it.
class LockedStats {
 public:
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mu_);
    return f(stats_);
  }
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mu_);
    return f(stats_);
  }

 private:
  mutable std::shared_mutex mu_;
  Stats stats_;
};

struct Config;
// The /stats body: compact, keys ascending, sums computed here.
std::string stats_body(const Config& config, std::uint64_t requests_processed, const Stats& stats);

}  // namespace quorvane
