/*
 * Runs tables of accepted and refused numbers through the parsers, with cases at and just past
 * their limits, and checks hex_digit at the edges of its ranges.
 */
#include "base/decimal.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

TEST(Decimal, ReadsDigitsAndRefusesEverythingElse) {
  struct Case {
    std::string in;
    uint64_t max;
    std::optional<uint64_t> value;
    // Null where the text parses; otherwise value is empty and this is the exact reason.
    const char* why;
  } cases[] = {
      {"0", UINT64_MAX, 0, nullptr},
      {"+42", UINT64_MAX, 42, nullptr},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, nullptr},
      {"65535", 65535, 65535, nullptr},
      {"", UINT64_MAX, std::nullopt, "cannot parse integer from empty string"},
      {"+", UINT64_MAX, std::nullopt, "invalid digit found in string"},
      {"-1", UINT64_MAX, std::nullopt, "invalid digit found in string"},
      {" 1", UINT64_MAX, std::nullopt, "invalid digit found in string"},
      {"1 ", UINT64_MAX, std::nullopt, "invalid digit found in string"},
      {"0x10", UINT64_MAX, std::nullopt, "invalid digit found in string"},
      {"\xD9\xA1", UINT64_MAX, std::nullopt, "invalid digit found in string"},  // Arabic-Indic one
      {"18446744073709551616", UINT64_MAX, std::nullopt, "number too large to fit in target type"},
      {"65536", 65535, std::nullopt, "number too large to fit in target type"},
      {"7", 5, std::nullopt, "number too large to fit in target type"},
  };
  // 7 with max 5 fails on its first digit, the case where max - d would wrap; 65536 fails on its
  // last.
  for (const auto& c : cases) {
    EXPECT_EQ(base::parse_decimal(c.in, c.max), c.value) << c.in;
    const char* why = base::decimal_error(c.in, c.max);
    // Null becomes an empty string on both sides, so the texts are compared, not the pointers.
    EXPECT_EQ(why ? std::string(why) : "", c.why ? std::string(c.why) : "") << c.in;
  }
}

}  // namespace

TEST(Hex, ReadsDigitsOfEitherCaseAndRefusesEverythingElse) {
  struct Case {
    std::string in;
    uint64_t max;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", UINT64_MAX, 0},
      {"+ff", UINT64_MAX, 0xFF},
      {"DeadBeef", UINT64_MAX, 0xDEADBEEF},
      {"ffffffffffffffff", UINT64_MAX, UINT64_MAX},
      {"10000000000000000", UINT64_MAX, std::nullopt},
      {"100", 0xFF, std::nullopt},
      {"", UINT64_MAX, std::nullopt},
      {"+", UINT64_MAX, std::nullopt},
      {"0x10", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {"g", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"\xEF\xBC\xA1", UINT64_MAX, std::nullopt},  // full-width A
  };
  // 100 with max 0xFF is refused at its third digit: 16 is already more than 255 / 16 = 15.
  // Sixteen f's just fit in 64 bits, and 1 with sixteen zeros is one too many.
  for (const auto& c : cases) EXPECT_EQ(base::parse_hex(c.in, c.max), c.value) << c.in;
  // The neighbours of each range, and a letter beyond the digits.
  const std::pair<char32_t, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                             {'/', -1}, {':', -1}, {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1},
                                             {U'\uFF21', -1}, {U'\U00000130', -1}};
  // U+0130 has the low byte 0x30, the code of '0', so it would read as 0 if the character were
  // narrowed to 8 bits.
  for (auto [c, value] : digits) EXPECT_EQ(base::hex_digit(c), value) << uint32_t(c);
}
