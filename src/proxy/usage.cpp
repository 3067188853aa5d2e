/*
 * Parses upstream JSON with simdjson and picks the token counts out of it. The public readers pair
 * one of two ways to parse, from a padded copy or in the caller's string, with one of two ways to
 * read, usage_of or relayed_usage_of. An empty optional from them means the parse failed; JSON
 * without usage gives a TokenUsage whose counts are empty.
 */
#include "proxy/usage.hpp"

#include <simdjson.h>

#include "http/client.hpp"
#include "types/json_parser.hpp"

namespace quorvane {

// simdjson may read up to its padding past the end of the text, so the slack kept behind an answer
// has to cover that much.
static_assert(kResponseBodySlack >= simdjson::SIMDJSON_PADDING, "answers must be parseable in place");

namespace {

std::optional<std::uint64_t> count_of(simdjson::dom::element usage, std::string_view key) {
  simdjson::dom::element value;
  if (usage[key].get(value) != simdjson::SUCCESS) return std::nullopt;
  // A negative number, a fraction or any other type does not count.
  if (!value.is_int64() && !value.is_uint64()) return std::nullopt;
  // A negative integer passes the type check above and is turned away here, where the conversion
  // fails on range: 12 gives 12, -1 gives nullopt. 12.0 is a double and has already been refused.
  std::uint64_t n = 0;
  if (value.get_uint64().get(n) != simdjson::SUCCESS) return std::nullopt;
  return n;
}

// The result is engaged for every document, even one that is no object; read_chat_chunk_usage
// dereferences it unchecked and relies on that.
std::optional<TokenUsage> usage_of(simdjson::dom::element doc) {
  TokenUsage usage;
  simdjson::dom::element u;
  if (doc.is_object() && doc["usage"].get(u) == simdjson::SUCCESS && u.is_object()) {
    usage.prompt_tokens = count_of(u, "prompt_tokens");
    usage.completion_tokens = count_of(u, "completion_tokens");
  }
  return usage;
}

std::optional<TokenUsage> relayed_usage_of(simdjson::dom::element doc) {
  TokenUsage usage;
  simdjson::dom::element u, response;
  if (!doc.is_object()) return usage;
  // The top-level "usage" wins. When it is missing or not an object, such as null, the one inside
  // "response" is tried, and `u` ends up at whichever matched.
  const bool found = (doc["usage"].get(u) == simdjson::SUCCESS && u.is_object()) ||
                     (doc["response"].get(response) == simdjson::SUCCESS && response.is_object() &&
                      response["usage"].get(u) == simdjson::SUCCESS && u.is_object());
  if (!found) return usage;
  // Each count falls back by itself, so {"input_tokens": 7, "completion_tokens": 3} gives 7 and 3.
  usage.prompt_tokens = count_of(u, "input_tokens");
  if (!usage.prompt_tokens) usage.prompt_tokens = count_of(u, "prompt_tokens");
  usage.completion_tokens = count_of(u, "output_tokens");
  if (!usage.completion_tokens) usage.completion_tokens = count_of(u, "completion_tokens");
  return usage;
}

// Parses `json` (a copy, padded) and reads it with `read`; nullopt when it is not JSON.
template <class Read>
std::optional<TokenUsage> parse_usage(std::string_view json, Read read) {
  // The document's elements point into the parser's memory, so the lease has to be held until
  // `read` has returned; the counts are plain numbers and outlive it.
  JsonParserLease parser;
  simdjson::padded_string padded(json);
  simdjson::dom::element doc;
  if (parser->parse(padded).get(doc) != simdjson::SUCCESS) return std::nullopt;
  return read(doc);
}

// The same where `json` lies, only its capacity grown for the parser's padding.
template <class Read>
std::optional<TokenUsage> parse_usage_in_place(std::string& json, Read read) {
  JsonParserLease parser;
  simdjson::dom::element doc;
  if (parser.parse_in_place(json).get(doc) != simdjson::SUCCESS) return std::nullopt;
  return read(doc);
}

}  // namespace

std::optional<TokenUsage> read_token_usage(std::string_view json) { return parse_usage(json, usage_of); }
std::optional<TokenUsage> read_token_usage_in_place(std::string& json) { return parse_usage_in_place(json, usage_of); }
std::optional<TokenUsage> read_relayed_usage(std::string_view json) { return parse_usage(json, relayed_usage_of); }
std::optional<TokenUsage> read_relayed_usage_in_place(std::string& json) {
  return parse_usage_in_place(json, relayed_usage_of);
}

namespace {

bool usage_only(simdjson::dom::element doc) {
  simdjson::dom::element choices, usage;
  if (!doc.is_object()) return false;
  if (doc["choices"].get(choices) != simdjson::SUCCESS || !choices.is_array()) return false;
  if (doc["usage"].get(usage) != simdjson::SUCCESS || !usage.is_object()) return false;
  // {"choices": [], "usage": {}} qualifies even without counts, while a chunk with "usage": null
  // was ruled out above.
  return simdjson::dom::array(choices).size() == 0;
}

}  // namespace

std::optional<ChatChunkUsage> read_chat_chunk_usage(std::string_view json) {
  JsonParserLease parser;
  simdjson::padded_string padded(json);
  simdjson::dom::element doc;
  if (parser->parse(padded).get(doc) != simdjson::SUCCESS) return std::nullopt;
  return ChatChunkUsage{*usage_of(doc), usage_only(doc)};
}

}  // namespace quorvane
