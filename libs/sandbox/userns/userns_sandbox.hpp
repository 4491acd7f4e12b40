#pragma once
// The user-namespace sandbox launcher: runs one command as the child of a
// small init that is PID 1 of new PID, mount, UTS and user namespaces, in an
// overlay of a root image with host paths mounted in.
//
// It must run on the process's only thread: it forks, installs signal
// handlers and may end the process itself.

namespace ferrowlight_sandbox::userns {

// argv[0] is the launcher's name, then its options, "--" and the command.
// Returns the exit status the caller ends the process with; some failures
// end the process directly with status 1.
int sandbox_launcher_main(int argc, char** argv);

}  // namespace ferrowlight_sandbox::userns
