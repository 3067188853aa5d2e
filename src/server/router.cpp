#include "server/router.hpp"

namespace quorvane {

namespace {
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
}

void Router::add(std::string path, Handler handler) { routes_.emplace_back(std::move(path), std::move(handler)); }

boost::asio::awaitable<HttpResponse> Router::serve(HttpRequest request) const {
  if (request.method == "OPTIONS") {
    HttpResponse preflight = HttpResponse::empty(200);
    preflight.headers = {{"access-control-allow-origin", "*"},
                         {"access-control-allow-methods", "GET,POST,OPTIONS"},
                         {"access-control-allow-headers", "*"},
                         {"vary", std::string(kVary)}};
    co_return preflight;
  }
  HttpResponse response = HttpResponse::empty(404);
  const auto path = request.path();
  for (const auto& [route, handler] : routes_) {
    if (route == path) {
      response = co_await handler(request);
      break;
    }
  }
  response.headers.emplace_back("access-control-allow-origin", "*");
  response.headers.emplace_back("vary", std::string(kVary));
  co_return response;
}

}  // namespace quorvane
