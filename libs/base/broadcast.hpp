#pragma once
// A bounded broadcast: every receiver sees each value sent after it
// subscribed, as long as it keeps within `capacity` values of the newest.
// A receiver that falls further behind is told how many it missed (Lagged)
// and goes on from the oldest value still held. Sending never waits and is
// safe from any thread, Asio or not; sending with no receiver drops the value.
//
//   base::Broadcast<Event> events(1024);
//   auto rx = events.subscribe();
//   events.send(e);                      // any thread
//   auto r = co_await rx.recv();         // r.value(), r.lagged() or r.closed()
//
// The channel closes when the last Broadcast handle is gone or on close();
// receivers get what is still held, then Closed.
#include <utility>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async_signal.hpp"
#include "base/error.hpp"

namespace base {

// The receiver fell behind and `missed` values were overwritten before it
// read them.
struct Lagged {
  uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};

// What a receive gives: a value, a lag report or the end. A class rather
// than a bare std::variant, which `rx.recv() || timer` would flatten.
template <class T>
class RecvResult {
 public:
  RecvResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  RecvResult(Lagged l) : v_(l) {}
  RecvResult(Closed c) : v_(c) {}

  T* value() { return std::get_if<0>(&v_); }
  const T* value() const { return std::get_if<0>(&v_); }
  // How many values were missed, when this is a lag report.
  std::optional<uint64_t> lagged() const {
    if (auto l = std::get_if<Lagged>(&v_)) return l->missed;
    return std::nullopt;
  }
  bool closed() const { return std::holds_alternative<Closed>(v_); }
  const std::variant<T, Lagged, Closed>& variant() const { return v_; }

 private:
  std::variant<T, Lagged, Closed> v_;
};

template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(size_t capacity) : ring(capacity) {}

  struct Sub {
    uint64_t next = 0;          // sequence number of the next value to read
    Wakeup* waiter = nullptr;  // the receive waiting for a value, if any
  };

  std::mutex mu;
  std::vector<std::optional<T>> ring;  // sequence s lives in ring[s % size]
  uint64_t tail = 0;                   // sequence number of the next value sent
  size_t senders = 0;
  bool closed = false;
  std::vector<Sub*> subs;

  uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }

  void wake_all_locked() {
    for (Sub* s : subs) wake(s->waiter);
  }

  std::shared_ptr<Sub> subscribe_locked() {
    auto sub = std::make_shared<Sub>();
    sub->next = tail;
    subs.push_back(sub.get());
    return sub;
  }

  void unsubscribe(Sub* sub) {
    std::lock_guard lk(mu);
    std::erase(subs, sub);
  }

  std::optional<RecvResult<T>> take_locked(Sub& sub) {
    const uint64_t first = oldest();
    if (sub.next < first) {
      const uint64_t missed = first - sub.next;
      sub.next = first;
      return RecvResult<T>(Lagged{missed});
    }
    if (sub.next < tail) {
      const auto& slot = ring[sub.next % ring.size()];
      FL_INVARIANT(slot.has_value(), "every sequence between oldest and tail was stored");
      ++sub.next;
      return RecvResult<T>(T(*slot));
    }
    if (closed) return RecvResult<T>(Closed{});
    return std::nullopt;
  }
};

}  // namespace detail

// The sending side. Copies share one channel; the channel closes when the
// last copy is gone.
template <class T>
class Broadcast {
 public:
  using Receiver = BroadcastReceiver<T>;

  explicit Broadcast(size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    FL_INVARIANT(capacity > 0, "a broadcast holds at least one value");
    state_->senders = 1;
  }
  Broadcast(const Broadcast& o) : state_(o.state_) {
    std::lock_guard lk(state_->mu);
    ++state_->senders;
  }
  Broadcast(Broadcast&& o) noexcept = default;
  Broadcast& operator=(Broadcast o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Broadcast() { release(); }

  // Stores a copy for every current receiver; returns how many there were.
  size_t send(T value) const {
    std::lock_guard lk(state_->mu);
    if (state_->closed || state_->subs.empty()) return 0;
    auto& st = *state_;
    st.ring[st.tail % st.ring.size()] = std::move(value);
    ++st.tail;
    st.wake_all_locked();
    return st.subs.size();
  }

  // A receiver that sees the values sent from now on.
  Receiver subscribe() const {
    std::lock_guard lk(state_->mu);
    return Receiver(state_, state_->subscribe_locked());
  }

  size_t receiver_count() const {
    std::lock_guard lk(state_->mu);
    return state_->subs.size();
  }

  // Closes the channel for every handle: later sends are dropped.
  void close() const {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
    state_->wake_all_locked();
  }

  size_t capacity() const { return state_->ring.size(); }

 private:
  void release() {
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    if (--state_->senders == 0) {
      state_->closed = true;
      state_->wake_all_locked();
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(sub_, o.sub_);
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (sub_) state_->unsubscribe(sub_.get());
  }

  // The next value, a lag report, or Closed; nullopt when nothing is there yet.
  std::optional<RecvResult<T>> try_recv() {
    std::lock_guard lk(state_->mu);
    return state_->take_locked(*sub_);
  }

  // Waits for the next value, a lag report or Closed. A cancelled wait takes
  // nothing, so this is safe as one side of `a || b`.
  boost::asio::awaitable<RecvResult<T>> recv() {
    State* st = state_.get();
    typename State::Sub* sub = sub_.get();
    return detail::wait_for_value(std::pair(state_, sub_), st->mu, sub->waiter,
                                  [st, sub] { return st->take_locked(*sub); });
  }

  // A new receiver of the same channel that starts at the newest value.
  BroadcastReceiver resubscribe() const {
    std::lock_guard lk(state_->mu);
    return BroadcastReceiver(state_, state_->subscribe_locked());
  }

 private:
  friend class Broadcast<T>;
  using State = detail::BroadcastState<T>;
  BroadcastReceiver(std::shared_ptr<State> state, std::shared_ptr<typename State::Sub> sub)
      : state_(std::move(state)), sub_(std::move(sub)) {}

  std::shared_ptr<State> state_;
  std::shared_ptr<typename State::Sub> sub_;
};

}  // namespace base
