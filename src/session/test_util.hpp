/*
 * Lets tests wait for what other threads and child processes do, then check what is left of them.
 * EventLog subscribes when built, and its waits drain the subscription again on each poll until
 * the event shows up or time runs out. The thread counts read /proc, so they need Linux.
 */
#pragma once
// Helpers for the session tests: a session with its own event broadcast
// and polling with deadlines; session/test_viewer.hpp has the viewers.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session/session.hpp"
#include "session/events.hpp"

namespace zezozuzizovu::testing {

using namespace std::chrono_literals;

inline bool poll_until(std::function<bool()> ok, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline: a condition met during the final sleep still counts, and a
  // limit of zero still tests once.
  return ok();
}

// Collects the broadcast's events for one session.
class EventLog {
 public:
  explicit EventLog(const SessionEvents& events) : rx_(events.subscribe()) {}
  std::vector<SessionEvent> drain() {
    while (auto r = rx_.try_recv()) {
      // The session id in item->first is dropped, so sessions are told apart only by each having
      // its own broadcast.
      if (auto* item = r->value()) all_.push_back(item->second);
    }
    // Returns the whole history, not just the new events, so a wait also succeeds on an event
    // drained earlier.
    return all_;
  }
  bool wait_for(const SessionEvent& e, std::chrono::milliseconds limit = 20s) {
    return poll_until(
        [&] {
          auto all = drain();
          return std::find(all.begin(), all.end(), e) != all.end();
        },
        limit);
  }
  template <class T>
  bool wait_for_kind(std::chrono::milliseconds limit = 20s) {
    return poll_until(
        [&] {
          for (const auto& e : drain())
            if (std::holds_alternative<T>(e)) return true;
          return false;
        },
        limit);
  }

 private:
  SessionEvents::Receiver rx_;
  std::vector<SessionEvent> all_;
};

inline ChildSpec sh_spec(uint64_t id, const std::string& script, uint16_t cols = 80, uint16_t rows = 24) {
  ChildSpec spec;
  spec.id = id;
  spec.argv = {"/bin/sh", "-c", script};
  spec.cols = cols;
  spec.rows = rows;
  return spec;
}

// Signal 0 only probes. A zombie still exists until it is reaped, and EPERM means the process is
// there.
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// This process's threads named `name`.
inline size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    // A thread that ends between the listing and this read is not counted. Linux keeps 15
    // characters of a thread's name, so a longer `name` never matches.
    if (std::getline(comm, got) && got == name) ++n;
  }
  return n;
}

// How many threads this process has.
inline size_t thread_count() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

}  // namespace zezozuzizovu::testing
