#include "daemon/approval_table.hpp"

#include <gtest/gtest.h>

namespace zezozuzizovu {
namespace {

using namespace std::chrono_literals;

TEST(RefusalBurst, TenThousandRefusalsLogOneLineAndTheirCountOnce) {
  RefusalBurst burst;
  const auto t0 = RefusalBurst::Clock::time_point{} + 1h;
  size_t lines = 0, bytes = 0;
  for (int i = 0; i < 10000; ++i)
    for (const auto& line : burst.refused(t0 + i * 100us, "session 3 asked to join session 1's sandbox: full")) {
      ++lines;
      bytes += line.size();
    }
  EXPECT_EQ(lines, 1u);
  EXPECT_LT(bytes, 200u);
  // The next burst says how many the last one left out, then starts anew.
  const auto next = burst.refused(t0 + RefusalBurst::window + 1s, "again");
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0], "9999 more join requests were refused in the same burst");
  EXPECT_EQ(next[1], "refused: again");
  EXPECT_EQ(burst.taken(), std::nullopt);
  // A request taken ends the burst and carries its count.
  EXPECT_EQ(burst.refused(t0 + 1h, "x").size(), 1u);
  EXPECT_TRUE(burst.refused(t0 + 1h + 1s, "x").empty());
  EXPECT_EQ(burst.taken(), "1 more join request was refused in the same burst");
  EXPECT_EQ(burst.refused(t0 + 1h + 2s, "x").size(), 1u);
}

}  // namespace
}  // namespace zezozuzizovu
