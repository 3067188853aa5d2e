#pragma once
// Forwarding a chat-completion request to the upstream as one JSON exchange, relaying its status
// and body unchanged. Three modes share the wire behaviour and differ in what they log, count and
// copy back:
//   Routed   - after the pipeline, with its processed messages; "x-request-id" comes back as
//              "x-quorvane-request-id";
//   Fallback - the pipeline failed; the client's request as sent;
//   Bypass   - the client asked to skip local processing (`upstream_passthrough`).
// Fallback and bypass send the client's body bytes as they came; only the routed forward writes
// a body of its own.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "error/error.hpp"
#include "proxy/app_state.hpp"
#include "server/http_message.hpp"
#include "types/chat.hpp"

namespace quorvane {

enum class ForwardMode { Routed, Fallback, Bypass };

// The client's request headers that travel upstream, each present only when the client sent it
// as visible ASCII (or tabs): its credentials, and the organization and project that choose the
// account that pays.
struct ClientHeaders {
  std::optional<std::string> authorization;
  std::optional<std::string> organization;  // "openai-organization"
  std::optional<std::string> project;       // "openai-project"

  static ClientHeaders from(const HttpRequest& request);
};

// A client header value that may travel upstream: the value if it is visible ASCII (or tabs)
// only, else nothing (used for "authorization" and the headers above).
std::optional<std::string> valid_authorization(const std::string* value);

// The name under which a forwarded request is logged and counted: the client's model, unchanged.
std::string modified_model_name(std::string_view model);

// "{upstream-url}/chat/completions", by plain concatenation.
std::string upstream_chat_url(const AppState& state);

// `upstream-timeout-secs` for one transfer: nullopt when it is too large to count in (no limit),
// zero when it is zero, which stops the request at once.
std::optional<std::chrono::milliseconds> upstream_timeout(std::uint64_t secs);

// The headers sent upstream: the JSON content type, then the client's headers that travel.
HttpHeaders upstream_headers(const ClientHeaders& client);

// Appends to `out` the upstream answer's headers that a client acts on: "retry-after",
// "retry-after-ms", every "x-ratelimit-*", "x-request-id" and "openai-processing-ms".
void relay_upstream_headers(const HttpResponseHead& upstream, HeaderList& out);

// Sum of the byte lengths of the messages' text contents (not the serialised size).
std::size_t approximate_body_size(const std::vector<ChatMessage>& messages);

// Sends `body` upstream. `request` is the request it encodes, read for the model label and, in
// the routed and fallback modes, the approximate body size.
boost::asio::awaitable<tl::expected<HttpResponse, Error>> forward_chat(const ChatCompletionRequest& request,
                                                                       std::string body, ClientHeaders client,
                                                                       std::shared_ptr<const AppState> state,
                                                                       ForwardMode mode);

// The bypass forward: the client's body, as it came.
inline boost::asio::awaitable<tl::expected<HttpResponse, Error>> upstream_passthrough(
    const ChatCompletionRequest& request, std::string body, ClientHeaders client,
    std::shared_ptr<const AppState> state) {
  return forward_chat(request, std::move(body), std::move(client), std::move(state), ForwardMode::Bypass);
}

}  // namespace quorvane
