/*
 * Counts traffic events in one shard per thread and adds the shards up when a reader asks. Each
 * record_ method passes a small function to record(), which finds the calling thread's shard and
 * runs the function under that shard's lock; model() and admit() decide inside it which per-model
 * entry is charged. counters() copies the list of shards, then locks and adds them one after
 * another into a snapshot, which stats_body() turns into JSON. The list's lock is released before
 * a shard's lock is taken, and the lock on model names is taken inside a shard's lock, so that
 * order must be kept.
 */
#include "proxy/stats.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "types/json_writer.hpp"

namespace quorvane {

// Bypass and Fallback have no Route that leads to them, so a caller has to name those itself. The
// return after the switch covers a value outside the listed ones.
ChatRoute chat_route(Route route) {
  switch (route) {
    case Route::LocalOnly:
      return ChatRoute::LocalOnly;
    case Route::LocalThenRemote:
      return ChatRoute::LocalThenRemote;
    case Route::RemoteOnly:
      return ChatRoute::RemoteOnly;
    case Route::Cached:
      return ChatRoute::Cached;
  }
  return ChatRoute::RemoteOnly;
}

RelayEndpoint relay_endpoint(std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/";
  if (!path.starts_with(kPrefix)) return RelayEndpoint::Other;
  path.remove_prefix(kPrefix.size());
  // Without a further slash, find gives npos and the whole rest is the segment. It is compared as
  // a whole: "/v1/files/abc" is Files, "/v1/filesystem" is Other.
  const std::string_view segment = path.substr(0, path.find('/'));
  // The index doubles as the enum value, so kRelayEndpointNames must stay in the order of
  // RelayEndpoint.
  for (std::size_t i = 0; i < kRelayEndpointNames.size(); ++i)
    if (kRelayEndpointNames[i] == segment && static_cast<RelayEndpoint>(i) != RelayEndpoint::Other)
      return static_cast<RelayEndpoint>(i);
  return RelayEndpoint::Other;
}

// PeerFailure::Status never comes from here: an answer with a bad status is no HttpError, and its
// caller records it directly.
PeerFailure peer_failure(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Connect:
      return PeerFailure::Connect;
    case HttpError::Kind::Timeout:
      return PeerFailure::Timeout;
    case HttpError::Kind::Body:
      return PeerFailure::Body;
    case HttpError::Kind::Decode:
      return PeerFailure::Decode;
    case HttpError::Kind::Request:
    case HttpError::Kind::Builder:
      break;
  }
  return PeerFailure::Other;
}

void Histogram::observe(double value) {
  // A value equal to a bound falls into that bound's bucket. With kTimeToHeadBounds, 0.1 goes to
  // index 4, 0.3 to index 6 (bound 0.5), and 61 to index 13, the extra slot past the last bound.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  counts_[static_cast<std::size_t>(bucket)] += 1;
  sum_ += value;
}

void Histogram::add(const Histogram& other) {
  for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
  sum_ += other.sum_;
}

void StatsCounters::add(const StatsCounters& o) {
  for (const auto& [name, m] : o.per_model) {
    auto it = per_model.find(name);
    // A name new to this sum starts from zeros, so the additions below serve both cases.
    if (it == per_model.end()) it = per_model.emplace(name, ModelStats{}).first;
    it->second.requests += m.requests;
    it->second.input_tokens += m.input_tokens;
    it->second.output_tokens += m.output_tokens;
    it->second.stream_requests += m.stream_requests;
  }
  requests_processed += o.requests_processed;
  local_requests += o.local_requests;
  local_input_tokens_estimated += o.local_input_tokens_estimated;
  remote_requests += o.remote_requests;
  remote_input_tokens += o.remote_input_tokens;
  remote_output_tokens += o.remote_output_tokens;
  stream_requests += o.stream_requests;
  stream_input_tokens += o.stream_input_tokens;
  stream_output_tokens += o.stream_output_tokens;
  bypass_requests += o.bypass_requests;
  stream_mid_errors += o.stream_mid_errors;
  for (std::size_t r = 0; r < chat_requests.size(); ++r)
    for (std::size_t k = 0; k < chat_requests[r].size(); ++k) chat_requests[r][k] += o.chat_requests[r][k];
  for (std::size_t e = 0; e < relayed.size(); ++e) {
    relayed[e].requests += o.relayed[e].requests;
    relayed[e].input_tokens += o.relayed[e].input_tokens;
    relayed[e].output_tokens += o.relayed[e].output_tokens;
    for (std::size_t k = 0; k < relayed[e].outcomes.size(); ++k) relayed[e].outcomes[k] += o.relayed[e].outcomes[k];
  }
  chat_rejected += o.chat_rejected;
  streams_completed += o.streams_completed;
  // A stream opened on one thread may close on another, leaving one share "negative": the sum
  // modulo 2^64 is right all the same.
  streams_open += o.streams_open;
  for (std::size_t p = 0; p < peer_failures.size(); ++p)
    for (std::size_t k = 0; k < peer_failures[p].size(); ++k) peer_failures[p][k] += o.peer_failures[p][k];
  for (std::size_t p = 0; p < time_to_head.size(); ++p) time_to_head[p].add(o.time_to_head[p]);
  classification_seconds.add(o.classification_seconds);
}

