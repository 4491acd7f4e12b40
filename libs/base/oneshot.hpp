#pragma once
// One value from one producer (any thread) to one consumer, awaited in a
// coroutine or waited for on a plain thread. A sender dropped without
// sending closes the channel: the receiver learns that no answer comes.
//
//   auto [tx, rx] = base::oneshot<Reply>();
//   session.send(Command{..., std::move(tx)});
//   std::optional<Reply> r = co_await rx.recv();   // nullopt: dropped
#include <utility>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async_signal.hpp"
#include "base/error.hpp"

namespace base {

struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Wakeup* waiter = nullptr;  // the awaiting receive, if any

  // Under mu: the value, or nullopt with `done` telling whether one can still come.
  std::optional<T> take_locked(bool& done) {
    if (value) {
      done = true;
      std::optional<T> out = std::move(value);
      value.reset();
      sender_gone = true;  // a second take finds the channel closed
      return out;
    }
    done = sender_gone;
    return std::nullopt;
  }
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  ~OneshotSender() { finish(std::nullopt); }

  // Delivers the value and spends the sender. False when the receiver is
  // already gone (the value is dropped).
  bool send(T value) {
    FL_INVARIANT(state_ != nullptr, "a oneshot sender sends once");
    return finish(std::move(value));
  }

  // The receiver is gone; an answer would be dropped.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lk(state_->mu);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  bool finish(std::optional<T> value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard lk(state->mu);
    const bool delivered = value.has_value() && !state->receiver_gone;
    if (delivered) state->value = std::move(value);
    state->sender_gone = !delivered;
    state->cv.notify_all();
    detail::wake(state->waiter);
    return delivered;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    state_->receiver_gone = true;
  }

  // The value, or nullopt once the sender was dropped without sending.
  // A cancelled wait takes nothing, so this is safe in `a || timer`.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto* st = state_.get();
    return detail::wait_for_value(state_, st->mu, st->waiter, [st]() -> std::optional<std::optional<T>> {
      bool done = false;
      auto v = st->take_locked(done);
      if (!done) return std::nullopt;
      return std::optional<std::optional<T>>(std::move(v));
    });
  }

  // Blocks the calling thread; nullopt once the sender was dropped.
  std::optional<T> wait() {
    std::unique_lock lk(state_->mu);
    for (;;) {
      bool done = false;
      auto v = state_->take_locked(done);
      if (done) return v;
      state_->cv.wait(lk);
    }
  }

  // Blocks for at most `timeout`.
  template <class Rep, class Period>
  std::variant<T, Closed, TimedOut> wait_for(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(state_->mu);
    for (;;) {
      bool done = false;
      auto v = state_->take_locked(done);
      if (v) return std::variant<T, Closed, TimedOut>(std::in_place_index<0>, std::move(*v));
      if (done) return Closed{};
      if (state_->cv.wait_until(lk, deadline) == std::cv_status::timeout) {
        v = state_->take_locked(done);
        if (v) return std::variant<T, Closed, TimedOut>(std::in_place_index<0>, std::move(*v));
        if (done) return Closed{};
        return TimedOut{};
      }
    }
  }

  // Without waiting: the value, or nullopt (see closed() for why).
  std::optional<T> try_recv() {
    std::lock_guard lk(state_->mu);
    bool done = false;
    return state_->take_locked(done);
  }

  // No value is there and none can come.
  bool closed() const {
    std::lock_guard lk(state_->mu);
    return !state_->value && state_->sender_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace base
