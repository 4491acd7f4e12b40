/*
 * Checks that a call failing twice with EINTR is made a third time and its 7 returned, and that
 * another error is thrown at once with the formatted arguments and errno text.
 */
#include "base/syscall.hpp"

#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(Syscall, RetriesInterruptedCallsAndNamesTheFailedOne) {
  int calls = 0;
  const long r = base::retry_eintr([&]() -> long {
    if (++calls < 3) {
      errno = EINTR;
      return -1;
    }
    return 7;
  });
  EXPECT_EQ(r, 7);
  EXPECT_EQ(calls, 3);
  char buf[4];
  try {
    (void)base::checked_call([&] { return ::read(-1, buf, sizeof buf); }, "read(fd {}, {} bytes)", -1, sizeof buf);
    FAIL() << "a read of no descriptor succeeded";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.one_line(), "read(fd -1, 4 bytes): Bad file descriptor (os error 9)");
  }
}

}  // namespace
