// The reading end of attached_output.py: reads a PTY's master side as fast
// as the kernel gives it, keeps every byte in a file and stops at a marker,
// so that the reader is never what the output through the PTY waits on.
//
//   pty_sink FD FILE MARKER SECONDS
//
// FD is the inherited master side. Prints the CLOCK_MONOTONIC time (seconds)
// at which the marker was read; exits 1 when it did not come within SECONDS
// or the PTY closed before it.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/syscall.hpp"

namespace {

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = base::retry_eintr([&] { return ::write(fd, p, n); });
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: pty_sink FD FILE MARKER SECONDS\n");
    return 2;
  }
  const int fd = std::atoi(argv[1]);
  const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    std::perror("pty_sink: open");
    return 1;
  }
  const std::string_view marker = argv[3];
  const double deadline = now() + std::atof(argv[4]);
  std::vector<char> buf(1 << 20);
  // The last bytes of the chunk before, so that a marker cut in two is seen.
  std::string tail;
  for (;;) {
    const double left = deadline - now();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // An interrupted wait goes round again, with what is left of the time.
    const int r = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (r <= 0) continue;
    const ssize_t n = base::retry_eintr([&] { return ::read(fd, buf.data(), buf.size()); });
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;  // EIO: the other side closed
    const double at = now();
    if (!write_all(out, buf.data(), static_cast<size_t>(n))) {
      std::perror("pty_sink: write");
      return 1;
    }
    tail.append(buf.data(), static_cast<size_t>(std::min<ssize_t>(n, static_cast<ssize_t>(marker.size()) + 1)));
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    bool found = chunk.find(marker) != std::string_view::npos || tail.find(marker) != std::string::npos;
    if (found) {
      std::printf("%.6f\n", at);
      return ::close(out) == 0 ? 0 : 1;
    }
    const size_t keep = marker.size();
    tail.assign(chunk.substr(chunk.size() > keep ? chunk.size() - keep : 0));
  }
  std::fprintf(stderr, "pty_sink: no marker\n");
  return 1;
}
