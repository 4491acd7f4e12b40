#include "sandbox/userns/userns_rootfs.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "sandbox/userns/userns_common.hpp"

namespace ferrowlight_sandbox::userns {
namespace {

TEST(OverlayDirName, IsTheLastComponentAndAHashOfTheWholePath) {
  EXPECT_EQ(overlay_dir_name("abc"), "abc-cf133a51");
  // Trailing slashes are not part of the name, but they are hashed.
  std::string with_slash = overlay_dir_name("/x/abc/");
  EXPECT_EQ(with_slash.substr(0, 4), "abc-");
  EXPECT_NE(with_slash, overlay_dir_name("/x/abc"));
  // Two paths with one last component keep apart; one path is stable.
  EXPECT_NE(overlay_dir_name("/opt/a/node"), overlay_dir_name("/opt/b/node"));
  EXPECT_EQ(overlay_dir_name("/opt/a/node"), overlay_dir_name("/opt/a/node"));
}

TEST(OverlayDirName, BytesAboveAsciiHashAsSignedValues) {
  // Worked out apart from this code; 0xC3 counts as 0xFFFFFFC3.
  EXPECT_EQ(overlay_dir_name("/opt/nodejs"), "nodejs-a215b091");
  EXPECT_EQ(overlay_dir_name("\xC3\xA9"), "\xC3\xA9-b787a2dc");
}

TEST(MountTarget, LeadingSlashesOfTheInsidePathCollapseIntoOne) {
  settings().root_path = "/r";
  EXPECT_EQ(mount_target("/a/b"), "/r/a/b");
  EXPECT_EQ(mount_target("///a/b"), "/r/a/b");
  EXPECT_EQ(mount_target("a/b"), "/r/a/b");
  settings().root_path = "";
  EXPECT_EQ(mount_target("//etc/x"), "/etc/x");
}

TEST(MountTargetDeathTest, APathPastTheLimitEndsTheRunInsteadOfBeingCutShort) {
  settings().root_path = "/r";
  std::string inside = "/" + std::string(path_max, 'a');
  EXPECT_EXIT(mount_target(inside), testing::ExitedWithCode(1), "ABORTED \\(36: File name too long\\)!");
}

struct Entered {
  int status = -1;         // the child's exit status
  std::string stderr_text; // what it printed
  std::string seen;        // what it read at "/marker" after entering
};

// enter_root in a child of its own user and mount namespace, with a root
// that is a plain folder: pivot_root refuses a root that is not a mount.
Entered enter_plain_folder(bool privileged) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("enter_root." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "marker") << "new root";
  int err[2], out[2];
  EXPECT_EQ(pipe(err), 0);
  EXPECT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
    settings().root_path = dir.string();
    settings().verbose = true;
    settings().privileged = privileged;
    enter_root();
    char buf[64] = {};
    int fd = open("/marker", O_RDONLY);
    ssize_t n = fd < 0 ? 0 : read(fd, buf, sizeof buf);
    if (n > 0 && write(out[1], buf, static_cast<size_t>(n)) != n) _exit(2);
    _exit(0);
  }
  close(err[1]);
  close(out[1]);
  Entered e;
  char buf[4096];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) e.stderr_text.append(buf, static_cast<size_t>(n));
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) e.seen.append(buf, static_cast<size_t>(n));
  close(err[0]);
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  e.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::filesystem::remove_all(dir);
  return e;
}

TEST(EnterRoot, WithoutPivotRootAnUnprivilegedCallerFallsBackToChroot) {
  Entered e = enter_plain_folder(false);
  if (e.status == 77) GTEST_SKIP() << "this host makes no user namespace for us";
  EXPECT_EQ(e.status, 0) << e.stderr_text;
  EXPECT_EQ(e.seen, "new root");
  EXPECT_NE(e.stderr_text.find("--> chroot() used since pivot_root() errored with: [22] Invalid argument, "
                               "nested sandboxing unavailable\n"),
            std::string::npos)
      << e.stderr_text;
}

TEST(EnterRoot, WithoutPivotRootARootCallersSandboxDoesNotStart) {
  Entered e = enter_plain_folder(true);
  if (e.status == 77) GTEST_SKIP() << "this host makes no user namespace for us";
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.seen, "");
  EXPECT_NE(e.stderr_text.find(", ABORTED (22: Invalid argument)!\n"), std::string::npos) << e.stderr_text;
}

}  // namespace
}  // namespace ferrowlight_sandbox::userns
