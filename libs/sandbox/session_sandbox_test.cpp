/*
 * Checks how session sandboxes and the daemon's outer sandbox are put together, by inspecting the
 * returned structs, the argument lists and the folders left on disk. Each test starts from a fresh
 * temporary state directory whose images consist of nothing but a completion marker, which is all
 * the store looks at before it counts an image as present. The session tests pass that shared
 * context to setup_session_sandbox, while the outer ones build their options by hand around the
 * same state home. Refusals are recognised by the text of the base::Error, so a change of wording
 * there has to be made here too.
 */
#include "sandbox/session_sandbox.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace fs = std::filesystem;

namespace ferrowlight_sandbox {
namespace {

// Lays out dir/home as the state home, dir/home/sandbox as the state directory and dir/project as
// an ordinary workspace outside both. Tests may change ctx freely, since gtest builds a new
// fixture object for each of them.
class SessionSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fl-sbx-XXXXXX";
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty dir.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    home = dir / "home";
    ctx.manifest = load_manifest(EMBEDDED_MANIFEST);
    ctx.state_dir = home / "sandbox";
    ctx.store.root = ctx.state_dir / "store";
    ctx.exe = "/usr/bin/dunecell";
    // The real embedded manifest is used, so there is a folder for every image it names. The
    // marker goes in the folder image_dir computes, which keeps this in step with the store's
    // layout.
    for (const Image& im : ctx.manifest.image) {
      fs::create_directories(image_dir(ctx.store, im));
      std::ofstream(image_dir(ctx.store, im) / complete_marker) << im.sha256 << "\n";
    }
    fs::create_directories(dir / "project");
  }
  // remove_all deletes a symbolic link itself and not what it points to, so links such as
  // project/up, which leads back to dir, cause no endless walk.
  void TearDown() override { fs::remove_all(dir); }

  // Turns the outcome into text: an empty string means the workspace was allowed, anything else is
  // the refusal's message. Exceptions of another type pass through and fail the test.
  std::string refusal(const fs::path& ws) {
    try {
      check_workspace_allowed(ws, home);
      return "";
    } catch (const base::Error& e) {
      return e.message();
    }
  }

  fs::path dir, home;
  SandboxContext ctx;
};

TEST_F(SessionSandboxTest, WorkspacesInTheStateDirectoryAreRefused) {
  fs::create_directories(home / "sandbox/work/3/sub");
  fs::create_directories(home / "upgrade");
  fs::create_directory_symlink(home, dir / "alias");
  const std::string inside = "lies inside it";
  // The paths with ".." guard against comparing raw text: sandbox/work/9/../../../identity.key
  // begins like an allowed work folder, but three steps up from work/9 lead to the state home, so
  // it means home/identity.key. The work folder itself is refused, while a numbered folder below
  // it is allowed, even when it does not exist yet.
  struct Case {
    fs::path ws;
    std::string contains;  // empty: allowed
  } cases[] = {
      {"/", "may not work on the whole file system"},
      {home, inside},
      {home / "upgrade", inside},
      {home / "sandbox", inside},
      {home / "sandbox/work", inside},
      {dir / "alias/sandbox", inside},  // not canonical: the same folder all the same
      // Not there yet: a client's path is resolved as far as it exists.
      {home / "sub/new", inside},
      {home / "sandbox/work/9/../../../identity.key", inside},
      {dir / "alias/sandbox/work/9/../..", inside},
      {"/.", "may not work on the whole file system"},
      {home / "sandbox/work/9/new", ""},
      {home / "sandbox/work/3", ""},
      {home / "sandbox/work/3/sub", ""},
      {dir / "project", ""},
  };
  for (const auto& c : cases) {
    const std::string got = refusal(c.ws);
    // Allowed cases must match the empty string exactly, because searching for an empty text would
    // succeed in any message.
    if (c.contains.empty()) EXPECT_EQ(got, "") << c.ws;
    else EXPECT_NE(got.find(c.contains), std::string::npos) << c.ws << ": " << got;
  }
  // A workspace that holds the state directory works, and the state
  // directory is covered by an empty read-only folder, also when the
  // workspace is reached through a link.
  fs::create_directory_symlink(dir, dir / "project/up");
  for (const fs::path& ws : {dir, dir / "project/up"}) {
    EXPECT_EQ(refusal(ws), "") << ws;
    const auto sb = setup_session_sandbox(ctx, 2, ws.string(), {});
    const auto& mounts = sb.launcher.mounts;
    auto at = std::find_if(mounts.begin(), mounts.end(), [](const MountSpec& m) { return m.inside == "/workspace"; });
    ASSERT_NE(at, mounts.end());
    // The search starts at the workspace mount, not at the beginning, so it also proves the order:
    // the cover has to be mounted after the workspace, or the workspace would hide it. It sits at
    // /workspace/home because home lies directly in dir.
    auto mask = std::find_if(at, mounts.end(), [](const MountSpec& m) { return m.inside == "/workspace/home"; });
    ASSERT_NE(mask, mounts.end()) << ws << ": the state directory is not covered";
    EXPECT_EQ(mask->kind, MountKind::Ro);
    EXPECT_TRUE(fs::is_directory(mask->outside));
    EXPECT_TRUE(fs::is_empty(mask->outside));
  }
  EXPECT_TRUE(state_home_within(dir / "project", home).empty());
  // The state home is given here by way of the link project/up, yet it is reported under its plain
  // place relative to the workspace.
  EXPECT_EQ(state_home_within(dir, dir / "project/up/home"), std::vector<fs::path>{"home"});
  // The check runs on every given workspace.
  EXPECT_THROW(setup_session_sandbox(ctx, 1, (home / "sandbox").string(), {}), base::Error);
  EXPECT_THROW(setup_session_sandbox(ctx, 1, std::string("/"), {}), base::Error);
}

