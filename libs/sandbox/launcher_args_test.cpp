/*
 * Checks the option words rendered from sandbox settings, the colon check on paths, and the
 * launcher mode's exit status and messages. The rendering tests compare whole word lists, so a
 * changed order fails as well as a changed word. The launcher mode runs in a forked child through
 * run_init_main, which collects its standard error and status; the NUL case uses a death test
 * instead, because it ends the process.
 */
#include "sandbox/launcher_args.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace ferrowlight_sandbox {
namespace {

using Words = std::vector<std::string>;

// userxattr is the one flag that is on by default; unset optional fields and an empty mount list
// leave no words at all.
TEST(LauncherArgs, DefaultsRenderTheRootTheWorkingDirectoryUserxattrAndTheIds) {
  EXPECT_EQ(launcher_args(LauncherArgs("/r")),
            (Words{"--rootfs", "/r", "--cd", "/", "--userxattr", "--uid", "0", "--gid", "0"}));
}

// verbose is set last here yet comes out first: the order of assignment has no effect, only the
// order of the mount calls does. The gid is the largest 32-bit value, which must not turn negative
// in the text.
TEST(LauncherArgs, EveryFieldRendersInTheFixedOrder) {
  LauncherArgs a = LauncherArgs("/img/root")
                       .mount("/home/u/proj", "/workspace", MountKind::Rw)
                       .mount("/store/node", "/opt/node", MountKind::Ov)
                       .with_kvm();
  a.cd = "/workspace";
  a.persist = "/state/session/1";
  a.hostname = "dunecell-1";
  a.uid = 1000;
  a.gid = 4294967295u;
  a.notify_fd = 3;
  a.die_with_parent = true;
  a.verbose = true;
  EXPECT_EQ(launcher_args(a),
            (Words{"--verbose", "--rootfs", "/img/root", "--cd", "/workspace", "--mount", "/home/u/proj:/workspace:rw",
                   "--mount", "/store/node:/opt/node:ov", "--mount", "/dev/kvm:/dev/kvm:rw", "--persist",
                   "/state/session/1", "--userxattr", "--hostname", "dunecell-1", "--uid", "1000", "--gid",
                   "4294967295", "--notify-fd", "3", "--die-with-parent"}));
}

// Calls mount on a named object, so this also covers the & overload, where chained calls change
// `a` itself.
TEST(LauncherArgs, MountKindsHaveTheLauncherTexts) {
  LauncherArgs a("/r");
  a.userxattr = false;
  a.mount("/a", "/a", MountKind::Rw).mount("/b", "/b", MountKind::Ro).mount("/c", "/c", MountKind::Ov);
  a.mount("/d", "/d", MountKind::Rov);
  EXPECT_EQ(launcher_args(a), (Words{"--rootfs", "/r", "--cd", "/", "--mount", "/a:/a:rw", "--mount", "/b:/b:ro",
                                     "--mount", "/c:/c:ov", "--mount", "/d:/d:rov", "--uid", "0", "--gid", "0"}));
}

TEST(LauncherArgs, NotifyDescriptorRendersSigned) {
  LauncherArgs a("/r");
  a.notify_fd = -1;
  Words w = launcher_args(a);
  ASSERT_GE(w.size(), 2u);
  // The flags rendered after --notify-fd are off by default, so the pair is at the end of the
  // list.
  EXPECT_EQ(Words(w.end() - 2, w.end()), (Words{"--notify-fd", "-1"}));
}

TEST(LauncherArgs, PathsThatAreNotUtf8AreRenderedWithReplacementCharacters) {
  struct Case {
    std::string raw;
    std::string text;
  };
  // The UTF-8 bytes of U+FFFD.
  const std::string r = "\xEF\xBF\xBD";
  // The literals are split before "b" because b is a hex digit and would otherwise be read as part
  // of the escape. For the surrogate, A0 may not follow ED, so none of the three bytes joins
  // another and each gives its own replacement.
  const Case cases[] = {
      {"/plain/path", "/plain/path"},
      {"/caf\xC3\xA9/\xF0\x9F\x98\x80", "/caf\xC3\xA9/\xF0\x9F\x98\x80"},
      {"/a\xFF" "b", "/a" + r + "b"},
      {"/a\xE2\x82" "b", "/a" + r + "b"},           // a sequence cut short is one replacement
      {"/a\xC0\x80", "/a" + r + r},                 // overlong form
      {"/a\xED\xA0\x80", "/a" + r + r + r},         // surrogate
      {"/a\xF4\x90\x80\x80", "/a" + r + r + r + r}, // past U+10FFFF
      {"/a\xE2\x82", "/a" + r},                     // cut short at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_text(c.raw), c.text) << c.raw;
    // Word 1 is the value of --rootfs, as verbose is off and nothing precedes the option.
    EXPECT_EQ(launcher_args(LauncherArgs(c.raw))[1], c.text) << c.raw;
  }
}

TEST(LauncherArgs, PathsWithAColonAreRefusedNamingThePath) {
  EXPECT_NO_THROW(check_mount_paths(LauncherArgs("/r").mount("/home/u/a", "/workspace", MountKind::Rw)));
  struct Case {
    LauncherArgs args;
    std::string path;
  };
  // Each case names the path the message must carry. In the last one the first mount passes and
  // the second has two bad paths, of which the outside one is reported.
  const Case cases[] = {
      {LauncherArgs("/r").mount("/home/u/a:b", "/workspace", MountKind::Rw), "/home/u/a:b"},
      {LauncherArgs("/r").mount("/home/u/a", "/work:space", MountKind::Rw), "/work:space"},
      {LauncherArgs("/store/a:b/root"), "/store/a:b/root"},
      // The root is looked at first, then each mount's outside and inside path.
      {LauncherArgs("/x:1").mount("/y:2", "/z:3", MountKind::Ro), "/x:1"},
      {LauncherArgs("/r").mount("/ok", "/ok", MountKind::Ro).mount("/y:2", "/z:3", MountKind::Ro), "/y:2"},
  };
  for (const Case& c : cases) {
    try {
      check_mount_paths(c.args);
      ADD_FAILURE() << "accepted " << c.path;
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), "path " + c.path + " contains ':', which the sandbox mount syntax cannot carry");
    }
  }
}

