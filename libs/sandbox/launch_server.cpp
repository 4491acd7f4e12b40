#include "sandbox/launch_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/socket.hpp"
#include "base/syscall.hpp"
#include "sandbox/launcher_args.hpp"

extern char** environ;

namespace ferrowlight_sandbox {

namespace {

constexpr const char* launcher_word = "sandbox-init";
// A launcher's arguments and environment are a few KiB; the kernel's own
// bound on an exec's is far below this.
constexpr size_t max_request = 8u << 20;
constexpr uint32_t request_version = 1;

struct Header {
  uint32_t version;
  uint32_t argc;
  uint32_t envc;
  uint32_t has_fd3;
  uint32_t umask;
  uint32_t unused;
  uint64_t nofile;
};

struct Reply {
  int32_t pid;  // 0: no child was made, for `err`
  int32_t err;
};

bool runs_launcher(const base::Command& cmd) {
  return !cmd.arguments().empty() && cmd.arguments().front() == launcher_word;
}

// ---------------------------------------------------------------- server

struct Request {
  std::vector<char> bytes;
  const char* cwd = nullptr;
  std::vector<char*> argv;
  std::vector<char*> envp;  // with its null
  uint64_t nofile = 0;
  mode_t umask = 022;
  int slave = -1;
  int report = -1;  // the daemon's: where a failed start says why
  int fd3 = -1;
};

// Splits the packet into its strings; false when it is not a request.
bool parse_request(Request& r, size_t n, size_t fds) {
  if (n < sizeof(Header)) return false;
  Header h;
  std::memcpy(&h, r.bytes.data(), sizeof h);
  if (h.version != request_version || h.argc < 2 || fds != 2u + (h.has_fd3 ? 1u : 0u)) return false;
  if (n == sizeof h || r.bytes[n - 1] != '\0') return false;
  std::vector<char*> words;
  for (size_t at = sizeof h; at < n; at += std::strlen(r.bytes.data() + at) + 1) words.push_back(r.bytes.data() + at);
  if (words.size() != 1u + h.argc + h.envc) return false;
  r.cwd = words[0];
  r.argv.assign(words.begin() + 1, words.begin() + 1 + h.argc);
  r.envp.assign(words.begin() + 1 + h.argc, words.end());
  r.envp.push_back(nullptr);
  r.nofile = h.nofile;
  r.umask = static_cast<mode_t>(h.umask & 0777);
  return std::strcmp(r.argv[1], launcher_word) == 0;
}

// The copy for one session: on its PTY as spawn_on_pty's child would be,
// then the launcher. Where it fails before the launcher runs goes to the
// daemon's report pipe, as from spawn_on_pty's child; the pipe's close
// tells it the launcher runs.
[[noreturn]] void run_launch(Request& r) {
  const base::PtyChildPlan plan{r.slave, r.fd3, r.report, r.cwd, base::open_file_limit(), r.nofile};
  if (const int stage = base::enter_pty_child(plan)) {
    const int msg[2] = {stage, errno};
    [[maybe_unused]] ssize_t n = ::write(r.report, msg, sizeof msg);
    ::_exit(127);
  }
  ::close(r.report);
  ::umask(r.umask);
  environ = r.envp.data();
  std::vector<std::string> args(r.argv.begin() + 2, r.argv.end());
  const int status = sandbox_init_main(args);
  std::fflush(nullptr);
  std::exit(status);
}

Reply launch(Request& r) {
  // The daemon's child, not ours: its exit reaches the daemon's wait.
  const long pid = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid < 0) return {0, errno};
  if (pid == 0) run_launch(r);
  return {static_cast<int32_t>(pid), 0};
}

// Waits for a packet; false once the daemon's end has closed.
bool next_request(int socket, Request& r) {
  for (;;) {
    pollfd p{socket, POLLIN, 0};
    if (base::retry_eintr([&] { return ::poll(&p, 1, -1); }) < 0) return false;
    const ssize_t size =
        base::retry_eintr([&] { return ::recv(socket, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT); });
    // The daemon's end has closed (it sends no empty packets).
    if (size == 0) return false;
    if (size < 0) {
      if (errno == EAGAIN) continue;
      return false;
    }
    std::vector<base::UniqueFd> fds;
    r.bytes.assign(std::min(static_cast<size_t>(size), max_request), '\0');
    const ssize_t n = base::recv_with_fds(socket, {reinterpret_cast<uint8_t*>(r.bytes.data()), r.bytes.size()}, fds, 3);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) return false;
    const bool ok = static_cast<size_t>(n) == static_cast<size_t>(size) && parse_request(r, static_cast<size_t>(n), fds.size());
    if (ok) {
      r.slave = fds[0].release();
      r.report = fds[1].release();
      r.fd3 = fds.size() > 2 ? fds[2].release() : -1;
      return true;
    }
    const Reply refused{0, EPROTO};
    (void)::send(socket, &refused, sizeof refused, MSG_NOSIGNAL);
  }
}

