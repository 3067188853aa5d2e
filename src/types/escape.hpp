#pragma once
// Escaping text for the three places it is shown: a JSON string, the quoted form of a diagnostic
// (as a Rust program's `{:?}` prints a string), and a log line, which must stay one line. Each is
// one table from a byte to its escape; the walk over the text is shared, and copies runs of bytes
// that need none at once. Header-only, so that the log library can use it without linking the
// types library. Stateless; safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane {

enum class Escaping {
  // RFC 8259: the quote, the backslash and every control character below 0x20 (\b \f \n \r \t by
  // name, the rest as \u00XX).
  Json,
  // The quote, the backslash, \0 \t \n \r by name; other control characters and DEL as \u{1b}.
  Debug,
  // Control characters and DEL as in JSON (DEL as \u007f); quotes and backslashes stand as they are.
  LogLine,
};

namespace escape_detail {

// Each byte's escape; length 0 when the byte stands as itself.
struct Table {
  std::array<std::array<char, 8>, 256> text{};
  std::array<std::uint8_t, 256> length{};

  constexpr void set(unsigned char c, std::string_view escape) {
    for (std::size_t i = 0; i < escape.size(); ++i) text[c][i] = escape[i];
    length[c] = static_cast<std::uint8_t>(escape.size());
  }
  // \u00XX, or \u{X} in the debug form (no leading zeros).
  constexpr void set_hex(unsigned char c, bool braces) {
    constexpr char kHex[] = "0123456789abcdef";
    char buf[8] = {'\\', 'u'};
    std::size_t n = 2;
    if (braces) {
      buf[n++] = '{';
      if (c >= 16) buf[n++] = kHex[c >> 4];
      buf[n++] = kHex[c & 0xF];
      buf[n++] = '}';
    } else {
      buf[n++] = '0';
      buf[n++] = '0';
      buf[n++] = kHex[c >> 4];
      buf[n++] = kHex[c & 0xF];
    }
    set(c, std::string_view(buf, n));
  }
};

constexpr Table make_table(Escaping how) {
  Table t;
  const bool debug = how == Escaping::Debug;
  for (unsigned c = 0; c < 0x20; ++c) t.set_hex(static_cast<unsigned char>(c), debug);
  if (how != Escaping::Json) t.set_hex(0x7F, debug);
  if (debug) {
    t.set('\0', "\\0");
  } else {
    t.set('\b', "\\b");
    t.set('\f', "\\f");
  }
  t.set('\n', "\\n");
  t.set('\r', "\\r");
  t.set('\t', "\\t");
  if (how != Escaping::LogLine) {
    t.set('"', "\\\"");
    t.set('\\', "\\\\");
  }
  return t;
}

inline constexpr Table kTables[] = {make_table(Escaping::Json), make_table(Escaping::Debug),
                                    make_table(Escaping::LogLine)};

}  // namespace escape_detail

// The offset of the first byte at or after `from` that `how` escapes, or s.size(). Sixteen bytes
// at a time where SSE2 is there: the text written most (message contents, sent upstream and to the
// local model) has an escape every few hundred bytes, and a byte-by-byte look-up cost four
// instructions a byte. (Not inlined: GCC then sees a short literal's size and warns about the
// loads of a loop that never runs for it.)
[[gnu::noinline]] inline std::size_t next_escaped(std::string_view s, std::size_t from, Escaping how) {
  const escape_detail::Table& table = escape_detail::kTables[static_cast<std::size_t>(how)];
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i controls = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i del = _mm_set1_epi8(0x7F);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i hit = _mm_cmpeq_epi8(_mm_max_epu8(v, controls), controls);  // bytes up to 0x1F
    if (how != Escaping::LogLine)
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (how != Escaping::Json) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, del));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < s.size(); ++i)
    if (table.length[static_cast<unsigned char>(s[i])] != 0) return i;
  return s.size();
}

// Appends `s` to `out` with the bytes `how` names escaped; every other byte (UTF-8 included) as is.
inline void append_escaped(std::string& out, std::string_view s, Escaping how) {
  const escape_detail::Table& table = escape_detail::kTables[static_cast<std::size_t>(how)];
  std::size_t run = 0;  // start of the current run of bytes that need no escape
  for (std::size_t i; (i = next_escaped(s, run, how)) < s.size(); run = i + 1) {
    const auto c = static_cast<unsigned char>(s[i]);
    out.append(s.data() + run, i - run);
    out.append(table.text[c].data(), table.length[c]);
  }
  out.append(s.data() + run, s.size() - run);
}

// Appends `s` to `out` as a quoted JSON string.
inline void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  append_escaped(out, s, Escaping::Json);
  out.push_back('"');
}

// `s` in double quotes, in the debug form ("a\"b\n", "\u{1b}"): how errors quote values.
inline std::string diagnostic_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  append_escaped(out, s, Escaping::Debug);
  out.push_back('"');
  return out;
}

}  // namespace quorvane