// Runs sandbox_init_main in a child process (it changes the environment and
// may end the process) and returns its status and standard error.
std::pair<int, std::string> run_init_main(const Words& args) {
  int err[2];
  EXPECT_EQ(pipe(err), 0);
  // The child has only the forking thread, which sandbox_init_main requires.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    close(err[0]);
    // _exit skips the exit handlers and buffered output the child inherited from the test program.
    _exit(sandbox_init_main(args));
  }
  // While the parent held this write end open, the read loop would never see the end of the pipe.
  close(err[1]);
  std::string text;
  char buf[4096];
  // Reads to the end before waiting: a child that filled the pipe would block, and waitpid with
  // it.
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(err[0]);
  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, 0), pid);
  // A child ended by a signal gives -1, which no exit status can equal.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, text};
}

TEST(SandboxInitMain, NoArgumentsReportTheMissingCommandWithStatusOne) {
  auto [status, text] = run_init_main({});
  EXPECT_EQ(status, 1);
  EXPECT_THAT(text, testing::StartsWith("No <cmd> given!\nUsage: sandbox --rootfs <dir> [--cd <dir>] "));
}

TEST(SandboxInitMain, TheLauncherIsNamedInItsDiagnostics) {
  auto [status, text] = run_init_main({"--bogus"});
  EXPECT_EQ(status, 0);
  EXPECT_THAT(text, testing::StartsWith("ferrowlight-sandbox-init: unrecognized option '--bogus'\nUsage: "));
}

TEST(SandboxInitMainDeathTest, AnArgumentWithNulIsAnInvariantFailure) {
  // The explicit length 3 keeps the NUL and the b; from the bare literal the string would be just
  // "a".
  EXPECT_DEATH(sandbox_init_main({std::string("a\0b", 3)}), "argument contains NUL");
}

}  // namespace
}  // namespace ferrowlight_sandbox
