#pragma once
// Full Unicode case mapping of UTF-8 text with the root locale (no Turkish dotless i, no
// Lithuanian dot rules): one character may map to several ("ß" upper-cases to "SS", "İ"
// lower-cases to "i" plus a combining dot), and the Greek final sigma is honoured. Pure ASCII text,
// the common case, takes a byte loop and never reaches ICU. Ill-formed UTF-8 is copied unchanged.
// Never fails.

#include <string>
#include <string_view>

#include "types/chat.hpp"

namespace quorvane {

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Appends the lower-case form of `text` to `out`, so that several texts can be lower-cased into
// one buffer without a temporary per text.
void append_lower(std::string_view text, std::string& out);

// The text that `contains` would search on the lower-cased copy of `content`: a text content
// lower-cased, or the text parts each lower-cased and joined by "\n" (image parts add nothing).
// Built in one buffer; equal to to_lower(content.text_content()) because a line feed ends every
// case-mapping context.
std::string lower_text_content(const MessageContent& content);

}  // namespace quorvane
