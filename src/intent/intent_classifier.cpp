/*
 * Gets an intent for the latest user message from an LLM, and separately turns an intent and its
 * confidence into a route. `classify` builds one prompt, awaits the answer and passes it to
 * `parse_classification_response`, which cuts out the JSON with `json_span` and reads its fields
 * leniently. `make_routing_decision` needs no LLM: it looks first at the routes the constructor
 * worked out from the configuration, then at the confidence threshold. Failures of the call or of
 * the JSON syntax come back as errors, while missing or mistyped fields become defaults.
 */
#include "intent/intent_classifier.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "http/async.hpp"
#include "intent/fast_classifier.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "types/ascii.hpp"
#include "types/json_parser.hpp"

namespace quorvane {

namespace {

constexpr std::string_view kTarget = log::targets::kIntent;

bool any_names_intent(const std::vector<std::string>& entries, std::string_view name) {
  for (const auto& entry : entries)
    if (iequals(entry, name)) return true;
  return false;
}

// A confidence as log text: the shortest plain decimal that reads back as the same
// single-precision value ("0.7", "0", "1"), never an exponent. Wrapped so that the text is only
// made when the line passes the filter.
struct Confidence {
  float value;
};

}  // namespace
}  // namespace quorvane

// The specialization has to stand outside `quorvane` and before the first log call that formats a
// `Confidence`, which is why the namespace closes above and opens again below.
template <>
struct fmt::formatter<quorvane::Confidence> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quorvane::Confidence c, Ctx& ctx) const {
    // The longest fixed form of a float, the smallest subnormal with its sign, is 48 characters.
    char buf[64];
    std::string_view text;
    // NaN and the infinities are spelled out by hand so that their text does not depend on
    // `to_chars`, which may add a sign to a NaN.
    if (std::isnan(c.value)) {
      text = "NaN";
    } else if (std::isinf(c.value)) {
      text = c.value < 0 ? "-inf" : "inf";
    } else {
      // Without a precision, `to_chars` writes the shortest digits that read back as the same
      // float: 0.7f gives "0.7", not the digits of its nearest double. The buffer holds the
      // longest result, so `r.ec` needs no check.
      auto r = std::to_chars(buf, buf + sizeof buf, c.value, std::chars_format::fixed);
      text = std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
    }
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

namespace quorvane {
namespace {

// The intent plays no part in this choice; its name is passed for the log line. The fallback flag
// alone decides between the two routes.
Route low_confidence(std::string_view name, float c, bool fallback_to_remote) {
  if (fallback_to_remote) {
    log::debug(kTarget, "Routing: {} ({}) -> REMOTE_ONLY (low confidence fallback)", name, Confidence{c});
    return Route::RemoteOnly;
  }
  log::debug(kTarget, "Routing: {} ({}) -> LOCAL_THEN_REMOTE (low confidence)", name, Confidence{c});
  return Route::LocalThenRemote;
}

Route high_confidence(Intent intent, std::string_view name, bool fallback_to_remote) {
  switch (intent) {
    case Intent::Shell:
    case Intent::Meta:
      log::debug(kTarget, "Routing: {} -> LOCAL_ONLY (high confidence)", name);
      return Route::LocalOnly;
    case Intent::SimpleCode:
    case Intent::Debug:
    case Intent::Review:
    case Intent::Vision:
      log::debug(kTarget, "Routing: {} -> LOCAL_THEN_REMOTE", name);
      return Route::LocalThenRemote;
    case Intent::Architecture:
    case Intent::Exploration:
      log::debug(kTarget, "Routing: {} -> REMOTE_ONLY", name);
      return Route::RemoteOnly;
    // Unknown can arrive here when the threshold is low enough, for instance 0.3 against a
    // threshold of 0.25. It has no route of its own and takes the fallback below.
    case Intent::Unknown:
      break;
  }
  if (fallback_to_remote) {
    log::debug(kTarget, "Routing: {} -> REMOTE_ONLY (uncertain fallback)", name);
    return Route::RemoteOnly;
  }
  log::debug(kTarget, "Routing: {} -> LOCAL_THEN_REMOTE", name);
  return Route::LocalThenRemote;
}

}  // namespace

// Delegates first so that the explicit routes are built in one place, then adds the client. With
// the other constructor `llm_` stays empty, and `classify` reports an error once it has a message
// to classify.
IntentClassifier::IntentClassifier(LlmClient llm, RoutingConfig routing) : IntentClassifier(std::move(routing)) {
  llm_.emplace(std::move(llm));
}

// Resolves the configured names once, so that a routing decision is a lookup by intent instead of
// a search through strings. An intent named in both lists is local, because that list is tested
// first; an entry that matches no intent name has no effect.
IntentClassifier::IntentClassifier(RoutingConfig routing) : routing_(std::move(routing)) {
  for (Intent::Value v : Intent::all()) {
    const std::string_view name = Intent(v).name();
    if (any_names_intent(routing_.local_only_intents, name)) {
      explicit_route_[v] = Route::LocalOnly;
    } else if (any_names_intent(routing_.remote_only_intents, name)) {
      explicit_route_[v] = Route::RemoteOnly;
    }
  }
}

Route IntentClassifier::make_routing_decision(const IntentClassification& classification) const {
  const Intent intent = classification.intent;
  const std::string_view name = intent.name();
  const float c = classification.confidence;

  // An explicit route wins before the confidence is looked at: with SHELL in the local list, a
  // confidence of 0.1 still gives LocalOnly.
  if (const auto& route = explicit_route_[intent]) {
    if (*route == Route::LocalOnly) {
      log::debug(kTarget, "Routing: {} -> LOCAL_ONLY (explicit)", name);
    } else {
      log::debug(kTarget, "Routing: {} -> REMOTE_ONLY (explicit)", name);
    }
    return *route;
  }
  // A NaN on either side compares false and so falls to the low-confidence branch.
  if (c >= routing_.confidence_threshold) {
    // The threshold itself counts as high: 0.5 against a threshold of 0.5 comes here.
    return high_confidence(intent, name, routing_.uncertain_fallback_to_remote);
  }
  return low_confidence(name, c, routing_.uncertain_fallback_to_remote);
}

// ---------------------------------------------------------------------------------------------
// Classification by the local LLM

namespace {

// The four keys requested here are the ones `parse_classification_response` looks up; a key
// renamed in one place alone would leave its field at the default. The text is appended as it
// stands and never used as a format string, so its braces are single.
constexpr std::string_view kClassificationPrompt =
    "You are an intent classifier for a code assistant.\n"
    "Classify the user's request into one of these categories:\n"
    "\n"
    "- SHELL: File operations, greps, listings, basic scripting (ls, find, grep, cat, etc.)\n"
    "- SIMPLE_CODE: One-liner fixes, syntax questions, regex help, small code changes\n"
    "- DEBUG: Error log analysis, stack trace investigation, debugging help\n"
    "- ARCHITECTURE: Design discussions, refactoring plans, new features, system design\n"
    "- EXPLORATION: \"How does this work?\", \"Find where X is defined\", understanding codebases\n"
    "- REVIEW: Code review, security audit, performance analysis\n"
    "- META: Questions about the AI itself, conversation management\n"
    "- VISION: User references an image, screenshot, or diagram\n"
    "\n"
    "Respond with a JSON object:\n"
    "{\"intent\": \"CATEGORY\", \"confidence\": 0.0-1.0, \"reasoning\": \"brief explanation\", "
    "\"sub_intent\": optional}\n"
    "\n"
    "Only output the JSON, nothing else.";

constexpr std::string_view kSystemInstruction =
    "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";

constexpr std::string_view kUserRequestLead = "\n\nUser request:\n";

// The code point that starts at `s[i]` if it is Unicode white space, with its length in bytes.
std::size_t white_space_length(std::string_view s, std::size_t i) {
  // Bytes are widened as unsigned, since a signed `char` would make 0xC2 negative and the
  // comparisons below would fail.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  // The two-byte white space characters, U+0085 and U+00A0, are C2 85 and C2 A0 in UTF-8.
  if (b0 == 0xC2 && i + 1 < s.size() && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
  if (i + 2 >= s.size()) return 0;
  // Assembles a three-byte sequence before its shape is checked; the next line rejects a wrong
  // lead or continuation byte. For example, E2 80 83 gives 0x2000 | 0 | 0x03 = U+2003, an em
  // space, and the result is 3.
  const std::uint32_t cp = ((b0 & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
  if ((b0 & 0xF0) != 0xE0 || (byte(i + 1) & 0xC0) != 0x80 || (byte(i + 2) & 0xC0) != 0x80) return 0;
  const bool white = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                     cp == 0x205F || cp == 0x3000;
  return white ? 3 : 0;
}

// Returns a view into `s` without copying. Text that is all white space is used up by the forward
// loop, which leaves `end` equal to `begin` and the view empty.
std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = white_space_length(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point, then see whether it is white space.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 3) --start;
    // The code point must end exactly at `end`. In "a", a space and a stray 0x80 byte, the step
    // back lands on the space, whose length 1 does not reach `end`, so trimming stops and keeps
    // both.
    const std::size_t n = white_space_length(s, start);
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Where the JSON of an answer lies, or the reason there is none.
tl::expected<std::string_view, std::string_view> json_span(std::string_view answer) {
  constexpr std::string_view kJsonFence = "```json";
  constexpr std::string_view kFence = "```";
  constexpr auto npos = std::string_view::npos;

  if (const auto fence = answer.find(kJsonFence); fence != npos) {
    // Whichever opens first: an object whose text holds a "[" is still read as the object.
    if (const auto start = answer.find_first_of("{[", fence); start != npos) {
      // The closing fence is sought after the opening bracket, so the opening fence cannot match.
      // An answer cut off before its closing fence is taken to its end.
      const auto end = answer.find(kFence, start);
      return answer.substr(start, end == npos ? npos : end - start);
    }
  }
  // Used when there is no json fence, or no bracket after it. Braces are tried before square
  // brackets, so `[{"intent":"META"}]` yields the inner object, whose fields can be read. Prose
  // around the outermost pair is dropped.
  for (auto [open, close] : {std::pair{'{', '}'}, std::pair{'[', ']'}}) {
    const auto first = answer.find(open);
    const auto last = answer.rfind(close);
    // An opening bracket without its closing one is no span; if neither kind has a pair, the whole
    // trimmed answer goes to the parser, which judges it.
    if (first == npos || last == npos) continue;
    if (last < first)
      return tl::unexpected(open == '{' ? std::string_view("the last '}' stands before the first '{'")
                                        : std::string_view("the last ']' stands before the first '['"));
    return answer.substr(first, last - first + 1);
  }
  return trim_white_space(answer);
}

Error parse_error(std::string_view description) {
  return Error::intent(fmt::format("Failed to parse intent classification: {}", description));
}

}  // namespace

std::string_view IntentClassifier::classification_prompt() { return kClassificationPrompt; }
std::string_view IntentClassifier::system_instruction() { return kSystemInstruction; }

// `messages` is held by reference and must live until the prompt has been built from it. A missing
// or empty user message is a normal result with confidence 0, even without a client; a missing
// client is an error.
Awaitable<IntentClassifier::Result> IntentClassifier::classify(const std::vector<ChatMessage>& messages) const {
  const ChatMessage* user = latest_user_message(messages);
  if (user == nullptr || user->content.is_empty()) {
    co_return IntentClassification{Intent::Unknown, 0.0f, "No user message found", std::nullopt};
  }
  if (!llm_) co_return tl::unexpected(Error::llm("no LLM client to classify with"));

  std::string prompt(kClassificationPrompt);
  prompt += kUserRequestLead;
  prompt += user->content.text_content();
  // The request holds a single message, the instructions followed by the latest user text. Earlier
  // turns of the conversation are not sent.
  std::vector<ChatMessage> request;
  request.push_back(ChatMessage{MessageRole::User, MessageContent::text(std::move(prompt))});

  auto response = co_await llm_->chat_completion(std::move(request), std::nullopt, std::string(kSystemInstruction));
  if (!response) co_return tl::unexpected(std::move(response.error()));
  // A response without choices becomes an empty answer, which the JSON parser then refuses, so it
  // ends as a parse error.
  const std::string answer =
      response->choices.empty() ? std::string() : response->choices.front().message.content.text_content();
  co_return parse_classification_response(answer);
}

IntentClassifier::Result IntentClassifier::parse_classification_response(std::string_view answer) {
  const auto span = json_span(answer);
  if (!span) return tl::unexpected(parse_error(span.error()));

  // `root` and the string views read from it point into the parser's storage, so the lease must
  // last until the fields have been copied into `out`.
  JsonParserLease parser;
  // simdjson reads past the end of its input, so the span is copied into a buffer with the padding
  // it needs.
  const simdjson::padded_string padded(*span);
  simdjson::dom::element root;
  if (auto code = parser->parse(padded).get(root); code != simdjson::SUCCESS) {
    return tl::unexpected(parse_error(simdjson::error_message(code)));
  }

  // These defaults stand for keys that are absent: `{"intent":"DEBUG"}` keeps confidence 0 and the
  // stock reasoning.
  IntentClassification out{Intent::Unknown, 0.0f, "No reasoning provided", std::nullopt};
  simdjson::dom::object object;
  if (root.get(object) != simdjson::SUCCESS) return out;  // an array or a scalar names nothing
  // Walked in order so that a repeated key counts with its last value, as in the reading of any
  // other JSON object here.
  for (const auto field : object) {
    const simdjson::dom::element value = field.value;
    std::string_view text;
    if (field.key == "intent") {
      // A value that is not a string sets Unknown instead of being skipped, so a repeated key with
      // a bad last value also overrides an earlier good one.
      out.intent = value.get(text) == simdjson::SUCCESS ? Intent::from_str(text) : Intent(Intent::Unknown);
    } else if (field.key == "confidence") {
      double number = 0.0;
      // JSON numbers arrive in three types: 1 is INT64, 0.9 is DOUBLE, and UINT64 holds integers
      // too large for INT64. Checking the type first is what makes the `value_unsafe` calls valid.
      // Other types, such as the string "0.9" or null, leave the number at 0.
      switch (value.type()) {
        case simdjson::dom::element_type::INT64:
          number = static_cast<double>(value.get_int64().value_unsafe());
          break;
        case simdjson::dom::element_type::UINT64:
          number = static_cast<double>(value.get_uint64().value_unsafe());
          break;
        case simdjson::dom::element_type::DOUBLE:
          number = value.get_double().value_unsafe();
          break;
        default:
          break;
      }
      out.confidence = static_cast<float>(number);
    } else if (field.key == "reasoning") {
      out.reasoning = value.get(text) == simdjson::SUCCESS ? std::string(text) : std::string("No reasoning provided");
    } else if (field.key == "sub_intent") {
      // The key is optional in the prompt, so null or another type that is not a string reads as
      // no sub-intent.
      out.sub_intent = value.get(text) == simdjson::SUCCESS ? std::optional<std::string>(text) : std::nullopt;
    }
  }
  return out;
}

}  // namespace quorvane
