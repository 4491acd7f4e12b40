#include <gtest/gtest.h>

#include "vt/test_util.hpp"

namespace vt {
namespace {

using test::make_terminal;
using test::plain;
using test::write;

TEST(Terminal, PlainTextAndWrap) {
  auto t = make_terminal(10, 3);
  ASSERT_TRUE(t);
  write(t.get(), "hello\r\nworld 1234567890abc");
  EXPECT_EQ(plain(t.get()), "hello\nworld 1234\n567890abc");
  EXPECT_EQ(test::format(t.get(), FORMAT_PLAIN, true, true), "hello\nworld 1234567890abc");
}

}  // namespace
}  // namespace vt
