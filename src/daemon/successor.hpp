#pragma once
// Replacing the daemon's process image: the exec of a successor with the
// hand-over descriptor, a new daemon's way back to the executable it came
// from, and the clean-up of the upgrade directory.
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/state_home.hpp"

namespace zezozuzizovu {

struct ReadHandoff;
class UnreadableHandoff;

using VariableList = std::vector<std::pair<std::string, std::string>>;

// The command line this process was started with, kept at entry: the
// successor gets the same arguments and the same program name, so the
// identity (and agent) that name chose survives an upgrade.
void remember_command_line(std::vector<std::string> args);
const std::vector<std::string>& remembered_command_line();

// Notes whether this start is a fall-back from a successor and takes the
// mark out of the environment; called once before the state is read.
void take_fallback_mark();
// Whether this start is such a fall-back.
bool is_fallback_start();

// The kernel's path of the running image ("locating this executable" on
// failure), as raw bytes.
std::string running_executable_path();

// execve(path, [program name, arguments...], environment with `variables`
// put last, replacing same-named ones). Returns only when the exec failed,
// with its errno. A path "/proc/self/fd/N" is run through execveat on N.
int exec_successor(const std::string& path, const std::vector<std::string>& arguments, const VariableList& variables);

// The exec of the candidate, run on the launcher thread; returns the errno
// of a failed exec.
int exec_successor_job(const std::string& path, const std::vector<std::string>& arguments, int handoff_fd);

// A new daemon that cannot continue goes back to the executable that wrote
// the state. Never returns when the exec succeeds; otherwise the error to
// end the daemon with. Runs the exec on the launcher thread.
base::Error fallback_to_previous_daemon(ReadHandoff handoff, const base::Error& error);

// The same for a state this executable could not read at all, from the
// entry's own (launcher) thread.
base::Error fallback_from_unreadable(const UnreadableHandoff& unreadable);

// A state written by a daemon whose image was gone names the image by a
// descriptor it carried; once the state is given up that descriptor goes.
void close_image_descriptor(const std::string& executable);

// Removes every entry of <home>/upgrade but the running executable.
void clean_upgrade_dir(const StateHome& home);

}  // namespace zezozuzizovu
