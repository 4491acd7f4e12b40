#pragma once
// Numbers written by people and peers: ASCII digits, an optional leading
// "+", nothing else (no white space, no sign of minus, no base prefix).
// Hexadecimal digits take either case.
#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// The value of `text`, or nullopt when it is not a decimal of at most `max`.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max = UINT64_MAX);

// Why parse_decimal refuses `text`: "cannot parse integer from empty
// string", "invalid digit found in string" or "number too large to fit in
// target type"; nullptr when it reads.
const char* decimal_error(std::string_view text, uint64_t max = UINT64_MAX);

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1.
constexpr int hex_digit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a') + 10;
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A') + 10;
  return -1;
}

// The value of `text` read as hexadecimal digits, or nullopt when it is not
// a number of at most `max`.
std::optional<uint64_t> parse_hex(std::string_view text, uint64_t max = UINT64_MAX);

}  // namespace base
