/*
 * Small helpers that either do their work or end the process. A check that does not hold goes to
 * abort_check, which reports errno and leaves through exit_now, so callers have no error result to
 * handle. Failures that are an expected answer, such as a missing path, are sorted out by errno
 * before the check.
 */
#include "sandbox/userns/userns_common.hpp"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ferrowlight_sandbox::userns {

volatile pid_t g_current_child = 0;

// Built on the first call and the same object from then on; a forked process has its own copy, so
// later changes do not cross over.
Settings& settings() {
  static Settings s;
  return s;
}

void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void abort_check(const char* file, int line) {
  // Saved first, since the calls that follow may change errno.
  int err = errno;
  std::fprintf(stderr, "%s:%d, ABORTED (%d: %s)!\n", file, line, err, std::strerror(err));
  exit_now(1);
}

void verbose(const char* fmt, ...) {
  if (!settings().verbose) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

std::string format_limited(std::size_t limit, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The measuring pass uses up the first list, so the second pass needs its own copy.
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  // The count leaves out the NUL: with a limit of 4096, 4095 characters pass and 4096 fail.
  if (n < 0 || static_cast<std::size_t>(n) >= limit) {
    va_end(again);
    USERNS_CHECK_ERRNO(false, ENAMETOOLONG);
  }
  std::string out(static_cast<std::size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, again);
  va_end(again);
  return out;
}

const char* root_or_slash() {
  const std::string& root = settings().root_path;
  return root.empty() ? "/" : root.c_str();
}

bool is_directory(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  USERNS_CHECK(errno == ENOENT || errno == ENOTDIR);
  return false;
}

void mkpath(const std::string& path) {
  // Made at once where the parent is there: one call where a look first
  // would be two. Whatever is there already counts as made.
  if (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return;
  USERNS_CHECK(errno == ENOENT);
  USERNS_CHECK_ERRNO(path.size() < path_max, ENAMETOOLONG);
  // dirname() may change its argument: work on a copy.
  char copy[path_max];
  std::memcpy(copy, path.c_str(), path.size() + 1);
  std::string parent = dirname(copy);
  // dirname gives "/" for "/" and "." for a bare name, so the recursion ends there. For /a/b/c
  // with only /a present, /a/b is made first and then the mkdir below succeeds.
  if (parent != path) mkpath(parent);
  if (mkdir(path.c_str(), 0777) == 0) return;
  // Another process may have made the folder since the first try.
  USERNS_CHECK(errno == EEXIST);
}

void touch_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0444);
  if (fd < 0) {
    USERNS_CHECK(errno == EISDIR);
    return;
  }
  close(fd);
}

void read_message(int fd, void* buf, std::size_t len) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  // A pipe may hand over a message in pieces: of 8 bytes, 3 may come first, and the next read then
  // asks for 5 at offset 3.
  while (got < len) {
    ssize_t n = read(fd, p + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    USERNS_CHECK(n >= 0);
    // The other side ended before it sent the message.
    USERNS_CHECK_ERRNO(n > 0, EPIPE);
    got += static_cast<std::size_t>(n);
  }
}

void write_message(int fd, const void* buf, std::size_t len) {
  const auto* p = static_cast<const char*>(buf);
  std::size_t put = 0;
  while (put < len) {
    ssize_t n = write(fd, p + put, len - put);
    if (n < 0 && errno == EINTR) continue;
    USERNS_CHECK(n > 0);
    put += static_cast<std::size_t>(n);
  }
}

}  // namespace ferrowlight_sandbox::userns
