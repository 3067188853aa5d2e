#pragma once
// The HTTP service every connection feeds: an exact-path router (any method, no 405), then routes
// for everything under a path prefix, then a 404 fallback (logged at DEBUG), wrapped in the
// cross-origin layer. Preflight (OPTIONS on any path) is answered by the layer itself; every other
// response gets "vary" and, unless its handler set one, "access-control-allow-origin".

#include <functional>
#include <string>
#include <vector>

#include "http/async.hpp"
#include "server/http_message.hpp"

namespace quorvane {

using Handler = std::function<Awaitable<HttpResponse>(HttpRequest&)>;

class Router {
 public:
  void add(std::string path, Handler handler);
  // Every path that begins with `prefix` and has no exact route of its own; the first prefix
  // added that matches wins.
  void add_prefix(std::string prefix, Handler handler);
  // Runs the request through the cross-origin layer and the matching route.
  Awaitable<HttpResponse> serve(HttpRequest request) const;

 private:
  const Handler* find(std::string_view path) const;

  std::vector<std::pair<std::string, Handler>> routes_;
  std::vector<std::pair<std::string, Handler>> prefixes_;
};

}  // namespace quorvane
