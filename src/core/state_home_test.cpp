/*
 * Checks the order in which the home directory is chosen, the modes of created directories and
 * when a session socket is used. The tests change real environment variables of the process, so
 * the fixture saves them when it is constructed and restores them when it is destroyed. Each test
 * works below its own temporary root, which TearDown removes.
 */
#include "core/state_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/error.hpp"
#include "core/identity.hpp"

namespace zezozuzizovu {
namespace {

namespace fs = std::filesystem;

// Saves and restores the variables a test changes.
class Env {
 public:
  // Takes the values at construction, before a test can change them. A variable that a test sets
  // has to be in this list, or its change leaks into later tests.
  explicit Env(std::vector<std::string> names) {
    for (auto& n : names) {
      const char* v = std::getenv(n.c_str());
      // The value is copied, since the pointer from getenv may not survive a later setenv. A
      // variable that was unset is stored as nullopt, which differs from an empty one.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~Env() {
    for (auto& [n, v] : saved_) {
      if (v) setenv(n.c_str(), v->c_str(), 1);
      else unsetenv(n.c_str());
    }
  }
  static void set(const char* n, const char* v) {
    // A null value removes the variable; an empty string sets it to empty. The tests need both.
    if (v) setenv(n, v, 1);
    else unsetenv(n);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class StateHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/statehome.XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  // Initialized before SetUp runs and destroyed after TearDown, so it encloses everything a test
  // does.
  Env env_{{"HOME", "DUNECELL_HOME", "DUNECELL_SOCKET", "FERROWLIGHT_HOME"}};
  ProgramIdentity id_ = identity_from_program_path("dunecell");
};

TEST_F(StateHomeTest, HomeOptionWinsAndIgnoresTheSessionSocket) {
  Env::set("DUNECELL_HOME", (root_ / "var").c_str());
  Env::set("DUNECELL_SOCKET", "/run/s.sock");
  // Neither directory exists yet, so this also covers creating the missing parent.
  auto h = resolve_home(root_ / "a" / "b", id_);
  EXPECT_EQ(h.home, root_ / "a" / "b");
  EXPECT_FALSE(h.session_socket);
  struct stat st {};
  ASSERT_EQ(stat(h.home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The variable's directory must not even be created when the option decides.
  EXPECT_FALSE(fs::exists(root_ / "var"));
}

TEST_F(StateHomeTest, VariableThenHomeDirectory) {
  Env::set("HOME", root_.c_str());
  Env::set("DUNECELL_SOCKET", nullptr);
  Env::set("DUNECELL_HOME", (root_ / "var").c_str());
  EXPECT_EQ(resolve_home(std::nullopt, id_).home, root_ / "var");
  // An empty variable counts as unset, never as the current directory.
  Env::set("DUNECELL_HOME", "");
  EXPECT_EQ(resolve_home(std::nullopt, id_).home, root_ / ".dunecell");
  Env::set("DUNECELL_HOME", nullptr);
  EXPECT_EQ(resolve_home(std::nullopt, id_).home, root_ / ".dunecell");
  Env::set("FERROWLIGHT_HOME", nullptr);
  // The same HOME leads to another folder because the identity supplies the directory name.
  EXPECT_EQ(resolve_home(std::nullopt, plain_identity()).home, root_ / ".ferrowlight");
}

TEST_F(StateHomeTest, SessionSocketOnlyWhenSetAndNotEmpty) {
  Env::set("HOME", root_.c_str());
  Env::set("DUNECELL_HOME", nullptr);
  Env::set("DUNECELL_SOCKET", "/run/s.sock");
  auto h = resolve_home(std::nullopt, id_);
  EXPECT_EQ(h.session_socket, fs::path("/run/s.sock"));
  EXPECT_EQ(control_socket_path(h), "/run/s.sock");
  Env::set("DUNECELL_SOCKET", "");
  h = resolve_home(std::nullopt, id_);
  // An empty socket variable must give no socket at all, so that the client falls back to the one
  // in its home.
  EXPECT_FALSE(h.session_socket);
  EXPECT_EQ(control_socket_path(h), root_ / ".dunecell" / "sock");
}

// Another command (a client `ls`) must never loosen or tighten a folder it
// did not make: the daemon's own check is what refuses a shared one.
TEST_F(StateHomeTest, AnExistingFolderKeepsItsModeAndANewOneIsPrivate) {
  const fs::path shared = root_ / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // mkdir's mode is reduced by the umask, so the shared mode is set with a separate chmod.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  resolve_home(shared, id_);
  struct stat st {};
  ASSERT_EQ(stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  const fs::path fresh = shared / "fresh";
  // The open mode of the parent must not carry over to the new folder.
  resolve_home(fresh, id_);
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(StateHomeTest, Failures) {
  Env::set("HOME", nullptr);
  Env::set("DUNECELL_HOME", nullptr);
  try {
    resolve_home(std::nullopt, id_);
    ADD_FAILURE() << "resolved without HOME";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.chain(), std::vector<std::string>{"HOME is not set"});
  }
  // A regular file stands where a parent directory is needed, so creation fails even for root.
  std::ofstream(root_ / "file") << "x";
  try {
    resolve_home(root_ / "file" / "sub", id_);
    ADD_FAILURE() << "created a directory under a file";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "creating " + (root_ / "file" / "sub").string());
    // The chain has the "creating" line and, below it, the system's reason, whose wording is not
    // checked.
    EXPECT_EQ(e.chain().size(), 2u);
  }
}

}  // namespace
}  // namespace zezozuzizovu
