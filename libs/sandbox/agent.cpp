// Agent command lines and the agents' home state. The files written here
// live in the sandbox state directory and outlast every session; the ones
// marked as managed are ours to rewrite until the user takes them over.
#include "sandbox/agent.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "sandbox/beneath.hpp"

namespace fs = std::filesystem;

namespace ferrowlight_sandbox {
namespace {

// The fixed strings of one agent. `name` is the command looked up in the sandbox, the directory
// name under the state directory and, with a dot in front, the one in the host user's home.
struct AgentRow {
  std::string_view name;
  std::string_view run;
  std::string_view home_inside;
};

// The enumerator's value is the index, so the rows must stand in the order of Agent: Codex is 1
// and gets the second row. A new agent needs its row at the matching place.
const AgentRow& row(Agent agent) {
  static const AgentRow rows[] = {
      {"claude", "claude --dangerously-skip-permissions", "/root/.claude"},
      {"codex", "codex --dangerously-bypass-approvals-and-sandbox", "/root/.codex"},
      {"gemini", "gemini --yolo", "/root/.gemini"},
      {"opencode", "opencode", "/root/.opencode"},
  };
  return rows[static_cast<int>(agent)];
}

// Bytes a word may hold and still go to the shell bare. Any other byte, such as a space, `$`, `*`,
// `~` or part of a UTF-8 sequence, makes shell_quote wrap the whole word.
bool safe_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-./:=@_").find(c) != std::string_view::npos;
}


// A directory that already exists is no error; a failure is thrown with the path in its text.
void create_dirs_ctx(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw base::os_error(fmt::format("creating {}", path.string()), ec.value());
}

}  // namespace

std::optional<Agent> agent_from_name(std::string_view name) {
  for (Agent a : all_agents)
    if (row(a).name == name) return a;
  return std::nullopt;
}

std::string_view agent_command_name(Agent agent) { return row(agent).name; }
std::string_view agent_run_command(Agent agent) { return row(agent).run; }

// agent_command pastes this text both as a command and inside a single-quoted echo, so it must not
// contain a single quote.
std::string agent_install_command(Agent agent) {
  switch (agent) {
    case Agent::Claude: return fmt::format("curl -fsSL {} | bash", claude_installer_url);
    case Agent::Codex: return "npm install -g @openai/codex";
    case Agent::Gemini: return "npm install -g @google/gemini-cli";
    case Agent::Opencode: return fmt::format("curl -fsSL {} | bash", opencode_installer_url);
  }
  // Reached only by a value that is none of the enumerators.
  FL_INVARIANT(false, "every agent has an install command");
}

std::string shell_quote(std::string_view word) {
  // An empty word has to be quoted, or the shell would drop the argument altogether.
  if (!word.empty() && std::all_of(word.begin(), word.end(), safe_char)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is added
    // and quoting starts again: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::vector<std::string> agent_command(Agent agent, const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += shell_quote(args[i]);
  }
  const auto name = agent_command_name(agent);
  const auto run = agent_run_command(agent);
  const std::string install = agent_install_command(agent);
  // `hash -r` makes bash forget remembered command locations, so a fresh install is found. A
  // failed install prints the command to run by hand and the script still goes on. The agent is
  // followed by `;` and not `&&`, so the closing shell comes up whatever its exit status. The
  // user's arguments go to the first run only; the hint for starting again leaves them out.
  std::string script = fmt::format(
      "if ! command -v {0} >/dev/null 2>&1; then echo 'Installing {0}...'; {1} || echo '{0} install failed; run: "
      "{1}'; hash -r; fi; {2} {3}; echo; echo \"[dunecell] {0} exited; this is a shell in the same sandbox (run "
      "'{2}' to start it again)\"; exec /bin/bash --login",
      name, install, run, joined);
  return {"/bin/bash", "--login", "-c", std::move(script)};
}

std::vector<std::string> login_shell_command() { return {"/bin/bash", "--login"}; }

// The name becomes one component of a path under `profiles`, which is why "/", "." and ".." are
// refused while a name such as "v1.2" passes. The empty name is refused too.
void validate_profile_name(std::string_view name) {
  bool ok = !name.empty() && name != "." && name != "..";
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      ok = false;
  if (!ok) throw base::errorf("--profile must be letters, digits, '.', '_' or '-'; got {}", base::quoted_literal(name));
}

// Blank text counts as managed, so a gitconfig just created empty gets filled. Otherwise the
// header must stand at the very start, its newline included.
bool is_managed_file(std::string_view text) {
  return base::trim_white_space(text).empty() || text.substr(0, managed_header.size()) == managed_header;
}

