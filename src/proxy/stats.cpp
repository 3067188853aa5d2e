#include "proxy/stats.hpp"

#include <algorithm>
#include <vector>

#include "config/config.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "types/json_writer.hpp"

namespace quorvane {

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

std::optional<ChatRoute> chat_route_named(std::string_view name) {
  for (std::size_t i = 0; i < kChatRouteNames.size(); ++i)
    if (kChatRouteNames[i] == name) return static_cast<ChatRoute>(i);
  return std::nullopt;
}

RelayEndpoint relay_endpoint(std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/";
  if (!path.starts_with(kPrefix)) return RelayEndpoint::Other;
  path.remove_prefix(kPrefix.size());
  const std::string_view segment = path.substr(0, path.find('/'));
  for (std::size_t i = 0; i < kRelayEndpointNames.size(); ++i)
    if (kRelayEndpointNames[i] == segment && static_cast<RelayEndpoint>(i) != RelayEndpoint::Other)
      return static_cast<RelayEndpoint>(i);
  return RelayEndpoint::Other;
}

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
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  counts_[static_cast<std::size_t>(bucket)] += 1;
  sum_ += value;
}

ModelStats& Stats::model(std::string_view name) {
  if (name.size() > kMaxModelName) {
    if (!long_name_reported_) {
      long_name_reported_ = true;
      log::warn(log::targets::kServer, "A model name of {} bytes is counted as \"{}\" (names over {} bytes)",
                name.size(), kLongModelName, kMaxModelName);
    }
    name = kLongModelName;
  }
  auto& per_model = counters_.per_model;
  auto it = per_model.find(name);
  if (it != per_model.end()) return it->second;
  if (per_model.size() >= kMaxModels) {
    if (!cap_reported_) {
      cap_reported_ = true;
      log::warn(log::targets::kServer, "Statistics hold {} models; further models are counted in the totals only",
                kMaxModels);
    }
    uncounted_ = ModelStats{};
    return uncounted_;
  }
  return per_model.emplace(std::string(name), ModelStats{}).first->second;
}

void Stats::record_bypass(std::string_view name, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  counters_.bypass_requests += 1;
  add_answer(name, input_tokens, output_tokens);
}

void Stats::record_remote(std::string_view name, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  counters_.remote_requests += 1;
  add_answer(name, input_tokens, output_tokens);
}

void Stats::add_answer(std::string_view name, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  counters_.remote_input_tokens += input_tokens;
  counters_.remote_output_tokens += output_tokens;
  auto& m = model(name);
  m.requests += 1;
  m.input_tokens += input_tokens;
  m.output_tokens += output_tokens;
}

void Stats::record_stream(std::string_view name) {
  counters_.stream_requests += 1;
  model(name).stream_requests += 1;
}

void Stats::record_stream_usage(std::string_view name, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  counters_.stream_input_tokens += input_tokens;
  counters_.stream_output_tokens += output_tokens;
  auto& m = model(name);
  m.input_tokens += input_tokens;
  m.output_tokens += output_tokens;
}

void Stats::record_stream_mid_error() { counters_.stream_mid_errors += 1; }

void Stats::record_local(std::uint64_t input_tokens_estimated) {
  counters_.local_requests += 1;
  counters_.local_input_tokens_estimated += input_tokens_estimated;
}

void Stats::record_chat(ChatRoute route, ChatOutcome outcome) {
  counters_.chat_requests[static_cast<std::size_t>(route)][static_cast<std::size_t>(outcome)] += 1;
}

void Stats::record_relayed(RelayEndpoint endpoint, ChatOutcome outcome) {
  RelayStats& r = counters_.relayed[static_cast<std::size_t>(endpoint)];
  r.requests += 1;
  r.outcomes[static_cast<std::size_t>(outcome)] += 1;
}

void Stats::record_relayed_usage(RelayEndpoint endpoint, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  RelayStats& r = counters_.relayed[static_cast<std::size_t>(endpoint)];
  r.input_tokens += input_tokens;
  r.output_tokens += output_tokens;
}

void Stats::record_chat_rejected() { counters_.chat_rejected += 1; }

void Stats::record_stream_opened() { counters_.streams_open += 1; }

void Stats::record_stream_closed() { counters_.streams_open -= 1; }

void Stats::record_stream_completed() { counters_.streams_completed += 1; }

void Stats::record_peer_head(Peer peer, double seconds) {
  counters_.time_to_head[static_cast<std::size_t>(peer)].observe(seconds);
}

void Stats::record_peer_failure(Peer peer, PeerFailure failure) {
  counters_.peer_failures[static_cast<std::size_t>(peer)][static_cast<std::size_t>(failure)] += 1;
}

void Stats::record_classification(double seconds) { counters_.classification_seconds.observe(seconds); }

std::vector<const std::pair<const std::string, ModelStats>*> sorted_models(const StatsCounters& counters) {
  std::vector<const std::pair<const std::string, ModelStats>*> models;
  models.reserve(counters.per_model.size());
  for (const auto& entry : counters.per_model) models.push_back(&entry);
  std::sort(models.begin(), models.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return models;
}

std::string stats_body(const Config& config, std::uint64_t requests_processed, const Stats& stats) {
  const StatsCounters& s = stats.counters();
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

  w.key("requests_processed").number(requests_processed);
  // Chat requests by the route their answer named ("x-quorvane-route"), however they ended: an
  // unclassified stream is a bypass here as in that header.
  w.key("routes").begin_object();
  std::vector<std::size_t> by_name(kChatRouteNames.size());
  for (std::size_t r = 0; r < by_name.size(); ++r) by_name[r] = r;
  std::sort(by_name.begin(), by_name.end(),
            [](std::size_t a, std::size_t b) { return kChatRouteNames[a] < kChatRouteNames[b]; });
  for (const std::size_t r : by_name) {
    std::uint64_t answered = 0;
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
