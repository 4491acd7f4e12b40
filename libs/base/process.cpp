/*
 * Waits for, signals and reaps child processes, and keeps a process-wide list of callbacks to run
 * around an exec. Child pairs a process id with a pidfd and caches the exit status once it is
 * reaped; that cached status, or an id of -1, is what stops later signals and the destructor's
 * kill. BeforeExec objects add and remove their callbacks in one mutex-guarded map, which
 * prepare_exec and exec_failed walk.
 */
#include "base/process.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "base/error.hpp"
#include "base/syscall.hpp"

namespace base {

// Expects the status of a child that has ended. A child killed by SIGKILL gives {true, 9}, so
// code() is 137; exit(3) gives {false, 3}.
ExitStatus ExitStatus::from_wait_status(int status) {
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WEXITSTATUS(status)};
}

namespace {

std::optional<ExitStatus> wait_once(pid_t pid, int flags) {
  for (;;) {
    int status = 0;
    const pid_t r = retry_eintr([&] { return ::waitpid(pid, &status, flags); });
    if (r == pid) {
      if (WIFSTOPPED(status) || WIFCONTINUED(status)) {
        if (flags & WNOHANG) return std::nullopt;
        continue;
      }
      return ExitStatus::from_wait_status(status);
    }
    if (r == 0) return std::nullopt;
    throw os_error(fmt::format("waitpid {}", pid));
  }
}

}  // namespace

// Without WNOHANG waitpid never returns 0 and stops loop again, so the optional always holds a
// value here.
ExitStatus wait_pid(pid_t pid) { return *wait_once(pid, 0); }

std::optional<ExitStatus> try_wait_pid(pid_t pid) { return wait_once(pid, WNOHANG); }

UniqueFd pidfd_open(pid_t pid) {
  // pidfds are always close-on-exec.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) throw os_error(fmt::format("pidfd_open {}", pid));
  return UniqueFd(static_cast<int>(fd));
}

void pidfd_send_signal(int pidfd, int sig) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) < 0)
    throw os_error("pidfd_send_signal");
}

Child::Child(pid_t pid) : pid_(pid), pidfd_(pidfd_open(pid)) {}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), pidfd_(std::move(o.pidfd_)), status_(std::move(o.status_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    reset();
    // The source is left with -1, so its own destructor neither kills nor reaps the child taken
    // over here.
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    status_ = std::move(o.status_);
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() {
  if (pid_ < 0 || status_) return;
  // A child we still own is ours to end; the pidfd cannot hit a stranger.
  ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  try {
    wait_pid(pid_);
  } catch (const Error&) {
  }
  pid_ = -1;
}

ExitStatus Child::wait() {
  // A pid can be reaped only once, so later calls must answer from the stored status.
  if (!status_) status_ = wait_pid(pid_);
  return *status_;
}

std::optional<ExitStatus> Child::try_wait() {
  if (!status_) status_ = try_wait_pid(pid_);
  return status_;
}

void Child::signal(int sig) {
  if (status_ || pid_ < 0) return;
  pidfd_send_signal(pidfd_.get(), sig);
}

pid_t Child::release() {
  pidfd_.reset();
  return std::exchange(pid_, -1);
}

namespace {
struct ExecHolders {
  std::mutex lock;
  uint64_t next = 0;
  std::map<uint64_t, std::pair<std::function<void()>, std::function<void()>>> holders;
};
ExecHolders& exec_holders() {
  static ExecHolders h;
  return h;
}
}  // namespace

BeforeExec::BeforeExec(std::function<void()> prepare, std::function<void()> resume) {
  auto& h = exec_holders();
  std::lock_guard g(h.lock);
  id_ = h.next++;
  h.holders.emplace(id_, std::make_pair(std::move(prepare), std::move(resume)));
}

BeforeExec::~BeforeExec() {
  auto& h = exec_holders();
  std::lock_guard g(h.lock);
  h.holders.erase(id_);
}

// The registry's lock is held throughout: a holder that goes meanwhile
// waits, so nothing runs on one that is gone.
void prepare_exec() {
  auto& h = exec_holders();
  std::lock_guard g(h.lock);
  // Ids only grow, so callbacks run in order of registration. None may create or destroy a
  // BeforeExec: the mutex is held and not recursive.
  for (auto& [id, fns] : h.holders) fns.first();
}

void exec_failed() {
  auto& h = exec_holders();
  std::lock_guard g(h.lock);
  for (auto& [id, fns] : h.holders) fns.second();
}

}  // namespace base
