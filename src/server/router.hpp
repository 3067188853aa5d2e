#pragma once
// The HTTP service every connection feeds: an exact-path router (any method, no 405) with a 404
// fallback, wrapped in the cross-origin layer. Preflight (OPTIONS on any path) is answered by the
// layer itself; every other response gets "access-control-allow-origin" and "vary".

#include <functional>
#include <string>
#include <vector>

#include "server/http_message.hpp"

namespace quorvane {

using Handler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;

class Router {
 public:
  void add(std::string path, Handler handler);
  // Runs the request through the cross-origin layer and the matching route.
  boost::asio::awaitable<HttpResponse> serve(HttpRequest request) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

}  // namespace quorvane
