#pragma once
// What `start` does before the daemon proper: refuse a start inside a
// sandboxed session or beside a running daemon, then run the daemon on its
// own thread while this thread serves as the session launcher.
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/fd.hpp"
#include "cli/commands.hpp"
#include "core/identity.hpp"
#include "daemon/connection.hpp"
#include "daemon/daemon.hpp"
#include "core/state_home.hpp"

namespace ferrowlight_sandbox {
struct SandboxContext;
}

namespace zezozuzizovu {

// Held for the daemon's whole life, so a second daemon on the same state
// directory cannot start and remove a live daemon's socket.
inline constexpr std::string_view daemon_lock_file = "daemon.lock";

// The daemon launch of `start`; returns when the daemon has shut down and
// throws base::Error for every refusal and for the error that ended it.
void run_daemon_start(const StateHome& home, const commands::Start& start, const ProgramIdentity& identity,
                      ServeConnection serve, ServeControlMode serve_control_mode, ServeSsh serve_ssh,
                      ServeWebClient serve_web_client, ResumeConnections resume);

// The settings of per-session sandboxes: the built-in manifest, with every
// image present in the store.
std::shared_ptr<const ferrowlight_sandbox::SandboxContext> check_image_store(const StateHome& home, bool kvm,
                                                                             const ProgramIdentity& identity);

// Refuses when a daemon answers on <home>/sock. Only "no such file" and
// "connection refused" mean none runs; any other failure is reported.
void refuse_running_daemon(const StateHome& home, const ProgramIdentity& identity);

// Takes the exclusive lock of <home>/daemon.lock, or refuses with the
// "already running" text when another process holds it.
base::UniqueFd lock_state_dir(const StateHome& home, const ProgramIdentity& identity);

}  // namespace zezozuzizovu
