#pragma once
// A watch cell: one writer holds the latest value, any number of readers
// take consistent copies and wait for the next change. Every write bumps a
// version; a reader remembers the version it last saw. Writes are safe from
// any thread. The cell closes when the writer is gone; readers keep the
// last value.
//
//   base::Watch<bool> upgrading(false);
//   auto rx = upgrading.subscribe();
//   upgrading.set(true);                  // any thread
//   while (co_await rx.changed()) use(rx.get());
#include <utility>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async_signal.hpp"

namespace base {

template <class T>
class WatchReceiver;

namespace detail {

// The part of a cell that does not depend on the value: a reader holds
// it apart, so that it can be copied and dropped where T is only declared.
struct WatchCore {
  struct Sub {
    Wakeup* waiter = nullptr;  // the wait for a change, if any
  };

  mutable std::mutex mu;
  uint64_t version = 0;
  bool closed = false;
  std::vector<Sub*> subs;

  void wake_all_locked() {
    for (Sub* s : subs) wake(s->waiter);
  }
  std::shared_ptr<Sub> add_sub() {
    auto sub = std::make_shared<Sub>();
    std::lock_guard lk(mu);
    subs.push_back(sub.get());
    return sub;
  }
  void remove_sub(Sub* sub) {
    std::lock_guard lk(mu);
    std::erase(subs, sub);
  }
};

template <class T>
struct WatchState : WatchCore {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  T value;
};

}  // namespace detail

// The writing side; one owner.
template <class T>
class Watch {
 public:
  using Receiver = WatchReceiver<T>;

  explicit Watch(T initial) : core_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  Watch(const Watch&) = delete;
  ~Watch() {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    core_->closed = true;
    core_->wake_all_locked();
  }

  void set(T value) const {
    modify([&](T& v) { v = std::move(value); });
  }

  // Changes the value in place under the cell's lock; readers never see a
  // half-made change.
  template <class F>
  void modify(F&& f) const {
    std::lock_guard lk(core_->mu);
    std::forward<F>(f)(state().value);
    ++core_->version;
    core_->wake_all_locked();
  }

  T get() const {
    std::lock_guard lk(core_->mu);
    return state().value;
  }

  // A reader that has seen the current value.
  Receiver subscribe() const { return Receiver(core_); }

 private:
  // Only where T is complete: the cell is a WatchState<T>.
  detail::WatchState<T>& state() const { return static_cast<detail::WatchState<T>&>(*core_); }

  // The cell by its value-free part, so that moves and drops need not see T.
  std::shared_ptr<detail::WatchCore> core_;
};

// A reader. Copies are independent readers that start with the same seen
// version.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& o) : core_(o.core_), sub_(core_->add_sub()), seen_(o.seen_) {}
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(core_, o.core_);
    std::swap(sub_, o.sub_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (sub_) core_->remove_sub(sub_.get());
  }

  // A copy of the current value; does not count as seeing it.
  T get() const {
    std::lock_guard lk(core_->mu);
    return state().value;
  }

  // A copy of the current value, which now counts as seen.
  T get_and_mark() {
    std::lock_guard lk(core_->mu);
    seen_ = core_->version;
    return state().value;
  }

  // Calls f(const T&) under the cell's lock and returns its result.
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lk(core_->mu);
    return std::forward<F>(f)(std::as_const(state().value));
  }

  bool has_changed() const {
    std::lock_guard lk(core_->mu);
    return core_->version != seen_;
  }

  bool closed() const {
    std::lock_guard lk(core_->mu);
    return core_->closed;
  }

  // Waits until a value newer than the last seen one is there and marks it
  // seen: true. False once the writer is gone with nothing new.
  boost::asio::awaitable<bool> changed() {
    auto* st = core_.get();
    auto* sub = sub_.get();
    return detail::wait_for_value(std::pair(core_, sub_), st->mu, sub->waiter,
                                  [this, st]() -> std::optional<bool> {
                                    if (st->version != seen_) {
                                      seen_ = st->version;
                                      return true;
                                    }
                                    if (st->closed) return false;
                                    return std::nullopt;
                                  });
  }

 private:
  friend class Watch<T>;
  explicit WatchReceiver(std::shared_ptr<detail::WatchCore> core) : core_(std::move(core)), sub_(core_->add_sub()) {
    std::lock_guard lk(core_->mu);
    seen_ = core_->version;
  }

  // Only where T is complete: the cell is a WatchState<T>.
  detail::WatchState<T>& state() const { return static_cast<detail::WatchState<T>&>(*core_); }

  // The cell by its value-free part, so that copies and drops need not see T.
  std::shared_ptr<detail::WatchCore> core_;
  std::shared_ptr<detail::WatchCore::Sub> sub_;
  uint64_t seen_ = 0;
};

}  // namespace base
