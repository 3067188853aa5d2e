#pragma once
// The client of the local LLM server, an OpenAI-compatible chat-completions endpoint run beside
// the proxy. One non-streaming request per call, one complete reply back; every failure becomes an
// `Error` (and, except for an unreadable 2xx reply, one ERROR line under "quorvane::llm") so that
// the caller can fall back. A refused connection and any answer are reported to the endpoint's
// `LocalModelReachability`, which logs when that changes. No retries, no streaming, no caching.
//
// The request carries exactly "model", "messages", "temperature", "top_p", "stream": false and,
// when given, "tools"; the "top-k", "repeat-penalty" and "max-context" settings are held but never
// sent. "timeout-secs" bounds the whole exchange (the HTTP client's own timeout) and the wait for
// the response head.
//
// A value type: copies share one HTTP client, and with it the connection pool, which is separate
// from the one of the upstream forwards. Immutable; any number of calls may run at once.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "http/async.hpp"
#include "types/chat.hpp"

namespace quorvane {

class HttpClient;
class LocalModelReachability;

class LlmClient {
 public:
  using Result = tl::expected<ChatCompletionResponse, Error>;

  // Builds the HTTP client; no network traffic, and the endpoint is not checked here (a bad URL
  // fails each call instead). Fails with Config(Validation(...)) when the client cannot be built.
  static tl::expected<LlmClient, Error> create(LlmConfig config);

  // Posts `messages`, preceded by a system message holding `system_prompt` when one is given, to
  // the configured endpoint as is (no path appended), and returns the parsed reply whole.
  //   - head not received within timeout-secs while the client's own timeout is still running:
  //     Timeout("LLM request timed out after {secs}s");
  //   - sending failed (refused, bad URL, the client's own timeout): Http, wrapping the client
  //     error. With the two limits equal, a server that never answers ends up here;
  //   - a status outside 2xx: Llm("Request failed with status {code} {phrase}: {body}");
  //   - a 2xx body that cannot be read or is no ChatCompletionResponse:
  //     Llm("Failed to parse LLM response: {error}"), not logged.
  // The client object must outlive the call. Awaited on any io_context run by one thread at a time.
  Awaitable<Result> chat_completion(std::vector<ChatMessage> messages, std::optional<std::vector<Tool>> tools,
                                    std::optional<std::string> system_prompt) const;

  const LlmConfig& config() const { return config_; }

 private:
  LlmClient(LlmConfig config, std::shared_ptr<const HttpClient> http);

  LlmConfig config_;
  std::shared_ptr<const HttpClient> http_;
  // Told of every refused connection and every answer, so that a change is logged once.
  LocalModelReachability* reachability_;
};

}  // namespace quorvane
