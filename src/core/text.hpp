#pragma once
// Received bytes as text, in the forms control mode and the daemon hand
// around; the rules themselves live in base/text.hpp.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace zezozuzizovu {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
inline void append_lossy_utf8(std::span<const uint8_t> bytes, std::string& out) {
  base::append_lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out);
}
inline std::string lossy_utf8(std::span<const uint8_t> bytes) {
  return base::lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
inline std::string lossy_utf8(std::string_view s) { return base::lossy_utf8(s); }

// See base::incomplete_utf8_tail.
inline size_t incomplete_utf8_tail(std::span<const uint8_t> bytes) {
  return base::incomplete_utf8_tail(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The character at `pos` and, in `len`, its byte length; a byte that is not
// UTF-8 is one U+FFFD of length 1.
inline char32_t char_at(std::string_view s, size_t pos, size_t& len) {
  const auto cp = base::utf8_next(s, pos);
  len = cp ? cp->second : 1;
  return cp ? cp->first : U'\uFFFD';
}

// A value from a session (a title, a path, a command) as it may stand on a
// protocol line: C0 controls, DEL and C1 controls become U+FFFD, so that no
// program in a session can end a line or start a fake notification.
inline std::string clean_value(std::string_view s) { return base::printable_text(s); }

}  // namespace zezozuzizovu
