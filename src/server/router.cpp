/*
 * Answers a request by its path: `serve` settles OPTIONS itself, otherwise lets `find` pick a
 * handler, awaits it and adds the cross-origin fields to the result. Routes are tried in the order
 * they were added, and a path without one keeps the prepared 404.
 */
#include "server/router.hpp"

#include "http/async.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane {

namespace {
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
}

void Router::add(std::string path, Handler handler) { routes_.emplace_back(std::move(path), std::move(handler)); }

void Router::add_prefix(std::string prefix, Handler handler) {
  prefixes_.emplace_back(std::move(prefix), std::move(handler));
}

// The pointer refers into the route vectors, so a later `add` or `add_prefix` may invalidate it.
const Handler* Router::find(std::string_view path) const {
  for (const auto& [route, handler] : routes_)
    if (route == path) return &handler;
  for (const auto& [prefix, handler] : prefixes_)
    if (path.starts_with(prefix)) return &handler;
  return nullptr;
}

// Taking the request by value keeps it in the coroutine frame, so the reference given to the
// handler stays valid while it is suspended.
Awaitable<HttpResponse> Router::serve(HttpRequest request) const {
  if (request.method == "OPTIONS") {
    HttpResponse preflight = HttpResponse::empty(200);
    preflight.headers = {{"access-control-allow-origin", "*"},
                         {"access-control-allow-methods", "GET,POST,OPTIONS"},
                         {"access-control-allow-headers", "*"},
                         {"vary", std::string(kVary)}};
    co_return preflight;
  }
  HttpResponse response = HttpResponse::empty(404);
  if (const Handler* handler = find(request.path()))
    response = co_await (*handler)(request);
  else
    log::debug(log::targets::kServer, "No route for {} {}", request.method, request.path());
  if (!find_header(response.headers, "access-control-allow-origin"))
    response.headers.emplace_back("access-control-allow-origin", "*");
  response.headers.emplace_back("vary", std::string(kVary));
  co_return response;
}

}  // namespace quorvane