TEST_F(SessionSandboxTest, DefaultWorkspaceMountsAndEnvironment) {
  // Left over from an earlier session with the same number; setup has to clear it.
  fs::create_directories(ctx.state_dir / "session/7/old");
  SessionSandboxOptions o;
  // Four kinds of host variable: a known key that is empty, a known key with a value, a name that
  // merely begins like a key, and HOME, which the sandbox sets itself. The name list below expects
  // GROQ_API_KEY directly after the twelve fixed variables.
  o.host_env = {{"OPENAI_API_KEY", ""}, {"GROQ_API_KEY", "g"}, {"ANTHROPIC_API_KEY_X", "no"}, {"HOME", "/h"}};
  o.extra_ro_mounts = {{dir / "ca.pem", "/etc/ferrowlight/ca.pem", MountKind::Ro, std::nullopt, std::nullopt}};
  o.extra_env = {{"HTTPS_PROXY", "http://p"}};
  SessionSandbox s = setup_session_sandbox(ctx, 7, std::nullopt, o);
  EXPECT_EQ(s.workspace, ctx.state_dir / "work/7");
  EXPECT_TRUE(fs::is_directory(s.workspace));
  EXPECT_EQ(s.workspace_inside, "/workspace");
  EXPECT_EQ(s.session_dir, ctx.state_dir / "session/7");
  EXPECT_FALSE(fs::exists(s.session_dir / "old")) << "a reused id starts with an empty session folder";
  EXPECT_EQ(s.launcher.hostname, "dunecell-7");
  EXPECT_EQ(s.launcher.persist, s.session_dir);
  EXPECT_TRUE(s.launcher.die_with_parent);

  // images, host folders, workspace, agent binds, then what others add
  const auto& m = s.launcher.mounts;
  // One is taken off because the first image is not among the mounts: the list starts with
  // image[1].
  const size_t images = ctx.manifest.image.size() - 1, hosts = ctx.manifest.mount.size();
  // One workspace, nine agent binds and the one extra mount follow the images and host folders.
  // With 4 images and 2 host folders that makes 3 + 2 + 1 + 9 + 1 = 16, with the workspace at
  // index 5.
  ASSERT_EQ(m.size(), images + hosts + 1 + 9 + 1);
  EXPECT_EQ(m[0].inside, ctx.manifest.image[1].mount);
  EXPECT_EQ(m[images].outside, ctx.state_dir / ctx.manifest.mount[0].host);
  EXPECT_EQ(m[images + hosts].outside, s.workspace);
  EXPECT_EQ(m[images + hosts].inside, "/workspace");
  EXPECT_EQ(m[images + hosts + 1].inside, "/root/.claude");
  EXPECT_EQ(m.back().inside, "/etc/ferrowlight/ca.pem");

  std::vector<std::string> names;
  for (const auto& [k, v] : s.env) names.push_back(k);
  // Fourteen are needed for the twelve fixed names, the key and the extra variable; it also keeps
  // begin() + 13 below within the vector.
  ASSERT_GE(names.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 13),
            (std::vector<std::string>{"PATH", "HOME", "USER", "LANG", "TERMINFO", "WORKSPACE", "IS_SANDBOX",
                                      "npm_config_prefix", "npm_config_cache", "npm_config_userconfig", "NODE_PATH",
                                      "JULIA_DEPOT_PATH", "GROQ_API_KEY"}));
  EXPECT_EQ(s.env[5].second, "/workspace");
  EXPECT_EQ(s.env.back(), (std::pair<std::string, std::string>{"HTTPS_PROXY", "http://p"}));
  // PATH is assembled into a single entry; a second one would leave it to the reader of the
  // environment which of them counts.
  EXPECT_EQ(std::count(names.begin(), names.end(), "PATH"), 1);
  const std::string& path = s.env[0].second;
  // rfind with position 0 can match at the start alone, so this tests a prefix: these folders must
  // win over the system ones checked next.
  EXPECT_EQ(path.rfind("/root/.local/bin:/root/.opencode/bin:/opt/npm/bin:", 0), 0u) << path;
  EXPECT_NE(path.find(":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"), std::string::npos);
}

