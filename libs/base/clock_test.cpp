/*
 * Checks the two clock readings against the epoch and each other.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Clock, CountsFromTheEpoch) {
  const uint64_t s = base::unix_seconds(), ms = base::unix_millis();
  EXPECT_GT(s, 1'700'000'000u);
  // Seconds are read first and rounded down.
  EXPECT_LE(s * 1000, ms);
  EXPECT_LT(ms, (s + 5) * 1000);
}

}  // namespace
