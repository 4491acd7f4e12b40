/*
 * Parses decimal and hexadecimal text with an upper bound. read_decimal does the work for both
 * parse_decimal and decimal_error, so the value and the reason cannot disagree.
 */
#include "base/decimal.hpp"

namespace base {

namespace {

const char* read_decimal(std::string_view text, uint64_t max, uint64_t& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return "invalid digit found in string";
  uint64_t v = 0;
  // Overflow is only noted, so a bad character later on wins: 99x with max 5 is an invalid digit,
  // not too large.
  bool over = false;
  for (char c : text) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > max without overflowing: for max 65535, v = 6553 and d = 6, 6553 > 65529
    // / 10 = 6552. The d > max test keeps max - d from wrapping.
    if (d > max || v > (max - d) / 10) over = true;
    else v = v * 10 + d;
  }
  if (over) return "number too large to fit in target type";
  out = v;
  return nullptr;
}

}  // namespace

std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max) {
  uint64_t v = 0;
  if (read_decimal(text, max, v)) return std::nullopt;
  return v;
}

const char* decimal_error(std::string_view text, uint64_t max) {
  uint64_t v = 0;
  return read_decimal(text, max, v);
}

std::optional<uint64_t> parse_hex(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    const int d = hex_digit(static_cast<unsigned char>(c));
    if (d < 0) return std::nullopt;
    if (v > (max - static_cast<uint64_t>(d)) / 16) return std::nullopt;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace base