std::string gitconfig_text(const std::optional<GitIdentity>& identity) {
  const std::string name = identity ? identity->name : "Sandbox User";
  const std::string email = identity ? identity->email : std::string(default_git_email);
  return fmt::format(
      "{}[user]\n\tname = {}\n\temail = {}\n[url \"https://{}/\"]\n\tinsteadOf = git@{}:\n\tinsteadOf = "
      "ssh://git@{}/\n",
      managed_header, name, email, github_host, github_host, github_host);
}

// The host user's own directory is chosen only for the agent this session runs, and only if it is
// a real directory: a Codex session with home /home/u gets /home/u/.codex. In the other cases, a
// missing directory included, the answer is the agent's directory under the state directory.
fs::path agent_home_dir(const fs::path& state_dir, const ProfileRequest& request, Agent agent) {
  const auto name = std::string(agent_command_name(agent));
  if (request.agent == agent && request.host_home) {
    fs::path own = *request.host_home / ("." + name);
    // A link there may have been planted by a session working in the home.
    struct stat st{};
    // lstat looks at the entry itself; stat would accept a link to a directory.
    if (::lstat(own.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return own;
  }
  return state_dir / name;
}

std::string project_dir_name(const fs::path& path) {
  std::string s = path.string();
  std::replace(s.begin(), s.end(), '/', '-');
  return s;
}

// The `\[` and `\]` pairs tell bash that the colour codes take no width, which keeps line editing
// aligned. The path lands inside double quotes, where the shell still expands `$`.
std::string bashrc_text(const std::string& path_value) {
  return fmt::format(
      "# dunecell sandbox\n"
      "export PS1=\"\\[\\033[32m\\][sandbox]\\[\\033[0m\\] \\w \\$ \"\n"
      "export PATH=\"{}\"\n"
      "alias ll='ls -la'\n"
      "alias la='ls -A'\n"
      "alias l='ls -CF'\n",
      path_value);
}

// Written to etc/claude-code/CLAUDE.md by setup_agent_profile, which binds that directory
// read-only. The extern declaration in the header gives this const object external linkage;
// without it the name would be local to this file.
const std::string_view claude_md =
    "# dunecell sandbox\n"
    "\n"
    "You are running inside a dunecell sandbox: an isolated environment with its own root filesystem.\n"
    "\n"
    "## Environment\n"
    "\n"
    "- **Workspace**: your files are at `/workspace` (a directory on the host, kept after the session)\n"
    "- **Isolation**: system directories are read-only or overlayed; only `/workspace` and the agent's own "
    "configuration persist\n"
    "- **Tools**: Node.js and npm, git, the GitHub CLI (gh), make, ripgrep (rg), Python 3, Julia via juliaup, less, "
    "procps, curl, jq, and a BinaryBuilder2 toolchain (GCC, binutils, glibc) for C/C++\n"
    "- **Network**: available\n"
    "\n"
    "## GitHub\n"
    "\n"
    "- `git` and `gh` reach GitHub through a dunecell proxy that holds the user's credentials; there is no token "
    "inside the sandbox and the `GH_TOKEN` you see is a placeholder\n"
    "- A 401 from GitHub means the user has not logged in on the host (`dunecell github login`); ask them rather "
    "than trying other credentials\n"
    "- Repository creation and other admin actions need the user to log in with `--dangerous`\n"
    "\n"
    "## Tips\n"
    "\n"
    "- Use the workspace for all file operations; nothing else survives the session\n"
    "- Do not put git worktrees or build trees under `/tmp`; use `/workspace/.worktrees/<name>` (add it to "
    "`.git/info/exclude`)\n"
    "- Push work-in-progress branches early\n";

namespace {


// The trusted directories a profile's files lie in: the sandbox state
// directory, and the host user's home when it is given. A path belongs to
// the deepest one that holds it.
struct ProfileRoots {
  // The state directory comes first; setup_agent_profile relies on that when it takes the front
  // element.
  std::vector<TrustedDir> dirs;
  std::string_view log_target;

  // Depth is counted in path components. With the home /home/u and the state directory
  // /home/u/.state/box, a path below the latter matches both and goes to the state directory, 5
  // components against 3. Null means that no root holds the path.
  const TrustedDir* holder(const fs::path& path) const {
    const TrustedDir* best = nullptr;
    size_t depth = 0;
    for (const auto& d : dirs) {
      if (!d.relative(path)) continue;
      const size_t n = static_cast<size_t>(std::distance(d.root().begin(), d.root().end()));
      if (!best || n > depth) best = &d, depth = n;
    }
    return best;
  }
};

// A real directory, not a link to one; the parent is trusted.
bool own_directory(const fs::path& path) {
  // False for a missing path as well as for a link.
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void warn_link(const ProfileRoots& roots, const fs::path& path, int err) {
  base::log::warn(roots.log_target, "not binding {}: it is a link or reached through one ({}); the session starts without it",
                  path.string(), base::os_error_text(err));
}

// Makes `path` a directory below its root. False (with a warning) when a
// link is in the way; other failures throw with `context`.
bool make_dirs_below(const ProfileRoots& roots, const fs::path& path, std::optional<std::string> context) {
  const TrustedDir* root = roots.holder(path);
  FL_INVARIANT(root != nullptr, "every profile path lies in the state directory or the host home");
  // The path is handed over relative to its root, so the root can check what lies below it for
  // links.
  const int err = root->make_dirs(*root->relative(path));
  if (err == 0) return true;
  if (is_link_error(err)) {
    warn_link(roots, path, err);
    return false;
  }
  // Without a context the caller gets the bare system text.
  if (context) throw base::os_error(*context, err);
  throw base::Error(base::os_error_text(err));
}

}  // namespace

// Collects the binds, creates their host side below a trusted root, drops those a link spoils and
// then writes the managed files. The order of the result matters: the project and Codex history
// mounts lie inside /root/.claude and /root/.codex and must follow them, since mounting the parent
// later would hide them.
std::vector<MountSpec> setup_agent_profile(const fs::path& state_dir, const std::string& path_value,
                                           const ProfileRequest& request) {
  fs::path claude_home = state_dir / "claude", claude_json = state_dir / "claude.json";
  if (request.profile) {
    // Checked before the name enters a path and before anything is created.
    validate_profile_name(*request.profile);
    // A profile moves only Claude's home and JSON file; the other agents' homes stay shared
    // between profiles.
    claude_home = state_dir / "profiles" / *request.profile / "claude";
    claude_json = state_dir / "profiles" / *request.profile / "claude.json";
  }
  create_dirs_ctx(state_dir);
  // Sessions write below these directories: nothing there is followed.
  ProfileRoots roots;
  roots.log_target = request.log_target;
  roots.dirs.emplace_back(state_dir);
  if (request.host_home) {
    try {
      roots.dirs.emplace_back(*request.host_home);
    } catch (const base::Error& e) {
      throw e.context(fmt::format("creating {}", (*request.host_home / ".claude/projects").string()));
    }
  }
  // A reference into the vector, so it is taken after the last root is added: growing the vector
  // would leave it dangling.
  const TrustedDir& state = roots.dirs.front();
  // agent_home_dir falls back to the state directory without saying why. A link in the host home
  // is worth a warning, a missing directory is not. The lstat succeeded and left no error to
  // report, so ELOOP is passed for the message.
  auto home_dir = [&](Agent agent) {
    const fs::path chosen = agent_home_dir(state_dir, request, agent);
    if (request.agent == agent && request.host_home && chosen == state_dir / agent_command_name(agent)) {
      const fs::path own = *request.host_home / ("." + std::string(agent_command_name(agent)));
      struct stat st{};
      if (::lstat(own.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) warn_link(roots, own, ELOOP);
    }
    return chosen;
  };
  // The third member decides the kind: nullopt makes a directory, a string makes a file with that
  // content, and "" an empty file.
  std::vector<ProfileBind> binds = {
      {claude_home, "/root/.claude", std::nullopt, false},
      {claude_json, "/root/.claude.json", "{}", false},
      {home_dir(Agent::Gemini), "/root/.gemini", std::nullopt, false},
      {home_dir(Agent::Codex), "/root/.codex", std::nullopt, false},
      {home_dir(Agent::Opencode), "/root/.opencode", std::nullopt, false},
      // Read by every session and written by the daemon only: a session
      // that could write it would run its commands in all the others.
      {state_dir / "gitconfig", "/root/.gitconfig", "", true},
      {state_dir / "etc/claude-code", "/etc/claude-code", std::nullopt, true},
      {state_dir / "etc/bashrc", "/root/.bashrc", "", true},
  };
  FL_INVARIANT(binds.front().inside == "/root/.claude", "the claude home mount");

  // The session's Claude Code shares this workspace's project history with
  // the host user's.
  const fs::path projects_base =
      request.host_home ? *request.host_home / ".claude/projects" : state_dir / "claude_projects";
  // The two names come from different paths: workspace /home/u/p gives -home-u-p on the host, and
  // /workspace gives -workspace in the sandbox.
  const fs::path project_dir = projects_base / project_dir_name(request.workspace);
  const std::string inside_project = project_dir_name(request.workspace_inside);
  // The second call makes the mount point, which lies in the Claude home because that directory is
  // itself mounted at /root/.claude. If either side is blocked by a link, the bind is left out and
  // the session keeps its history in the Claude home.
  if (make_dirs_below(roots, project_dir, fmt::format("creating {}", project_dir.string())) &&
      make_dirs_below(roots, claude_home / "projects" / inside_project, std::nullopt))
    binds.push_back({project_dir, "/root/.claude/projects/" + inside_project, std::nullopt, false});

  if (request.agent == Agent::Codex) {
    // The same choice as agent_home_dir makes, so the history lies in the Codex home that is
    // bound.
    fs::path codex_root = request.host_home && own_directory(*request.host_home / ".codex")
                              ? *request.host_home / ".codex"
                              : state_dir / "codex";
    const fs::path history = codex_root / "workspace_history" / project_dir_name(request.workspace);
    // These three binds cover the shared Codex home with a history of this workspace alone. A link
    // on the way to their common directory drops them together.
    if (make_dirs_below(roots, history, std::nullopt)) {
      binds.push_back({history / "history.jsonl", "/root/.codex/history.jsonl", "", false});
      binds.push_back({history / "sessions", "/root/.codex/sessions", std::nullopt, false});
      binds.push_back({history / "shell_snapshots", "/root/.codex/shell_snapshots", std::nullopt, false});
    }
  }

  std::vector<MountSpec> out;
  out.reserve(binds.size());
  for (const auto& b : binds) {
    const TrustedDir* root = roots.holder(b.host);
    FL_INVARIANT(root != nullptr, "every profile path lies in the state directory or the host home");
    const fs::path rel = *root->relative(b.host);
    // A directory bind needs the whole path made; a file bind needs its parent, then the file, as
    // a bind mount must have an existing source.
    if (!b.default_content) {
      if (!make_dirs_below(roots, b.host, fmt::format("creating {}", b.host.string()))) continue;
    } else {
      if (!make_dirs_below(roots, b.host.parent_path(), std::nullopt)) continue;
      // Only where nothing is: a link a session left there is not written through.
      base::with_context(fmt::format("writing {}", b.host.string()), [&] { root->create_file(rel, *b.default_content); });
    }
    // create_file leaves an existing entry alone and does not report a link there, so this open is
    // what finds one: a dangling history.jsonl link passes the step above and is dropped here.
    if (!root->open_path(rel)) {
      warn_link(roots, b.host, errno);
      continue;
    }
    // The root goes along with the mount, so that its source can be tied to the directory it must
    // lie beneath.
    out.push_back({b.host, b.inside, b.read_only ? MountKind::Ro : MountKind::Rw, root->root(), std::nullopt});
  }
  // Comes after the loop, which has created the `etc` directories and an empty bashrc; here they
  // get their text. Both files are brought up to date at each setup, with no regard to edits.
  state.rewrite_file("etc/claude-code/CLAUDE.md", claude_md);
  state.rewrite_file("etc/bashrc", bashrc_text(path_value));
  // On a first run the loop has just created this file empty, which counts as managed, so the
  // identity is written now. Once the header is gone and the file has text, a new identity in the
  // request no longer reaches it.
  auto current = state.read_file("gitconfig");
  if (!current || is_managed_file(*current)) state.rewrite_file("gitconfig", gitconfig_text(request.git_identity));
  // No bind above creates this directory, so it is made here before the file in it. An .npmrc that
  // already exists is kept.
  if (const int err = state.make_dirs("npm")) throw base::Error(base::os_error_text(err));
  state.create_file("npm/.npmrc", "fund=false\naudit=false\nprogress=false\n");
  // Skipped when the Claude home cannot be opened below its root, for example when it is a link.
  // Settings that exist already are kept.
  if (const TrustedDir* root = roots.holder(claude_home))
    if (root->open_path(*root->relative(claude_home)))
      root->create_file(*root->relative(claude_home / "settings.json"), "{\"cleanupPeriodDays\": 99999}\n");
  return out;
}

std::vector<std::string> list_profiles(const fs::path& state_dir) {
  std::vector<std::string> names;
  const fs::path dir = state_dir / "profiles";
  DIR* d = ::opendir(dir.c_str());
  // No `profiles` directory yet simply means no profiles.
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool directory = e->d_type == DT_DIR;
    // Some file systems do not fill in d_type, so the entry is looked up itself. With lstat a link
    // is left out here just as it is when the type is known.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      directory = ::lstat((dir / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!directory) continue;
    // A directory whose name --profile would refuse, such as "x y", is not offered.
    try {
      validate_profile_name(name);  // letters, digits and . _ - are UTF-8 already
    } catch (const base::Error&) {
      continue;
    }
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir gives no order of its own.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ferrowlight_sandbox
