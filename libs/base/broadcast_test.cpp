/*
 * Checks what broadcast receivers get when they lag, subscribe late, lose their senders or have a
 * wait cancelled. Most tests turn results into strings with `show` and `drain`, so one comparison
 * covers values, lag reports and the end, in order. They run on a single thread with try_recv();
 * the later ones use recv() in coroutines, with senders on plain threads or with an io_context
 * that goes away mid-wait.
 */
#include <utility>

#include "base/test_util.hpp"
#include "base/broadcast.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Broadcast;
using base::RecvResult;

namespace {

using base::testing::run;

// Gives a lag report a text of its own, so it can't be mistaken for a value. What is neither a
// value nor a lag must be the end, which the expectation confirms.
std::string show(const std::optional<RecvResult<int>>& r) {
  if (!r) return "empty";
  if (auto v = r->value()) return std::to_string(*v);
  if (auto n = r->lagged()) return "lagged " + std::to_string(*n);
  EXPECT_TRUE(r->closed());
  return "closed";
}

// Reads until nothing is there or the channel has ended. The second exit is needed because a
// closed channel reports Closed on every call and never turns empty.
std::vector<std::string> drain(base::BroadcastReceiver<int>& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto r = rx.try_recv();
    if (!r) return out;
    out.push_back(show(r));
    if (r->closed()) return out;
  }
}

// Covers `from` up to but not including `to`, so equal bounds give an empty list.
std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

}  // namespace

TEST(Broadcast, SlowReceiverMissesExactlyTheOverflowThenGetsTheRetainedInOrder) {
  struct Case {
    size_t capacity;
    int sent;
    uint64_t missed;  // 0: no lag report
  };
  // With capacity 4 and 10 values sent, the ring holds 6 to 9, so the slow receiver is told of 6
  // missed values and then reads those four. Capacity 4 with 4 sent is the edge where the ring is
  // full but nothing is lost.
  for (const Case c : {Case{4, 10, 6}, Case{4, 4, 0}, Case{4, 5, 1}, Case{1, 3, 2}, Case{16, 100, 84}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", sent " << c.sent);
    Broadcast<int> tx(c.capacity);
    auto slow = tx.subscribe();
    auto fast = tx.subscribe();
    std::vector<std::string> fast_got;
    for (int i = 0; i < c.sent; ++i) {
      EXPECT_EQ(tx.send(i), 2u);
      // Emptied after every send, so this receiver never lags, even at capacity 1.
      auto got = drain(fast);
      fast_got.insert(fast_got.end(), got.begin(), got.end());
    }
    EXPECT_EQ(fast_got, numbers(0, c.sent));

    std::vector<std::string> want;
    if (c.missed) want.push_back("lagged " + std::to_string(c.missed));
    auto rest = numbers(static_cast<int>(c.missed), c.sent);
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(drain(slow), want);
  }
}

TEST(Broadcast, ReceiverThatLagsTwiceIsToldEachTime) {
  Broadcast<int> tx(2);
  auto rx = tx.subscribe();
  for (int i = 0; i < 5; ++i) tx.send(i);
  // Five sends into two places leave 3 and 4, so 0, 1 and 2 are missed. Reading 3 moves the
  // receiver on to 4, and the next lag is counted from there: 4, 5 and 6.
  EXPECT_EQ(show(rx.try_recv()), "lagged 3");
  EXPECT_EQ(show(rx.try_recv()), "3");
  for (int i = 5; i < 9; ++i) tx.send(i);
  // Unread: 4..8, of which 7 and 8 are held.
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"lagged 3", "7", "8"}));
}

