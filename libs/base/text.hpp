#pragma once
// Texts that came from outside (programs in sessions, clients), made safe to
// keep and to show.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// The code point at s[i] and its length, or nullopt for bytes that are not
// UTF-8 (overlong forms, surrogates and truncated sequences included).
std::optional<std::pair<char32_t, size_t>> utf8_next(std::string_view s, size_t i);

// Whether `b` continues a character rather than starting one.
inline bool utf8_continuation(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

// Writes `c` (at most U+10FFFF) as UTF-8 at `out`, 1 to 4 bytes; returns the
// byte after them. Inline: the terminal engine writes every cell with it.
inline char* encode_utf8(char32_t c, char* out) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
    return out;
  }
  if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  *out++ = static_cast<char>(0x80 | (c & 0x3F));
  return out;
}
inline void append_utf8(char32_t c, std::string& out) {
  char bytes[4];
  out.append(bytes, encode_utf8(c, bytes));
}

// Strict UTF-8: no overlong forms, surrogates, values past U+10FFFF or
// truncated sequences.
bool valid_utf8(std::string_view s);

// The bytes as UTF-8, each maximal invalid subpart replaced by one U+FFFD
// (the way the Unicode standard and browsers substitute).
std::string lossy_utf8(std::string_view s);
void append_lossy_utf8(std::string_view s, std::string& out);

// The character ending at s[end - 1] and its length, or nullopt when the
// bytes before `end` do not end a valid one.
std::optional<std::pair<char32_t, size_t>> utf8_prev(std::string_view s, size_t end);

// The length (at most 3) of the start of a valid sequence that `s` ends
// with, cut short; 0 when it ends with a whole character or with bytes that
// are invalid whatever follows.
size_t incomplete_utf8_tail(std::string_view s);

// Unicode White_Space.
bool is_white_space(char32_t c);
// `s` without Unicode white space at either end; a byte that is not UTF-8
// is no white space.
std::string_view trim_white_space(std::string_view s);
// `s` without the ASCII spaces " \t\n\v\f\r" at either end, for protocol
// texts whose grammar knows no other.
std::string_view trim_ascii_space(std::string_view s);
// `s` with A-Z turned into a-z and every other byte kept.
std::string ascii_lower(std::string_view s);

// At most `max_bytes` bytes of `s`, cut before a character, never inside one.
std::string cut_utf8(std::string_view s, size_t max_bytes);
// The length of that cut: the largest n <= max_bytes that does not end
// inside a character.
size_t utf8_cut_length(std::string_view s, size_t max_bytes);

// `s` with every control character (C0, DEL, C1), every bidirectional mark,
// embedding, override or isolate, the line and paragraph separators and
// every byte that is not UTF-8 replaced by U+FFFD: printed to a terminal or a
// log line, it can move no cursor, set no clipboard, start no line and turn
// no text around.
std::string printable_text(std::string_view s);

// `s` as a double-quoted literal for a message or a policy text: `"` and
// `\\` escaped, line feed, return and tab as \n \r \t, NUL as \0, every other control
// character (C0, DEL and C1) as \u{hex}; a byte that is not UTF-8 becomes
// U+FFFD, so the literal is always valid UTF-8 and shows nothing raw.
std::string quoted_literal(std::string_view s);

}  // namespace base
