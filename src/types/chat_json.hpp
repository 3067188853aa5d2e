#pragma once
// Reading and writing the chat-completion records as JSON.
//
// Reading is strict: required keys must be present, a known key may occur once, JSON null counts
// as an absent optional, unknown keys are dropped, integers must fit their exact width. A failure
// is one JsonReadError; there is no partial result. Writing is compact, keys in declared order,
// absent optionals omitted.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "types/chat.hpp"
#include "types/json_writer.hpp"

namespace quorvane {

struct JsonReadError {
  // Syntax: the input is not JSON at all (the chat route answers 400). Data: it is JSON, but not
  // the expected record (422).
  enum class Kind { Syntax, Data };

  Kind kind = Kind::Data;
  // The description, prefixed with "{path}: " when the offending value is not the document itself,
  // e.g. "messages[0].role: unknown variant `USER`, expected one of `system`, …".
  std::string message;
  // Key names and array indices leading to the offending value, e.g. "messages[0].role"; empty for
  // the document itself. For a missing or repeated key this is the object that holds the keys.
  std::string path;
  // 1-based byte position of the offending value (of the repeated key, of the closing brace of an
  // object missing a key, of the first bad character for a syntax error); 0 when unknown.
  std::size_t line = 0;
  std::size_t column = 0;

  bool is_syntax() const { return kind == Kind::Syntax; }
  // "{message} at line {line} column {column}", or the message alone without a position.
  std::string text() const;
  friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
};

// Readable bytes a buffer needs past its end for read_*_in_place to parse it without a copy.
inline constexpr std::size_t kJsonReadPadding = 64;

// Copies `body` once into a padded buffer and parses it.
tl::expected<ChatCompletionRequest, JsonReadError> read_chat_request(std::string_view body);
// Parses `body` where it lies: only its capacity grows (by kJsonReadPadding, reallocating once) if
// the caller did not reserve size() + kJsonReadPadding. The contents are left unchanged.
tl::expected<ChatCompletionRequest, JsonReadError> read_chat_request_in_place(std::string& body);

// What a request forwarded as its client wrote it needs of itself: its bytes go on untouched, so
// nothing else of it is kept.
struct ChatRequestOutline {
  std::string model;
  std::size_t messages = 0;
  // Sum of the byte lengths of the messages' text contents, the text parts of one message counted
  // as joined by a newline (a size for the log, not the serialised one).
  std::size_t text_bytes = 0;
  bool stream = false;
  // "stream_options" is present and not null.
  bool stream_options = false;
  friend bool operator==(const ChatRequestOutline&, const ChatRequestOutline&) = default;
};

ChatRequestOutline outline_of(const ChatCompletionRequest& request);

// How much of a chat request to keep. Every depth checks the body alike, with the same failures:
// the outline is what the same reader leaves when it stores no text and grows no list.
enum class ChatDepth {
  Whole,
  Outline,
  // The outline of a request asking for a stream ("stream": true), the whole of any other.
  OutlineWhenStreamed,
};
using ChatRequestRead = std::variant<ChatCompletionRequest, ChatRequestOutline>;

tl::expected<ChatRequestRead, JsonReadError> read_chat(std::string_view body, ChatDepth depth);
tl::expected<ChatRequestRead, JsonReadError> read_chat_in_place(std::string& body, ChatDepth depth);

tl::expected<ChatCompletionResponse, JsonReadError> read_chat_response(std::string_view body);
tl::expected<ChatCompletionResponse, JsonReadError> read_chat_response_in_place(std::string& body);

std::string write_chat_request(const ChatCompletionRequest& request);
// Writes one message as a value of `w` (for callers composing their own documents).
void write_chat_message(JsonWriter& w, const ChatMessage& message);

}  // namespace quorvane
