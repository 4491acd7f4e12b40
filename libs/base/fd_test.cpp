/*
 * Checks descriptor ownership and the descriptor helpers against the real kernel, asking fcntl,
 * fstat, lseek and /proc for the outcome. Several tests rely on the rule that a new descriptor
 * gets the lowest free number, so nothing else may open or close one between their steps. Failures
 * are compared as the full one-line error text.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/test_util.hpp"

namespace base {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }
using testing::has_cloexec;

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.one_line();
  }
  // Matches no expected error, so a call that wrongly succeeds fails the comparison.
  return "(no error)";
}

// A number that is surely not an open descriptor of this process.
int closed_number() {
  // The number stays closed only until the next open or dup, which will be given this same lowest
  // free number.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

TEST(UniqueFd, ClosesOnceAndHandsOverOnMove) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(raw));
  }
  // Both moves left their source at -1, so only c's destructor closed the descriptor.
  EXPECT_FALSE(is_open(raw));

  UniqueFd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int kept = d.release();
  EXPECT_FALSE(d);
  EXPECT_TRUE(is_open(kept));
  // d holds -1 here, so this adopts the number without closing anything; the next reset closes it.
  d.reset(kept);
  d.reset();
  EXPECT_FALSE(is_open(kept));
}

TEST(Memfd, StartsEmptyAtOffsetZeroWithCloexecAndItsName) {
  UniqueFd fd = create_memfd("ferrowlight-session-3");
  ASSERT_TRUE(fd);
  struct stat st{};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
  EXPECT_TRUE(has_cloexec(fd.get()));
  // The kernel shows a memfd as "/memfd:" plus its name, marked deleted because no directory holds
  // it.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd.get())),
            "/memfd:ferrowlight-session-3 (deleted)");
  ASSERT_EQ(::write(fd.get(), "abc", 3), 3);
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  char buf[4] = {};
  EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 3);
}

TEST(Memfd, NameWithNulFailsBeforeTheCall) {
  // The length is given because a view made from the bare literal would stop at the NUL and hold
  // just "bad".
  EXPECT_EQ(error_text([] { create_memfd(std::string_view("bad\0name", 8)); }),
            "nul byte found in provided data at position: 3");
}

TEST(Cloexec, SettingOrClearingTwiceSucceeds) {
  // Opened without O_CLOEXEC so that the first round clears a flag that is already clear.
  UniqueFd fd(::open("/dev/null", O_RDONLY));
  ASSERT_FALSE(has_cloexec(fd.get()));
  // Covers both repeats and both changes: clear twice, set, set again, clear.
  for (bool on : {false, false, true, true, false}) {
    set_cloexec(fd.get(), on);
    EXPECT_EQ(has_cloexec(fd.get()), on);
  }
}

TEST(Cloexec, NotADescriptorFailsAtTheRead) {
  for (int fd : {-1, closed_number()})
    EXPECT_EQ(error_text([fd] { set_cloexec(fd, true); }),
              fmt::format("fcntl(F_GETFD) on fd {}: Bad file descriptor (os error 9)", fd));
}

TEST(DupFd, CopyHasCloexecClearAndTheLowestFreeNumber) {
  UniqueFd original = create_memfd("dup-test");
  ASSERT_TRUE(has_cloexec(original.get()));
  // Taken after the memfd is open, so it is the number the dup below must receive.
  const int lowest = closed_number();
  UniqueFd copy(dup_fd(original.get()));
  EXPECT_EQ(copy.get(), lowest);
  EXPECT_FALSE(has_cloexec(copy.get()));
  // Both refer to one open file: the offset is shared.
  ASSERT_EQ(::write(original.get(), "xy", 2), 2);
  EXPECT_EQ(::lseek(copy.get(), 0, SEEK_CUR), 2);
}

TEST(DupFd, NotADescriptorFails) {
  EXPECT_EQ(error_text([] { dup_fd(-1); }), "dup of fd -1: Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace base
