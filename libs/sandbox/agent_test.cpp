/*
 * Checks the agent command lines as exact text and runs the profile setup on real directories
 * below /tmp. The profile test calls setup_agent_profile again and again on one state directory,
 * so its later steps depend on files left by the earlier ones. The link test lays symbolic links
 * where setup creates, writes or binds, and then looks at both the returned mounts and the disk.
 * Mounts are addressed by index in places, which ties these tests to the order setup returns.
 */
#include "sandbox/agent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace fs = std::filesystem;

namespace ferrowlight_sandbox {
namespace {

// A file that cannot be opened reads as "", so a missing file shows up as a content mismatch.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test a new, empty directory and removes it afterwards.
class AgentProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/fl-agent-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // remove_all deletes links themselves and does not go through them, so the planted ones need no
  // special care.
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST(AgentCommand, ArgumentsAreQuotedForTheShellAndJoinedWithSpaces) {
  struct Case {
    std::vector<std::string> args;
    std::string joined;
  } cases[] = {
      {{"a", "b c", "it's", ""}, "a 'b c' 'it'\\''s' ''"},
      {{"-x=1", "u@h:/p_q.r"}, "-x=1 u@h:/p_q.r"},
      {{"$HOME", "a;b", "*"}, "'$HOME' 'a;b' '*'"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto argv = agent_command(Agent::Gemini, c.args);
    // Fatal, because argv[3] is read below.
    ASSERT_EQ(argv.size(), 4u);
    EXPECT_EQ((std::vector<std::string>{argv[0], argv[1], argv[2]}),
              (std::vector<std::string>{"/bin/bash", "--login", "-c"}));
    // The text on both sides pins the arguments' place: right after the run command and before the
    // closing echo. With no arguments the space after --yolo stays, giving "gemini --yolo ; echo;
    // ".
    EXPECT_NE(argv[3].find("; gemini --yolo " + c.joined + "; echo; "), std::string::npos) << argv[3];
  }
}

TEST(AgentCommand, ScriptInstallsWhenMissingAndLeavesALoginShell) {
  const std::string s = agent_command(Agent::Codex, {"x"})[3];
  // Compared whole, so a change to the script's wording or quoting has to be repeated here.
  EXPECT_EQ(s,
            "if ! command -v codex >/dev/null 2>&1; then echo 'Installing codex...'; npm install -g @openai/codex || "
            "echo 'codex install failed; run: npm install -g @openai/codex'; hash -r; fi; codex "
            "--dangerously-bypass-approvals-and-sandbox x; echo; echo \"[dunecell] codex exited; this is a shell in "
            "the same sandbox (run 'codex --dangerously-bypass-approvals-and-sandbox' to start it again)\"; exec "
            "/bin/bash --login");
  EXPECT_EQ(login_shell_command(), (std::vector<std::string>{"/bin/bash", "--login"}));
}

// `shown` is the name as the message quotes it, with quotes and control characters escaped; it is
// read only for refused names.
TEST(ProfileName, TableOfNames) {
  struct Case {
    std::string name;
    bool ok;
    std::string shown;
  } cases[] = {
      {"work", true, ""},         {"a.b_c-1", true, ""},     {"", false, "\"\""},
      {".", false, "\".\""},      {"..", false, "\"..\""},    {"a/b", false, "\"a/b\""},
      {"a b", false, "\"a b\""},  {"q\"\n", false, "\"q\\\"\\n\""},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(validate_profile_name(c.name)) << c.name;
      continue;
    }
    try {
      validate_profile_name(c.name);
      // Without this an accepted bad name would leave the try block quietly and the case would
      // pass.
      ADD_FAILURE() << "accepted " << c.name;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "--profile must be letters, digits, '.', '_' or '-'; got " + c.shown);
    }
  }
}

TEST(ManagedFile, BlankOrHeaderedTextIsOurs) {
  const std::string header(managed_header);
  // Pins the header's length, which the 62-byte case below depends on. Files already written carry
  // this header, so changing it would make them count as the user's own.
  EXPECT_EQ(header.size(), 63u);
  struct Case {
    std::string text;
    bool managed;
  } cases[] = {
      {"", true},
      {" \n\t\r\n", true},
      {"\xc2\xa0\xe3\x80\x80", true},  // no-break and ideographic spaces
      {header + "[user]\n", true},
      {header.substr(0, 62), false},  // the newline is part of the header
      {"[user]\n" + header, false},
      {"x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_managed_file(c.text), c.managed) << c.text;
}

TEST(Gitconfig, DefaultIdentityAndHttpsRewrites) {
  EXPECT_EQ(gitconfig_text(std::nullopt),
            std::string(managed_header) +
                "[user]\n\tname = Sandbox User\n\temail = sandbox@users.noreply.github.com\n[url "
                "\"https://github.com/\"]\n\tinsteadOf = git@github.com:\n\tinsteadOf = ssh://git@github.com/\n");
  // Looks for the two identity lines alone; the rest of the text is covered by the comparison
  // above.
  EXPECT_NE(gitconfig_text(GitIdentity{"octo", "octo@x"}).find("\tname = octo\n\temail = octo@x\n"),
            std::string::npos);
}

// Goes from a first setup to repeated ones, then to user edits, a host home, a Codex session and a
// named profile. The state directory is kept throughout, so moving a step can change what the next
// one finds.
TEST_F(AgentProfile, ProfileMountsFilesAndOwnership) {
  const fs::path state = dir / "sandbox", home = dir / "home";
  // Present from the start, but it plays no part until host_home is set further down.
  fs::create_directories(home / ".codex");
  // Filled by position: workspace, workspace inside, profile, git identity, host home, agent.
  ProfileRequest r{"/home/u/p", "/workspace", std::nullopt, std::nullopt, std::nullopt, Agent::Claude};
  auto mounts = setup_agent_profile(state, "/a:/b", r);
  std::vector<std::string> inside;
  for (const auto& m : mounts) inside.push_back(m.inside.string());
  // The indexes used below refer to this order, with the project mount last at 8.
  EXPECT_EQ(inside, (std::vector<std::string>{"/root/.claude", "/root/.claude.json", "/root/.gemini", "/root/.codex",
                                              "/root/.opencode", "/root/.gitconfig", "/etc/claude-code",
                                              "/root/.bashrc", "/root/.claude/projects/-workspace"}));
  // Numbers 5 to 7 are the gitconfig, the /etc/claude-code directory and the bashrc, which
  // sessions may read but not write.
  EXPECT_EQ(mounts[5].kind, MountKind::Ro);
  EXPECT_EQ(mounts[6].kind, MountKind::Ro);
  EXPECT_EQ(mounts[7].kind, MountKind::Ro);
  EXPECT_EQ(mounts[0].kind, MountKind::Rw);
  EXPECT_EQ(mounts[8].outside, state / "claude_projects/-home-u-p");
  // The mount point for the project history, made inside the Claude home.
  EXPECT_TRUE(fs::is_directory(state / "claude/projects/-workspace"));
  EXPECT_EQ(slurp(state / "claude.json"), "{}");
  // The length stands in for the whole text, so editing claude_md means updating this number.
  EXPECT_EQ(slurp(state / "etc/claude-code/CLAUDE.md").size(), 1235u);
  EXPECT_EQ(slurp(state / "etc/bashrc"), bashrc_text("/a:/b"));
  EXPECT_NE(slurp(state / "etc/bashrc").find("export PATH=\"/a:/b\"\n"), std::string::npos);
  EXPECT_EQ(slurp(state / "npm/.npmrc"), "fund=false\naudit=false\nprogress=false\n");
  EXPECT_EQ(slurp(state / "claude/settings.json"), "{\"cleanupPeriodDays\": 99999}\n");

  // A managed file that already holds its text is not written again; one
  // whose text changed is replaced whole, a shorter text too.
  const fs::path bashrc = state / "etc/bashrc";
  // The second entry is the modification time. Set to one second after the epoch, it would jump to
  // the present if setup wrote the file again.
  const struct timespec long_ago[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, bashrc.c_str(), long_ago, 0), 0);
  setup_agent_profile(state, "/a:/b", r);
  struct stat st{};
  ASSERT_EQ(::stat(bashrc.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1) << "rewritten with the text it held";
  // "/a" makes a shorter file than "/a:/b", so a write that did not cut the file would leave an
  // old tail behind.
  setup_agent_profile(state, "/a", r);
  EXPECT_EQ(slurp(bashrc), bashrc_text("/a"));

  // The user's own edits survive; a blank gitconfig is rewritten.
  std::ofstream(state / "gitconfig") << "[user]\n\tname = mine\n";
  std::ofstream(state / "npm/.npmrc") << "mine\n";
  // A new identity is offered, yet the gitconfig without the header must stay as it is.
  r.git_identity = GitIdentity{"octo", "o@x"};
  setup_agent_profile(state, "/a", r);
  EXPECT_EQ(slurp(state / "gitconfig"), "[user]\n\tname = mine\n");
  EXPECT_EQ(slurp(state / "npm/.npmrc"), "mine\n");
  // Whitespace alone hands the file back to setup, and the identity set above now gets in.
  std::ofstream(state / "gitconfig") << "\n  \n";
  setup_agent_profile(state, "/a", r);
  EXPECT_EQ(slurp(state / "gitconfig"), gitconfig_text(r.git_identity));

  // The host's own codex home only for a codex session; then its history binds.
  r.host_home = home;
  // The agent is still Claude here, so the host's .codex is passed over although it exists.
  EXPECT_EQ(setup_agent_profile(state, "/a", r)[3].outside, state / "codex");
  r.agent = Agent::Codex;
  mounts = setup_agent_profile(state, "/a", r);
  EXPECT_EQ(mounts[3].outside, home / ".codex");
  // Eight fixed binds, the project mount and three for the Codex history make 12.
  ASSERT_EQ(mounts.size(), 12u);
  // With a host home the project history moves from claude_projects in the state directory to the
  // user's own .claude.
  EXPECT_EQ(mounts[8].outside, home / ".claude/projects/-home-u-p");
  EXPECT_EQ(mounts[9].outside, home / ".codex/workspace_history/-home-u-p/history.jsonl");
  EXPECT_EQ(mounts[9].inside, "/root/.codex/history.jsonl");
  // The history file did not exist before; setup has to create it so that there is something to
  // bind.
  EXPECT_TRUE(fs::is_regular_file(mounts[9].outside));
  EXPECT_TRUE(fs::is_directory(mounts[11].outside));

  r.profile = "work";
  // The profile redirects the Claude home, which is the first mount.
  EXPECT_EQ(setup_agent_profile(state, "/a", r)[0].outside, state / "profiles/work/claude");
  // The slash alone gets this name refused, before a path is built from it.
  r.profile = "../x";
  EXPECT_THROW(setup_agent_profile(state, "/a", r), base::Error);
}

// Links a session could have planted where the daemon creates, writes or
// binds: none is followed or written through, and the creation still works
// without the binds they spoil.
TEST_F(AgentProfile, PlantedLinksAreNeitherFollowedNorWrittenThrough) {
  const fs::path state = dir / "sandbox", home = dir / "home", secret = dir / "secret";
  fs::create_directories(secret);
  fs::create_directories(home / ".claude");
  const fs::path hist = state / "codex/workspace_history/-home-u-p";
  fs::create_directories(hist);
  fs::create_directories(state / "claude/projects");
  fs::create_directories(state / "npm");
  // `at` is where the link is laid and `to` is its target. Dangling targets would come into being
  // if a write went through them; the live one would gain entries.
  struct Plant {
    fs::path at;
    fs::path to;
  } plants[] = {
      {state / "claude/settings.json", dir / "marker-settings"},  // dangling
      {state / "npm/.npmrc", dir / "marker-npmrc"},                // dangling
      {hist / "history.jsonl", dir / "marker-history"},            // dangling
      {hist / "sessions", secret},                                 // live
      {state / "claude/projects/-workspace", secret},              // live
      {home / ".claude/projects", secret},                         // live, on the way
      {home / ".codex", secret},                                   // live, the host's own home
  };
  // The targets need not exist for this call, so one loop lays both the dangling and the live
  // links.
  for (const auto& p : plants) fs::create_directory_symlink(p.to, p.at);
  ProfileRequest r{"/home/u/p", "/workspace", std::nullopt, std::nullopt, std::nullopt, Agent::Codex};
  // The first pass meets the links in the state directory alone. The second adds the host home,
  // where .codex is a link: setup falls back to the Codex directory in the state directory and
  // meets the history links there again.
  for (const bool with_home : {false, true}) {
    r.host_home = with_home ? std::optional<fs::path>(home) : std::nullopt;
    std::vector<MountSpec> mounts;
    // A link costs a mount and must not fail the whole setup.
    ASSERT_NO_THROW(mounts = setup_agent_profile(state, "/a", r)) << with_home;
    for (const auto& m : mounts) {
      ASSERT_TRUE(m.beneath) << m.outside;
      EXPECT_FALSE(fs::is_symlink(m.outside)) << m.outside;
      // Binds whose source is a planted link, or in the second pass is reached through one, must
      // be absent from the list.
      EXPECT_NE(m.inside, "/root/.codex/sessions");
      EXPECT_NE(m.inside, "/root/.codex/history.jsonl");
      EXPECT_NE(m.inside, "/root/.claude/projects/-workspace");
      EXPECT_NE(m.outside, home / ".codex");
      // The slash keeps a sibling that merely shares the root's prefix from passing.
      EXPECT_TRUE(fs::path(m.outside).string().starts_with(m.beneath->string() + "/")) << m.outside;
    }
    // Following the .claude/projects link, for instance, would have left a -home-u-p directory in
    // here.
    EXPECT_TRUE(fs::is_empty(secret)) << "written through a link";
    for (const char* marker : {"marker-settings", "marker-npmrc", "marker-history"})
      EXPECT_FALSE(fs::exists(dir / marker)) << marker;
    // The links must still be there: setup neither removes nor replaces them, and the second pass
    // needs them too.
    for (const auto& p : plants) EXPECT_TRUE(fs::is_symlink(p.at)) << p.at;
  }
}

TEST_F(AgentProfile, ListProfilesKeepsValidDirectoriesSorted) {
  // The `profiles` directory does not exist yet, which counts as an empty list.
  EXPECT_TRUE(list_profiles(dir).empty());
  // Created out of order to show the sorting; "x y" is a directory but not a valid profile name.
  for (const char* d : {"b", "a", "x y"}) fs::create_directories(dir / "profiles" / d);
  // A plain file and a link to a real profile both have valid names, so they are left out for
  // their type alone.
  std::ofstream(dir / "profiles/c") << "";
  fs::create_directory_symlink(dir / "profiles/a", dir / "profiles/d");
  EXPECT_EQ(list_profiles(dir), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace ferrowlight_sandbox
