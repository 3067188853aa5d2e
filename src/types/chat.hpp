#pragma once
// The chat-completion records: the one JSON format spoken with clients, the upstream and the local
// LLM server. Plain value types (deep copies, no sharing), compared member by member. Optional
// members are absent rather than defaulted, so that a record written back carries exactly the keys
// it was read with. Members a record does not name travel in its `extra`, as the client wrote
// them: a proxy that dropped what it does not interpret would change what the upstream does.
// Reading and writing JSON lives in types/chat_json.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace quorvane {

// Declaration order is the order the unknown-role rejection lists the names in.
enum class MessageRole { System, User, Assistant, Tool, Developer, Function };

// "system", "user", "assistant", "tool", "developer", "function".
std::string_view role_name(MessageRole role);

// Members a record does not name, as `"key":value` pairs joined by commas, each exactly as the
// client wrote it (escapes, number spelling and nested key order included). Written back after
// the named members.
struct ExtraMembers {
  std::string json;
  bool empty() const { return json.empty(); }
  friend bool operator==(const ExtraMembers&, const ExtraMembers&) = default;
};

// Any JSON value, held as its JSON text. Read from a document, it is the value's exact bytes
// (whitespace inside included); the writer emits it unchanged.
struct RawJson {
  std::string json = "null";
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  ExtraMembers extra;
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
  // A part of any other type ("file", "input_audio", "refusal", ...): never read here, kept whole
  // as the client wrote it. Like images, it is not part of a message's text.
  struct Other {
    RawJson part;
    friend bool operator==(const Other&, const Other&) = default;
  };

  std::variant<Text, ImageUrl, Other> value;
  ExtraMembers extra;  // of a text or image part; an `Other` part holds all of its members

  static ContentPart text(std::string t) { return {Text{std::move(t)}}; }
  static ContentPart image(std::string url) { return {ImageUrl{{std::move(url), std::nullopt}}}; }
  const Text* as_text() const { return std::get_if<Text>(&value); }
  const ImageUrl* as_image_url() const { return std::get_if<ImageUrl>(&value); }
  const Other* as_other() const { return std::get_if<Other>(&value); }
  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

// A message's content: a plain string (`Text`) or a list of parts (`Parts`), told apart in JSON by
// shape alone; or none at all, as in an assistant message that only calls tools.
struct MessageContent {
  // No content: JSON null (`null` true) or no "content" key at all (false), written back the same.
  struct None {
    bool null = true;
    friend bool operator==(const None&, const None&) = default;
  };

  std::variant<std::string, std::vector<ContentPart>, None> value;

  static MessageContent text(std::string t) { return {std::move(t)}; }
  static MessageContent parts(std::vector<ContentPart> p) { return {std::move(p)}; }
  static MessageContent none(bool null = true) { return {None{null}}; }
  const std::string* as_text() const { return std::get_if<std::string>(&value); }
  const std::vector<ContentPart>* as_parts() const { return std::get_if<std::vector<ContentPart>>(&value); }
  const None* as_none() const { return std::get_if<None>(&value); }
  // No text at all: an empty string, an empty list of parts, or no content.
  bool is_empty() const;

  // The message's text: the string itself, or the texts of the text parts joined by "\n" (other
  // parts contribute nothing, not even a separator); empty without content.
  std::string text_content() const;
  // Byte-exact, case-sensitive substring test on text_content(); an empty needle is always found.
  bool contains(std::string_view needle) const;

  friend bool operator==(const MessageContent&, const MessageContent&) = default;
};

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // JSON text as the model produced it; never parsed here
  ExtraMembers extra;
  friend bool operator==(const ToolCallFunction&, const ToolCallFunction&) = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;
  ExtraMembers extra;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ChatMessage {
  MessageRole role = MessageRole::User;
  MessageContent content = MessageContent::none(false);
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  ExtraMembers extra;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ToolFunction {
  std::string name;
  std::optional<std::string> description;
  std::optional<RawJson> parameters;  // a JSON schema, forwarded byte for byte
  ExtraMembers extra;
  friend bool operator==(const ToolFunction&, const ToolFunction&) = default;
};

struct Tool {
  std::string type;
  ToolFunction function;
  ExtraMembers extra;
  friend bool operator==(const Tool&, const Tool&) = default;
};

struct ToolChoiceFunction {
  std::string name;
  ExtraMembers extra;
  friend bool operator==(const ToolChoiceFunction&, const ToolChoiceFunction&) = default;
};

struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;
  ExtraMembers extra;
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
  ExtraMembers extra;
  friend bool operator==(const StreamOptions&, const StreamOptions&) = default;
};

// Where generation stops: one string or a list of them, written back in the shape it came in.
struct StopSequences {
  std::variant<std::string, std::vector<std::string>> value;
  friend bool operator==(const StopSequences&, const StopSequences&) = default;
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
  std::optional<StopSequences> stop;
  ExtraMembers extra;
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
