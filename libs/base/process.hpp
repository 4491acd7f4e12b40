#pragma once
// Child processes: exit statuses, waiting by process id, and a pidfd so a
// child is only ever signalled while it is known to be ours (a reaped id
// may already name someone else).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "base/fd.hpp"

namespace base {

struct ExitStatus {
  bool signaled = false;  // ended by a signal rather than by exit
  int value = 0;          // the exit status (0-255) or the signal number

  // The exit status, or 128 + the signal number.
  int code() const { return signaled ? 128 + value : value; }
  static ExitStatus from_wait_status(int status);
  bool operator==(const ExitStatus&) const = default;
};

// Blocks until `pid` has ended and reaps it; stops are skipped, EINTR is
// retried. Fails with "waitpid {}" (ECHILD, for instance).
ExitStatus wait_pid(pid_t pid);
// Reaps `pid` if it has ended; nullopt while it runs.
std::optional<ExitStatus> try_wait_pid(pid_t pid);

// A pidfd for `pid`, close-on-exec ("pidfd_open {}").
UniqueFd pidfd_open(pid_t pid);
// Sends `sig` through a pidfd ("pidfd_send_signal").
void pidfd_send_signal(int pidfd, int sig);

// One child of this process. Unless released, a child that was never reaped
// is SIGKILLed (through its pidfd) and reaped when the handle goes.
class Child {
 public:
  // Takes over `pid`, which must be an unreaped child of this process.
  explicit Child(pid_t pid);
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }

  ExitStatus wait();
  std::optional<ExitStatus> try_wait();
  // Signals the child; does nothing once it has been reaped.
  void signal(int sig);
  // Stops owning the child: it is neither signalled nor reaped here.
  pid_t release();

 private:
  void reset();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
};

// Children the process's next image could not know (it gets their pids
// from nowhere) are ended and reaped before an exec of itself: a holder
// registers how, and how to carry on should the exec fail.
class BeforeExec {
 public:
  BeforeExec(std::function<void()> prepare, std::function<void()> resume);
  ~BeforeExec();
  BeforeExec(const BeforeExec&) = delete;
  BeforeExec& operator=(const BeforeExec&) = delete;

 private:
  uint64_t id_;
};
// Runs every holder's `prepare`, then, after a failed exec, every `resume`.
void prepare_exec();
void exec_failed();

}  // namespace base