// Held through a unique_ptr, so its address stays the same when the list of shards grows; the
// per-thread cache and counters() both keep plain pointers to it.
struct Stats::Shard {
  explicit Shard(std::thread::id owner) : owner(owner) {}
  const std::thread::id owner;
  std::mutex mu;  // taken by its thread to record, and by a reader to sum
  StatsCounters counters;
  ModelStats uncounted;  // the scratch entry of models refused by the cap
};

namespace {

// Starts at 1 because an unused CachedShard has id 0, which must match no Stats.
std::atomic<std::uint64_t> next_stats_id{1};

// The shard the calling thread used last, and whose statistics it belongs to: a process has one
// `Stats`, so after a thread's first recording this is the only lookup it makes.
struct CachedShard {
  std::uint64_t stats_id = 0;
  // Untyped because Stats::Shard is private and cannot be named here; shard() casts it back.
  void* shard = nullptr;
};
thread_local CachedShard cached_shard;

}  // namespace

// Relaxed order is enough: the number has to be unique, and no other data is published through it.
Stats::Stats() : id_(next_stats_id.fetch_add(1, std::memory_order_relaxed)) {}

// Defined here, where Shard is complete, since destroying the unique_ptrs needs the full type.
Stats::~Stats() = default;

Stats::Shard& Stats::shard() {
  // Compares the id, not the address: a new Stats built where an old one stood has another id, so
  // a pointer into the old one's shards is not followed.
  if (cached_shard.stats_id == id_) return *static_cast<Shard*>(cached_shard.shard);
  const std::thread::id self = std::this_thread::get_id();
  Shard* found = nullptr;
  {
    std::lock_guard lock(shards_mu_);
    // The search finds a shard when the thread used another Stats in between, which replaced its
    // cache entry. A new thread may also be given the id of one that has ended; it then continues
    // that shard's counts.
    for (const auto& s : shards_)
      if (s->owner == self) found = s.get();
    if (found == nullptr) found = shards_.emplace_back(std::make_unique<Shard>(self)).get();
  }
  cached_shard = CachedShard{id_, found};
  return *found;
}

// `f` runs with the shard's lock held, and the mutex is not recursive, so `f` must not call
// another record_ method or counters() on the same Stats.
template <class F>
void Stats::record(F&& f) {
  Shard& s = shard();
  std::lock_guard lock(s.mu);
  f(s);
}

StatsCounters Stats::counters() const {
  std::vector<Shard*> shards;
  {
    std::lock_guard lock(shards_mu_);
    shards.reserve(shards_.size());
    // The pointers remain valid after the lock is released because shards are not removed while
    // the Stats lives. A shard made after this copy is missing from the sum.
    for (const auto& s : shards_) shards.push_back(s.get());
  }
  StatsCounters sum;
  for (Shard* s : shards) {
    std::lock_guard lock(s->mu);
    sum.add(s->counters);
  }
  return sum;
}

bool Stats::admit(std::string_view name) {
  // The acquire pairs with the release store below: a thread that sees true also sees all
  // kMaxModels names, and as nothing is inserted after that, the lookup needs no lock.
  if (models_full_.load(std::memory_order_acquire)) {
    if (models_.contains(name)) return true;
  } else {
    std::lock_guard lock(models_mu_);
    if (models_.contains(name)) return true;
    // Another thread may have filled the set between the load above and this lock, so the size is
    // tested again here; a new name then falls through to the refusal.
    if (models_.size() < kMaxModels) {
      models_.emplace(name);
      if (models_.size() == kMaxModels) models_full_.store(true, std::memory_order_release);
      return true;
    }
  }
  // exchange returns the previous value, so of several threads refused at once just one logs the
  // warning.
  if (!cap_reported_.exchange(true, std::memory_order_relaxed))
    log::warn(log::targets::kServer, "Statistics hold {} models; further models are counted in the totals only",
              kMaxModels);
  return false;
}

