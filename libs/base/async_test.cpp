/*
 * Drives the watch cell, the oneshot channel and the coroutine mutex from both sides: plain
 * threads or posted handlers write, send or drop, while a coroutine given to `run` waits for the
 * outcome. Short sleeps on the sending side give the receiver time to suspend first, so the
 * wake-up path is likely to be taken and not just the value-already-there path. The mutex tests
 * spawn several coroutines that compete for one lock, on a thread pool for exclusion and on one
 * executor for order.
 */
#include <utility>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/test_util.hpp"
#include "base/async_mutex.hpp"
#include "base/oneshot.hpp"
#include "base/sleep.hpp"
#include "base/watch.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

using base::testing::run;

using base::sleep_for;

}  // namespace

// --- watch cell ---

TEST(Watch, ReadersSeeTheLatestValueAndWakeOnChangesFromAnotherThread) {
  base::Watch<int> cell(0);
  auto rx = cell.subscribe();
  EXPECT_FALSE(rx.has_changed());
  // Declared outside the coroutine so that it outlives the frame and can be joined after `run`
  // returns; destroying a joinable thread would end the process.
  std::thread writer;
  auto seen = run([&]() -> asio::awaitable<std::vector<int>> {
    writer = std::thread([&] {
      for (int i = 1; i <= 3; ++i) {
        std::this_thread::sleep_for(5ms);
        cell.set(i);
      }
    });
    std::vector<int> out;
    // Ends on the value 3 and not after three wake-ups, because writes may merge before the reader
    // looks: {1, 2, 3} and {3} both pass.
    while (out.empty() || out.back() != 3) {
      EXPECT_TRUE(co_await rx.changed());
      out.push_back(rx.get());
    }
    co_return out;
  }());
  writer.join();
  EXPECT_EQ(seen.back(), 3);
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ModifyChangesInPlaceAndEachReaderKeepsItsOwnSeenVersion) {
  base::Watch<std::vector<int>> cell({1});
  auto a = cell.subscribe();
  cell.modify([](std::vector<int>& v) { v.push_back(2); });
  auto b = cell.subscribe();  // has seen {1, 2}
  // The copy takes over the version `a` has seen, not the newest one, and from here on the two
  // advance separately: marking `a` below leaves `c` with a change to report.
  auto c = a;                 // copy: has not
  EXPECT_TRUE(a.has_changed());
  EXPECT_FALSE(b.has_changed());
  EXPECT_TRUE(c.has_changed());
  EXPECT_EQ(a.get_and_mark(), (std::vector<int>{1, 2}));
  EXPECT_FALSE(a.has_changed());
  EXPECT_TRUE(c.has_changed());
  EXPECT_EQ(b.with([](const std::vector<int>& v) { return v.size(); }), 2u);
}

TEST(Watch, WriterGoneEndsWaitersAndKeepsTheLastValue) {
  // Held in an optional so the test can destroy the writer while `rx` lives on.
  std::optional<base::Watch<int>> cell(std::in_place, 1);
  auto rx = cell->subscribe();
  auto result = run([&]() -> asio::awaitable<std::pair<bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    // One handler does both steps, so the writer may already be gone when the first changed()
    // resumes. The unread 2 must still be reported before the end is.
    asio::post(ex, [&] {
      cell->set(2);
      cell.reset();
    });
    bool first = co_await rx.changed();   // the 2 written before the end
    bool second = co_await rx.changed();  // the end
    co_return std::pair{first, second};
  }());
  EXPECT_EQ(result, (std::pair{true, false}));
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(rx.get(), 2);
}

// --- oneshot ---

TEST(Oneshot, ValueFromAPlainThreadReachesAnAwaitingReceiver) {
  // A move-only payload proves that the value travels from sender to receiver without a copy.
  auto [tx, rx] = base::oneshot<std::unique_ptr<int>>();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(tx.send(std::make_unique<int>(42)));
  });
  auto got = run(rx.recv());
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 42);
}

TEST(Oneshot, DroppedSenderClosesTheChannel) {
  {
    auto [tx, rx] = base::oneshot<int>();
    std::thread dropper([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(5ms);
      // Moving the sender into a local destroys it inside the thread body, without a send, which
      // the receiver sees as nullopt.
      auto gone = std::move(tx);
    });
    EXPECT_EQ(run(rx.recv()), std::nullopt);
    dropper.join();
  }
  {
    auto [tx, rx] = base::oneshot<int>();
    std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    // The blocking counterpart of recv(), called here without any coroutine.
    EXPECT_EQ(rx.wait(), std::nullopt);
    dropper.join();
    EXPECT_TRUE(rx.closed());
  }
}

