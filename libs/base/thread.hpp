#pragma once
// Detached threads whose start can fail without taking the process along;
// how many cores this process may run on.
#include <sched.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"

namespace base {

// Runs `fn` on a detached thread of its own. A thread the system will not
// give (a process or pids limit, a fork bomb elsewhere) is a base::Error
// "starting {what}", so one failed start stays the caller's failure; `fn`
// and what it holds are destroyed then.
template <class F>
void spawn_detached(std::string_view what, F&& fn) {
  try {
    std::thread(std::forward<F>(fn)).detach();
  } catch (const std::system_error& e) {
    throw Error(std::vector<std::string>{fmt::format("starting {}", what), e.code().message()});
  }
}

// The cores this process may run on (its affinity: `taskset`, a cgroup's
// cpuset), at least 1; not the machine's count, which a pinned daemon
// cannot use.
inline unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace base
