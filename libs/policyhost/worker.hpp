#pragma once
// The policy component runs in a worker process of its own: an internal mode
// of the executable with an empty environment, only its end of a socket pair
// open, no new privileges and a capped address space. The host talks to it
// with one frame per call and answer; a call that runs past its deadline, a
// crash or a malformed answer is the component's trap.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"
#include "ruletide/policy.hpp"

namespace ferrowlight_policyhost {

// The argument that selects the worker mode; its socket is descriptor 3.
inline constexpr const char* worker_mode = "ruletide-worker";
inline constexpr int worker_fd = 3;

// The component's memory cap, and what the worker's own code and stacks are
// given on top of it.
inline constexpr std::size_t policy_memory_limit = 268435456;
inline constexpr std::size_t worker_code_allowance = 64u << 20;

// Largest frame either side accepts: a body is at most 1 MiB, plus headers.
inline constexpr std::size_t max_frame = 16u << 20;

// Asks the kernel for short time slices for the calling thread, whose work
// comes in short bursts a request waits for.
void ask_short_time_slice();

// The worker's loop: restricts itself, then answers calls on `fd` with
// `component` until the host closes its end. Returns the exit status.
int policy_worker_main(int fd, std::unique_ptr<ruletide::policy_component> component);
// The worker mode of the executable, with the built-in component.
[[noreturn]] void run_builtin_worker();

// How to start a worker: the executable and its arguments.
struct WorkerCommand {
  std::string executable = "/proc/self/exe";
  std::vector<std::string> args{worker_mode};
};

// One live worker: the "instance" of the component.
class PolicyInstance {
 public:
  // Starts the worker; fails with "starting the policy worker".
  explicit PolicyInstance(const WorkerCommand& cmd);
  PolicyInstance(PolicyInstance&&) noexcept = default;
  PolicyInstance& operator=(PolicyInstance&&) noexcept = default;
  ~PolicyInstance();

  // Each call gets `deadline` from its start; its expiry kills the worker
  // and the call fails, as does the worker's death or a malformed answer.
  ruletide::load_result load(const std::string& policy, std::chrono::milliseconds deadline);
  bool needs_body(const std::string& host, const std::string& method, const std::string& path,
                  std::chrono::milliseconds deadline);
  // On the calling coroutine's executor: the worker's socket is lent to it
  // for the call. Its deadline is the caller's to keep (the host's clock
  // kills an overdue worker, which ends the call); a cancelled call ends
  // the worker.
  boost::asio::awaitable<ruletide::decision> decide(const ruletide::request& req);
  std::string describe(std::chrono::milliseconds deadline);

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  int pidfd() const { return child_ ? child_->pidfd() : -1; }
  // Kills the worker and reaps it.
  void end();
  // The worker's end, seen on its pidfd without waiting: the reason when it
  // is gone (a death while idle), nothing while it runs.
  std::optional<std::string> ended();

 private:
  std::string call(const std::string& frame, std::chrono::milliseconds deadline);
  boost::asio::awaitable<std::string> exchange(std::string frame);
  [[noreturn]] void trap(std::string why);
  // The worker closed its end: it is reaped and its end is the error.
  [[noreturn]] void died();

  base::UniqueFd sock_;
  std::unique_ptr<base::Child> child_;
  bool dead_ = false;
};

}  // namespace ferrowlight_policyhost
