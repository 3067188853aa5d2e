#pragma once
// Shortens what the user sends before it leaves for the remote upstream: each user message is
// flattened to plain text and cut to a fixed number of lines, behind a one-line notice saying how
// much was cut. A pure text transformation: no token counting, no model, no failure.
//
// The line limit is the "max-files-in-listing" setting; no other key of the section is read.
// A line is ended by "\n", by "\r\n" or by the end of the text; a final line ending does not open
// another (empty) line, so "a\nb\n" has two lines and "" has none.
//
// Immutable after construction; any number of threads may call it at once.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"

namespace quorvane {

class ContextCompressor {
 public:
  explicit ContextCompressor(TextCompressionConfig config) : config_(config) {}

  // A text of at most L lines comes back byte for byte. A longer one becomes
  // "[Output truncated: {N} lines -> showing first {L}]\n" followed by its first L lines, each
  // ended by a single "\n" (so a "\r" that ended a kept line is gone).
  std::string compress(std::string_view text) const;

  // The message list to forward upstream, same length and order. A user message's text becomes
  // compress(text_content()): a plain string, unless the message has parts other than text
  // (images, files, audio), which are kept as sent with the cut text in place of the first text
  // part. Everything else of a user message, and every message of another role, is copied exactly.
  std::vector<ChatMessage> compress_messages(const std::vector<ChatMessage>& messages) const;

  std::uint64_t line_limit() const { return config_.max_files_in_listing; }

 private:
  MessageContent compress_parts(const std::vector<ContentPart>& parts, const MessageContent& content) const;

  TextCompressionConfig config_;
};

}  // namespace quorvane
