/*
 * Makes sure a daemon serves the control socket, starting one when needed. A non-blocking connect
 * is the probe throughout: for the running check, before a start, and while waiting for the new
 * process. The start fetches missing sandbox images, opens the log, spawns this same executable in
 * a session of its own, and polls until it accepts a connection, exits or runs out of time. The
 * helpers for wait statuses and log tails build the error for an early exit; the agent functions
 * map names to the enum and back.
 */
#include "client/start.hpp"

#include "client/images.hpp"
#include "sandbox/manifest.hpp"
#include "sandbox/store.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "client/commands.hpp"
#include "core/log_targets.hpp"
#include "daemon/daemon.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"
#include "core/identity.hpp"
#include "proto/text.hpp"

// POSIX leaves this declaration to the program; start_daemon copies the variables from it for the
// child.
extern char** environ;

namespace zezozuzizovu {

namespace asio = boost::asio;

namespace {

// 0 when a listener accepted the connection, else the connect errno. The
// socket is non-blocking, so a full backlog reports EAGAIN instead of hanging.
int try_connect(const std::string& path) {
  // The path must leave room for the terminating zero: with a 108-byte sun_path, 107 bytes fit and
  // 108 do not. An embedded zero is refused too, as it would cut the path short.
  if (path.size() >= sizeof(sockaddr_un::sun_path) || path.find('\0') != std::string::npos) return ENAMETOOLONG;
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return errno;
  // Zeroed, which supplies the terminator that the memcpy below does not copy.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
  // errno is read before the descriptor's destructor closes the socket, so the close cannot
  // overwrite it.
  return errno;
}

}  // namespace

std::string path_text_lossy(const std::string& raw) { return base::lossy_utf8(raw); }

namespace {

// Gives an empty string when the log cannot be opened or is not valid UTF-8, so the error message
// that quotes it then simply has no tail.
std::string read_log_text(const std::filesystem::path& log) {
  std::ifstream in(log, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  return base::valid_utf8(text) ? text : std::string();
}

}  // namespace

// Matches exactly, case included: "Claude" gives nothing, just like a missing name. A new agent
// needs a line here and a case in agent_name.
std::optional<Agent> parse_agent(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  if (*name == "claude") return Agent::claude;
  if (*name == "codex") return Agent::codex;
  if (*name == "gemini") return Agent::gemini;
  if (*name == "opencode") return Agent::opencode;
  return std::nullopt;
}

std::string_view agent_name(Agent agent) {
  switch (agent) {
    case Agent::claude: return "claude";
    case Agent::codex: return "codex";
    case Agent::gemini: return "gemini";
    case Agent::opencode: return "opencode";
  }
  return "claude";
}

// Decodes a status from waitpid. On Linux 256 becomes "exit status: 1", 9 becomes "signal: 9
// (SIGKILL)", and 139, which is 11 plus the core flag 128, becomes "signal: 11 (SIGSEGV) (core
// dumped)".
std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // Null for a number without an abbreviation, such as a real-time signal; the text then carries
    // the number alone.
    const char* abbrev = sigabbrev_np(sig);
    std::string name = abbrev ? fmt::format(" (SIG{})", abbrev) : std::string();
    return fmt::format("signal: {}{}{}", sig, name, WCOREDUMP(status) ? " (core dumped)" : "");
  }
  return fmt::format("wait status: {}", status);
}

// Returns the last `count` lines without a final newline: "a\nb\nc\n" with 2 gives "b\nc". The
// views point into `text`, and the result is a copy.
std::string log_tail(std::string_view text, size_t count) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Stopping at the end of the text keeps a final newline from adding an empty line, while blank
  // lines in between still count.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    // Strips a carriage return only in front of a newline; an unterminated last line keeps its
    // own.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Avoids unsigned wrap-around when there are fewer lines than asked for: 3 lines with a count of
  // 5 start at 0.
  size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

asio::awaitable<bool> daemon_is_running(const StateHome& home) {
  co_return try_connect(control_socket_path(home).string()) == 0;
}

namespace {

// As long as the banner's own ticket would have lived.
constexpr uint64_t banner_link_seconds = 600;

}  // namespace

