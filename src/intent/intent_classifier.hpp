#pragma once
// Classifies a request by asking the local LLM server, and turns a classification into a route.
// Holds its own LLM client and its own copy of the routing settings, both fixed at construction,
// and is shared read-only by every request.
//
// classify sends one chat completion per request: the fixed classification prompt with the latest
// user message's text appended, under a fixed JSON-only system instruction, and reads the answer
// with parse_classification_response. It retries nothing and keeps no state; on any error the
// caller falls back to the keyword classifier.
//
// make_routing_decision is a pure function of the classification and the routing settings, never
// fails, never yields Route::Cached, and writes exactly one DEBUG line under "quorvane::intent".

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "http/async.hpp"
#include "llm/llm_client.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace quorvane {

class IntentClassifier {
 public:
  using Result = tl::expected<IntentClassification, Error>;

  IntentClassifier(LlmClient llm, RoutingConfig routing);
  // For routing alone: classify then fails with an Llm error without sending anything.
  explicit IntentClassifier(RoutingConfig routing);

  // The fixed prompt that opens every classification request (the message goes on with
  // "\n\nUser request:\n" and the user's text), and the system instruction sent with it.
  static std::string_view classification_prompt();
  static std::string_view system_instruction();

  // The LLM's classification of the latest user message. Without one, or when its content is
  // empty ("" or no parts), UNKNOWN at 0.0 with "No user message found", and no request is sent.
  // Errors of the LLM client come back unchanged; an answer without readable JSON is an Intent
  // error. `messages` must outlive the call.
  Awaitable<Result> classify(const std::vector<ChatMessage>& messages) const;

  // Reads the LLM's answer text. The JSON is taken from a json fence if there is one (from the
  // first "{" or "[" after it up to the closing fence), else from the first "{" to the last "}",
  // else from the first "[" to the last "]", else the whole trimmed text. Of the value only the
  // keys "intent", "confidence", "reasoning" and "sub_intent" are read, each with a default when
  // absent or of another type; the confidence is rounded to single precision and not clamped.
  // Fails with Intent("Failed to parse intent classification: ...") when that span is no JSON.
  static Result parse_classification_response(std::string_view answer);

  // In order: the local-only list, the remote-only list (an entry matches an intent's name when
  // equal to it byte for byte after folding ASCII letters; nothing trimmed), then at or above the
  // confidence threshold a fixed route per intent, below it (or for a NaN confidence) the
  // configured uncertain fallback.
  Route make_routing_decision(const IntentClassification& classification) const;

  const RoutingConfig& routing() const { return routing_; }

 private:
  std::optional<LlmClient> llm_;  // absent only in a classifier built for routing alone
  RoutingConfig routing_;
  // The list outcome for each intent, worked out once: the lists cannot change after construction
  // and the match depends on nothing but the intent's name.
  std::array<std::optional<Route>, Intent::all().size()> explicit_route_;
};

}  // namespace quorvane
