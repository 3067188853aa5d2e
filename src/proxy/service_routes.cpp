/*
 * Answers the proxy's own informational routes. Health and the dashboard need no state, while
 * statistics and metrics render the shared counters. The model list is either written here or
 * fetched through the relay and, if configured, extended with the local model. Handlers that use
 * the state hold their own shared pointer to it, which keeps it alive while they are suspended.
 */
#include "proxy/service_routes.hpp"

#include <optional>

#include <simdjson.h>
#include <boost/asio/this_coro.hpp>

#include "http/async.hpp"
#include "proxy/metrics.hpp"
#include "proxy/relay.hpp"
#include "quorvane/dashboard_html.hpp"
#include "quorvane/version.hpp"
#include "types/json_parser.hpp"
#include "types/json_writer.hpp"
#include "types/metrics_writer.hpp"

namespace quorvane {

// Consults neither the state nor the peers, so a 200 says that this process responds, not that the
// upstream is reachable.
Awaitable<HttpResponse> health_handler() {
  JsonWriter w;
  w.begin_object();
  w.key("service").string("quorvane");
  w.key("status").string("healthy");
  w.key("version").string(kVersion);
  w.end_object();
  co_return HttpResponse::json(200, std::move(w).take());
}

namespace {

void write_local_model(JsonWriter& w, const std::string& model) {
  w.begin_object();
  w.key("created").number(std::int64_t{1700000000});
  w.key("id").string(model);
  w.key("object").string("model");
  w.key("owned_by").string("quorvane");
  w.end_object();
}

// The upstream's model list with the local model added at its end, the rest as the upstream wrote
// it (minified); nullopt when the list is not one, or names the local model already.
std::optional<std::string> with_local_model(std::string& list, const std::string& model) {
  // `doc`, `data` and the ids are views into the parser's document, so the lease has to last until
  // the writer is done.
  JsonParserLease parser;
  simdjson::dom::object doc;
  simdjson::dom::array data;
  // Reading into an object fails both for invalid JSON and for a top-level value of another type.
  if (parser.parse_in_place(list).get(doc) != simdjson::SUCCESS) return std::nullopt;
  if (doc["data"].get(data) != simdjson::SUCCESS) return std::nullopt;
  for (simdjson::dom::element entry : data) {
    std::string_view id;
    // An entry without a string id cannot match and is kept as it is.
    if (entry["id"].get(id) == simdjson::SUCCESS && id == model) return std::nullopt;
  }
  JsonWriter w;
  w.begin_object();
  for (auto [key, value] : doc) {
    w.key(key);
    if (key != "data") {
      w.raw(simdjson::minify(value));
      continue;
    }
    // The local model goes after the upstream's entries: ids "a" and "b" with local model "c" give
    // "a", "b", "c".
    w.begin_array();
    for (simdjson::dom::element entry : data) w.raw(simdjson::minify(entry));
    write_local_model(w, model);
    w.end_array();
  }
  w.end_object();
  return std::move(w).take();
}

}  // namespace

// `request` is held by reference across the relay's suspension, so the caller must keep it alive
// until the answer is ready.
Awaitable<HttpResponse> models_handler(HttpRequest& request, std::shared_ptr<const AppState> state) {
  const std::string& listed = state->config.server.models;
  if (listed == "local") {
    JsonWriter w;
    w.begin_object();
    w.key("data").begin_array();
    write_local_model(w, state->config.llm.model);
    w.end_array();
    w.key("object").string("list");
    w.end_object();
    co_return HttpResponse::json(200, std::move(w).take());
  }
  // Any setting but "local" asks the upstream. `state` is copied rather than moved because
  // `listed` refers into it and the merge below still reads the model name.
  HttpResponse upstream = co_await relay_handler(request, state);
  // Only a body held whole can be merged. A list past the relay's 1 MiB limit arrives as a stream
  // and goes out without the local model, as does an error status.
  if (listed == "both" && upstream.status == 200 && !upstream.stream) {
    if (auto merged = with_local_model(upstream.body, state->config.llm.model)) upstream.body = std::move(*merged);
  }
  co_return upstream;
}

Awaitable<HttpResponse> stats_handler(std::shared_ptr<const AppState> state) {
  co_return HttpResponse::json(200, stats_body(state->config, state->stats->counters()));
}

Awaitable<HttpResponse> metrics_handler(std::shared_ptr<const AppState> state) {
  // The probes run on this coroutine's executor and are not awaited, so a slow peer does not delay
  // the scrape; their results generally show in a later one.
  state->peers->refresh(co_await boost::asio::this_coro::executor);
  const auto peers = state->peers->read();
  const ProcessUsage process = ProcessUsage::read();
  HttpResponse response;
  response.headers.emplace_back("content-type", MetricsWriter::kContentType);
  response.body = metrics_body(state->stats->counters(), peers, process);
  co_return response;
}

Awaitable<HttpResponse> dashboard_handler() {
  HttpResponse response;
  // The page's script and styles are inline, so the policy has to allow 'unsafe-inline';
  // `connect-src 'self'` lets it poll this server. With "no-cache" a browser revalidates its copy
  // before reusing it.
  response.headers = {
      {"content-type", "text/html; charset=utf-8"},
      {"cache-control", "no-cache"},
      {"content-security-policy",
       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"x-content-type-options", "nosniff"},
  };
  response.body = kDashboardHtml;
  co_return response;
}

}  // namespace quorvane