// Returns at once if a listener already accepts. Otherwise it returns only when a connection
// succeeds, and throws if the start fails.
asio::awaitable<void> start_daemon(const StateHome& home, bool sandboxed, bool kvm) {
  const std::string answer = control_socket_path(home).string();
  int err = try_connect(answer);
  if (err == 0) co_return;
  // Only a refused connection proves nobody listens there; a busy daemon
  // (EAGAIN) keeps its socket.
  if (err == ECONNREFUSED) ::unlink(answer.c_str());

  // Images are fetched here, before the spawn, so progress shows on this terminal and the download
  // does not eat into the 60 seconds allowed for coming up.
  if (sandboxed) {
    const auto manifest = ferrowlight_sandbox::load_manifest(ferrowlight_sandbox::EMBEDDED_MANIFEST);
    const ferrowlight_sandbox::ImageStore store{home.home / "sandbox" / "store", std::nullopt};
    if (!ferrowlight_sandbox::missing_images(store, manifest).empty()) {
      uint64_t total = 0;
      for (const auto& im : manifest.image) total += im.size;
      std::fprintf(stderr, "[%s] first run: fetching the sandbox images (%llu MB)\n",
                   std::string(program_name()).c_str(), static_cast<unsigned long long>(total / 1000000));
      std::fflush(stderr);
      co_await ensure_images(std::nullopt, home);
    }
  }

  std::error_code ec;
  // The link names the running binary, so the daemon is the same program whatever PATH or the
  // working directory says.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw base::os_error("locating the ferrowlight executable", ec.value());

  const std::filesystem::path log = home.home / "daemon.log";
  // The daemon's banner carries a connect ticket: the log is the user's alone.
  // Never through a link somebody planted there.
  // Without blocking: a FIFO there would wait for a reader forever.
  base::UniqueFd log_fd(
      ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  const std::string log_text = path_text_lossy(log.native());
  // ELOOP is how O_NOFOLLOW reports a link as the last path component.
  if (!log_fd && errno == ELOOP)
    throw base::errorf("opening {}: it is a symbolic link; remove it and start again", log_text);
  // A directory opened for writing gives EISDIR; a FIFO without a reader gives ENXIO because of
  // O_NONBLOCK.
  if (!log_fd && (errno == EISDIR || errno == ENXIO))
    throw base::errorf("opening {}: it is not a regular file; remove it and start again", log_text);
  if (!log_fd) throw base::os_error(fmt::format("opening {}", log_text));
  struct stat log_stat{};
  if (::fstat(log_fd.get(), &log_stat) != 0) throw base::os_error(fmt::format("opening {}", log_text));
  // A FIFO that has a reader, or a device, can open without error. The type is taken from the open
  // descriptor, so it concerns the very object that will be written to.
  if (!S_ISREG(log_stat.st_mode))
    throw base::errorf("opening {}: it is not a regular file; remove it and start again", log_text);
  // The daemon's own writes block as a file's do.
  const int log_flags = ::fcntl(log_fd.get(), F_GETFL);
  // The flag belongs to the open file description, which the child's copies share, so clearing it
  // here takes effect there too.
  if (log_flags < 0 || ::fcntl(log_fd.get(), F_SETFL, log_flags & ~O_NONBLOCK) != 0)
    throw base::os_error(fmt::format("opening {}", log_text));

  std::vector<std::string> args{exe.string(), "--home", path_text_lossy(home.home.native()), "start"};
  if (sandboxed && kvm) args.push_back("--kvm");
  // These pointers refer to the strings in `args`, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // log_fd closes on exec, but the copies made by dup2 do not, so the daemon keeps just its
  // standard output and error on the log.
  posix_spawn_file_actions_adddup2(&actions, log_fd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd.get(), 2);
  // A session of its own: the terminal and our process group no longer reach it.
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setflags(&attr, flags);
  // Blocked and ignored signals survive an exec. The empty mask and the full default set give the
  // daemon a fresh start whatever this process had set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The daemon's output goes to the log: its banner leaves the link out,
  // and this terminal gets one below.
  std::vector<std::string> env_strings;
  for (char** e = environ; e && *e; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(fmt::format("{}=1", banner_without_link_env));
  // Collected only once env_strings is complete, since a later push_back could move the strings
  // and leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, hence the explicit rc.
  if (rc != 0) throw base::os_error("starting the daemon", rc);
  log_fd.reset();

  std::fprintf(stderr, "[%s] starting the daemon%s (log: %s)\n", std::string(program_name()).c_str(),
               sandboxed ? " in its sandbox" : "", log.c_str());
  std::fflush(stderr);

  // Taken after the spawn from a steady clock, so changes to the system time do not alter the
  // limit.
  const auto started = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The file appears at bind, before listen: only an accepted connection
    // means the daemon serves.
    if (try_connect(answer) == 0) {
      try {
        // The daemon already serves at this point, so a failure to get a link is only logged and
        // the start still succeeds.
        const std::string link = co_await mint_ticket_link(home, false, banner_link_seconds, std::nullopt, std::nullopt);
        std::fprintf(stderr, "[%s] open: %s\n", std::string(program_name()).c_str(), link.c_str());
        std::fflush(stderr);
      } catch (const base::Error& e) {
        base::log::debug(log_target::cli, "no link for this terminal: {}", e.one_line());
      }
      co_return;
    }
    int status = 0;
    // WNOHANG gives 0 while the child runs and its pid once it has exited. The socket is tried
    // first, so a daemon started by another process at the same moment also ends the wait with
    // success.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0) throw base::os_error(fmt::format("waiting for the daemon (pid {})", pid));
    if (r == pid)
      throw base::errorf("the daemon exited ({}):\n{}", describe_wait_status(status), log_tail(read_log_text(log), 5));
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(60))
      throw base::errorf("the daemon did not come up within 60 s (see {})", log.string());
    timer.expires_after(std::chrono::milliseconds(100));
    // as_tuple returns the timer's error as a value, so a cancelled wait does not throw here.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace zezozuzizovu
