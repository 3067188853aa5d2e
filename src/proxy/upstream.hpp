#pragma once
// The upstream API as the proxy sees it: where it is, the client that reaches it, what every
// request to it carries, and how it is probed when it cannot be reached. The forwards decide what
// to send and how to answer the client; how a request travels is decided here alone, so another
// client or a second upstream changes this unit only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "config/config.hpp"
#include "http/async.hpp"
#include "http/client.hpp"
#include "server/http_message.hpp"

namespace quorvane {

// The client's request headers that travel upstream, in the order the client sent them: every
// end-to-end header, less the hop-by-hop ones (connection and the fields it names, keep-alive,
// proxy-*, te, trailer, transfer-encoding, upgrade), host and content-length (the transport's
// own), accept-encoding (the proxy asks for the body unencoded, since it reads and relays it),
// "x-quorvane-bypass" (meant for the proxy) and HTTP/2 pseudo-headers. "authorization" travels
// only as visible ASCII (or tabs); no value holding CR, LF or NUL travels. A request's headers
// are taken, not copied: each forward sends them once.
struct ClientHeaders {
  HttpHeaders fields;

  // The fields of `headers` (a request's) that travel, moved out of it; it is left with hollow
  // ones and those that do not travel.
  static ClientHeaders from(HeaderList&& headers);
};

// A client header value that may travel upstream: the value if it is visible ASCII (or tabs)
// only, else nothing (the rule for "authorization").
std::optional<std::string> valid_authorization(const std::string* value);

// `upstream-timeout-secs` for one transfer: nullopt when it is too large to count in (no limit),
// zero when it is zero, which stops the request at once.
std::optional<std::chrono::milliseconds> upstream_timeout(std::uint64_t secs);

// The headers sent upstream with a JSON body: the client's that travel, and the JSON content type
// when the client named none.
HttpHeaders upstream_headers(ClientHeaders client);

// Appends to `out` the upstream answer's end-to-end headers, as they came: all but the hop-by-hop
// ones (see ClientHeaders), content-length and content-encoding (the client decodes the body, and
// the transport frames what it relays).
// The second form moves the fields out of `upstream`, which is left with hollow ones.
void relay_upstream_headers(const HttpResponseHead& upstream, HeaderList& out);
void relay_upstream_headers(HttpResponseHead&& upstream, HeaderList& out);

class Upstream {
 public:
  // The upstream of the server section, with a client of its own: whole-request timeout
  // `upstream-timeout-secs` (zero: none at the client, see `send_chat`), connect timeout 10 s,
  // pooled connections idle 30 s at most, TCP keep-alive 15 s, HTTP/2 as `upstream-http2` says,
  // whole answers up to `max-response-mb`. Fails with the client's reason.
  static tl::expected<std::shared_ptr<const Upstream>, std::string> create(const ServerConfig& server);
  // The local LLM server as an upstream of its own, for answers it gives in the upstream's place:
  // its chat URL is `llm.endpoint` itself, its timeout `llm.timeout-secs`, its client's other
  // settings those of `server`.
  static tl::expected<std::shared_ptr<const Upstream>, std::string> local_model(const LlmConfig& llm,
                                                                                const ServerConfig& server);

  Upstream(std::string base_url, std::string chat_url, std::uint64_t timeout_secs, std::shared_ptr<HttpClient> client);

  const std::string& base_url() const { return base_url_; }
  // Where chat requests go: for the upstream, "{base url}/chat/completions" by plain
  // concatenation.
  const std::string& chat_url() const { return chat_url_; }
  // "host:port" of the base URL, for the probe.
  const std::string& probe_target() const { return probe_target_; }

  // POSTs a chat request and awaits the whole answer, whatever its status. A zero timeout fails
  // it at once, with kind Timeout.
  Awaitable<HttpClient::Response> send_chat(std::string body, ClientHeaders client) const;
  // POSTs a streaming chat request and awaits the answer's head. A generation may run as long as
  // it keeps producing: the timeout bounds silence, not the whole answer.
  Awaitable<HttpClient::StreamResponse> open_chat_stream(std::string body, ClientHeaders client) const;

  // Sends `method` to `target` (a path under the base URL with its query: "/responses?x=1")
  // with the client's headers and `body`, and awaits the answer's head. `streamed`: the answer is
  // a stream, whose silence the timeout bounds; otherwise it bounds the whole exchange.
  Awaitable<HttpClient::StreamResponse> open(std::string method, std::string_view target, std::string body,
                                             ClientHeaders client, bool streamed) const;

  // Starts the detached TCP probe of the upstream on `executor`; its outcome is only logged.
  void probe(const Executor& executor) const;

 private:
  std::string base_url_;
  std::string chat_url_;
  std::string probe_target_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::shared_ptr<HttpClient> client_;
};

}  // namespace quorvane
