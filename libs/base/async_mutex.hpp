#pragma once
// A lock for coroutines: a task that waits for it is suspended, not
// blocked, and waiters get it in the order they asked (FIFO). The holder's
// Guard releases it; an unlock hands the lock straight to the first waiter,
// so a newcomer never overtakes the queue. Usable from tasks on any thread.
//
//   auto guard = co_await mutex.lock();
#include <utility>

#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async_signal.hpp"

namespace base {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard o) noexcept {
      std::swap(m_, o.m_);
      return *this;
    }
    Guard(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    auto ex = co_await boost::asio::this_coro::executor;
    {
      std::lock_guard lk(mu_);
      if (!locked_ && queue_.empty()) {
        locked_ = true;
        co_return Guard(this);
      }
    }
    Waiter w(this, ex);
    {
      std::lock_guard lk(mu_);
      if (!locked_ && queue_.empty()) {
        locked_ = true;
        w.done = true;
        co_return Guard(this);
      }
      queue_.push_back(&w);
    }
    // Only a grant notifies this waiter's own signal, so one wake-up is it.
    // A cancelled or destroyed wait leaves through ~Waiter, which gives
    // back a lock that was granted meanwhile.
    co_await w.wakeup.wait();
    w.done = true;
    co_return Guard(this);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lk(mu_);
    if (locked_ || !queue_.empty()) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  bool is_locked() const {
    std::lock_guard lk(mu_);
    return locked_;
  }

 private:
  struct Waiter {
    Waiter(AsyncMutex* m, const boost::asio::any_io_executor& ex) : owner(m), wakeup(ex) {}
    ~Waiter() {
      if (!done) owner->abandon(this);
    }
    AsyncMutex* owner;
    bool granted = false;  // under owner->mu_
    bool done = false;     // lock() returned a guard or never queued
    detail::Wakeup wakeup;  // in the waiting frame: never outlives its io_context
  };

  void release() {
    std::lock_guard lk(mu_);
    release_locked();
  }
  void release_locked() {
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    Waiter* next = queue_.front();
    queue_.pop_front();
    next->granted = true;
    next->wakeup.notify();
  }
  void abandon(Waiter* w) {
    std::lock_guard lk(mu_);
    if (w->granted) {
      release_locked();
    } else {
      std::erase(queue_, w);
    }
  }

  mutable std::mutex mu_;
  bool locked_ = false;
  std::deque<Waiter*> queue_;
};

}  // namespace base
