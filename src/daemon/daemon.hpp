#pragma once
// The daemon proper: start-up in a fixed order, the ready banner, the main
// loop until SIGTERM, Ctrl-C or a closed endpoint, and the shutdown.
#include <utility>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/connection.hpp"
#include "daemon/handoff.hpp"
#include "core/state_home.hpp"

namespace ferrowlight_sandbox {
struct SandboxContext;
}

namespace zezozuzizovu {

struct DaemonContext;

// Continues the local connections an upgrade carried; the request server's.
using ResumeConnections = std::function<void(std::vector<CarriedConnection>, std::shared_ptr<DaemonContext>)>;

// What `start` hands to the daemon. Sessions run on the host: the sandbox
// settings have no place here until sandboxes exist.
struct DaemonStart {
  StateHome home;
  std::optional<std::string> relay_url;
  std::optional<std::string> serve_web;
  std::optional<std::filesystem::path> web_dir;
  std::optional<std::filesystem::path> github_policy;
  std::optional<std::filesystem::path> github_policy_module;
  // The client request server the listeners hand connections to.
  ServeConnection serve;
  // Control mode, which the request server hands local clients to.
  ServeControlMode serve_control_mode;
  // The SSH server for connections of the SSH protocol.
  ServeSsh serve_ssh;
  // The running program's name, for the texts clients get.
  std::string program = "ferrowlight";
  // The web-client server `--serve-web` starts.
  ServeWebClient serve_web_client;
  // Where the ready banner goes.
  std::FILE* banner = stdout;
  // False when that is a log: the banner's link, a secret, stays out of it
  // (the client that started the daemon in the background shows its own).
  bool banner_link = true;
  // The state an upgrade handed over, when this process continues one.
  std::optional<ReadHandoff> handoff;
  ResumeConnections resume;
  // Present exactly when sessions run in sandboxes of their own.
  std::shared_ptr<const ferrowlight_sandbox::SandboxContext> session_sandboxes;
};

// Runs the daemon on the calling coroutine's runtime; returns after an
// orderly shutdown, throws the error that ended it.
boost::asio::awaitable<void> run_daemon(DaemonStart start);

// Builds the daemon's runtime on the calling thread (plus its workers), runs
// the daemon on it and drops the runtime without waiting for its tasks.
void run_daemon_runtime(DaemonStart start);

// /etc/hostname without surrounding white space; "localhost" when that is
// unreadable or empty.
std::string read_hostname();

// The four lines of the ready banner.
std::string ready_banner(std::string_view ticket);
// The same for a log: the link's line without its ticket.
std::string ready_banner_for_log();
// Set by a client that starts the daemon in the background, its output
// going to a log: the banner then carries no link.
inline constexpr std::string_view banner_without_link_env = "FERROWLIGHT_BANNER_WITHOUT_LINK";

// The web client's base URL the banner links to.
std::string_view web_client_url();

}  // namespace zezozuzizovu
