#pragma once
// The service routes: those that answer from the configuration alone, the statistics as JSON
// (/stats) and in the Prometheus text format (/metrics), and the dashboard page that shows them.

#include <memory>

#include "http/async.hpp"
#include "proxy/app_state.hpp"
#include "server/http_message.hpp"

namespace quorvane {

Awaitable<HttpResponse> health_handler();
// By `server.models`: the local model, or the upstream's list relayed (with the local model added
// once, for "both").
Awaitable<HttpResponse> models_handler(HttpRequest& request, std::shared_ptr<const AppState> state);
Awaitable<HttpResponse> stats_handler(std::shared_ptr<const AppState> state);
// Also starts the peers' reachability probes that are due (see `PeerStatus`).
Awaitable<HttpResponse> metrics_handler(std::shared_ptr<const AppState> state);
// One self-contained page (its styles and script inline, nothing fetched from elsewhere) that
// polls /stats and /metrics every two seconds. Its content security policy lets it reach only
// this server.
Awaitable<HttpResponse> dashboard_handler();

}  // namespace quorvane
