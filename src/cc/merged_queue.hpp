#pragma once
// The queues of merged control mode: many senders (any thread), one
// receiver awaiting in a coroutine. The queue closes for the receiver once
// every sender is gone and everything sent was taken. Bounded by bytes: a
// sender that reads from a source first waits for room (`room`), so a slow
// local terminal holds back the machines' streams, whose daemons then hold
// back their panes as they do for any slow client; nothing is dropped.
#include <utility>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async_signal.hpp"

namespace zezozuzizovu {

// What a queue holds before its waiting senders wait.
inline constexpr uint64_t merge_queue_bytes = uint64_t{1} << 20;

namespace detail {
template <class T>
struct MergeQueueState {
  std::mutex mu;
  std::deque<T> items;
  uint64_t bytes = 0;
  size_t senders = 0;
  bool receiver_gone = false;
  base::detail::Wakeup* waiter = nullptr;
  std::vector<base::detail::Wakeup*> room_waiters;

  // Under `mu`.
  void taken(uint64_t n) {
    bytes -= std::min(bytes, n);
    if (bytes >= merge_queue_bytes && !receiver_gone) return;
    for (auto* w : room_waiters) w->notify();
    room_waiters.clear();
  }
};
}  // namespace detail

template <class T>
class MergeSender {
 public:
  MergeSender() = default;
  explicit MergeSender(std::shared_ptr<detail::MergeQueueState<T>> s) : s_(std::move(s)) {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  MergeSender(const MergeSender& o) : MergeSender(o.s_) {}
  MergeSender(MergeSender&& o) noexcept : s_(std::move(o.s_)) {}
  MergeSender& operator=(MergeSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~MergeSender() { reset(); }

  // False when the receiver is gone: the item is dropped.
  bool send(T item) const {
    if (!s_) return false;
    std::lock_guard lk(s_->mu);
    if (s_->receiver_gone) return false;
    s_->bytes += item.size();
    s_->items.push_back(std::move(item));
    base::detail::wake(s_->waiter);
    return true;
  }
  // Waits while the queue holds merge_queue_bytes or more; false once the
  // receiver is gone. A sender that can wait calls it before it takes more
  // from its source.
  boost::asio::awaitable<bool> room() const {
    const auto s = s_;
    if (!s) co_return false;
    base::detail::Wakeup wakeup(co_await boost::asio::this_coro::executor);
    struct Leave {
      detail::MergeQueueState<T>& s;
      base::detail::Wakeup* mine;
      ~Leave() {
        std::lock_guard lk(s.mu);
        std::erase(s.room_waiters, mine);
      }
    } leave{*s, &wakeup};
    for (;;) {
      {
        std::lock_guard lk(s->mu);
        if (s->receiver_gone) co_return false;
        if (s->bytes < merge_queue_bytes) co_return true;
        if (std::find(s->room_waiters.begin(), s->room_waiters.end(), &wakeup) == s->room_waiters.end())
          s->room_waiters.push_back(&wakeup);
      }
      co_await wakeup.wait();
      co_await base::detail::Wakeup::throw_if_cancelled();
    }
  }
  void reset() {
    if (!s_) return;
    auto s = std::move(s_);
    std::lock_guard lk(s->mu);
    if (--s->senders == 0) base::detail::wake(s->waiter);
  }

 private:
  std::shared_ptr<detail::MergeQueueState<T>> s_;
};

template <class T>
class MergeReceiver {
 public:
  explicit MergeReceiver(std::shared_ptr<detail::MergeQueueState<T>> s) : s_(std::move(s)) {}
  MergeReceiver(MergeReceiver&&) noexcept = default;
  MergeReceiver& operator=(MergeReceiver&&) noexcept = default;
  ~MergeReceiver() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    s_->receiver_gone = true;
    s_->items.clear();
    s_->taken(s_->bytes);
  }

  // The next item; nullopt once the queue is closed and empty. A
  // cancelled wait takes nothing.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto* st = s_.get();
    return base::detail::wait_for_value(s_, st->mu, st->waiter, [st]() -> std::optional<std::optional<T>> {
      if (!st->items.empty()) {
        std::optional<T> v(std::move(st->items.front()));
        st->items.pop_front();
        st->taken(v->size());
        return std::optional<std::optional<T>>(std::move(v));
      }
      if (st->senders == 0) return std::optional<std::optional<T>>(std::optional<T>());
      return std::nullopt;
    });
  }
  // Without waiting.
  std::optional<T> try_recv() {
    std::lock_guard lk(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->items.front()));
    s_->items.pop_front();
    s_->taken(v->size());
    return v;
  }
  bool empty() const {
    std::lock_guard lk(s_->mu);
    return s_->items.empty();
  }

 private:
  std::shared_ptr<detail::MergeQueueState<T>> s_;
};

template <class T>
std::pair<MergeSender<T>, MergeReceiver<T>> merge_queue() {
  auto s = std::make_shared<detail::MergeQueueState<T>>();
  return {MergeSender<T>(s), MergeReceiver<T>(s)};
}

}  // namespace zezozuzizovu
