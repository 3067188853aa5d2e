#pragma once
// What one exchange with a peer adds to the statistics, recorded by a forward in one call right
// after sending: the time its response head took, and a Status failure when that head's status is
// not 2xx; or, when no answer came (or its body broke off), the failure by the client's error kind.

#include "http/client.hpp"
#include "proxy/stats.hpp"

namespace quorvane {

void record_exchange(Stats& stats, Peer peer, const HttpClient::Response& sent);
void record_exchange(Stats& stats, Peer peer, const HttpClient::StreamResponse& sent);
// An exchange that failed: no answer came, or its body broke off after the head.
void record_failed_exchange(Stats& stats, Peer peer, const HttpError& error);

}  // namespace quorvane
