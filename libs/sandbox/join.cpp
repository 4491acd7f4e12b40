#include "sandbox/join.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/syscall.hpp"
#include "base/text.hpp"
#include "sandbox/userns/userns_harden.hpp"

namespace ferrowlight_sandbox {

namespace {

// Deeper than the kernel allows (32), so the walk always ends.
constexpr int max_user_depth = 40;

base::UniqueFd open_at(int dir, const char* path, int flags) {
  base::UniqueFd fd(::openat(dir, path, flags | O_CLOEXEC));
  if (!fd) throw base::os_error(fmt::format("opening {}", path));
  return fd;
}

bool same_file(int a, int b) {
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) < 0 || ::fstat(b, &sb) < 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// From the user namespace just below ours down to `inner`: entering the
// outermost first gives us the rights over the namespaces it owns, which a
// nested one cannot reach upwards.
std::vector<base::UniqueFd> user_chain(base::UniqueFd inner) {
  base::UniqueFd own(::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC));
  if (!own) throw base::os_error("opening /proc/self/ns/user");
  std::deque<base::UniqueFd> chain;
  if (same_file(inner.get(), own.get())) return {};
  chain.push_front(std::move(inner));
  for (int depth = 0;; ++depth) {
    if (depth >= max_user_depth) throw base::Error("the sandbox's user namespace is not below ours");
    base::UniqueFd parent(::ioctl(chain.front().get(), NS_GET_PARENT));
    if (!parent) {
      const int err = errno;
      if (err == EPERM) throw base::Error("the sandbox's user namespace is not below ours");
      throw base::os_error("finding the sandbox's user namespaces", err);
    }
    ::fcntl(parent.get(), F_SETFD, FD_CLOEXEC);
    if (same_file(parent.get(), own.get())) break;
    chain.push_front(std::move(parent));
  }
  return {std::make_move_iterator(chain.begin()), std::make_move_iterator(chain.end())};
}

void enter(const base::UniqueFd& fd, int type, const char* what) {
  if (::setns(fd.get(), type) < 0) throw base::os_error(what);
}


void check_no_nul(std::string_view s, std::string_view what) {
  if (auto at = s.find('\0'); at != std::string_view::npos)
    throw base::errorf("{} holds a NUL byte at position {}", what, at);
}

}  // namespace

SandboxNamespaces open_sandbox_namespaces(int32_t init_pid) {
  if (init_pid < 1) throw base::errorf("invalid sandbox init PID {}", init_pid);
  const std::string dir_path = fmt::format("/proc/{}", init_pid);
  base::UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw base::os_error(fmt::format("opening {}", dir_path));
  // Everything relative to the one directory: all of it belongs to the
  // process it names, even if the PID is reused meanwhile.
  base::UniqueFd user = open_at(dir.get(), "ns/user", O_RDONLY);
  SandboxNamespaces ns;
  ns.mnt = open_at(dir.get(), "ns/mnt", O_RDONLY);
  ns.pid = open_at(dir.get(), "ns/pid", O_RDONLY);
  ns.uts = open_at(dir.get(), "ns/uts", O_RDONLY);
  ns.root = open_at(dir.get(), "root", O_RDONLY | O_DIRECTORY);
  ns.users = user_chain(std::move(user));
  return ns;
}

std::vector<std::pair<std::string, std::string>> env_to_cstrings(const EnvPairs& env) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) {
    check_no_nul(name, "an environment name");
    if (name.empty() || name.find('=') != std::string::npos)
      throw base::Error("invalid environment name " + base::quoted_literal(name));
    check_no_nul(value, fmt::format("the value of {}", name));
    out.emplace_back(name, value);
  }
  return out;
}

