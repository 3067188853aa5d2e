#include "types/intent.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quorvane {

namespace {

constexpr std::array<std::string_view, 9> kIntentNames = {
    "SHELL", "SIMPLE_CODE", "DEBUG", "ARCHITECTURE", "EXPLORATION", "REVIEW", "META", "VISION", "UNKNOWN"};
constexpr std::array<std::string_view, 4> kRouteNames = {"local_only", "local_then_remote", "remote_only", "cached"};
constexpr std::size_t kLongestName = 12;  // "ARCHITECTURE"

std::string upper_case(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  // Root-locale full mapping: one character may become several ("ß" → "SS", "ŉ" → "ʼN").
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

Intent Intent::from_str(std::string_view text) {
  // Every character upper-cases to at least one, so a text of more characters than the longest
  // name cannot match; this also keeps long inputs away from the case mapping.
  std::size_t chars = 0;
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars > kLongestName) return Unknown;

  std::string upper = upper_case(text);
  if (upper == "SIMPLECODE") return SimpleCode;
  for (Value v : all()) {
    if (v != Unknown && upper == kIntentNames[v]) return v;
  }
  return Unknown;
}

std::string_view Intent::name() const { return kIntentNames[value_]; }

std::string_view Route::name() const { return kRouteNames[value_]; }

}  // namespace quorvane
