#pragma once
// The session launcher: one long-lived thread that forks every session
// child and makes the daemon's exec. A sandbox launcher started with a
// parent-death signal is tied to the thread that forked it, so that thread
// must outlive every session; in the daemon it is the main thread.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/oneshot.hpp"

namespace zezozuzizovu {

// A job runs exactly once on the launcher thread and reports its own outcome.
using LauncherJob = std::function<void()>;

namespace detail {
// Queues `job` for the launcher thread, starting a "session-launcher" thread
// first when no launcher was installed in this process.
void send_launcher_job(LauncherJob job);
}  // namespace detail

// Runs `work` on the launcher thread and returns its answer; an exception
// thrown by `work` is rethrown here. Blocks the caller for the queued jobs
// and the job itself. Never call it from inside a launcher job.
template <class F>
auto call_on_launcher(F work) -> std::invoke_result_t<F&> {
  using T = std::invoke_result_t<F&>;
  struct Answer {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
  };
  auto [tx, rx] = base::oneshot<Answer>();
  auto reply = std::make_shared<base::OneshotSender<Answer>>(std::move(tx));
  auto shared_work = std::make_shared<F>(std::move(work));
  detail::send_launcher_job([reply, shared_work] {
    Answer a;
    try {
      if constexpr (std::is_void_v<T>) {
        (*shared_work)();
        a.value.emplace(true);
      } else {
        a.value.emplace((*shared_work)());
      }
    } catch (...) {
      a.error = std::current_exception();
    }
    reply->send(std::move(a));
  });
  auto answer = rx.wait();
  FL_INVARIANT(answer.has_value(), "the launcher thread answers");
  if (answer->error) std::rethrow_exception(answer->error);
  if constexpr (!std::is_void_v<T>) return std::move(*answer->value);
}

// Installs the calling thread as the launcher, runs `daemon` on a thread
// named "daemon" and serves launcher jobs until it has ended. Returns when
// the daemon is done; an exception that left `daemon` is rethrown. When a
// launcher was already installed, `daemon` runs on the calling thread.
void spawn_daemon_thread(std::function<void()> daemon);

// Names the calling thread; Linux keeps at most 15 bytes of the name.
void set_thread_name(const std::string& name);

}  // namespace zezozuzizovu
