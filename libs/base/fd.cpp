/*
 * Implements descriptor ownership and thin wrappers over the Linux calls on descriptors. The
 * memfd, close-on-exec and dup helpers throw an Error naming the failed call, while read_file
 * reports failure as an empty optional and the eventfd helpers ignore it. Descriptors opened here
 * start with close-on-exec set; only dup_fd hands out one without it.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <linux/memfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/syscall.hpp"

namespace base {

void UniqueFd::reset(int fd) {
  // The new number is stored before the old one is closed, so `fd` must not be the number already
  // held: it would be closed and still kept.
  const int old = std::exchange(fd_, fd);
  // EINTR from close still releases the descriptor on Linux: never retry.
  if (old >= 0) ::close(old);
}

void signal_eventfd(int fd) {
  const uint64_t one = 1;
  (void)retry_eintr([&] { return ::write(fd, &one, sizeof one); });
}

int open_file_limit() {
  struct rlimit rl;
  // A limit of 1024 is returned as it is; a failed query, no limit, or 1,048,576 and above gives
  // 65,536.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < (1u << 20))
    return static_cast<int>(rl.rlim_cur);
  return 1 << 16;
}

void drain_eventfd(int fd) {
  // One read takes the whole counter.
  uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}

UniqueFd create_memfd(std::string_view name) {
  // c_str() would end the name at an embedded NUL and silently shorten it, so such a name is
  // refused.
  const auto nul = name.find('\0');
  if (nul != std::string_view::npos)
    throw errorf("nul byte found in provided data at position: {}", nul);
  const std::string c_name(name);
  // The raw call works whatever the C library offers as a wrapper.
  const long fd = ::syscall(SYS_memfd_create, c_name.c_str(), static_cast<unsigned>(MFD_CLOEXEC));
  if (fd < 0) throw os_error("memfd_create");
  return UniqueFd(static_cast<int>(fd));
}

void set_cloexec(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) throw os_error(fmt::format("fcntl(F_GETFD) on fd {}", fd));
  // Starts from the flags just read, so that other descriptor flags survive the change.
  const int wanted = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
  if (::fcntl(fd, F_SETFD, wanted) < 0) throw os_error(fmt::format("fcntl(F_SETFD) on fd {}", fd));
}

int dup_fd(int fd) {
  const int copy = ::dup(fd);
  if (copy < 0) throw os_error(fmt::format("dup of fd {}", fd));
  return copy;
}

std::optional<std::string> read_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string content;
  char chunk[4096];
  for (;;) {
    const ssize_t n = base::retry_eintr([&] { return ::read(fd.get(), chunk, sizeof chunk); });
    // A failure part way drops what was read so far; an empty file gives an empty string instead.
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace base
