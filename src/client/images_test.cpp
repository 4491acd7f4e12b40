/*
 * Checks the exact text and the throttling of progress_line. Times are offsets from the throttle's
 * own starting point, so no test sleeps or depends on the clock.
 */
#include "client/images.hpp"

#include <gtest/gtest.h>

namespace zezozuzizovu {
namespace {

namespace sb = ferrowlight_sandbox;
using namespace std::chrono_literals;

TEST(ImageProgress, DownloadLinesAreThrottledButTheLastAlwaysPrints) {
  sb::Image image;
  image.name = "rootfs";
  ProgressThrottle t;
  // Copied, because t.last moves with each printed download line while the offsets must keep one
  // origin.
  const auto start = t.last;
  auto line = [&](std::uint64_t done, std::optional<std::uint64_t> total, auto at) {
    return progress_line(t, sb::progress::Downloading{&image, done, total}, start + at);
  };
  EXPECT_EQ(line(1000, 12345678, 100ms), std::nullopt);
  // 499.9 ms is cut to 499, just under the limit.
  EXPECT_EQ(line(2000, 12345678, std::chrono::microseconds(499900)), std::nullopt);
  EXPECT_EQ(line(12345678, 12345678, 450ms), "\rrootfs                          12.3 /    12.3 MB");
  // The record moved to the printed line.
  EXPECT_EQ(line(5, 12345678, 900ms), std::nullopt);
  // 500 ms after the line printed at 450 ms, which is exactly enough.
  EXPECT_EQ(line(1500000, std::nullopt, 950ms), "\rrootfs                           1.5 MB");
}

// Passing t.last as the time means no wait at all, so these lines show that the throttle does not
// apply to them.
TEST(ImageProgress, FixedLines) {
  sb::Image image;
  image.name = std::string(30, 'n');
  ProgressThrottle t;
  const std::string name(30, 'n');
  EXPECT_EQ(progress_line(t, sb::progress::Verifying{&image}, t.last), "\r" + name + " verifying" + std::string(16, ' '));
  EXPECT_EQ(progress_line(t, sb::progress::Unpacking{&image}, t.last), "\r" + name + " unpacking" + std::string(16, ' '));
  EXPECT_EQ(progress_line(t, sb::progress::Ready{&image, "/s/images/x"}, t.last), "\r" + name + " ready: /s/images/x\n");
  // A long name is not cut; the numbers move right.
  EXPECT_EQ(progress_line(t, sb::progress::Downloading{&image, 1, 1}, t.last), "\r" + name + "     0.0 /     0.0 MB");
}

}  // namespace
}  // namespace zezozuzizovu
