#pragma once
// Running a command inside the sandbox of a session that is already
// running: its user, UTS, mount and PID namespaces and its root, with a
// working directory, ids and environment the caller chooses. Runs on the
// process's only thread, before any logging or runtime exists.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.hpp"

namespace ferrowlight_sandbox {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Descriptors of one sandbox init, all close-on-exec, closed when dropped.
// `users` runs from the user namespace just below ours down to the init's
// own (a sandbox nests one in another); empty when the init shares ours.
struct SandboxNamespaces {
  std::vector<base::UniqueFd> users;
  base::UniqueFd mnt;
  base::UniqueFd pid;
  base::UniqueFd uts;
  base::UniqueFd root;
};

SandboxNamespaces open_sandbox_namespaces(int32_t init_pid);

// Enters the namespaces and the root, sets ids and environment and runs
// the command in a child; this process then mirrors the child and ends with
// its status. Returns only by throwing (in the child: the exec failed).
[[noreturn]] void enter_sandbox(SandboxNamespaces ns, const std::string& cwd, const EnvPairs& env, uint32_t uid,
                                uint32_t gid, const std::vector<std::string>& command);

// Returns in the new child only; the parent forwards signals, follows the
// child's stops and ends with its status.
void fork_into_sandbox();

// Each pair as texts fit for the system (no zero bytes); throws at the
// first pair that is not.
std::vector<std::pair<std::string, std::string>> env_to_cstrings(const EnvPairs& env);

}  // namespace ferrowlight_sandbox
