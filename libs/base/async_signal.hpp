#pragma once
// The wake-up used by the broadcast, watch, oneshot and async mutex. A
// waiting coroutine puts a Wakeup (a channel of capacity one, living in its
// own frame, so it never outlives its io_context) into a slot guarded by the
// owner's lock; any thread pokes it under that lock. A poke that arrives
// before the wait starts is kept, so no wake-up is lost between "nothing
// there" and "wait"; waiters re-check their condition after every wake-up.
#include <utility>

#include <mutex>
#include <optional>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace base {

// What a receive reports once no value can come any more.
struct Closed {
  bool operator==(const Closed&) const = default;
};

}  // namespace base

namespace base::detail {

class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& ex) : channel_(ex, 1) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Under the owner's lock, from any thread.
  void notify() { channel_.try_send(boost::system::error_code{}); }

  // Cancellation ends it with operation_aborted, as any Asio wait does.
  boost::asio::awaitable<void> wait() { co_await channel_.async_receive(boost::asio::use_awaitable); }

  // After wait(): a coroutine whose wait was cancelled while the wake-up was
  // already on its way must not take a value, or `a || b` would drop it.
  static boost::asio::awaitable<void> throw_if_cancelled() {
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none)
      throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// Pokes and clears the wake-up in `slot`; under the owner's lock.
inline void wake(Wakeup*& slot) {
  if (slot) std::exchange(slot, nullptr)->notify();
}

// Waits until `take()` (called under `mu`) yields a value and returns it.
// `keep` holds whatever owns `mu` and `slot` for as long as this frame
// lives; the slot is cleared on every way out, a destroyed frame included.
template <class Keep, class Take>
auto wait_for_value(Keep keep, std::mutex& mu, Wakeup*& slot, Take take)
    -> boost::asio::awaitable<typename std::invoke_result_t<Take&>::value_type> {
  {
    std::lock_guard lk(mu);
    if (auto r = take()) co_return std::move(*r);
  }
  Wakeup wakeup(co_await boost::asio::this_coro::executor);
  struct Clear {
    std::mutex& mu;
    Wakeup*& slot;
    Wakeup* mine;
    ~Clear() {
      std::lock_guard lk(mu);
      if (slot == mine) slot = nullptr;
    }
  } clear{mu, slot, &wakeup};
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (auto r = take()) co_return std::move(*r);
      slot = &wakeup;
    }
    co_await wakeup.wait();
    co_await Wakeup::throw_if_cancelled();
  }
  (void)keep;
}

}  // namespace base::detail
