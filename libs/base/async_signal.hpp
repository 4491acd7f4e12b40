#pragma once
// The wake-up used by the broadcast, watch, oneshot and async mutex: a
// channel of capacity one that any thread may poke. A poke that finds no
// waiter is kept, so a wake-up between "nothing there" and "wait" is never
// lost; waiters re-check their condition after every wake-up.
#include <utility>

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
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

class AsyncSignal {
 public:
  // Both under the owner's lock: arm before waiting, notify from any thread.
  void arm(const boost::asio::any_io_executor& ex) {
    if (!channel_) channel_.emplace(ex, 1);
  }
  bool armed() const { return channel_.has_value(); }
  void notify() {
    if (channel_) channel_->try_send(boost::system::error_code{});
  }

  // Outside the owner's lock, after arm(). Cancellation ends it with
  // operation_aborted, as any Asio wait does.
  boost::asio::awaitable<void> wait() { co_await channel_->async_receive(boost::asio::use_awaitable); }

  // After wait(): a coroutine whose wait was cancelled while the wake-up was
  // already on its way must not take a value, or `a || b` would drop it.
  static boost::asio::awaitable<void> throw_if_cancelled() {
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none)
      throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

 private:
  std::optional<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>>
      channel_;
};

}  // namespace base::detail
