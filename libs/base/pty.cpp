#include "base/pty.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/error.hpp"
#include "base/syscall.hpp"

extern char** environ;

namespace base {

PtyPair open_pty(const PtySize& size) {
  // Both ends are opened close-on-exec in the same call, so a fork on
  // another thread can never leak them.
  const int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) throw os_error("opening the pty master");
  UniqueFd master(m);
  if (::grantpt(m) != 0) throw os_error("grantpt");
  if (::unlockpt(m) != 0) throw os_error("unlockpt");
  int s = -1;
#ifdef TIOCGPTPEER
  s = ::ioctl(m, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
#endif
  if (s < 0) {
    char name[128];
    if (::ptsname_r(m, name, sizeof name) != 0) throw os_error("ptsname");
    s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) throw os_error(fmt::format("opening {}", name));
  }
  UniqueFd slave(s);
  resize_pty(m, size);
  return {std::move(master), std::move(slave)};
}

Command::Command(std::string program) : program_(std::move(program)) {
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    env(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
}

Command& Command::arg(std::string a) {
  args_.push_back(std::move(a));
  return *this;
}

Command& Command::args(const std::vector<std::string>& as) {
  args_.insert(args_.end(), as.begin(), as.end());
  return *this;
}

Command& Command::env_clear() {
  env_.clear();
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  for (auto& [n, v] : env_) {
    if (n == name) {
      v = std::move(value);
      return *this;
    }
  }
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::env_remove(const std::string& name) {
  std::erase_if(env_, [&](const auto& p) { return p.first == name; });
  return *this;
}

Command& Command::cwd(std::string dir) {
  cwd_ = std::move(dir);
  return *this;
}

Command& Command::descriptor3(int fd) {
  fd3_ = fd;
  return *this;
}

std::optional<std::string> Command::get_env(const std::string& name) const {
  for (const auto& [n, v] : env_)
    if (n == name) return v;
  return std::nullopt;
}

namespace {

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return path;
  return std::string(buf) + "/" + path;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string account_home() {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::array<char, 4096> buf;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

std::string working_dir(const Command& cmd) {
  if (cmd.working_dir() && is_dir(*cmd.working_dir())) return absolute(*cmd.working_dir());
  if (auto home = cmd.get_env("HOME"); home && !home->empty()) return *home;
  if (auto home = account_home(); !home.empty()) return home;
  return "/";
}

enum class Kind { missing, directory, not_executable, ok };

Kind classify(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Kind::missing;
  if (S_ISDIR(st.st_mode)) return Kind::directory;
  if ((st.st_mode & 0111) == 0) return Kind::not_executable;
  return Kind::ok;
}

// The file to exec, found before the clone so that the child only execs.
std::string resolve_program(const Command& cmd, const std::string& cwd) {
  const std::string& p = cmd.program();
  if (p.find('/') != std::string::npos) {
    const std::string path = p[0] == '/' ? p : join(cwd, p);
    switch (classify(path)) {
      case Kind::missing: throw errorf("Unable to spawn {} because it does not exist", p);
      case Kind::directory: throw errorf("Unable to spawn {} because it is a directory", p);
      case Kind::not_executable: throw errorf("Unable to spawn {} because it is not executable", p);
      case Kind::ok: return path;
    }
  }
  const auto search = cmd.get_env("PATH");
  if (!search) throw errorf("Unable to spawn {} because:\nUnable to resolve the PATH", p);
  std::string reasons;
  size_t start = 0;
  for (;;) {
    const size_t colon = search->find(':', start);
    const std::string entry = search->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const std::string dir = entry.empty() ? cwd : (entry[0] == '/' ? entry : join(cwd, entry));
    const std::string candidate = join(dir, p);
    switch (classify(candidate)) {
      case Kind::missing: break;
      case Kind::directory: reasons += fmt::format("{} exists but is a directory\n", candidate); break;
      case Kind::not_executable: reasons += fmt::format("{} exists but is not executable\n", candidate); break;
      case Kind::ok: return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  throw errorf("Unable to spawn {} because:\n{}No viable candidates found in PATH {}", p, reasons, *search);
}

void check_no_nul(const std::string& s, const char* what) {
  if (s.find('\0') != std::string::npos) throw errorf("{} holds a nul byte", what);
}

// A descriptor number above the standard three (and 3 itself, when the
// child gets one there), so the child's dup2 onto them never lands on it.
// Close-on-exec.
UniqueFd above_stdio(int fd, int lowest = 3) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  if (copy < 0) throw os_error("fcntl(F_DUPFD_CLOEXEC)");
  return UniqueFd(copy);
}

// Where the child failed, sent to the parent before it exits.
enum Stage : int { stage_setsid = 1, stage_ctty, stage_dup, stage_chdir, stage_exec };

struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int slave;
  int fd3;     // given to the program as 3; -1: none
  int report;  // write end of the close-on-exec report pipe
  int max_fd;
  rlim_t nofile;  // the soft descriptor limit the program gets; 0: ours
};

// The soft descriptor limit the process had before it raised its own.
std::atomic<rlim_t> inherited_nofile{0};

// Runs in the child, in our memory until the exec: async-signal-safe calls
// only, and nothing written but its own stack (and errno) and the report
// pipe.
[[noreturn]] void child_main(const ChildPlan& plan) {
  auto fail = [&](int stage) {
    const int msg[2] = {stage, errno};
    [[maybe_unused]] ssize_t n = ::write(plan.report, msg, sizeof msg);
    ::_exit(127);
  };
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // the C library's own signals refuse: fine
  }
  if (::setsid() < 0) fail(stage_setsid);
  if (::ioctl(plan.slave, TIOCSCTTY, 0) < 0) fail(stage_ctty);
  for (int fd = 0; fd < 3; ++fd)
    if (::dup2(plan.slave, fd) < 0) fail(stage_dup);
  // Every copy of ours lies above 3, so this one lands on nothing we need.
  if (plan.fd3 >= 0 && ::dup2(plan.fd3, 3) < 0) fail(stage_dup);
  // Nothing of ours but 0-2 (and 3) may reach the program; the report pipe
  // closes itself at the exec.
  const unsigned first = plan.fd3 >= 0 ? 4u : 3u;
  const unsigned keep = static_cast<unsigned>(plan.report);
  bool closed = true;
  if (keep > first && ::syscall(SYS_close_range, first, keep - 1, 0u) != 0) closed = false;
  if (closed && ::syscall(SYS_close_range, keep + 1, ~0u, 0u) != 0) closed = false;
  if (!closed)
    for (int fd = static_cast<int>(first); fd < plan.max_fd; ++fd)
      if (fd != plan.report) ::close(fd);
  if (::chdir(plan.cwd) < 0) fail(stage_chdir);
  if (plan.nofile != 0) {
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && plan.nofile < rl.rlim_cur) {
      rl.rlim_cur = plan.nofile;
      (void)::setrlimit(RLIMIT_NOFILE, &rl);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail(stage_exec);
  ::_exit(127);
}

// The child's stack while it shares our memory: child_main and the C
// library's wrappers it calls.
constexpr size_t child_stack = 64 * 1024;

int child_entry(void* plan) { child_main(*static_cast<const ChildPlan*>(plan)); }

}  // namespace

void raise_open_file_limit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  const rlim_t before = rl.rlim_cur;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t expected = 0;
  inherited_nofile.compare_exchange_strong(expected, before);
}

Child spawn_on_pty(const Command& cmd, const UniqueFd& slave) {
  check_no_nul(cmd.program(), "the program name");
  for (const auto& a : cmd.arguments()) check_no_nul(a, "an argument");
  for (const auto& [n, v] : cmd.environment()) {
    check_no_nul(n, "an environment variable");
    check_no_nul(v, "an environment variable");
  }
  const std::string cwd = working_dir(cmd);
  const std::string path = resolve_program(cmd, cwd);

  // Everything the child needs is built here: after the clone it may not
  // allocate.
  std::vector<std::string> env_strings;
  env_strings.reserve(cmd.environment().size());
  for (const auto& [n, v] : cmd.environment()) env_strings.push_back(n + "=" + v);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program().c_str()));
  for (const auto& a : cmd.arguments()) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Descriptors the child still needs once it has set up 0-2 (and 3).
  const int lowest = cmd.descriptor3() >= 0 ? 4 : 3;
  UniqueFd slave_copy;
  int slave_fd = slave.get();
  if (slave_fd < lowest) {
    slave_copy = above_stdio(slave_fd, lowest);
    slave_fd = slave_copy.get();
  }
  UniqueFd fd3_copy;
  int fd3 = cmd.descriptor3();
  if (fd3 >= 0 && fd3 < lowest) {
    fd3_copy = above_stdio(fd3, lowest);
    fd3 = fd3_copy.get();
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw os_error("report pipe");
  UniqueFd report_read(pipe_fds[0]);
  UniqueFd report_write(pipe_fds[1]);
  if (report_write.get() < lowest) report_write = above_stdio(report_write.get(), lowest);

  const ChildPlan plan{path.c_str(), argv.data(),        envp.data(),       cwd.c_str(),
                       slave_fd,     fd3,                report_write.get(), open_file_limit(),
                       inherited_nofile.load()};

  // The child shares our memory until it execs, on a stack of its own, as
  // posix_spawn does, and we wait in the clone until then: a fork would copy
  // the page tables of every mapping first, which in a daemon with many
  // sessions (a stack per thread, screens, histories) is most of a
  // session's start.
  void* stack = ::mmap(nullptr, child_stack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) throw os_error("the child's stack");
  // An overflow faults instead of running into whatever lies below.
  ::mprotect(stack, static_cast<size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE);
  // With every signal blocked no handler of ours can run in the child
  // before it resets the dispositions.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(child_entry, static_cast<char*>(stack) + child_stack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                            const_cast<ChildPlan*>(&plan));
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, child_stack);
  if (pid < 0) throw os_error("clone", clone_errno);
  report_write.reset();

  std::optional<Child> child;
  try {
    child.emplace(pid);
  } catch (...) {
    // Not reaped yet, so the id is still our child's.
    ::kill(pid, SIGKILL);
    try {
      wait_pid(pid);
    } catch (const Error&) {
    }
    throw;
  }

  int msg[2];
  ssize_t n = base::retry_eintr([&] { return ::read(report_read.get(), msg, sizeof msg); });
  if (n == 0) return std::move(*child);
  if (n < 0) throw os_error("reading the child's start report");
  if (n != static_cast<ssize_t>(sizeof msg)) {
    child->wait();
    throw errorf("the child's start report was cut short");
  }
  child->wait();
  const int err = msg[1];
  switch (msg[0]) {
    case stage_setsid: throw os_error("setsid", err);
    case stage_ctty: throw os_error("TIOCSCTTY", err);
    case stage_dup: throw os_error("dup2", err);
    case stage_chdir: throw os_error(fmt::format("chdir {}", cwd), err);
    default: throw os_error(fmt::format("Unable to spawn {}", cmd.program()), err);
  }
}

PtyProcess spawn_pty(const Command& cmd, const PtySize& size) {
  PtyPair pair = open_pty(size);
  Child child = spawn_on_pty(cmd, pair.slave);
  return {std::move(child), std::move(pair.master)};
}

std::optional<size_t> read_pty(int master, void* buf, size_t len) {
  const ssize_t n = ::read(master, buf, len);
  if (n >= 0) return static_cast<size_t>(n);
  if (errno == EIO) return 0;  // the child side is closed: the end
  if (errno == EAGAIN || errno == EINTR) return std::nullopt;
  throw os_error("reading the pty");
}

void resize_pty(int fd, const PtySize& size) {
  struct winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) throw os_error("TIOCSWINSZ");
}

PtySize pty_size(int fd) {
  struct winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) throw os_error("TIOCGWINSZ");
  return {ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
}

}  // namespace base
