#pragma once
// The relay: every request to a path under /v1/ that is not one of the proxy's own routes goes to
// the same path under the upstream's base URL, with the client's method, query, headers (as
// `ClientHeaders` passes them) and body; the answer comes back with its status and headers, its
// body streamed as it arrives. Nothing is classified or rewritten. Where the upstream reports
// token usage (responses, completions, embeddings), it is counted per endpoint, from a JSON
// answer or from a stream's events. Every answer, the proxy's own errors included, carries
// "x-quorvane-route: bypass".

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http/async.hpp"
#include "http/client.hpp"
#include "proxy/app_state.hpp"
#include "server/http_message.hpp"

namespace quorvane {

Awaitable<HttpResponse> relay_handler(HttpRequest& request, std::shared_ptr<const AppState> state);

// The answer's body as far as it came within `limit` bytes: all of it (`complete`), or its first
// pieces, the rest still in the stream, or what came before it broke off (`error`).
struct CollectedBody {
  std::string bytes;
  bool complete = false;
  std::optional<HttpError> error;
};
Awaitable<CollectedBody> collect_body(HttpResponseStream& stream, std::size_t limit);

// `upstream`'s body for the client, after what `collect_body` took of it: those bytes first, then
// what the stream still yields (or the error it broke off with). A body that breaks off is logged
// and counted as a failed exchange with the upstream.
std::unique_ptr<BodyStream> relayed_body(CollectedBody collected, HttpResponseStream upstream,
                                         std::shared_ptr<Stats> stats);

}  // namespace quorvane
