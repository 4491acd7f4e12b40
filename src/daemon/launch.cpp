/*
 * Takes a parsed `start` command through its checks and into a running daemon, or hands the
 * process over to the outer sandbox, where the same command runs again. The order in
 * run_daemon_start matters: a hand-over is read before the socket probe, which would otherwise
 * find this process's own socket, and the branch to the outer sandbox comes before the lock, which
 * the inner start needs for itself. The probe gives an early answer, while the lock settles a race
 * between two starts. Settings and hand-over are then moved into one DaemonStart for the daemon
 * thread.
 */
#include "daemon/launch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "sandbox/session_sandbox.hpp"
#include "daemon/daemon.hpp"
#include "core/identity_key.hpp"
#include "daemon/successor.hpp"
#include "session/launcher.hpp"
#include "core/log_targets.hpp"

namespace zezozuzizovu {

namespace {

// Built here and thrown by the callers, so that the socket probe and the lock refuse with the same
// words.
base::Error already_running(const StateHome& home, const ProgramIdentity& identity) {
  return base::errorf("a {} daemon is already running on {} (socket {})", identity.name, home.home.string(),
                      (home.home / "sock").string());
}

// The error carries only the system's text; check_image_store adds what was being attempted.
std::filesystem::path running_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw base::Error(base::os_error_text(ec.value()));
  return exe;
}

// Makes the path absolute and resolves its links, which requires it to exist. `context` names the
// option at fault, as the system's text alone would not.
std::filesystem::path canonical_or(const std::filesystem::path& p, const std::string& context) {
  std::error_code ec;
  std::filesystem::path c = std::filesystem::canonical(p, ec);
  if (ec) throw base::os_error(context, ec.value());
  return c;
}

// The launcher road: this process becomes the outer sandbox's launcher and
// the daemon runs inside it as `start --session-sandbox`.
[[noreturn]] void run_in_outer_sandbox(const StateHome& home, const commands::Start& start,
                                       const ProgramIdentity& identity) {
  // Two results are built side by side: the arguments for the inner `start`, and the options for
  // the sandbox around it. A path the inner daemon has to open goes into both in the same
  // canonical form.
  std::vector<std::string> forwarded;
  ferrowlight_sandbox::OuterSandboxOptions o;
  if (start.relay_url) forwarded.insert(forwarded.end(), {"--relay-url", *start.relay_url});
  if (start.serve_web) forwarded.insert(forwarded.end(), {"--serve-web", *start.serve_web});
  if (start.github_policy) {
    auto c = canonical_or(*start.github_policy, fmt::format("--github-policy {}", start.github_policy->string()));
    forwarded.insert(forwarded.end(), {"--github-policy", ferrowlight_sandbox::path_text(c)});
    o.readonly_paths.push_back(c);
    // Looked at only when a policy is given; without one the module is dropped, as
    // run_daemon_start also does.
    if (start.github_policy_module) {
      auto m = canonical_or(*start.github_policy_module,
                            fmt::format("--github-policy-module {}", start.github_policy_module->string()));
      forwarded.insert(forwarded.end(), {"--github-policy-module", ferrowlight_sandbox::path_text(m)});
      o.readonly_paths.push_back(m);
    }
  }
  if (start.web_dir) {
    auto c = canonical_or(*start.web_dir, fmt::format("web dir {}", start.web_dir->string()));
    forwarded.insert(forwarded.end(), {"--web-dir", ferrowlight_sandbox::path_text(c)});
    o.readonly_paths.push_back(c);
  }
  // Not among the forwarded arguments: these folders reach the inside through the sandbox options
  // and the environment variable set below.
  for (const auto& e : start.expose) o.exposed_dirs.push_back(canonical_or(e, fmt::format("--expose {}", e.string())));
  if (const char* h = std::getenv("HOME"); h && *h) {
    std::error_code ec;
    // The overload with an error code makes a HOME that cannot be examined count as no directory
    // instead of ending the start.
    if (std::filesystem::is_directory(h, ec)) o.host_home = std::filesystem::path(h);
  }
  o.state_home = home.home;
  o.exe = running_executable();
  o.control_socket = home.home / "sock";
  o.kvm = start.kvm;
  o.home_env = std::string(identity.home_env);
  std::vector<std::string> argv = ferrowlight_sandbox::daemon_sandbox_command(o, forwarded);
  // The daemon inside refuses workspaces it would see only as its own copy.
  if (::setenv(ferrowlight_sandbox::outer_binds_env, ferrowlight_sandbox::outer_binds_text(o).c_str(), 1) != 0)
    throw base::os_error("setting the outer sandbox's folders");
  base::log::info(log_target::cli, "starting the daemon inside the outer sandbox");
  // Output still buffered would be lost if the process image were replaced, or written twice after
  // a fork.
  std::fflush(nullptr);
  // Ends the process with the sandbox's status, so run_daemon_start does not continue past its
  // call.
  std::exit(ferrowlight_sandbox::sandbox_init_main(argv));
}

}  // namespace

