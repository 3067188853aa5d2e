#pragma once
// Reading token usage out of upstream JSON: "usage" → "prompt_tokens" / "completion_tokens",
// each counted only when it is a JSON integer that fits an unsigned 64-bit value.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane {

struct TokenUsage {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
};

// nullopt when `json` is not valid JSON; otherwise the counts that are present.
std::optional<TokenUsage> read_token_usage(std::string_view json);
// The same without copying `json`: only its capacity may grow, for the parser's padding.
std::optional<TokenUsage> read_token_usage_in_place(std::string& json);

// The usage the answers of the other endpoints report, as prompt (input) and completion (output)
// counts: "usage" → "input_tokens" / "output_tokens" (the Responses API; in its stream events the
// usage sits in the "response" member), else "prompt_tokens" / "completion_tokens" (completions,
// embeddings). nullopt when `json` is not valid JSON.
std::optional<TokenUsage> read_relayed_usage(std::string_view json);
std::optional<TokenUsage> read_relayed_usage_in_place(std::string& json);

// Both readings of a chat stream chunk from one parse: its usage (as read_token_usage) and
// whether it is the usage-only chunk: an object whose "choices" is an empty list and whose
// "usage" is an object (what an upstream sends last when asked to include usage). nullopt when
// `json` is not JSON.
struct ChatChunkUsage {
  TokenUsage usage;
  bool usage_only = false;
};
std::optional<ChatChunkUsage> read_chat_chunk_usage(std::string_view json);

}  // namespace quorvane