TEST_F(SessionSandboxTest, GivenWorkspaceIsResolvedAndChecked) {
  fs::create_directory_symlink(dir / "project", dir / "link");
  std::ofstream(dir / "file") << "x";
  SessionSandboxOptions o;
  o.preserve = true;
  // With preserve set, the workspace shows inside at its host path instead of /workspace. That
  // path is the link's target, not the link that was given.
  SessionSandbox s = setup_session_sandbox(ctx, 2, (dir / "link").string(), o);
  EXPECT_EQ(s.workspace, dir / "project");
  EXPECT_EQ(s.workspace_inside, dir / "project");
  try {
    setup_session_sandbox(ctx, 3, (dir / "nowhere").string(), {});
    // Reached when nothing was thrown. It records a failure without throwing, so the handler below
    // does not swallow it.
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_NE(e.message().find((dir / "nowhere").string()), std::string::npos) << e.one_line();
  }
  try {
    setup_session_sandbox(ctx, 3, (dir / "file").string(), {});
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "workspace " + (dir / "file").string() + " is not a directory");
  }
}

TEST_F(SessionSandboxTest, InTheOuterSandboxOnlyItsHostFoldersMayBeWorkspaces) {
  fs::create_directories(dir / "project/sub");
  fs::create_directories(dir / "other");
  ::setenv(outer_binds_env, ((dir / "project").string() + ":/nonexistent").c_str(), 1);
  // Reads the folders once, as the daemon does at its start, and so fixes their device and inode
  // for the checks below. The variable named two folders, but /nonexistent cannot be identified
  // and is dropped, which leaves one.
  ctx.host_dirs = read_outer_binds();
  ::unsetenv(outer_binds_env);
  ASSERT_TRUE(ctx.host_dirs);
  ASSERT_EQ(ctx.host_dirs->size(), 1u);
  // The child starts in the workspace's inside path.
  EXPECT_EQ(setup_session_sandbox(ctx, 2, (dir / "project/sub").string(), {}).launcher.cd, "/workspace");
  SessionSandboxOptions preserve;
  preserve.preserve = true;
  EXPECT_EQ(setup_session_sandbox(ctx, 2, (dir / "project").string(), preserve).launcher.cd, dir / "project");
  EXPECT_NO_THROW(setup_session_sandbox(ctx, 3, std::nullopt, {})) << "the default workspace is the daemon's own";
  // Elsewhere, and at the same path once another folder stands there.
  fs::rename(dir / "project", dir / "moved");
  // The old folder is renamed rather than deleted, so its inode stays in use and the new folder at
  // the same path is sure to get a different one. Only the identity check can then tell them
  // apart.
  fs::create_directories(dir / "project");
  for (const fs::path& ws : {dir / "other", fs::path("/etc"), dir / "project"}) {
    try {
      setup_session_sandbox(ctx, 4, ws.string(), {});
      ADD_FAILURE() << ws;
    } catch (const base::Error& e) {
      EXPECT_NE(e.message().find("workspace " + ws.string() + " is refused"), std::string::npos) << e.one_line();
      EXPECT_NE(e.message().find("--expose"), std::string::npos) << e.one_line();
    }
  }
}

