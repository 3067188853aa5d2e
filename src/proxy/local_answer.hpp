#pragma once
// Answers for requests routed local_only. By default ("fixed") the answer is a fixed sentence, as
// one JSON body or, for a streamed request, as a short event stream. With `routing.local-answer:
// model` the local LLM server answers instead: it gets the client's request as sent (tools, tool
// choice and every other member) with only "model" replaced by the local model's name, streamed
// when the client asked for a stream, and its answer is relayed as it comes with the client's
// model name written back, so that a coding agent can run its whole tool loop against the local
// model. When the local server fails before its answer starts (refused, timed out, non-2xx), a
// WARN line says so and the request goes upstream as the fallback forward sends it: a user never
// gets a failure the upstream could have answered.
//
// Every local answer counts in "local" of /stats: one request, and its prompt tokens as the local
// server reports them, else as estimated from the messages.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "error/error.hpp"
#include "http/async.hpp"
#include "proxy/app_state.hpp"
#include "proxy/chat_answer.hpp"
#include "proxy/upstream.hpp"
#include "server/http_message.hpp"
#include "types/chat.hpp"

namespace quorvane {

// The local answer's prompt estimate: per message, text bytes / 4 rounded down, summed.
std::uint64_t estimate_prompt_tokens(const std::vector<ChatMessage>& messages);
// The fixed answer's body, keys ascending.
std::string local_answer_body(const std::string& model, std::uint64_t estimate, std::int64_t created);
// The fixed answer as the events of a stream: the sentence, the end ("finish_reason" "stop"),
// the usage when `include_usage`, then "[DONE]".
std::string local_answer_events(const std::string& model, std::uint64_t estimate, std::int64_t created,
                                bool include_usage);

// `json` with the value of each top-level "model" member (its key read as a parser reads it,
// escapes decoded) replaced by the JSON string of `model`; nullopt when `json` is not a JSON
// object, or has no top-level "model", or one that is not a string. Nested members, and "model"
// inside strings, are left alone.
std::optional<std::string> with_top_level_model(std::string_view json, std::string_view model);

// The answer to a local_only request, under that route, or the fallback forward's. `body` is the
// client's JSON text of `request`, forwarded unchanged if the local model fails before answering.
Awaitable<ChatAnswer> answer_locally(ChatCompletionRequest request, std::string body, ClientHeaders client,
                                     std::shared_ptr<const AppState> state);

}  // namespace quorvane
