/*
 * Checks that joining a sandbox turns down bad input with an exact message before anything has
 * changed. Refusals are caught, flattened to one line with their context and compared whole. The
 * tests cover opening the namespaces of a PID, entering them, and converting the environment on
 * its own.
 */
#include "sandbox/join.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace ferrowlight_sandbox {
namespace {

// A call that does not throw gives "(no error)", which matches no expected message and so fails
// the comparison.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.one_line();
  }
  return "(no error)";
}

TEST(SandboxJoin, PidsThatNameNoProcessAreRefusedBeforeAnythingIsOpened) {
  EXPECT_EQ(error_of([] { open_sandbox_namespaces(0); }), "invalid sandbox init PID 0");
  EXPECT_EQ(error_of([] { open_sandbox_namespaces(-4); }), "invalid sandbox init PID -4");
  // Above the highest PID Linux allows (4194304), so no such /proc entry can exist.
  EXPECT_EQ(error_of([] { open_sandbox_namespaces(2'000'000'000); }),
            "opening /proc/2000000000: No such file or directory (os error 2)");
}

// Our own namespaces stand in for a sandbox: every refusal below comes
// before any namespace is entered, so the test process is left as it was.
TEST(SandboxJoin, BadCommandsDirectoriesAndEnvironmentsAreRefusedUntouched) {
  struct Case {
    std::string cwd;
    EnvPairs env;
    std::vector<std::string> command;
    std::string error;
  };
  // Strings with a zero byte are built with an explicit length; a plain literal would end at the
  // zero.
  const std::vector<Case> cases{
      {"/", {}, {}, "sandbox join needs a command"},
      {"/", {}, {"", "x"}, "sandbox join needs a command"},
      {"work", {}, {"/bin/true"}, "sandbox join cwd must be absolute"},
      {"", {}, {"/bin/true"}, "sandbox join cwd must be absolute"},
      {"/", {{"A=B", "1"}}, {"/bin/true"}, "invalid environment name \"A=B\""},
      {"/", {{"", "1"}}, {"/bin/true"}, "invalid environment name \"\""},
      {"/", {{"OK", "1"}, {"A=\"\n", "1"}}, {"/bin/true"}, "invalid environment name \"A=\\\"\\n\""},
      {"/", {}, {"/bin/true", std::string("a\0b", 3)}, "command contains NUL: a word holds a NUL byte at position 1"},
      {std::string("/a\0b", 4), {}, {"/bin/true"}, "cwd contains NUL: the path holds a NUL byte at position 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { enter_sandbox(open_sandbox_namespaces(getpid()), c.cwd, c.env, 0, 0, c.command); }),
              c.error)
        << c.cwd;
  }
}

TEST(SandboxJoin, EnvironmentPairsPassUnchangedUnlessTheyHoldNul) {
  // Repeated names, empty values and "=" inside a value are all kept, in order.
  const EnvPairs ok{{"PATH", "/bin"}, {"EMPTY", ""}, {"PATH", "/usr/bin"}, {"X", "a=b"}};
  EXPECT_EQ(env_to_cstrings(ok), ok);
  EXPECT_EQ(error_of([] { env_to_cstrings({{"V", std::string("a\0", 2)}}); }),
            "the value of V holds a NUL byte at position 1");
}

}  // namespace
}  // namespace ferrowlight_sandbox