std::shared_ptr<const ferrowlight_sandbox::SandboxContext> check_image_store(const StateHome& home, bool kvm,
                                                                             const ProgramIdentity& identity) {
  // Filled in while still mutable and handed out as const, so holders share it without changing
  // it.
  auto context = std::make_shared<ferrowlight_sandbox::SandboxContext>();
  try {
    context->exe = running_executable();
  } catch (const base::Error& e) {
    throw e.context("locating the ferrowlight executable");
  }
  context->state_dir = home.home / "sandbox";
  context->manifest = ferrowlight_sandbox::load_manifest(ferrowlight_sandbox::EMBEDDED_MANIFEST);
  context->store = ferrowlight_sandbox::ImageStore{context->state_dir / "store", std::nullopt};
  // All missing images are collected into one message, so the user does not learn of them one
  // start at a time.
  if (auto missing = ferrowlight_sandbox::missing_images(context->store, context->manifest); !missing.empty()) {
    std::string names;
    for (const auto* im : missing) names += (names.empty() ? "" : ", ") + im->name;
    throw base::errorf("sandbox images missing from {}: {} (run `ferrowlight sandbox provision`)",
                       context->store.root.string(), names);
  }
  ferrowlight_sandbox::ensure_state_dir(context->state_dir, identity.home_env);
  context->kvm = kvm;
  context->host_dirs = ferrowlight_sandbox::read_outer_binds();
  return context;
}

void refuse_running_daemon(const StateHome& home, const ProgramIdentity& identity) {
  const std::string path = (home.home / "sock").string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `>=` keeps a byte for the terminating zero: with Linux's 108-byte sun_path, 107 characters is
  // the longest path accepted. The zeroed `addr` supplies that terminator after the copy.
  if (path.size() >= sizeof addr.sun_path)
    throw base::errorf("probing {}: the path is too long for a Unix socket", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw base::os_error("creating a socket");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    throw already_running(home, identity);
  // Saved at once, since later calls may overwrite errno.
  const int err = errno;
  // A refused connection is typically a socket file left by a dead daemon. It is not removed here;
  // bind_control_socket does that later.
  if (err == ENOENT || err == ECONNREFUSED) return;
  // Anything else (no permission, not a socket's path) may hide a live
  // daemon: say so rather than replace its socket.
  throw base::os_error(fmt::format("probing {}", path), err);
}

// The lock belongs to the open descriptor, not to the file's existence: the kernel drops it when
// the process dies, so a leftover file does not block the next start. The caller must keep the
// result for as long as it needs the lock.
base::UniqueFd lock_state_dir(const StateHome& home, const ProgramIdentity& identity) {
  const std::string path = (home.home / daemon_lock_file).string();
  // Close-on-exec keeps the lock out of executed programs, so an image that replaces this one has
  // to take it again. O_NOFOLLOW refuses a symbolic link at that name.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw base::os_error(fmt::format("opening {}", path));
  // Without LOCK_NB a second start would hang until the first daemon ended.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) < 0) {
    if (errno == EWOULDBLOCK) throw already_running(home, identity);
    throw base::os_error(fmt::format("locking {}", path));
  }
  return fd;
}

void run_daemon_start(const StateHome& given_home, const commands::Start& start, const ProgramIdentity& identity,
                      ServeConnection serve, ServeControlMode serve_control_mode, ServeSsh serve_ssh,
                      ServeWebClient serve_web_client, ResumeConnections resume) {
  if (given_home.session_socket)
    throw base::errorf("`{} start` does not run inside a sandboxed session", identity.name);
  StateHome home = given_home;
  // A daemon that replaced itself continues here; its control socket still
  // answers, and it is this process's own.
  std::optional<ReadHandoff> handoff;
  take_fallback_mark();
  try {
    handoff = read_handoff_state();
  } catch (const UnreadableHandoff& e) {
    throw fallback_from_unreadable(e);
  }
  if (handoff) base::log::info(log_target::handoff, "stage state read");
  home.home = check_state_dir(given_home.home);
  if (!handoff) refuse_running_daemon(home, identity);
  // The inner run carries `--session-sandbox`, which stops it from taking this branch again.
  if (identity.launcher && !start.session_sandbox) run_in_outer_sandbox(home, start, identity);
  std::shared_ptr<const ferrowlight_sandbox::SandboxContext> sandboxes;
  if (start.session_sandbox) sandboxes = check_image_store(home, start.kvm, identity);
  // Two starts may both pass the probe, but only one gets past this line. As a local it is held
  // until the daemon thread is done.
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
  ds.session_sandboxes = std::move(sandboxes);
  {
    // Read once; the sessions' children do not inherit it. A successor
    // cannot tell who reads its output, so only a terminal gets the link.
    const std::string name(banner_without_link_env);
    // A first start gets the link even when its output goes to a file; a successor whose output is
    // a file does not. The test uses `ds.handoff`, as `handoff` has been moved from.
    ds.banner_link = std::getenv(name.c_str()) == nullptr && (!ds.handoff || ::isatty(1));
    ::unsetenv(name.c_str());
  }

  // An exception that left the thread's function would terminate the process, so it is stored and
  // thrown again on this thread once the daemon has ended.
  std::exception_ptr error;
  // Captures by reference, so `ds` and `error` must outlive the thread, and the body may run only
  // once because it moves `ds` away.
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
