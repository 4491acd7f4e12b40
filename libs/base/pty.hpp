#pragma once
// Pseudo-terminals and commands started on them. The child leads a new
// session with the PTY as its controlling terminal and as its standard
// input, output and error; it starts with default signal dispositions, an
// empty signal mask and no other descriptor of ours.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/process.hpp"

namespace base {

struct PtySize {
  uint16_t rows = 24;
  uint16_t cols = 80;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
  bool operator==(const PtySize&) const = default;
};

struct PtyPair {
  UniqueFd master;
  UniqueFd slave;
};

// Opens a PTY pair of `size`; both ends close-on-exec.
PtyPair open_pty(const PtySize& size);

// What to start: a program, its arguments, its environment and where.
class Command {
 public:
  // The environment starts as a copy of this process's own.
  explicit Command(std::string program);

  Command& arg(std::string a);
  Command& args(const std::vector<std::string>& as);
  // The environment starts empty instead.
  Command& env_clear();
  // Sets a variable; a later value for the same name replaces the earlier.
  Command& env(std::string name, std::string value);
  Command& env_remove(const std::string& name);
  // The child's working directory when it names a directory; otherwise the
  // child starts in its HOME, else the account's home, else "/".
  Command& cwd(std::string dir);
  // The program gets a copy of `fd` as its descriptor 3. The caller keeps
  // `fd` open until the start returns.
  Command& descriptor3(int fd);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::vector<std::pair<std::string, std::string>>& environment() const { return env_; }
  std::optional<std::string> get_env(const std::string& name) const;
  const std::optional<std::string>& working_dir() const { return cwd_; }
  int descriptor3() const { return fd3_; }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<std::string> cwd_;
  int fd3_ = -1;
};

// Starts `cmd` on the PTY whose slave is `slave`. A program that cannot be
// found or started fails here with the reason ("Unable to spawn {} because
// it does not exist", an exec error, ...); a started child has exec'd.
Child spawn_on_pty(const Command& cmd, const UniqueFd& slave);

// Raises this process's soft descriptor limit to its hard one (a daemon
// holds a few per session). Programs started by spawn_on_pty afterwards
// get the soft limit back that the process started with.
void raise_open_file_limit();

struct PtyProcess {
  Child child;
  UniqueFd master;
};

// Opens a PTY of `size`, starts `cmd` on it and closes our copy of the
// slave, so that reading the master ends once the child side is gone.
PtyProcess spawn_pty(const Command& cmd, const PtySize& size);

// One read from a PTY master: the byte count, 0 at the end (the child side
// closed: EIO, or end of file), nullopt on EAGAIN or EINTR. Other errors
// fail with "reading the pty".
std::optional<size_t> read_pty(int master, void* buf, size_t len);

// Sets the terminal size (TIOCSWINSZ) / reads it (TIOCGWINSZ).
void resize_pty(int fd, const PtySize& size);
PtySize pty_size(int fd);

}  // namespace base
