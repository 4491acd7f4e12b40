#include "core/identity.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace zezozuzizovu {
namespace {

TEST(Identity, TheProgramNamePreselectsTheAgent) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"/usr/local/bin/codexcell", "codex"},
      {"./codexcell", "codex"},
      {"codexcell", "codex"},
      {"claudecell", "claude"},
      {"geminicell/", "gemini"},
      {"/x/opencodecell//", "opencode"},
      {"dunecell", std::nullopt},
      {"ClaudeCell", std::nullopt},
      {"claudecell2", std::nullopt},
      {"claudecell/..", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, agent] : cases) {
    auto id = identity_from_program_path(path);
    EXPECT_EQ(id.default_agent, agent) << path;
    // The name in messages never follows the program name.
    EXPECT_EQ(id.name, "dunecell") << path;
    EXPECT_TRUE(id.launcher);
  }
  auto id = identity_from_program_path("claudecell");
  EXPECT_EQ(id.state_dir, ".dunecell");
  EXPECT_EQ(id.home_env, "DUNECELL_HOME");
  EXPECT_EQ(id.socket_env, "DUNECELL_SOCKET");
}

TEST(Identity, PlainIdentityHasNoLauncherAndNoSocketVariable) {
  auto id = plain_identity();
  EXPECT_EQ(id.name, "ferrowlight");
  EXPECT_EQ(id.state_dir, ".ferrowlight");
  EXPECT_EQ(id.home_env, "FERROWLIGHT_HOME");
  EXPECT_FALSE(id.socket_env);
  EXPECT_FALSE(id.launcher);
}

// In a child process: the name is set once per process, and the other
// tests of this binary expect the plain one whatever order they run in.
TEST(Identity, ProgramNameIsSetOnce) {
  EXPECT_EXIT(
      {
        const bool plain_first = program_name() == "ferrowlight";
        set_program_name("dunecell");
        set_program_name("other");
        std::exit(plain_first && program_name() == "dunecell" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(program_name(), "ferrowlight");
}

}  // namespace
}  // namespace zezozuzizovu
