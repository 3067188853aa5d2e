#include "proxy/service_routes.hpp"

#include <boost/asio/this_coro.hpp>

#include "proxy/metrics.hpp"
#include "quorvane/dashboard_html.hpp"
#include "quorvane/version.hpp"
#include "types/json_writer.hpp"
#include "types/metrics_writer.hpp"

namespace quorvane {

boost::asio::awaitable<HttpResponse> health_handler() {
  JsonWriter w;
  w.begin_object();
  w.key("service").string("quorvane");
  w.key("status").string("healthy");
  w.key("version").string(kVersion);
  w.end_object();
  co_return HttpResponse::json(200, std::move(w).take());
}

boost::asio::awaitable<HttpResponse> models_handler(std::shared_ptr<const AppState> state) {
  JsonWriter w;
  w.begin_object();
  w.key("data").begin_array().begin_object();
  w.key("created").number(std::int64_t{1700000000});
  w.key("id").string(state->config.llm.model);
  w.key("object").string("model");
  w.key("owned_by").string("quorvane");
  w.end_object().end_array();
  w.key("object").string("list");
  w.end_object();
  co_return HttpResponse::json(200, std::move(w).take());
}

boost::asio::awaitable<HttpResponse> stats_handler(std::shared_ptr<const AppState> state) {
  // The two locks are taken one after the other, never together.
  const std::uint64_t processed = state->requests_processed->get();
  std::string body = state->stats->read([&](const Stats& s) { return stats_body(state->config, processed, s); });
  co_return HttpResponse::json(200, std::move(body));
}

boost::asio::awaitable<HttpResponse> metrics_handler(std::shared_ptr<const AppState> state) {
  state->peers->refresh(co_await boost::asio::this_coro::executor);
  const auto peers = state->peers->read();
  const ProcessUsage process = ProcessUsage::read();
  // As for /stats: one lock after the other.
  const std::uint64_t processed = state->requests_processed->get();
  HttpResponse response;
  response.headers.emplace_back("content-type", MetricsWriter::kContentType);
  response.body = state->stats->read([&](const Stats& s) { return metrics_body(processed, s, peers, process); });
  co_return response;
}

boost::asio::awaitable<HttpResponse> dashboard_handler() {
  HttpResponse response;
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
