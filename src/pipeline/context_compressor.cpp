#include "pipeline/context_compressor.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace quorvane {

namespace {

// Counts line feeds eight bytes at a time. Every byte of a large paste is looked at here, and
// neither std::count (not vectorised at -O2) nor a memchr per line (slow on short lines) keeps up.
std::uint64_t count_feeds(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  constexpr std::uint64_t kFeeds = kOnes * '\n';
  const char* p = text.data();
  std::size_t left = text.size();
  std::uint64_t feeds = 0;
  while (left >= 8) {
    // Per-byte counters hold at most 255 before they are summed.
    const std::size_t words = std::min<std::size_t>(left / 8, 255);
    std::uint64_t lanes = 0;
    for (std::size_t i = 0; i < words; ++i) {
      std::uint64_t word;
      std::memcpy(&word, p + 8 * i, 8);
      const std::uint64_t x = word ^ kFeeds;  // a zero byte where there was a line feed
      // High bit of each byte set exactly when that byte of x is non-zero; no carry crosses bytes.
      const std::uint64_t non_zero = ((x & kLow7) + kLow7) | x;
      lanes += (~non_zero >> 7) & kOnes;
    }
    // Widen to 16-bit lanes before the multiply-add: eight full byte lanes exceed a byte.
    constexpr std::uint64_t kEvenBytes = 0x00ff00ff00ff00ffull;
    const std::uint64_t pairs = (lanes & kEvenBytes) + ((lanes >> 8) & kEvenBytes);
    feeds += (pairs * 0x0001000100010001ull) >> 48;
    p += 8 * words;
    left -= 8 * words;
  }
  for (std::size_t i = 0; i < left; ++i) feeds += p[i] == '\n';
  return feeds;
}

// "\r\n" contains the "\n", so counting line feeds counts both kinds of ending; only an
// unterminated last line needs adding.
std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  return count_feeds(text) + (text.back() != '\n' ? 1 : 0);
}

}  // namespace

std::string ContextCompressor::compress(std::string_view text) const {
  const std::uint64_t limit = config_.max_files_in_listing;
  const std::uint64_t lines = count_lines(text);
  if (lines <= limit) return std::string(text);

  // lines > limit, so each kept line is followed by another and therefore ends in a line feed.
  const char* const end = text.data() + text.size();
  auto next_feed = [end](const char* from) {
    return static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
  };
  const char* kept_end = text.data();
  for (std::uint64_t i = 0; i < limit; ++i) kept_end = next_feed(kept_end) + 1;

  std::string out = fmt::format("[Output truncated: {} lines -> showing first {}]\n", lines, limit);
  out.reserve(out.size() + static_cast<std::size_t>(kept_end - text.data()));
  for (const char* pos = text.data(); pos != kept_end;) {
    const char* feed = next_feed(pos);
    const char* line_end = (feed != pos && feed[-1] == '\r') ? feed - 1 : feed;
    out.append(pos, line_end);
    out.push_back('\n');
    pos = feed + 1;
  }
  return out;
}

std::vector<ChatMessage> ContextCompressor::compress_messages(const std::vector<ChatMessage>& messages) const {
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (const ChatMessage& message : messages) {
    if (message.role != MessageRole::User) {
      out.push_back(message);
      continue;
    }
    ChatMessage& kept = out.emplace_back(message);
    if (const auto* text = message.content.as_text()) {
      kept.content = MessageContent::text(compress(*text));
    } else if (const auto* parts = message.content.as_parts()) {
      kept.content = compress_parts(*parts, message.content);
    }
  }
  return out;
}

// The text parts are joined and cut as one text. Parts that are not text (images, files, audio)
// are what the message is about as much as its words, so they stay as sent, in their places; the
// joined text takes the place of the first text part. A list of text alone becomes a plain string.
MessageContent ContextCompressor::compress_parts(const std::vector<ContentPart>& parts,
                                                 const MessageContent& content) const {
  const bool only_text = std::all_of(parts.begin(), parts.end(), [](const ContentPart& p) { return p.as_text(); });
  if (only_text) return MessageContent::text(compress(content.text_content()));
  const auto first_text = std::find_if(parts.begin(), parts.end(), [](const ContentPart& p) { return p.as_text(); });
  if (first_text == parts.end()) return content;  // no text to cut
  std::vector<ContentPart> kept;
  kept.reserve(parts.size());
  for (auto it = parts.begin(); it != parts.end(); ++it) {
    if (it == first_text) {
      ContentPart joined = *it;
      std::get<ContentPart::Text>(joined.value).text = compress(content.text_content());
      kept.push_back(std::move(joined));
    } else if (!it->as_text()) {
      kept.push_back(*it);
    }
  }
  return MessageContent::parts(std::move(kept));
}

}  // namespace quorvane
