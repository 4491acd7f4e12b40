#pragma once
// The coding agents a session may run, the command lines that start them
// and the agents' home state bound into every session sandbox.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox/launcher_args.hpp"

namespace ferrowlight_sandbox {

// The library's own log target, where no caller names another.
inline constexpr std::string_view log_target_name = "ferrowlight_sandbox::agent";

enum class Agent { Claude, Codex, Gemini, Opencode };

inline constexpr Agent all_agents[] = {Agent::Claude, Agent::Codex, Agent::Gemini, Agent::Opencode};

// Exactly "claude", "codex", "gemini" or "opencode"; anything else is none.
std::optional<Agent> agent_from_name(std::string_view name);
std::string_view agent_command_name(Agent agent);
std::string_view agent_run_command(Agent agent);
std::string agent_install_command(Agent agent);

// Settings: where the vendors' install scripts live, the GitHub host the
// sandbox's git is pointed at, and the default git identity's address.
inline constexpr std::string_view claude_installer_url = "https://claude.ai/install.sh";
inline constexpr std::string_view opencode_installer_url = "https://opencode.ai/install";
inline constexpr std::string_view github_host = "github.com";
inline constexpr std::string_view default_git_email = "sandbox@users.noreply.github.com";
// The e-mail domain GitHub gives its users for commits made as their login.
inline constexpr std::string_view noreply_domain = "users.noreply.github.com";

inline constexpr std::string_view managed_header = "# written by dunecell; delete this line to keep your own edits\n";

struct GitIdentity {
  std::string name;
  std::string email;
};

struct ProfileRequest {
  std::filesystem::path workspace;  // on the host, canonical
  std::filesystem::path workspace_inside;
  std::optional<std::string> profile;
  std::optional<GitIdentity> git_identity;
  std::optional<std::filesystem::path> host_home;
  std::optional<Agent> agent;
  // Where a link left in place of a file or folder is reported: the
  // daemon's target, so the default log filter shows it.
  std::string_view log_target = log_target_name;
};

struct ProfileBind {
  std::filesystem::path host;
  std::string inside;
  std::optional<std::string> default_content;  // absent: a directory
  bool read_only = false;
};

// One word for a POSIX shell: safe words unchanged, others single-quoted.
std::string shell_quote(std::string_view word);
// "/bin/bash", "--login", "-c" and the script that installs the agent when
// missing, runs it with `args` and then leaves a login shell.
std::vector<std::string> agent_command(Agent agent, const std::vector<std::string>& args);
std::vector<std::string> login_shell_command();

// Throws base::Error with the profile-name message.
void validate_profile_name(std::string_view name);
bool is_managed_file(std::string_view text);
std::string gitconfig_text(const std::optional<GitIdentity>& identity);
std::filesystem::path agent_home_dir(const std::filesystem::path& state_dir, const ProfileRequest& request,
                                     Agent agent);
// "/" replaced by "-": /home/u/proj is -home-u-proj.
std::string project_dir_name(const std::filesystem::path& path);

// Creates and writes the profile's host side and returns the mounts, in order.
std::vector<MountSpec> setup_agent_profile(const std::filesystem::path& state_dir, const std::string& path_value,
                                           const ProfileRequest& request);
// Valid profile names under <state_dir>/profiles, sorted; never fails.
std::vector<std::string> list_profiles(const std::filesystem::path& state_dir);

extern const std::string_view claude_md;
std::string bashrc_text(const std::string& path_value);

}  // namespace ferrowlight_sandbox
