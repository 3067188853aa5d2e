/*
 * Both overloads split an exchange the same way: a response passes its head to one shared helper,
 * an error goes to record_failed_exchange, which keeps only the failure kind that peer_failure
 * maps it to.
 */
#include "proxy/exchange_stats.hpp"

#include <chrono>

#include "http/status_text.hpp"

namespace quorvane {

namespace {

void record_head(Stats& stats, Peer peer, const HttpResponseHead& head) {
  const double seconds = std::chrono::duration<double>(head.time_to_head).count();
  const bool failed = !is_success_status(head.status);
  stats.record_peer_head(peer, seconds);
  // A 404 adds a time as well as a failure, since the peer did answer.
  if (failed) stats.record_peer_failure(peer, PeerFailure::Status);
}

}  // namespace

void record_exchange(Stats& stats, Peer peer, const HttpClient::Response& sent) {
  if (sent)
    record_head(stats, peer, *sent);
  else
    record_failed_exchange(stats, peer, sent.error());
}

void record_exchange(Stats& stats, Peer peer, const HttpClient::StreamResponse& sent) {
  if (sent)
    record_head(stats, peer, sent->head());
  else
    record_failed_exchange(stats, peer, sent.error());
}

void record_failed_exchange(Stats& stats, Peer peer, const HttpError& error) {
  stats.record_peer_failure(peer, peer_failure(error.kind));
}

}  // namespace quorvane