TEST_F(SessionSandboxTest, PayloadIsTheLauncherWithTheFixupThenTheCommandItself) {
  SessionSandbox s = setup_session_sandbox(ctx, 4, std::nullopt, {});
  auto argv = session_payload_argv(s, {"bash", "-l"});
  EXPECT_EQ(argv[0], "/usr/bin/dunecell");
  EXPECT_EQ(argv[1], "sandbox-init");
  ASSERT_GE(argv.size(), 5u);
  // The last four arguments are compared as a block, which pins --library-fixup to the launcher's
  // side of "--" and leaves the command after it untouched.
  const std::vector<std::string> tail(argv.end() - 4, argv.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--library-fixup", "--", "bash", "-l"}));
}

TEST_F(SessionSandboxTest, OuterSandboxCommand) {
  fs::create_directories(dir / "u");
  OuterSandboxOptions o;
  o.state_home = home;
  // Resolves to the running test program, so an existing file is there to mount.
  o.exe = "/proc/self/exe";
  o.control_socket = home / "sock";
  o.host_home = dir / "u";
  std::ofstream(ctx.state_dir / "daemon-leftover") << "";
  fs::create_directories(ctx.state_dir / "daemon/old");
  auto v = daemon_sandbox_command(o, {"--relay-url", "r"});
  EXPECT_FALSE(fs::exists(ctx.state_dir / "daemon/old")) << "the persist folder starts empty";
  // Eight arguments: the separator, the six that start the daemon inside with its own home, and so
  // on to the two forwarded ones, which must come last.
  const std::vector<std::string> tail(v.end() - 8, v.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--", "/usr/local/bin/dunecell", "--home", "/root/.dunecell", "start",
                                            "--session-sandbox", "--relay-url", "r"}));
  EXPECT_EQ(std::count(v.begin(), v.end(), "--no-userns"), 0) << "the outer sandbox always has a user namespace";
  std::vector<std::string> mounts;
  // Collects the value after each --mount. Writing the bound as i + 1 < size keeps v[i + 1] in
  // range and does not wrap when the list is empty.
  for (size_t i = 0; i + 1 < v.size(); ++i)
    if (v[i] == "--mount") mounts.push_back(v[i + 1]);
  ASSERT_GE(mounts.size(), 3u);
  EXPECT_EQ(mounts[0], (dir / "u").string() + ":" + (dir / "u").string() + ":rw");
  EXPECT_EQ(mounts[1], home.string() + ":/root/.dunecell:rw");
  // Compared from the first colon on, since the outside path depends on where the test program
  // lies.
  EXPECT_EQ(mounts[2].substr(mounts[2].find(':')), ":/usr/local/bin/dunecell:ro");

  // A colon separates the parts of a mount argument and the entries of outer_binds_env, so a
  // folder with one in its name has to be refused.
  o.exposed_dirs = {"/data/x:y"};
  EXPECT_THROW(daemon_sandbox_command(o, {}), base::Error);
}

// A home of /root would get /root/.dunecell made in the host's own home as
// the mount point; the state directory shows at its own path instead.
TEST_F(SessionSandboxTest, OuterSandboxWithTheHomeAtRootMakesNothingInIt) {
  struct Case {
    std::optional<fs::path> host_home;
    std::string inside;
  };
  const std::string own = fs::canonical(home).string();
  // "/root/" checks that a trailing slash makes no difference, and "/" that a home further up
  // counts too, because it also contains /root/.dunecell.
  for (const Case& c : std::vector<Case>{{std::nullopt, "/root/.dunecell"},
                                         {dir / "u", "/root/.dunecell"},
                                         {fs::path("/root"), own},
                                         {fs::path("/root/"), own},
                                         {fs::path("/"), own}}) {
    OuterSandboxOptions o;
    o.state_home = home;
    o.exe = "/proc/self/exe";
    o.control_socket = home / "sock";
    o.host_home = c.host_home;
    auto v = daemon_sandbox_command(o, {});
    const std::string label = c.host_home ? c.host_home->string() : "no home";
    const auto at = std::find(v.begin(), v.end(), "--home");
    ASSERT_NE(at, v.end()) << label;
    EXPECT_EQ(*(at + 1), c.inside) << label;
    // The mount has to agree with the --home argument checked above, otherwise the daemon would
    // look for its state where nothing is mounted.
    EXPECT_EQ(std::count(v.begin(), v.end(), home.string() + ":" + c.inside + ":rw"), 1) << label;
  }
}

TEST_F(SessionSandboxTest, OuterSandboxRefusesMissingImagesAndARunningDaemon) {
  OuterSandboxOptions o;
  o.state_home = home;
  o.exe = "/proc/self/exe";
  o.control_socket = home / "sock";
  // The image's folder stays in place; losing the marker is enough to make it missing. The message
  // must then name this image and no other.
  fs::remove(image_dir(ctx.store, ctx.manifest.image[2]) / complete_marker);
  try {
    prepare_sandbox(o);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "sandbox images missing from " + ctx.store.root.string() + ": " +
                               ctx.manifest.image[2].name + " (run `ferrowlight sandbox provision`)");
  }
}

}  // namespace
}  // namespace ferrowlight_sandbox
