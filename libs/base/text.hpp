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

// At most `max_bytes` bytes of `s`, cut before a character, never inside one.
std::string cut_utf8(std::string_view s, size_t max_bytes);

// `s` with every control character (C0, DEL, C1), every bidirectional mark,
// embedding, override or isolate, the line and paragraph separators and
// every byte that is not UTF-8 replaced by U+FFFD: printed to a terminal or a
// log line, it can move no cursor, set no clipboard, start no line and turn
// no text around.
std::string printable_text(std::string_view s);

// `s` as a double-quoted literal for a message: quotation marks,
// backslashes and control characters escaped.
std::string quoted_literal(std::string_view s);

}  // namespace base
