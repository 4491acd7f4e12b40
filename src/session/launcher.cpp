#include "session/launcher.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.hpp"

namespace zezozuzizovu {

namespace {

// The job channel: unbounded, first in first out, one receiver. The slot
// below keeps a reference for the life of the process, so the receiver
// never sees every sender gone.
struct JobQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<LauncherJob> jobs;

  void push(LauncherJob job) {
    {
      std::lock_guard lk(mu);
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
  }
  LauncherJob pop() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !jobs.empty(); });
    LauncherJob job = std::move(jobs.front());
    jobs.pop_front();
    return job;
  }
};

std::mutex g_slot_mu;
std::shared_ptr<JobQueue> g_launcher;  // set once, never cleared

[[noreturn]] void launcher_worker(std::shared_ptr<JobQueue> queue) {
  set_thread_name("session-launcher");
  for (;;) queue->pop()();
}

std::shared_ptr<JobQueue> launcher() {
  std::lock_guard lk(g_slot_mu);
  if (!g_launcher) {
    auto queue = std::make_shared<JobQueue>();
    try {
      std::thread(launcher_worker, queue).detach();
    } catch (const std::system_error&) {
      FL_INVARIANT(false, "spawning the launcher thread");
    }
    g_launcher = std::move(queue);
  }
  return g_launcher;
}

}  // namespace

void set_thread_name(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

namespace detail {
void send_launcher_job(LauncherJob job) { launcher()->push(std::move(job)); }
}  // namespace detail

void spawn_daemon_thread(std::function<void()> daemon) {
  auto queue = std::make_shared<JobQueue>();
  {
    std::lock_guard lk(g_slot_mu);
    if (g_launcher) queue.reset();
    else g_launcher = queue;
  }
  if (!queue) {
    daemon();
    return;
  }
  // The daemon's result, looked at after every job; the wake job only makes
  // the loop look.
  struct Result {
    std::mutex mu;
    bool done = false;
    std::exception_ptr error;
  };
  auto result = std::make_shared<Result>();
  std::thread thread;
  try {
    thread = std::thread([daemon = std::move(daemon), result, queue]() mutable {
      set_thread_name("daemon");
      std::exception_ptr error;
      try {
        daemon();
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lk(result->mu);
        result->done = true;
        result->error = error;
      }
      queue->push([] {});
    });
  } catch (const std::system_error&) {
    FL_INVARIANT(false, "spawning the daemon thread");
  }
  for (;;) {
    queue->pop()();
    std::lock_guard lk(result->mu);
    if (result->done) break;
  }
  thread.join();
  if (result->error) std::rethrow_exception(result->error);
}

}  // namespace zezozuzizovu
