#pragma once
// Shared pieces of the user-namespace sandbox launcher: its settings, the
// abort-on-failure check and the small file-system helpers.
//
// The launcher runs on the process's only thread, before any logging or
// runtime exists, and in the processes it forks. It uses libc only, keeps
// its settings in process-wide state (the signal handler reads them) and
// reports with plain messages on standard error.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

namespace ferrowlight_sandbox::userns {

// Every path the launcher builds fits in a buffer of this size; a longer one
// is a failed check, never a path cut short into another one.
inline constexpr std::size_t path_max = 4096;

enum class MountType { Rw, Ro, Ov, Rov };

struct SandboxMount {
  std::string inside;
  std::string outside;
  MountType type = MountType::Rw;
  // Not empty: the outside path is reached from this directory without
  // following any link, or the mount is left out with a warning.
  std::string beneath;
  // Not empty: the mount point must be this folder, before the mount and
  // through it after, or the launcher ends.
  std::string covers;
};

struct Settings {
  bool has_root = false;
  std::string root_path;  // one trailing "/" removed; empty stands for "/"
  bool has_cd = false;
  std::string cd;
  bool has_persist = false;
  std::string persist;
  bool has_entrypoint = false;
  std::string entrypoint;
  bool has_hostname = false;
  std::string hostname;
  std::string tmpfs_size = "1G";
  int inside_uid = 0;
  int inside_gid = 0;
  int outside_uid = 0;
  int outside_gid = 0;
  bool userxattr = false;
  bool no_userns = false;
  bool verbose = false;
  int notify_fd = -1;
  bool privileged = false;
  // --trusted-payload: the payload is the caller's own program (the
  // daemon in its sandbox): /proc is left as the kernel gives it, so the
  // sandboxes it starts can mount procs of their own, and it runs with every
  // capability and system call of its namespace.
  bool trusted_payload = false;
  // --library-fixup: the payload first copies the toolchain images' C++
  // libraries into the root, and its command is looked up on PATH the way
  // a shell's exec would (a session's command: what its shell used to do).
  bool library_fixup = false;
  // The launcher's caller is the host's root (or stands for it): the
  // payload may not make set-id files.
  bool refuse_set_id = false;
  std::vector<SandboxMount> mounts;
  std::string next_beneath;  // --beneath, for the next --mount
  std::string next_covers;   // --covers, for the next --mount
  pid_t start_pgrp = 0;
};

// The launcher's process-wide settings.
Settings& settings();

// The process whose forwarded signals go to: the init in the launcher, the
// payload in the init. Read by the signal handler.
extern volatile pid_t g_current_child;

// Prints "<file>:<line>, ABORTED (<errno>: <text>)!", flushes standard output
// and standard error and ends the running process with status 1.
[[noreturn]] void abort_check(const char* file, int line);

#define USERNS_CHECK(cond)                                                      \
  do {                                                                          \
    if (!(cond)) ::ferrowlight_sandbox::userns::abort_check(__FILE_NAME__, __LINE__); \
  } while (0)

// A check of our own reasoning rather than of a system call: sets errno to
// `err` first so the abort message names what went wrong.
#define USERNS_CHECK_ERRNO(cond, err) \
  do {                                \
    if (!(cond)) {                    \
      errno = (err);                  \
      USERNS_CHECK(false);            \
    }                                 \
  } while (0)

// printf-style message on standard error, only under --verbose.
void verbose(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// printf-style text that must fit in `limit` bytes with its NUL; a longer
// one is a failed check (ENAMETOOLONG).
std::string format_limited(std::size_t limit, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same with the path limit.
#define USERNS_PATH(...) ::ferrowlight_sandbox::userns::format_limited(::ferrowlight_sandbox::userns::path_max, __VA_ARGS__)

// The root path as used in mounts and messages: "/" for the empty text.
const char* root_or_slash();

// Creates a directory and its missing parents (mode 0777 under the umask);
// an existing file of any kind at the path is left as it is.
void mkpath(const std::string& path);
// Creates an empty file (mode 0444) unless something is there already.
void touch_file(const std::string& path);
// Whether the path is a folder, following links; a missing path or one
// through a non-directory is false.
bool is_directory(const std::string& path);

// Flushes standard output and standard error and ends the process at once:
// the forked processes must not run the parent's exit handlers.
[[noreturn]] void exit_now(int status);

// Reads or writes exactly `len` bytes of one pipe message; a short read
// (the other side ended) or a failed call is a failed check.
void read_message(int fd, void* buf, std::size_t len);
void write_message(int fd, const void* buf, std::size_t len);

}  // namespace ferrowlight_sandbox::userns
