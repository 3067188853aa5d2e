/*
 * Turns the counters, the peers' probe results and the process's resource use into one metrics
 * text. The process readings are taken beforehand and passed in; the body function then runs one
 * section writer after another on a single MetricsWriter, so their order is the order of the text.
 * Each section opens a family and then adds its samples. The counters are only read here, through
 * const references.
 */
#include "proxy/metrics.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "quorvane/version.hpp"
#include "types/metrics_writer.hpp"

namespace quorvane {

namespace {

using Type = MetricsWriter::Type;

// Multiplies the second field of statm by the page size: 2500 resident pages of 4096 bytes give
// 10240000. A reading that fails gives nullopt, which leaves the metric out instead of reporting 0
// bytes.
std::optional<std::uint64_t> read_resident_bytes() {
  // Sizes in pages: the whole program's, then its resident part.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  // A file that did not open fails this extraction too, so it needs no check of its own. sysconf
  // returns -1 on error, which the cast below would turn into a huge factor.
  if (!(statm >> size >> resident) || page <= 0) return std::nullopt;
  return resident * static_cast<std::uint64_t>(page);
}

// Counts directory entries, one per descriptor. With 0, 1, 2 and 7 open and 8 reading the listing,
// it sees seven entries, skips the two dot entries and 8, and returns 4.
std::optional<std::uint64_t> count_open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  // The listing includes the descriptor that reads it, which is not the process's own.
  const std::string own = std::to_string(::dirfd(dir));
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == own) continue;
    ++count;
  }
  ::closedir(dir);
  return count;
}

void write_requests(MetricsWriter& w, const StatsCounters& s) {
  w.family("quorvane_requests_processed_total", Type::Counter,
           "Chat-completion requests received and counted (the request counter of /stats)")
      .sample("quorvane_requests_processed_total", {}, s.requests_processed);
  // A request enters this family only once its answer is ready, but requests_processed right after
  // decoding: with 10 accepted and 2 still waiting for an answer, these samples add up to 8.
  w.family("quorvane_chat_requests_total", Type::Counter,
           "Chat-completion requests by the route they took (the x-quorvane-route header) and how they ended: ok "
           "(answered below 400), error_status (an error status relayed) or failed (the proxy's own error answer)");
  // r and o index the name arrays and the counter table alike, so a name moved on its own would
  // label another route's count. Zero counts are passed on too.
  for (std::size_t r = 0; r < kChatRouteNames.size(); ++r)
    for (std::size_t o = 0; o < kChatOutcomeNames.size(); ++o)
      w.sample("quorvane_chat_requests_total", {{"route", kChatRouteNames[r]}, {"outcome", kChatOutcomeNames[o]}},
               s.chat_requests[r][o]);
  w.family("quorvane_chat_requests_rejected_total", Type::Counter,
           "Chat-completion requests refused before they were counted (400, 413, 415, 422)")
      .sample("quorvane_chat_requests_rejected_total", {}, s.chat_rejected);
}

void write_tokens(MetricsWriter& w, const StatsCounters& s) {
  w.family("quorvane_tokens_total", Type::Counter,
           "Tokens by where they were counted: remote (non-streaming upstream answers, bypass included), stream "
           "(usage reported in upstream streams), local (prompt tokens of local answers, estimated unless the local "
           "model reported them)")
      .sample("quorvane_tokens_total", {{"source", "remote"}, {"direction", "input"}}, s.remote_input_tokens)
      .sample("quorvane_tokens_total", {{"source", "remote"}, {"direction", "output"}}, s.remote_output_tokens)
      .sample("quorvane_tokens_total", {{"source", "stream"}, {"direction", "input"}}, s.stream_input_tokens)
      .sample("quorvane_tokens_total", {{"source", "stream"}, {"direction", "output"}}, s.stream_output_tokens)
      .sample("quorvane_tokens_total", {{"source", "local"}, {"direction", "input"}}, s.local_input_tokens_estimated);

  // One sorted list of pointers serves the three families below, so the models come in the same
  // order in each and no entry is copied.
  const auto models = sorted_models(s);
  w.family("quorvane_model_requests_total", Type::Counter,
           "Non-streaming requests forwarded upstream per model (the first 1000 models named)");
  // The loops run per family, not per model, because the text format wants a family's samples
  // together.
  for (const auto* m : models) w.sample("quorvane_model_requests_total", {{"model", m->first}}, m->second.requests);
  w.family("quorvane_model_stream_requests_total", Type::Counter, "Streaming requests per model");
  for (const auto* m : models)
    w.sample("quorvane_model_stream_requests_total", {{"model", m->first}}, m->second.stream_requests);
  w.family("quorvane_model_tokens_total", Type::Counter,
           "Tokens per model as upstream answers and streams reported them, input (prompt) or output (completion)");
  for (const auto* m : models) {
    w.sample("quorvane_model_tokens_total", {{"model", m->first}, {"direction", "input"}}, m->second.input_tokens);
    w.sample("quorvane_model_tokens_total", {{"model", m->first}, {"direction", "output"}}, m->second.output_tokens);
  }
}

