#pragma once
// Detached threads whose start can fail without taking the process along.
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

}  // namespace base