TEST(Broadcast, SubscribersSeeOnlyLaterValuesAndSendingToNobodyIsFine) {
  Broadcast<int> tx(8);
  // With no receiver the value isn't stored at all, so later subscribers can't find it.
  EXPECT_EQ(tx.send(1), 0u);
  auto early = tx.subscribe();
  tx.send(2);
  auto late = tx.subscribe();
  // Starts at the newest position of the channel and not at the one `late` has reached; here the
  // two are the same.
  auto later = late.resubscribe();
  tx.send(3);
  EXPECT_EQ(drain(early), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(drain(late), (std::vector<std::string>{"3"}));
  EXPECT_EQ(drain(later), (std::vector<std::string>{"3"}));
  EXPECT_EQ(tx.receiver_count(), 3u);
  { auto gone = std::move(early); }
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(Broadcast, ClosesWhenTheLastSenderGoesAfterWhatIsHeld) {
  std::optional<Broadcast<int>> tx(std::in_place, 8);
  auto rx = tx->subscribe();
  // Raises the sender count to two, so the reset below leaves the channel open.
  auto copy = *tx;
  tx->send(1);
  tx.reset();
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"1"}));  // a copy still holds it open
  copy.send(2);
  { auto gone = std::move(copy); }
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"2", "closed"}));
  EXPECT_EQ(show(rx.try_recv()), "closed");
}

TEST(Broadcast, ExplicitCloseEndsEveryReceiverAndDropsLaterSends) {
  Broadcast<int> tx(8);
  auto rx = tx.subscribe();
  tx.send(1);
  tx.close();
  EXPECT_EQ(tx.send(2), 0u);
  // Held values are handed out before the end is reported, so the 1 survives close().
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"1", "closed"}));
}

TEST(Broadcast, SendsFromPlainThreadsWakeAwaitingReceivers) {
  constexpr int per_thread = 500;
  // Larger than the 1000 values sent in all, so no receiver can lag however slowly it runs.
  Broadcast<int> tx(4096);
  auto rx1 = tx.subscribe();
  auto rx2 = tx.subscribe();

  asio::io_context io;
  // The lambda captures nothing, so the coroutine depends only on the receiver passed by
  // reference, which must outlive it.
  auto collect = [](base::BroadcastReceiver<int>& rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto r = co_await rx.recv();
      if (auto v = r.value()) {
        got.push_back(*v);
      } else {
        EXPECT_TRUE(r.closed()) << "no lag expected";
        co_return got;
      }
    }
  };
  auto f1 = asio::co_spawn(io, collect(rx1), asio::use_future);
  auto f2 = asio::co_spawn(io, collect(rx2), asio::use_future);
  std::thread runner([&] { io.run_for(10s); });

  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    // Each thread owns a copy of the handle. The channel closes, and the collectors finish, only
    // when both copies and the original are gone.
    senders.emplace_back([tx, t] {
      for (int i = 0; i < per_thread; ++i) {
        tx.send(t * per_thread + i);
        if (i % 50 == 0) std::this_thread::sleep_for(1ms);  // let the receivers catch up and wait
      }
    });
  }
  for (auto& s : senders) s.join();
  { auto gone = std::move(tx); }
  runner.join();

  for (auto* f : {&f1, &f2}) {
    // The runner has returned by now, so a future that isn't ready means the 10s limit cut a
    // collector off.
    ASSERT_EQ(f->wait_for(0s), std::future_status::ready);
    auto got = f->get();
    ASSERT_EQ(got.size(), 2u * per_thread);
    // Each sender's values arrive in its order.
    int last[2] = {-1, -1};
    for (int v : got) {
      // Recovers the sender from the value: 0 to 499 give 0, 500 to 999 give 1.
      int t = v / per_thread;
      EXPECT_GT(v, last[t]);
      last[t] = v;
    }
  }
}

TEST(Broadcast, CancelledReceiveLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  Broadcast<int> tx(8);
  auto rx = tx.subscribe();
  auto got = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    // No value is there, so the timer wins and the receive is cancelled; the 7 sent next must go
    // to the second recv().
    auto first = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
    out.push_back(first.index() == 1 ? "timer" : "value");
    tx.send(7);
    auto second = co_await rx.recv();
    out.push_back(show(second));
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"timer", "7"}));
}

TEST(Broadcast, ReceiveAbandonedWithItsIoContextLeavesNothingBehind) {
  Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await rx.recv(); }, asio::detached);
    // Long enough for recv() to suspend, with the receiver's `waiter` pointing into the coroutine
    // frame. Destroying the io_context destroys that frame, which must clear the pointer, or the
    // send below would notify a dead object.
    io.run_for(5ms);
  }  // the waiting frame went with its io_context
  tx.send(1);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"1"}));
}