void write_relayed(MetricsWriter& w, const StatsCounters& s) {
  w.family("quorvane_relayed_requests_total", Type::Counter,
           "Requests to the other endpoints under /v1/, relayed to the upstream as they came, by endpoint and how "
           "they ended: ok (answered below 400), error_status (an error status relayed) or failed (the proxy's own "
           "error answer)");
  // Shares its outcome names with the chat requests, so the label has the same values in both
  // families.
  for (std::size_t e = 0; e < kRelayEndpointNames.size(); ++e)
    for (std::size_t o = 0; o < kChatOutcomeNames.size(); ++o)
      w.sample("quorvane_relayed_requests_total",
               {{"endpoint", kRelayEndpointNames[e]}, {"outcome", kChatOutcomeNames[o]}}, s.relayed[e].outcomes[o]);
  w.family("quorvane_relayed_tokens_total", Type::Counter,
           "Tokens the answers of relayed requests reported, by endpoint: input (prompt) or output");
  for (std::size_t e = 0; e < kRelayEndpointNames.size(); ++e) {
    w.sample("quorvane_relayed_tokens_total", {{"endpoint", kRelayEndpointNames[e]}, {"direction", "input"}},
             s.relayed[e].input_tokens);
    w.sample("quorvane_relayed_tokens_total", {{"endpoint", kRelayEndpointNames[e]}, {"direction", "output"}},
             s.relayed[e].output_tokens);
  }
}

void write_streams(MetricsWriter& w, const StatsCounters& s) {
  w.family("quorvane_streams_started_total", Type::Counter, "Upstream streams asked for")
      .sample("quorvane_streams_started_total", {}, s.stream_requests);
  w.family("quorvane_streams_completed_total", Type::Counter, "Upstream streams relayed to their end")
      .sample("quorvane_streams_completed_total", {}, s.streams_completed);
  w.family("quorvane_streams_broken_total", Type::Counter, "Upstream streams that failed after they had started")
      .sample("quorvane_streams_broken_total", {}, s.stream_mid_errors);
  // A gauge, since it falls again when a relay ends; the three above only grow.
  w.family("quorvane_streams_open", Type::Gauge, "Upstream streams being relayed now")
      .sample("quorvane_streams_open", {}, s.streams_open);
}

void write_peers(MetricsWriter& w, const StatsCounters& s,
                 const std::array<PeerStatus::Reachability, kPeerNames.size()>& peers) {
  w.family("quorvane_peer_errors_total", Type::Counter,
           "Failed exchanges with the upstream and the local model (when it answers), by kind: connect, timeout, "
           "body (the answer broke off), decode, status (an answer that is not 2xx), other");
  for (std::size_t p = 0; p < kPeerNames.size(); ++p)
    for (std::size_t k = 0; k < kPeerFailureNames.size(); ++k)
      w.sample("quorvane_peer_errors_total", {{"peer", kPeerNames[p]}, {"kind", kPeerFailureNames[k]}},
               s.peer_failures[p][k]);
  // An answer with status 503 is timed here and also counted above as a status failure, while a
  // refused connection has no head and shows only among the errors.
  w.family("quorvane_peer_time_to_first_byte_seconds", Type::Histogram,
           "Time from sending a request to a peer until its response head had arrived");
  for (std::size_t p = 0; p < kPeerNames.size(); ++p) {
    const Histogram& h = s.time_to_head[p];
    w.histogram("quorvane_peer_time_to_first_byte_seconds", {{"peer", kPeerNames[p]}}, h.bounds(), h.counts(), h.sum());
  }
  w.family("quorvane_peer_reachable", Type::Gauge,
           "1 when the latest TCP probe of the peer connected, 0 when it failed; absent before the first probe "
           "(probes run when this is scraped, at most every 10 s)");
  for (std::size_t p = 0; p < kPeerNames.size(); ++p) {
    // Not yet probed differs from unreachable: an unset optional adds no sample, false adds 0 and
    // true adds 1. The check also makes the dereference below valid.
    if (!peers[p].reachable) continue;
    w.sample("quorvane_peer_reachable", {{"peer", kPeerNames[p]}, {"target", peers[p].target}},
             std::uint64_t{*peers[p].reachable ? 1u : 0u});
  }
}

}  // namespace

ProcessUsage ProcessUsage::read() { return ProcessUsage{read_resident_bytes(), count_open_fds()}; }

std::string metrics_body(const StatsCounters& s, const std::array<PeerStatus::Reachability, kPeerNames.size()>& peers,
                         const ProcessUsage& process) {
  MetricsWriter w;
  // The version is text, which a sample's value cannot hold, so it goes into a label.
  w.family("quorvane_build_info", Type::Gauge, "Always 1; the version of the running binary")
      .sample("quorvane_build_info", {{"version", kVersion}}, std::uint64_t{1});
  write_requests(w, s);
  write_tokens(w, s);
  write_relayed(w, s);
  write_streams(w, s);
  write_peers(w, s, peers);
  // Bypassed requests and those whose pipeline failed record no duration, so this histogram's
  // count can stay below the number of requests processed.
  w.family("quorvane_classification_seconds", Type::Histogram,
           "Time the pipeline took to classify a request (the local model, or its failure and the keyword "
           "classifier)")
      .histogram("quorvane_classification_seconds", {}, s.classification_seconds.bounds(),
                 s.classification_seconds.counts(), s.classification_seconds.sum());
  // Tests presence, not value: a reading of 0 would still be written, and a missing one leaves out
  // the family as well as its sample.
  if (process.resident_bytes)
    w.family("quorvane_process_resident_memory_bytes", Type::Gauge, "Resident memory of the process")
        .sample("quorvane_process_resident_memory_bytes", {}, *process.resident_bytes);
  if (process.open_fds)
    w.family("quorvane_process_open_fds", Type::Gauge, "Open file descriptors of the process")
        .sample("quorvane_process_open_fds", {}, *process.open_fds);
  // The rvalue call hands over the writer's text, so every family must be added before it.
  return std::move(w).take();
}

}  // namespace quorvane
