#pragma once
// Owned descriptors and the few descriptor operations an upgrade needs:
// everything carried to the next executable is a descriptor whose
// close-on-exec flag we clear on purpose, everything else keeps it set.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Owns one descriptor and closes it when dropped. -1 means empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (if any) and owns `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An anonymous in-memory file, close-on-exec, empty at offset 0.
UniqueFd create_memfd(std::string_view name);
// Sets or clears FD_CLOEXEC; `fd` stays open and owned by the caller.
void set_cloexec(int fd, bool on);
// A plain duplicate (lowest free number, close-on-exec clear) that the
// caller owns.
int dup_fd(int fd);

// Adds one to an eventfd's counter, waking whoever polls it.
void signal_eventfd(int fd);
// Resets a non-blocking eventfd's counter to zero.
void drain_eventfd(int fd);

// The soft limit on open descriptors (65,536 when there is none to speak of).
int open_file_limit();

// The whole file, or nothing when it cannot be opened or read. Plain reads:
// the stream classes would set up their locale first, in every process
// that reads one small file.
std::optional<std::string> read_file(const std::string& path);

}  // namespace base