// ---------------------------------------------------------------- client

struct Server {
  std::string path;
  struct stat file {};
  std::optional<base::Child> child;
  base::UniqueFd socket;
};

std::mutex g_mu;
Server g_server;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void stop_locked() {
  g_server.socket.reset();
  if (g_server.child) {
    try {
      g_server.child->wait();
    } catch (const base::Error&) {
    }
    g_server.child.reset();
  }
}

// Exec'd with nothing of ours but its socket, no environment (each session
// brings its own) and default signals.
void start_locked(const std::string& path, const std::string& program, const struct stat& file) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw base::os_error("the launcher's socket");
  base::UniqueFd ours(pair[0]);
  base::UniqueFd theirs(pair[1]);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A group of its own: a terminal's ^C meant for the daemon's group does
  // not end it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::string word0 = program, word1 = launcher_word, word2 = launch_server_option;
  char* argv[] = {word0.data(), word1.data(), word2.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  const int err = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) throw base::os_error("starting the launcher", err);
  try {
    g_server.child.emplace(pid);
  } catch (...) {
    ::kill(pid, SIGKILL);
    base::retry_eintr([&] { return ::waitpid(pid, nullptr, 0); });
    throw;
  }
  g_server.socket = std::move(ours);
  g_server.path = path;
  g_server.file = file;
}

// This process's file mode mask, which a child of its own would inherit;
// read without setting it, which would race with other threads.
uint32_t current_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Umask:")) return static_cast<uint32_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  const mode_t old = ::umask(022);
  ::umask(old);
  return old;
}

std::vector<char> request_bytes(const base::Command& cmd, const base::PtyStart& start, bool has_fd3) {
  const Header h{request_version,
                 static_cast<uint32_t>(cmd.arguments().size() + 1),
                 static_cast<uint32_t>(cmd.environment().size()),
                 has_fd3 ? 1u : 0u,
                 current_umask(),
                 0,
                 static_cast<uint64_t>(base::program_open_file_limit())};
  std::vector<char> out(reinterpret_cast<const char*>(&h), reinterpret_cast<const char*>(&h) + sizeof h);
  auto add = [&](std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back('\0');
  };
  add(start.cwd);
  add(cmd.program());
  for (const auto& a : cmd.arguments()) add(a);
  for (const auto& [n, v] : cmd.environment()) {
    out.insert(out.end(), n.begin(), n.end());
    out.push_back('=');
    add(v);
  }
  return out;
}

enum class Sent { ok, too_large, gone };

Sent send_request(int socket, const std::vector<char>& bytes, int slave, int report, int fd3) {
  const int fds[3] = {slave, report, fd3};
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (base::send_with_fds(socket, data, {fds, fd3 >= 0 ? 3u : 2u}, 0) >= 0) return Sent::ok;
  return errno == EMSGSIZE || errno == ENOBUFS ? Sent::too_large : Sent::gone;
}