// The caller holds the shard's lock. The reference is for use within the same recording: a scratch
// entry is reset by the next refused model.
ModelStats& Stats::model(Shard& shard, std::string_view name) {
  if (name.size() > kMaxModelName) {
    if (!long_name_reported_.exchange(true, std::memory_order_relaxed))
      log::warn(log::targets::kServer, "A model name of {} bytes is counted as \"{}\" (names over {} bytes)",
                name.size(), kLongModelName, kMaxModelName);
    // Replaced before the lookup, so all such names share one entry, which takes one place under
    // the cap like any other. A name of exactly 256 bytes still keeps its own.
    name = kLongModelName;
  }
  auto& per_model = shard.counters.per_model;
  auto it = per_model.find(name);
  // A thread that already has an entry stops here and does not touch the shared set of names.
  if (it != per_model.end()) return it->second;
  if (!admit(name)) {
    // Cleared each time so that one refused model's numbers do not carry over to the next.
    shard.uncounted = ModelStats{};
    return shard.uncounted;
  }
  return per_model.emplace(std::string(name), ModelStats{}).first->second;
}

void Stats::record_request() {
  record([](Shard& s) { s.counters.requests_processed += 1; });
}

// The tokens join the remote totals through add_answer, but remote_requests is not raised:
// bypassed and forwarded requests are counted apart.
void Stats::record_bypass(std::string_view name, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  record([&](Shard& s) {
    s.counters.bypass_requests += 1;
    add_answer(s, name, input_tokens, output_tokens);
  });
}

void Stats::record_remote(std::string_view name, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  record([&](Shard& s) {
    s.counters.remote_requests += 1;
    add_answer(s, name, input_tokens, output_tokens);
  });
}

// Runs inside record(), with the shard's lock held. The totals are added whatever model() returns,
// so a model refused by the cap still counts in them.
void Stats::add_answer(Shard& shard, std::string_view name, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  shard.counters.remote_input_tokens += input_tokens;
  shard.counters.remote_output_tokens += output_tokens;
  auto& m = model(shard, name);
  m.requests += 1;
  m.input_tokens += input_tokens;
  m.output_tokens += output_tokens;
}

void Stats::record_stream(std::string_view name) {
  record([&](Shard& s) {
    s.counters.stream_requests += 1;
    // The model's `requests` is left alone, as it counts non-streamed answers; a model's full
    // number of requests is the sum of the two fields.
    model(s, name).stream_requests += 1;
  });
}

// Each report is added, so two reports in one stream both count. The totals keep streamed tokens
// apart, but the model's entry mixes them with those of its other answers.
void Stats::record_stream_usage(std::string_view name, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  record([&](Shard& s) {
    s.counters.stream_input_tokens += input_tokens;
    s.counters.stream_output_tokens += output_tokens;
    auto& m = model(s, name);
    m.input_tokens += input_tokens;
    m.output_tokens += output_tokens;
  });
}

void Stats::record_stream_mid_error() {
  record([](Shard& s) { s.counters.stream_mid_errors += 1; });
}

void Stats::record_local(std::uint64_t input_tokens_estimated) {
  record([&](Shard& s) {
    s.counters.local_requests += 1;
    s.counters.local_input_tokens_estimated += input_tokens_estimated;
  });
}

void Stats::record_chat(ChatRoute route, ChatOutcome outcome) {
  record([&](Shard& s) {
    s.counters.chat_requests[static_cast<std::size_t>(route)][static_cast<std::size_t>(outcome)] += 1;
  });
}

// The request and its outcome are raised under one lock, so in any snapshot an endpoint's outcomes
// add up to its requests.
void Stats::record_relayed(RelayEndpoint endpoint, ChatOutcome outcome) {
  record([&](Shard& s) {
    RelayStats& r = s.counters.relayed[static_cast<std::size_t>(endpoint)];
    r.requests += 1;
    r.outcomes[static_cast<std::size_t>(outcome)] += 1;
  });
}

void Stats::record_relayed_usage(RelayEndpoint endpoint, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  record([&](Shard& s) {
    RelayStats& r = s.counters.relayed[static_cast<std::size_t>(endpoint)];
    r.input_tokens += input_tokens;
    r.output_tokens += output_tokens;
  });
}

void Stats::record_chat_rejected() {
  record([](Shard& s) { s.counters.chat_rejected += 1; });
}

void Stats::record_stream_opened() {
  record([](Shard& s) { s.counters.streams_open += 1; });
}

// The closing thread's share may wrap below zero. If one thread opens 3 streams and another closes
// 2 of them, the shares are 3 and 2^64 - 2, and their sum modulo 2^64 is 1.
void Stats::record_stream_closed() {
  record([](Shard& s) { s.counters.streams_open -= 1; });
}

void Stats::record_stream_completed() {
  record([](Shard& s) { s.counters.streams_completed += 1; });
}

void Stats::record_peer_head(Peer peer, double seconds) {
  record([&](Shard& s) { s.counters.time_to_head[static_cast<std::size_t>(peer)].observe(seconds); });
}

void Stats::record_peer_failure(Peer peer, PeerFailure failure) {
  record([&](Shard& s) {
    s.counters.peer_failures[static_cast<std::size_t>(peer)][static_cast<std::size_t>(failure)] += 1;
  });
}

