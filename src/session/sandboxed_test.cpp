#include "session/sandboxed.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace zezozuzizovu {
namespace {

TEST(PidReport, OnlyAWholeLineOfDigitsInRangeIsAPid) {
  struct Case {
    std::string text;
    std::optional<uint32_t> pid;
    std::string error;  // outermost message when it throws
  } cases[] = {
      {"", std::nullopt, ""},
      {"42", std::nullopt, ""},  // no newline yet: the launcher is still writing
      {"42\n", 42, ""},
      {"+42\nrest", 42, ""},
      {"2147483647\n", 2147483647u, ""},
      {"0\n", std::nullopt, "invalid sandbox init PID 0"},
      {"2147483648\n", std::nullopt, "invalid sandbox init PID 2147483648"},
      {"-5\n", std::nullopt, "invalid sandbox init PID notification"},
      {"+\n", std::nullopt, "invalid sandbox init PID notification"},
      {"\n", std::nullopt, "invalid sandbox init PID notification"},
      {"4294967296\n", std::nullopt, "invalid sandbox init PID notification"},
      {"12 \n", std::nullopt, "invalid sandbox init PID notification"},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(parse_pid_report(c.text), c.pid) << c.text;
      EXPECT_EQ(c.error, "") << c.text;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace zezozuzizovu
