#include "daemon/launch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "base/error.hpp"
#include "daemon/daemon.hpp"
#include "daemon/identity_key.hpp"
#include "daemon/successor.hpp"
#include "session/launcher.hpp"

namespace zezozuzizovu {

namespace {

base::Error already_running(const StateHome& home, const ProgramIdentity& identity) {
  return base::errorf("a {} daemon is already running on {} (socket {})", identity.name, home.home.string(),
                      (home.home / "sock").string());
}

}  // namespace

void refuse_running_daemon(const StateHome& home, const ProgramIdentity& identity) {
  const std::string path = (home.home / "sock").string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    throw base::errorf("probing {}: the path is too long for a Unix socket", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw base::os_error("creating a socket");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    throw already_running(home, identity);
  const int err = errno;
  if (err == ENOENT || err == ECONNREFUSED) return;
  // Anything else (no permission, not a socket's path) may hide a live
  // daemon: say so rather than replace its socket.
  throw base::os_error(fmt::format("probing {}", path), err);
}

base::UniqueFd lock_state_dir(const StateHome& home, const ProgramIdentity& identity) {
  const std::string path = (home.home / daemon_lock_file).string();
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw base::os_error(fmt::format("opening {}", path));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) < 0) {
    if (errno == EWOULDBLOCK) throw already_running(home, identity);
    throw base::os_error(fmt::format("locking {}", path));
  }
  return fd;
}

void run_daemon_start(const StateHome& home, const commands::Start& start, const ProgramIdentity& identity,
                      ServeConnection serve, ServeControlMode serve_control_mode, ServeSsh serve_ssh,
                      ServeWebClient serve_web_client, ResumeConnections resume) {
  if (home.session_socket) throw base::errorf("`{} start` does not run inside a sandboxed session", identity.name);
  // A daemon that replaced itself continues here; its control socket still
  // answers, and it is this process's own.
  std::optional<ReadHandoff> handoff;
  take_fallback_mark();
  try {
    handoff = read_handoff_state();
  } catch (const UnreadableHandoff& e) {
    throw fallback_from_unreadable(e);
  }
  check_state_dir(home.home);
  if (!handoff) refuse_running_daemon(home, identity);
  if (identity.launcher || start.session_sandbox)
    throw base::errorf(
        "`{} start` runs sessions in sandboxes, which are not built yet; `ferrowlight start` runs the daemon "
        "without them",
        identity.name);
  base::UniqueFd lock = lock_state_dir(home, identity);

  DaemonStart ds;
  ds.home = home;
  ds.serve = std::move(serve);
  ds.serve_control_mode = std::move(serve_control_mode);
  ds.serve_ssh = std::move(serve_ssh);
  ds.program = std::string(identity.name);
  ds.serve_web_client = std::move(serve_web_client);
  ds.handoff = std::move(handoff);
  ds.resume = std::move(resume);
  ds.relay_url = start.relay_url;
  ds.serve_web = start.serve_web;
  ds.web_dir = start.web_dir;
  ds.github_policy = start.github_policy;
  if (start.github_policy) ds.github_policy_module = start.github_policy_module;

  std::exception_ptr error;
  spawn_daemon_thread([&] {
    try {
      run_daemon_runtime(std::move(ds));
    } catch (...) {
      error = std::current_exception();
    }
  });
  if (error) std::rethrow_exception(error);
}

}  // namespace zezozuzizovu