void Stats::record_classification(double seconds) {
  record([&](Shard& s) { s.counters.classification_seconds.observe(seconds); });
}

// The pointers lead into `counters`, which must outlive the result and keep its map unchanged; a
// temporary passed here would leave them dangling.
std::vector<const std::pair<const std::string, ModelStats>*> sorted_models(const StatsCounters& counters) {
  std::vector<const std::pair<const std::string, ModelStats>*> models;
  models.reserve(counters.per_model.size());
  for (const auto& entry : counters.per_model) models.push_back(&entry);
  std::sort(models.begin(), models.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return models;
}

// The writer is given the keys in the order they are to appear, so a new key must be placed by
// hand at its alphabetical position to keep the body sorted.
std::string stats_body(const Config& config, const StatsCounters& s) {
  JsonWriter w;
  w.begin_object();
  w.key("image_pipeline_enabled").boolean(config.image_pipeline.enabled);
  w.key("local").begin_object();
  w.key("input_tokens_estimated").number(s.local_input_tokens_estimated);
  w.key("requests").number(s.local_requests);
  w.end_object();
  w.key("local_llm").string(config.llm.endpoint);

  w.key("per_model").begin_object();
  for (const auto* entry : sorted_models(s)) {
    const ModelStats& m = entry->second;
    w.key(entry->first).begin_object();
    w.key("input_tokens").number(m.input_tokens);
    w.key("output_tokens").number(m.output_tokens);
    w.key("requests").number(m.requests);
    w.key("stream_requests").number(m.stream_requests);
    w.key("total_tokens").number(m.input_tokens + m.output_tokens);
    w.end_object();
  }
  w.end_object();

  // Requests relayed to the other endpoints under /v1/, with the tokens their answers reported.
  w.key("relayed").begin_object();
  // These names are already in ascending order, so the enum's order serves as the output order.
  for (std::size_t i = 0; i < kRelayEndpointNames.size(); ++i) {
    const RelayStats& r = s.relayed[i];
    w.key(kRelayEndpointNames[i]).begin_object();
    w.key("input_tokens").number(r.input_tokens);
    w.key("output_tokens").number(r.output_tokens);
    w.key("requests").number(r.requests);
    w.key("total_tokens").number(r.input_tokens + r.output_tokens);
    w.end_object();
  }
  w.end_object();

  // Bypassed answers are included, since their tokens are in the remote counts. The local
  // estimates and the relayed endpoints' tokens are not.
  const std::uint64_t total_input = s.remote_input_tokens + s.stream_input_tokens;
  const std::uint64_t total_output = s.remote_output_tokens + s.stream_output_tokens;
  w.key("remote").begin_object();
  w.key("bypass_requests").number(s.bypass_requests);
  w.key("input_tokens").number(s.remote_input_tokens);
  w.key("output_tokens").number(s.remote_output_tokens);
  w.key("requests").number(s.remote_requests);
  w.key("stream_input_tokens").number(s.stream_input_tokens);
  w.key("stream_mid_errors").number(s.stream_mid_errors);
  w.key("stream_output_tokens").number(s.stream_output_tokens);
  w.key("stream_requests").number(s.stream_requests);
  w.key("total_input_tokens").number(total_input);
  w.key("total_output_tokens").number(total_output);
  w.key("total_tokens").number(total_input + total_output);
  w.end_object();

  w.key("requests_processed").number(s.requests_processed);
  // Chat requests by the route their answer named ("x-quorvane-route"), however they ended: an
  // unclassified stream is a bypass here as in that header.
  w.key("routes").begin_object();
  // Route names are in enum order, which is not alphabetical, so indices are sorted in place of
  // the names and still select the right row of chat_requests. The result is 0, 4, 5, 1, 2, 3:
  // bypass, cached, fallback, local_only, local_then_remote, remote_only.
  std::vector<std::size_t> by_name(kChatRouteNames.size());
  for (std::size_t r = 0; r < by_name.size(); ++r) by_name[r] = r;
  std::sort(by_name.begin(), by_name.end(),
            [](std::size_t a, std::size_t b) { return kChatRouteNames[a] < kChatRouteNames[b]; });
  for (const std::size_t r : by_name) {
    std::uint64_t answered = 0;
    // Adds up all outcomes: 5 ok, 2 with an error status and 1 failed give 8.
    for (const std::uint64_t n : s.chat_requests[r]) answered += n;
    w.key(kChatRouteNames[r]).number(answered);
  }
  w.end_object();
  w.key("tool_execution_enabled").boolean(config.tool_execution.enabled);
  w.key("upstream").string(config.server.upstream_url);
  w.end_object();
  return std::move(w).take();
}

}  // namespace quorvane
