/*
 * Checks the launcher from its callers' side: jobs from many threads run singly on one thread, and
 * results and exceptions come back to whoever asked. The launcher is process-wide and stays
 * installed, so the tests share it once one has started it.
 */
#include "session/launcher.hpp"

#include <pthread.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace zezozuzizovu {
namespace {

// Linux names hold 15 bytes and a NUL, hence 16.
std::string thread_name() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

TEST(Launcher, JobsRunOneAtATimeOnOneThreadAndEachCallerGetsItsAnswer) {
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> callers;
  // No job answers -1, so a lost answer shows.
  std::vector<int> answers(16, -1);
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&, i] {
      answers[i] = call_on_launcher([&, i] {
        // A non-zero earlier count means another job is still inside; the sleep widens that
        // window.
        if (running.fetch_add(1) != 0) overlapped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        {
          std::lock_guard lk(mu);
          threads.insert(std::this_thread::get_id());
        }
        running.fetch_sub(1);
        return i * 10;
      });
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(answers[i], i * 10);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(threads.size(), 1u);
  // "session-launcher" has 16 characters, so its last one is cut.
  EXPECT_EQ(call_on_launcher([] { return thread_name(); }), "session-launche");
}

TEST(Launcher, AJobsFailureReachesItsCaller) {
  try {
    // The return type is spelled out because a body that only throws would deduce void.
    call_on_launcher([]() -> int { throw base::Error("no luck"); });
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "no luck");
  }
  call_on_launcher([] {});  // the launcher goes on
}

TEST(Launcher, WithALauncherInstalledTheDaemonRunsOnTheCallingThread) {
  // Makes the outcome independent of test order.
  call_on_launcher([] {});  // this process's launcher is the dedicated thread
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  EXPECT_THROW(spawn_daemon_thread([&] {
                 ran_on = std::this_thread::get_id();
                 throw base::Error("daemon failed");
               }),
               base::Error);
  EXPECT_EQ(ran_on, caller);
}

}  // namespace
}  // namespace zezozuzizovu
