#pragma once
// Numbers written by people and peers: ASCII digits, an optional leading
// "+", nothing else (no white space, no sign of minus, no base prefix).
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

}  // namespace base
