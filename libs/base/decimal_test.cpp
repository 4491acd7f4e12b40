#include "base/decimal.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Decimal, ReadsDigitsAndRefusesEverythingElse) {
  struct Case {
    std::string in;
    uint64_t max;
    std::optional<uint64_t> value;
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
  for (const auto& c : cases) {
    EXPECT_EQ(base::parse_decimal(c.in, c.max), c.value) << c.in;
    const char* why = base::decimal_error(c.in, c.max);
    EXPECT_EQ(why ? std::string(why) : "", c.why ? std::string(c.why) : "") << c.in;
  }
}

}  // namespace
