/*
 * Replaces the running process image with another executable, handing over an open descriptor by
 * its number in the environment, and returns to the previous executable when the new one cannot go
 * on. Start-up stores the command line and the fall-back mark in process-wide slots;
 * exec_successor takes argv[0] from the first, and go_back uses the second to refuse a second
 * return. Both directions end in exec_successor, where a return means that the exec failed. The
 * upgrade directory is cleaned separately, sparing the image in use.
 */
#include "daemon/successor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/log.hpp"
#include "base/process.hpp"
#include "daemon/handoff.hpp"
#include "session/launcher.hpp"
#include "core/log_targets.hpp"

extern char** environ;

namespace zezozuzizovu {

namespace {

bool& came_back_slot() {
  static bool came_back = false;
  return came_back;
}

std::vector<std::string>& command_line_slot() {
  static std::vector<std::string> args;
  return args;
}

// A string with a NUL byte cannot be passed; it becomes the empty string.
std::string c_string(const std::string& s) { return s.find('\0') == std::string::npos ? s : std::string(); }

// "/proc/self/fd/N" names a descriptor of the image itself.
std::optional<int> image_descriptor(const std::string& path) {
  constexpr std::string_view prefix = "/proc/self/fd/";
  // At most nine digits are taken, so n stays at or below 999999999 and cannot overflow an int.
  // "/proc/self/fd/12" gives 12; a bare prefix or "/proc/self/fd/1x" gives nothing and is treated
  // as an ordinary path.
  if (!path.starts_with(prefix) || path.size() == prefix.size() || path.size() > prefix.size() + 9) return std::nullopt;
  int n = 0;
  for (char c : std::string_view(path).substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The state's previous executable with the arguments it had, through the
// launcher, or on this thread when it is the launcher itself.
base::Error go_back(const std::string& executable, const std::vector<std::string>& args, int memfd,
                    const base::Error& error, bool on_launcher) {
  // One return is the limit: without this check two executables that both fail to start could exec
  // each other forever.
  if (came_back_slot())
    return base::errorf("{} (and this is already the previous executable; giving up)", error.one_line());
  base::log::warn(log_target::handoff, "cannot continue: {}; going back to {}", error.one_line(), executable);
  try {
    // The descriptor must stay open under the same number across the exec, because the environment
    // carries only that number.
    base::set_cloexec(memfd, false);
  } catch (const base::Error& e) {
    return e;
  }
  VariableList vars{{std::string(handoff_fd_env), std::to_string(memfd)}, {std::string(handoff_fallback_env), "1"}};
  int err = 0;
  // True asks for the hop to the launcher thread; false means the caller is already on it.
  if (on_launcher) {
    err = call_on_launcher([&] { return exec_successor(executable, args, vars); });
  } else {
    err = exec_successor(executable, args, vars);
  }
  return base::Error(std::vector<std::string>{"re-executing the previous daemon", base::os_error_text(err)});
}

}  // namespace

void remember_command_line(std::vector<std::string> args) { command_line_slot() = std::move(args); }

void take_fallback_mark() {
  const std::string name(handoff_fallback_env);
  // A second call would find the variable gone and reset the slot to false, so the mark can be
  // taken only once.
  came_back_slot() = std::getenv(name.c_str()) != nullptr;
  // Only this start came back: neither the sessions' children nor the
  // next upgrade's successor may inherit the mark.
  ::unsetenv(name.c_str());
}

bool is_fallback_start() { return came_back_slot(); }

const std::vector<std::string>& remembered_command_line() { return command_line_slot(); }

std::string running_executable_path() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) throw base::os_error("locating this executable");
  // readlink adds no terminating NUL and returns the length, so the buffer is cut to it. For a
  // removed image the kernel appends " (deleted)" to this text.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

int exec_successor(const std::string& path, const std::vector<std::string>& arguments, const VariableList& variables) {
  std::vector<std::string> argv_s;
  const auto& line = command_line_slot();
  // With no remembered command line, or an empty program name in it, the path itself serves as
  // argv[0].
  const std::string& argv0 = line.empty() || line.front().empty() ? path : line.front();
  argv_s.push_back(c_string(argv0));
  for (const auto& a : arguments) argv_s.push_back(c_string(a));
  std::set<std::string> replaced;
  for (const auto& [name, value] : variables) replaced.insert(name);
  std::vector<std::string> env_s;
  // Same-named entries are left out before the new ones are appended, so no name appears with both
  // values: A=1 and B=3 with the variable A set to 2 become B=3, A=2.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (!replaced.count(name)) env_s.emplace_back(entry);
  }
  for (const auto& [name, value] : variables) env_s.push_back(c_string(name + "=" + value));
  // Pointers are taken only once both string vectors are complete; a later push_back could move
  // the strings and leave them dangling.
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string p = c_string(path);
  base::prepare_exec();
  // An empty path with AT_EMPTY_PATH runs the file behind the descriptor, which works even when no
  // directory entry is left for it.
  if (auto fd = image_descriptor(p)) {
    ::syscall(SYS_execveat, *fd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
  } else {
    ::execve(p.c_str(), argv.data(), envp.data());
  }
  // errno is saved first, since the clean-up call could overwrite it.
  const int err = errno;
  base::exec_failed();
  return err;
}

int exec_successor_job(const std::string& path, const std::vector<std::string>& arguments, int handoff_fd) {
  // The fall-back mark is not passed here, so a successor that fails may still go back once.
  return call_on_launcher([&] {
    return exec_successor(path, arguments, {{std::string(handoff_fd_env), std::to_string(handoff_fd)}});
  });
}

base::Error fallback_to_previous_daemon(ReadHandoff handoff, const base::Error& error) {
  // Whatever start-up took over has close-on-exec set again; the previous
  // executable needs every carried descriptor that is still open.
  clear_cloexec_all(handoff.state);
  // The handoff is owned by this function until go_back returns, which keeps its descriptors open
  // up to the exec.
  base::Error result = go_back(handoff.state.executable, handoff.state.args, handoff.memfd.get(), error, true);
  return result;
}

base::Error fallback_from_unreadable(const UnreadableHandoff& unreadable) {
  // Going back needs the old executable with its arguments and a valid state descriptor; lacking
  // either, the original error is returned.
  if (!unreadable.salvaged || !unreadable.memfd || !unreadable.memfd->valid()) return unreadable;
  return go_back(unreadable.salvaged->executable, unreadable.salvaged->args, unreadable.memfd->get(), unreadable,
                 false);
}

void close_image_descriptor(const std::string& executable) {
  // Call this once per state: after the close, the same number may belong to an unrelated file.
  if (auto fd = image_descriptor(executable)) ::close(*fd);
}

void clean_upgrade_dir(const StateHome& home) {
  const std::filesystem::path dir = home.home / "upgrade";
  std::optional<std::filesystem::path> running;
  try {
    std::error_code ec;
    auto canon = std::filesystem::canonical(running_executable_path(), ec);
    // If the image's path cannot be resolved, for instance because its file was removed, running
    // stays empty and no entry is spared below.
    if (!ec) running = canon;
  } catch (const base::Error&) {
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Names are collected first so that the directory is not changed while it is being read.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  for (const auto& name : names) {
    const std::filesystem::path p = dir / name;
    if (running) {
      std::error_code ec;
      // Both sides are canonical paths, so a symbolic link to the running image is kept too.
      auto canon = std::filesystem::canonical(p, ec);
      if (!ec && canon == *running) continue;
    }
    if (::unlink(p.c_str()) < 0)
      base::log::warn(log_target::handoff, "removing {}: {}", p.string(), base::os_error_text(errno));
  }
}

}  // namespace zezozuzizovu
