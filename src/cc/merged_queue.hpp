#pragma once
// The unbounded queues of merged control mode: many senders (any thread),
// one receiver awaiting in a coroutine. The queue closes for the receiver
// once every sender is gone and everything sent was taken. Unbounded on
// purpose: a slow local terminal must not hold up the machines.
#include <utility>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async_signal.hpp"

namespace zezozuzizovu {

namespace detail {
template <class T>
struct MergeQueueState {
  std::mutex mu;
  std::deque<T> items;
  size_t senders = 0;
  bool receiver_gone = false;
  base::detail::Wakeup* waiter = nullptr;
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
    s_->items.push_back(std::move(item));
    base::detail::wake(s_->waiter);
    return true;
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
  }

  // The next item; nullopt once the queue is closed and empty. A
  // cancelled wait takes nothing.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto* st = s_.get();
    return base::detail::wait_for_value(s_, st->mu, st->waiter, [st]() -> std::optional<std::optional<T>> {
      if (!st->items.empty()) {
        std::optional<T> v(std::move(st->items.front()));
        st->items.pop_front();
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