std::optional<Reply> read_reply(int socket) {
  Reply r{};
  const ssize_t n = base::retry_eintr([&] { return ::recv(socket, &r, sizeof r, 0); });
  if (n != static_cast<ssize_t>(sizeof r)) return std::nullopt;
  return r;
}

}  // namespace

void serve_launches(int socket) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) {
    std::fputs("ERROR: the launcher serves only on a sequenced-packet socket as its descriptor 3\n", stderr);
    std::exit(1);
  }
  // posix_spawn leaves the C library's own two signals ignored, and an
  // ignored signal stays so through every exec below: an exec'd launcher
  // has them at their default. The C library's wrapper refuses them.
  for (int sig = 32; sig < SIGRTMIN; ++sig) {
    struct kernel_sigaction {
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      uint64_t mask;
    } dfl{SIG_DFL, 0, nullptr, 0};
    (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  // Nothing to serve once the daemon is gone.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::signal(SIGPIPE, SIG_IGN);
  for (;;) {
    Request r;
    if (!next_request(socket, r)) std::exit(0);
    const Reply reply = launch(r);
    for (int fd : {r.slave, r.report, r.fd3})
      if (fd >= 0) ::close(fd);
    (void)::send(socket, &reply, sizeof reply, MSG_NOSIGNAL);
  }
}

base::Child spawn_launcher_on_pty(const base::Command& cmd, const base::UniqueFd& slave) {
  if (!runs_launcher(cmd)) return base::spawn_on_pty(cmd, slave);
  const base::PtyStart start = base::prepare_pty_start(cmd);
  struct stat file {};
  if (::stat(start.path.c_str(), &file) != 0) return base::spawn_on_pty(cmd, slave);
  const std::vector<char> bytes = request_bytes(cmd, start, cmd.descriptor3() >= 0);
  // The next image of this process could not know the server: it goes
  // before an exec of ours, and the next launch starts another.
  static const base::BeforeExec before_exec([] { stop_launch_server(); }, [] {});
  std::lock_guard lk(g_mu);
  // A new executable at the path gets a server of its own, as an exec of
  // the path would run the new one.
  if (g_server.socket && (g_server.path != start.path || !same_file(g_server.file, file))) stop_locked();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw base::os_error("report pipe");
  base::UniqueFd report_read(pipe_fds[0]);
  base::UniqueFd report_write(pipe_fds[1]);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // One that has ended since the last start is replaced before it is asked.
    if (g_server.socket) {
      pollfd p{g_server.socket.get(), 0, 0};
      if (::poll(&p, 1, 0) != 0) stop_locked();
    }
    if (!g_server.socket) {
      try {
        start_locked(start.path, cmd.program(), file);
      } catch (const base::Error&) {
        break;
      }
    }
    const Sent sent = send_request(g_server.socket.get(), bytes, slave.get(), report_write.get(), cmd.descriptor3());
    if (sent == Sent::too_large) break;
    // Gone before it took the request: another takes it.
    if (sent == Sent::gone) {
      stop_locked();
      continue;
    }
    const std::optional<Reply> reply = read_reply(g_server.socket.get());
    if (!reply) {
      // It may have forked a copy first, which starts on this PTY: no
      // second start beside it.
      stop_locked();
      throw base::Error("the sandbox launcher ended while it started the session");
    }
    // Not forked (refused, or no process to be had): the exec says why.
    if (reply->pid <= 0) break;
    report_write.reset();
    return base::await_pty_start(reply->pid, report_read, start, cmd);
  }
  return base::spawn_on_pty(cmd, slave);
}

pid_t launch_server_pid() {
  std::lock_guard lk(g_mu);
  return g_server.child ? g_server.child->pid() : 0;
}

void stop_launch_server() {
  std::lock_guard lk(g_mu);
  stop_locked();
}

}  // namespace ferrowlight_sandbox