TEST(Oneshot, BlockingWaitForGivesValueClosedOrTimedOut) {
  {
    auto [tx, rx] = base::oneshot<int>();
    std::thread sender([tx = std::move(tx)]() mutable { tx.send(5); });
    // The index of the result tells the outcome: 0 is a value, 1 closed, 2 timed out. The 5s is
    // only an upper limit for a slow machine.
    auto r = rx.wait_for(5s);
    sender.join();
    ASSERT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<0>(r), 5);
  }
  {
    auto [tx, rx] = base::oneshot<int>();
    auto t0 = std::chrono::steady_clock::now();
    // The sender is still alive and silent, so only the timeout can end this wait. The receiver
    // stays usable afterwards and reports the dropped sender on the next call.
    EXPECT_EQ(rx.wait_for(30ms).index(), 2u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.wait_for(30ms).index(), 1u);
  }
}

TEST(Oneshot, SendingToAGoneReceiverReportsIt) {
  auto [tx, rx] = base::oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, ReceiveThatLosesARaceToATimerLeavesTheValue) {
  auto [tx, rx] = base::oneshot<int>();
  auto got = run([&]() -> asio::awaitable<std::optional<int>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    // Nothing has been sent yet, so the timer wins with index 1 and the receive is cancelled. The
    // 9 sent afterwards must reach a second recv() on the same receiver.
    auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    tx.send(9);
    co_return co_await rx.recv();
  }());
  EXPECT_EQ(got, 9);
}

// --- async mutex ---

TEST(AsyncMutex, HoldersExcludeEachOtherAcrossThreads) {
  base::AsyncMutex mutex;
  asio::thread_pool pool(4);
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  int counter = 0;  // guarded by `mutex` only
  constexpr int tasks = 8, rounds = 50;
  std::vector<std::future<void>> done;
  for (int t = 0; t < tasks; ++t) {
    done.push_back(asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < rounds; ++i) {
            auto guard = co_await mutex.lock();
            // fetch_add returns the count before this task entered, so anything but 0 means
            // another task is inside the lock.
            if (inside.fetch_add(1) != 0) overlap = true;
            // The read and the write of `counter` are kept apart on purpose: a second holder in
            // between would make one increment vanish, and the total would fall short of 8 * 50 =
            // 400.
            int seen = counter;
            if (i % 10 == 0) co_await sleep_for(1ms);  // hold it across a suspension
            counter = seen + 1;
            inside.fetch_sub(1);
          }
        },
        asio::use_future));
  }
  // The limit turns a lost wake-up into a failed assertion instead of a test that hangs.
  for (auto& f : done) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  pool.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, tasks * rounds);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderAndACancelledOneIsSkipped) {
  base::AsyncMutex mutex;
  auto order = run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> out;
    // Taken before any waiter starts, so all four of them have to queue.
    auto holder = co_await mutex.lock();
    std::vector<std::future<void>> waiters;
    for (const char* name : {"first", "impatient", "second", "third"}) {
      // `name` is captured by value because the coroutine outlives its loop pass. The other
      // captures refer to this frame, which must therefore stay until the waiters are through.
      waiters.push_back(asio::co_spawn(
          ex,
          [&, name = std::string(name)]() -> asio::awaitable<void> {
            if (name == "impatient") {
              asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
              // When the timer wins, the cancelled lock() destroys its Waiter, which was never
              // granted the lock and so just erases itself from the queue.
              auto r = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
              out.push_back(r.index() == 1 ? "impatient gave up" : "impatient locked");
              co_return;
            }
            auto g = co_await mutex.lock();
            out.push_back(name);
            co_await sleep_for(1ms);
          },
          asio::use_future));
      co_await sleep_for(1ms);  // fixes the arrival order
    }
    EXPECT_FALSE(mutex.try_lock().has_value());
    co_await sleep_for(20ms);  // the impatient one gives up meanwhile
    out.push_back("release");
    // Hands the lock straight to "first". The try_lock() loop that follows succeeds only once the
    // lock is free and the queue empty, so it waits for "first", "second" and "third" to finish.
    holder.unlock();
    while (!mutex.try_lock()) co_await sleep_for(1ms);
    co_return out;
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"impatient gave up", "release", "first", "second", "third"}));
}
