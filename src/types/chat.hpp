#pragma once
// The chat-completion records: the one JSON format spoken with clients, the upstream and the local
// LLM server. Plain value types (deep copies, no sharing), compared member by member. Optional
// members are absent rather than defaulted, so that a record written back carries exactly the keys
// it was read with. Reading and writing JSON lives in types/chat_json.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace quorvane {

// Declaration order is the order the unknown-role rejection lists the names in.
enum class MessageRole { System, User, Assistant, Tool };

// "system", "user", "assistant", "tool".
std::string_view role_name(MessageRole role);

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
};

// One element of a multi-part message, tagged in JSON by its "type" key.
struct ContentPart {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ImageUrl {
    quorvane::ImageUrl image_url;
    friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
  };

  std::variant<Text, ImageUrl> value;

  static ContentPart text(std::string t) { return {Text{std::move(t)}}; }
  static ContentPart image(std::string url) { return {ImageUrl{{std::move(url), std::nullopt}}}; }
  const Text* as_text() const { return std::get_if<Text>(&value); }
  const ImageUrl* as_image_url() const { return std::get_if<ImageUrl>(&value); }
  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

// A message's content: a plain string (`Text`) or a list of parts (`Parts`), told apart in JSON by
// shape alone.
struct MessageContent {
  std::variant<std::string, std::vector<ContentPart>> value;

  static MessageContent text(std::string t) { return {std::move(t)}; }
  static MessageContent parts(std::vector<ContentPart> p) { return {std::move(p)}; }
  const std::string* as_text() const { return std::get_if<std::string>(&value); }
  const std::vector<ContentPart>* as_parts() const { return std::get_if<std::vector<ContentPart>>(&value); }

  // The message's text: the string itself, or the texts of the text parts joined by "\n" (image
  // parts contribute nothing, not even a separator).
  std::string text_content() const;
  // Byte-exact, case-sensitive substring test on text_content(); an empty needle is always found.
  bool contains(std::string_view needle) const;

  friend bool operator==(const MessageContent&, const MessageContent&) = default;
};

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // JSON text as the model produced it; never parsed here
  friend bool operator==(const ToolCallFunction&, const ToolCallFunction&) = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ChatMessage {
  MessageRole role = MessageRole::User;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// Any JSON value, held as compact JSON text. The reader produces it with every object's keys in
// ascending byte order (a repeated key keeps its last value); the writer emits it unchanged.
struct RawJson {
  std::string json = "null";
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

struct ToolFunction {
  std::string name;
  std::string description;
  RawJson parameters;
  friend bool operator==(const ToolFunction&, const ToolFunction&) = default;
};

struct Tool {
  std::string type;
  ToolFunction function;
  friend bool operator==(const Tool&, const Tool&) = default;
};

struct ToolChoiceFunction {
  std::string name;
  friend bool operator==(const ToolChoiceFunction&, const ToolChoiceFunction&) = default;
};

struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;
  friend bool operator==(const ToolChoiceObject&, const ToolChoiceObject&) = default;
};

// A mode string such as "auto" (`Mode`) or a named function (`Object`), told apart by JSON shape.
struct ToolChoice {
  std::variant<std::string, ToolChoiceObject> value;
  const std::string* as_mode() const { return std::get_if<std::string>(&value); }
  const ToolChoiceObject* as_object() const { return std::get_if<ToolChoiceObject>(&value); }
  friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

struct StreamOptions {
  bool include_usage = false;
  friend bool operator==(const StreamOptions&, const StreamOptions&) = default;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<std::vector<std::string>> stop;
  friend bool operator==(const ChatCompletionRequest&, const ChatCompletionRequest&) = default;
};

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct ChatCompletionChoice {
  std::uint32_t index = 0;
  ChatMessage message;
  std::string finish_reason;
  friend bool operator==(const ChatCompletionChoice&, const ChatCompletionChoice&) = default;
};

// The local LLM server's reply; read only, never written.
struct ChatCompletionResponse {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::vector<ChatCompletionChoice> choices;
  Usage usage;
  friend bool operator==(const ChatCompletionResponse&, const ChatCompletionResponse&) = default;
};

}  // namespace quorvane

// A message content formats as its text_content().
template <>
struct fmt::formatter<quorvane::MessageContent> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quorvane::MessageContent& c, Ctx& ctx) const {
    if (const auto* t = c.as_text()) return fmt::formatter<std::string_view>::format(*t, ctx);
    return fmt::formatter<std::string_view>::format(c.text_content(), ctx);
  }
};

template <>
struct fmt::formatter<quorvane::MessageRole> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quorvane::MessageRole r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quorvane::role_name(r), ctx);
  }
};
