#include "session/sandboxed.hpp"
#include "core/log_targets.hpp"
#include "proto/session_info.hpp"
#include "session/session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/syscall.hpp"
#include "session/proxy_setup.hpp"
#include "proto/records.hpp"

namespace fs = std::filesystem;
namespace sbx = ferrowlight_sandbox;

extern char** environ;

namespace zezozuzizovu {
namespace {

sbx::EnvPairs process_env() {
  sbx::EnvPairs out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

std::optional<fs::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  // A home that names no folder is no home: nothing of it is mounted.
  std::error_code ec;
  if (!fs::is_directory(v, ec)) return std::nullopt;
  return fs::path(v);
}

// The PID file's text; a report is one short line, so a few KiB is plenty.
std::string read_report(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw base::os_error("reading sandbox init notification");
  std::string out;
  char buf[512];
  while (out.size() < 4096) {
    const ssize_t n = base::retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) throw base::os_error("reading sandbox init notification");
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

uint32_t wait_for_pid(const fs::path& pid_file, const SessionHandle& handle) {
  const auto deadline = std::chrono::steady_clock::now() + sandbox_pid_wait;
  // Woken by the report's write rather than a later look; the look every
  // 10 ms stays for an init that ends without one.
  base::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (watch && ::inotify_add_watch(watch.get(), pid_file.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) watch.reset();
  for (;;) {
    if (auto pid = parse_pid_report(read_report(pid_file))) return *pid;
    if (auto exited = handle.info.get().exited)
      throw base::errorf("sandbox init exited with status {} before reporting its PID", *exited);
    if (std::chrono::steady_clock::now() >= deadline) throw base::Error("timed out waiting for sandbox init PID");
    if (!watch) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    pollfd p{watch.get(), POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) {
      char events[4096];
      while (::read(watch.get(), events, sizeof events) > 0) {
      }
    }
  }
}

}  // namespace

std::optional<uint32_t> parse_pid_report(std::string_view text) {
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, nl);
  if (const char* why = base::decimal_error(line, UINT32_MAX))
    throw base::Error(std::vector<std::string>{"invalid sandbox init PID notification", why});
  const auto value = static_cast<uint32_t>(*base::parse_decimal(line, UINT32_MAX));
  if (value == 0 || value > 2147483647u) throw base::errorf("invalid sandbox init PID {}", value);
  return value;
}

SessionInfo create_sandboxed_session(const Registry& registry, const sbx::SandboxContext& context, uint64_t id,
                                     std::vector<std::string> argv, uint16_t cols, uint16_t rows,
                                     const std::optional<std::string>& cwd, const SessionOptions& options,
                                     const SessionEvents& events, uint64_t booker) {
  sbx::SessionSandboxOptions sopts;
  sopts.agent = options.agent_name ? sbx::agent_from_name(*options.agent_name) : std::nullopt;
  if (auto login = registry.github_login())
    sopts.git_identity = sbx::GitIdentity{*login, fmt::format("{}@{}", *login, sbx::noreply_domain)};
  sopts.host_env = process_env();
  sopts.profile = options.profile;
  sopts.host_home = env_dir("HOME");
  sopts.preserve = options.preserve;
  sopts.log_target = log_target::sandbox;
  sbx::SessionSandbox sandbox = sbx::setup_session_sandbox(context, id, cwd, sopts);
  sandbox.env.emplace_back("TERM", "xterm-256color");
  // The child's environment is cleared, but a launcher nested in the outer
  // sandbox must still take the unprivileged road the outer one set.
  if (const char* mode = std::getenv("FORCE_SANDBOX_MODE")) sandbox.env.emplace_back("FORCE_SANDBOX_MODE", mode);

  // The run folder holds the session socket, through which the program's
  // own client inside the sandbox reaches the daemon.
  const fs::path run_dir = context.state_dir / "run" / std::to_string(id);
  {
    std::error_code ec;
    fs::remove_all(run_dir, ec);
    fs::create_directories(run_dir, ec);
    if (ec) throw base::Error({fmt::format("creating {}", run_dir.string()), base::os_error_text(ec.value())});
  }
  // From here on every failure removes the socket, its run folder and the
  // proxy credentials again.
  try {
    if (registry.bind_session_socket(id, (run_dir / "session.sock").string())) {
      registry.set_session_socket_path(id, run_dir.string());
      sandbox.launcher.mount(run_dir, "/run/dunecell", sbx::MountKind::Rw);
      sandbox.launcher.mount(context.exe, "/usr/local/bin/dunecell", sbx::MountKind::Ro);
      sandbox.env.emplace_back("DUNECELL_SOCKET", "/run/dunecell/session.sock");
    } else {
      std::error_code ec;
      fs::remove_all(run_dir, ec);
    }
    if (auto proxy = registry.session_proxy_setup(id, options.github_profiles, false)) {
      for (auto& e : proxy->env) sandbox.env.push_back(std::move(e));
      sandbox.launcher.mount(proxy->ca_mount.outside, proxy->ca_mount.inside, proxy->ca_mount.kind);
    }
  } catch (...) {
    registry.remove_session_socket(id);
    throw;
  }

  // The launcher writes the init's PID to its descriptor 3, this file.
  const fs::path pid_file = sandbox.session_dir / "init.pid";
  base::UniqueFd pid_fd(::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!pid_fd) {
    registry.remove_session_socket(id);
    throw base::os_error(fmt::format("creating {}", pid_file.string()));
  }
  sandbox.launcher.notify_fd = 3;
  if (argv.empty()) argv = sbx::agent_command(sbx::Agent::Claude, {});
  std::string command_text;
  for (size_t i = 0; i < argv.size(); ++i) command_text += (i ? " " : "") + argv[i];
  std::vector<std::string> full = sbx::session_payload_argv(sandbox, argv);

  SandboxEntry entry;
  entry.env = sandbox.env;
  entry.workspace = sbx::path_text(sandbox.workspace);
  entry.workspace_inside = sbx::path_text(sandbox.workspace_inside);
  entry.profile = options.profile;
  entry.owns_sandbox = true;

  ChildSpec spec;
  spec.sandbox = id;
  spec.argv = std::move(full);
  spec.env = sandbox.env;
  spec.cwd = sandbox.workspace.string();
  spec.command_text = command_text;
  spec.profile = options.profile;
  spec.id = id;
  spec.cols = cols;
  spec.rows = rows;
  spec.clear_env = true;
  spec.descriptor3 = pid_fd.get();
  spec.booker = booker;
  auto cleanup = [&] {
    registry.forget_session(id);
    registry.remove_session_socket(id);
    (void)::unlink(pid_file.c_str());
  };
  // Listed as soon as it runs: its command may ask the daemon about itself
  // (a join, `ls`) before the init's PID is in.
  std::optional<SessionHandle> handle;
  try {
    handle = spawn_session_child(spec, events, [&](const SessionHandle& h) { registry.insert_session(h, std::nullopt); });
  } catch (...) {
    cleanup();
    throw;
  }
  pid_fd.reset();
  uint32_t pid = 0;
  try {
    pid = wait_for_pid(pid_file, *handle);
  } catch (...) {
    handle->sender.send(command::KillChild{});
    cleanup();
    throw;
  }
  entry.init_pid = pid;
  // Taken now, so a later kill signals this init even if the id is reused;
  // an init that has already ended needs no signal.
  try {
    entry.init_pidfd = std::make_shared<base::UniqueFd>(base::pidfd_open(static_cast<pid_t>(pid)));
  } catch (const base::Error&) {
  }
  (void)::unlink(pid_file.c_str());
  SessionInfo info = handle->info.get();
  registry.attach_sandbox(id, std::move(entry));
  return info;
}

}  // namespace zezozuzizovu
