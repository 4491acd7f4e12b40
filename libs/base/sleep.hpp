#pragma once
// A pause inside a coroutine. A header of its own: only the code that
// waits pays for the timer.
#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

// Waits `d` on the coroutine's executor. A cancelled wait throws, as every
// cancelled wait of a coroutine does, so no loop of pauses outlives its
// cancellation.
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace base
