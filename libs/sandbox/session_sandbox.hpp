#pragma once
// A session's own sandbox (workspace, session folder, mounts, environment)
// and the outer sandbox the daemon itself runs in.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/agent.hpp"
#include "sandbox/launcher_args.hpp"
#include "sandbox/manifest.hpp"
#include "sandbox/store.hpp"

namespace ferrowlight_sandbox {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// A host folder the daemon's outer sandbox shows at its own path, with the
// identity it had when the daemon started.
struct HostDir {
  std::filesystem::path path;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The variable through which the outer sandbox's launcher tells the daemon
// inside which host folders it shows at their own paths (joined by ":",
// which no mounted path holds).
inline constexpr const char* outer_binds_env = "FERROWLIGHT_OUTER_BINDS";

// What a daemon with sandboxed sessions was started with; shared read-only.
struct SandboxContext {
  Manifest manifest;
  ImageStore store;
  std::filesystem::path state_dir;  // <state home>/sandbox
  std::filesystem::path exe;
  bool kvm = false;
  // Set when the daemon runs in the outer sandbox: the only folders a
  // given workspace may lie in.
  std::optional<std::vector<HostDir>> host_dirs;
};

// The host folders of outer_binds_env as they are now; nothing when it is
// not set (the daemon runs on the host).
std::optional<std::vector<HostDir>> read_outer_binds();

// Refuses a workspace that does not lie in one of `dirs` (by path and by
// the folder's device and inode): anywhere else the daemon sees its own
// sandbox's copy, not the host's folder. Throws base::Error.
void check_workspace_visible(const std::filesystem::path& workspace, const std::vector<HostDir>& dirs);

struct SessionSandboxOptions {
  EnvPairs host_env;
  std::optional<std::string> profile;
  std::optional<GitIdentity> git_identity;
  std::optional<std::filesystem::path> host_home;
  bool preserve = false;
  std::optional<Agent> agent;
  std::string_view log_target = log_target_name;  // the daemon's, for the profile's warnings
  // Added by other daemon parts (the GitHub proxy's CA file and variables):
  // mounted after the agent binds, appended after the session's variables.
  std::vector<MountSpec> extra_ro_mounts;
  EnvPairs extra_env;
};

struct SessionSandbox {
  LauncherArgs launcher;
  std::filesystem::path workspace;
  std::filesystem::path workspace_inside;
  std::filesystem::path session_dir;
  EnvPairs env;
  std::filesystem::path exe;
};

// Refuses a workspace that is "/", the state directory or inside it,
// except inside the sessions' own work folders. The path need not exist
// yet; it is compared by file identity, so a second path to the state
// directory (a bind mount) is refused as well. Throws base::Error.
void check_workspace_allowed(const std::filesystem::path& workspace, const std::filesystem::path& state_home);

// Where the state directory shows inside `workspace`, as paths relative to
// it: found by file identity, so a link to it or a second mount of it
// counts too. Empty when the workspace does not hold it.
std::vector<std::filesystem::path> state_home_within(const std::filesystem::path& workspace,
                                                     const std::filesystem::path& state_home);

// The same places, each with the path (outside the workspace) of the
// folder of the state directory that shows there.
struct StateHomePlace {
  std::filesystem::path rel;
  std::filesystem::path covers;
};
std::vector<StateHomePlace> state_home_places(const std::filesystem::path& workspace,
                                              const std::filesystem::path& state_home);

SessionSandbox setup_session_sandbox(const SandboxContext& context, std::uint64_t id,
                                     const std::optional<std::string>& workspace,
                                     const SessionSandboxOptions& options);
std::vector<std::string> session_payload_argv(const SessionSandbox& sandbox, const std::vector<std::string>& command);
std::vector<std::string> manifest_path_entries(const Manifest& manifest);

struct OuterSandboxOptions {
  std::filesystem::path state_home;
  std::filesystem::path exe;
  std::vector<std::filesystem::path> readonly_paths;
  std::vector<std::filesystem::path> exposed_dirs;
  std::filesystem::path control_socket;
  std::optional<std::filesystem::path> host_home;
  bool kvm = false;
  // For messages: the identity's home variable.
  std::string home_env = "DUNECELL_HOME";
};

// Where the daemon sees its state directory: /root/.dunecell, or its own
// path when the host home would hold that mount point (a home of /root).
std::filesystem::path outer_state_home(const OuterSandboxOptions& options);

// The outer sandbox always has a user namespace of its own, a root
// caller's included: without one, root in the sandbox is root on the host.
LauncherArgs prepare_sandbox(const OuterSandboxOptions& options);
// The value of outer_binds_env for this outer sandbox.
std::string outer_binds_text(const OuterSandboxOptions& options);

std::vector<std::string> daemon_sandbox_command(const OuterSandboxOptions& options,
                                                const std::vector<std::string>& forwarded);

}  // namespace ferrowlight_sandbox
