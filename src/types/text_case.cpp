#include "types/text_case.hpp"

#include <climits>
#include <cstdint>
#include <cstring>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

namespace quorvane {

namespace {

enum class Case { Lower, Upper };

constexpr std::uint64_t kBytes(unsigned char b) { return 0x0101010101010101ull * b; }

// Flips the case of the ASCII letters of `first`..`first`+25 in eight bytes that are all ASCII:
// bit 7 of each lane ends up set exactly for the letters, then moves to the case bit (0x20).
std::uint64_t flip_letters(std::uint64_t w, char first) {
  const auto lo = static_cast<unsigned char>(first);
  const std::uint64_t at_least_first = w + kBytes(0x80 - lo);
  const std::uint64_t past_last = w + kBytes(0x7f - (lo + 25));
  return w ^ (((at_least_first & ~past_last) & kBytes(0x80)) >> 2);
}

// Appends `text` with its ASCII letters mapped when the whole text is ASCII; otherwise leaves
// `out` as it was and returns false. Eight bytes at a time: this runs over whole request bodies.
bool append_if_ascii(std::string_view text, Case to, std::string& out) {
  const char first = to == Case::Lower ? 'A' : 'a';
  const std::size_t start = out.size();
  out.resize(start + text.size());
  const char* src = text.data();
  char* dst = out.data() + start;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    if (w & kBytes(0x80)) break;
    w = flip_letters(w, first);
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(src[i]);
    if (c >= 0x80) {
      out.resize(start);
      return false;
    }
    dst[i] = static_cast<char>(static_cast<unsigned char>(c - first) < 26 ? c ^ 0x20 : c);
  }
  return true;
}

// Maps only the ASCII letters, whatever else the text holds.
void append_ascii(std::string_view text, Case to, std::string& out) {
  const char first = to == Case::Lower ? 'A' : 'a';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(static_cast<char>(static_cast<unsigned char>(c - first) < 26 ? c ^ 0x20 : c));
  }
}

void append_mapped(std::string_view text, Case to, std::string& out) {
  if (append_if_ascii(text, to, out)) return;
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    // ICU counts in int32_t; a text beyond that is far over any body limit, and mapping only its
    // ASCII letters keeps the promise never to fail.
    append_ascii(text, to, out);
    return;
  }
  const std::size_t start = out.size();
  out.reserve(start + text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  // "" names the root locale; a null locale would mean the process default.
  if (to == Case::Lower) {
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
  } else {
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
  }
  if (U_FAILURE(status)) {
    out.resize(start);
    append_ascii(text, to, out);
  }
}

}  // namespace

void append_lower(std::string_view text, std::string& out) { append_mapped(text, Case::Lower, out); }

std::string to_lower(std::string_view text) {
  std::string out;
  append_mapped(text, Case::Lower, out);
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out;
  append_mapped(text, Case::Upper, out);
  return out;
}

std::string lower_text_content(const MessageContent& content) {
  if (const auto* text = content.as_text()) return to_lower(*text);
  if (content.as_none() != nullptr) return {};
  const auto& parts = *content.as_parts();
  std::size_t bytes = 0;
  for (const auto& part : parts)
    if (const auto* t = part.as_text()) bytes += t->text.size() + 1;
  std::string out;
  out.reserve(bytes);
  bool first = true;
  for (const auto& part : parts) {
    const auto* t = part.as_text();
    if (t == nullptr) continue;
    if (!first) out.push_back('\n');
    append_lower(t->text, out);
    first = false;
  }
  return out;
}

}  // namespace quorvane
