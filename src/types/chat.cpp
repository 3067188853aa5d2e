/*
 * Gives message roles their wire names and answers questions about a message's text, whether the
 * content is a string, a list of parts or absent.
 */
#include "types/chat.hpp"

namespace quorvane {

std::string_view role_name(MessageRole role) {
  switch (role) {
    case MessageRole::System:
      return "system";
    case MessageRole::User:
      return "user";
    case MessageRole::Assistant:
      return "assistant";
    case MessageRole::Tool:
      return "tool";
    case MessageRole::Developer:
      return "developer";
    case MessageRole::Function:
      return "function";
  }
  // Reached just for a value that is none of the enumerators.
  return "user";
}

bool MessageContent::is_empty() const {
  if (const auto* t = as_text()) return t->empty();
  // A list holding only an image or an empty text still counts as content.
  if (const auto* p = as_parts()) return p->empty();
  return true;
}

std::string MessageContent::text_content() const {
  if (const auto* t = as_text()) return *t;
  std::string out;
  const auto* parts = as_parts();
  if (parts == nullptr) return out;
  // A flag rather than a test of `out`, so that the texts "" and "b" still join to "\nb".
  bool first = true;
  for (const auto& part : *parts) {
    const auto* t = part.as_text();
    if (t == nullptr) continue;
    if (!first) out.push_back('\n');
    out += t->text;
    first = false;
  }
  return out;
}

bool MessageContent::contains(std::string_view needle) const {
  // The common single-string content is searched in place rather than copied.
  if (const auto* t = as_text()) return std::string_view(*t).find(needle) != std::string_view::npos;
  return text_content().find(needle) != std::string::npos;
}

}  // namespace quorvane