void enter_sandbox(SandboxNamespaces ns, const std::string& cwd, const EnvPairs& env, uint32_t uid, uint32_t gid,
                   const std::vector<std::string>& command) {
  if (command.empty() || command.front().empty()) throw base::Error("sandbox join needs a command");
  if (cwd.empty() || cwd.front() != '/') throw base::Error("sandbox join cwd must be absolute");
  // Everything converted before any namespace is entered.
  std::vector<std::string> words;
  for (const auto& w : command) {
    try {
      check_no_nul(w, "a word");
    } catch (const base::Error& e) {
      throw e.context("command contains NUL");
    }
    words.push_back(w);
  }
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  try {
    check_no_nul(cwd, "the path");
  } catch (const base::Error& e) {
    throw e.context("cwd contains NUL");
  }
  auto pairs = env_to_cstrings(env);
  // Asked before any namespace is entered: inside, every answer is "root".
  const bool refuse_set_id = userns::runs_as_parent_root();

  // The sandbox's outermost user namespace first: from there the UTS, mount
  // and PID namespaces it owns may be entered; then the nested ones, so the
  // command holds no more than the sandbox's own processes do.
  if (!ns.users.empty()) enter(ns.users.front(), CLONE_NEWUSER, "setns(user)");
  enter(ns.uts, CLONE_NEWUTS, "setns(uts)");
  enter(ns.mnt, CLONE_NEWNS, "setns(mnt)");
  enter(ns.pid, CLONE_NEWPID, "setns(pid)");
  for (size_t i = 1; i < ns.users.size(); ++i) enter(ns.users[i], CLONE_NEWUSER, "setns(user)");
  if (::fchdir(ns.root.get()) < 0) throw base::os_error("fchdir(sandbox root)");
  if (::chroot(".") < 0) throw base::os_error("chroot(sandbox root)");
  ns = SandboxNamespaces{};
  if (::chdir(cwd.c_str()) < 0) throw base::os_error(fmt::format("chdir({})", cwd));
  // The joined command holds no more than the session's own command does;
  // before the ids change, while the capability to drop the others is held.
  userns::harden_payload(refuse_set_id);
  if (uid != 0 || gid != 0) {
    if (::setgroups(0, nullptr) < 0) throw base::os_error("clearing supplementary groups");
    if (gid != 0 && ::setgid(gid) < 0) throw base::os_error("setgid");
    if (uid != 0 && ::setuid(uid) < 0) throw base::os_error("setuid");
  }
  if (::clearenv() != 0) throw base::os_error("clearenv");
  for (const auto& [name, value] : pairs)
    if (::setenv(name.c_str(), value.c_str(), 1) < 0) throw base::os_error("setenv");
  fork_into_sandbox();
  ::execvp(argv[0], argv.data());
  throw base::os_error(fmt::format("execvp({})", words.front()));
}

void fork_into_sandbox() {
  sigset_t forwarded, saved;
  sigemptyset(&forwarded);
  for (int s : {SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU,
                SIGWINCH})
    sigaddset(&forwarded, s);
  if (::sigprocmask(SIG_BLOCK, &forwarded, &saved) < 0) throw base::os_error("blocking launcher signals");
  std::signal(SIGCHLD, SIG_DFL);
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    if (::sigprocmask(SIG_SETMASK, &saved, nullptr) < 0) throw base::os_error("restoring the signal mask");
    throw base::os_error("fork into sandbox PID namespace", err);
  }
  if (child == 0) {
    if (::sigprocmask(SIG_SETMASK, &saved, nullptr) < 0) throw base::os_error("restoring payload signals");
    return;
  }
  for (;;) {
    int st = 0;
    pid_t got = base::retry_eintr([&] { return ::waitpid(child, &st, WNOHANG | WUNTRACED); });
    if (got < 0) {
      throw base::os_error("waiting for sandbox payload");
    }
    if (got == child) {
      if (WIFEXITED(st)) {
        std::fflush(nullptr);
        ::_exit(WEXITSTATUS(st));
      }
      if (WIFSIGNALED(st)) {
        const int sig = WTERMSIG(st);
        std::signal(sig, SIG_DFL);
        sigdelset(&saved, sig);
        ::sigprocmask(SIG_SETMASK, &saved, nullptr);
        ::raise(sig);
        std::fflush(nullptr);
        ::_exit(128 + sig);
      }
      if (WIFSTOPPED(st)) {
        ::raise(SIGSTOP);
        ::kill(child, SIGCONT);
      }
    }
    int sig = 0;
    // (sigwait restarts itself after a signal handler ran)
    if (int rc = ::sigwait(&forwarded, &sig); rc != 0) {
      throw base::errorf("waiting for launcher signal: {}", base::os_error_text(rc));
    }
    if (sig != SIGCHLD) ::kill(child, sig);
  }
}

}  // namespace ferrowlight_sandbox
