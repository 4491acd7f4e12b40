#pragma once
// A launcher started once: the executable in its `sandbox-init` mode, exec'd
// a single time, that forks a copy of itself for each sandboxed session
// instead of the daemon exec'ing (and the loader mapping) the whole program
// every time. Each copy is made the daemon's own child, so the daemon waits
// for it, signals it and reads its status as it would an exec'd launcher's;
// it starts on the session's PTY with the environment, working directory,
// limits and signal state an exec'd launcher gets, then runs the launcher.
#include "base/pty.hpp"

namespace ferrowlight_sandbox {

// The words after the program that make it serve on its descriptor 3, a
// sequenced-packet socket: "sandbox-init --serve".
inline constexpr const char* launch_server_option = "--serve";

// The server's loop; ends the process when the other end closes.
[[noreturn]] void serve_launches(int socket);

// Starts `cmd` on `slave`. A command that runs this program's launcher (its
// first argument "sandbox-init") is forked by the server, started at the
// first such command and again when it has gone or the executable changed;
// anything else, or a request the server cannot take, is exec'd by
// base::spawn_on_pty. Either way the same checks and the same errors, but
// for a server that ends between taking the request and answering it: that
// start fails, as a copy may already run on `slave`.
// Call from one thread (the daemon's launcher thread).
base::Child spawn_launcher_on_pty(const base::Command& cmd, const base::UniqueFd& slave);

// The running server's pid, 0 when none runs.
pid_t launch_server_pid();
// Closes the server's socket and reaps it.
void stop_launch_server();

}  // namespace ferrowlight_sandbox
