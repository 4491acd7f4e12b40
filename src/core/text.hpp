#pragma once
// Text helpers of control mode: lossy UTF-8, Unicode white space, and the
// cleaning of values that go onto protocol lines.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zezozuzizovu {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
void append_lossy_utf8(std::span<const uint8_t> bytes, std::string& out);
std::string lossy_utf8(std::span<const uint8_t> bytes);
// The length (at most 3) of the start of a valid sequence that the bytes
// end with, cut short; 0 when they end with a whole character or with
// bytes that are invalid whatever follows.
size_t incomplete_utf8_tail(std::span<const uint8_t> bytes);
inline std::string lossy_utf8(std::string_view s) {
  return lossy_utf8(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Decodes the character at `pos` of valid UTF-8; `len` gets its byte length.
char32_t char_at(std::string_view s, size_t pos, size_t& len);

bool is_unicode_space(char32_t c);
std::string_view trim_unicode(std::string_view s);

// A value from a session (a title, a path, a command) as it may stand on a
// protocol line: C0 controls, DEL and C1 controls become U+FFFD, so that no
// program in a session can end a line or start a fake notification.
std::string clean_value(std::string_view s);

}  // namespace zezozuzizovu

namespace zezozuzizovu::cli {

// Strict UTF-8: no overlong forms, surrogates or truncated sequences.
bool valid_utf8(std::string_view s);

}  // namespace zezozuzizovu::cli
