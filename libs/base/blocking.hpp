#pragma once
// Blocking work called from asynchronous code.
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/oneshot.hpp"
#include "base/thread.hpp"

namespace base {

// Runs `work` on a thread of its own so the runtime's worker is not held,
// and waits for its answer; an Error it throws is rethrown here.
template <class T, class F>
boost::asio::awaitable<T> run_blocking(F work) {
  using Answer = std::variant<T, Error>;
  auto [tx, rx] = oneshot<Answer>();
  // Nothing may escape the thread: an exception there ends the process.
  spawn_detached("a worker thread", [work = std::move(work), tx = std::move(tx)]() mutable {
    try {
      tx.send(work());
    } catch (const Error& e) {
      tx.send(e);
    } catch (const std::exception& e) {
      tx.send(Error(e.what()));
    }
  });
  auto answer = co_await rx.recv();
  FL_INVARIANT(answer.has_value(), "the blocking thread answers");
  if (auto* e = std::get_if<Error>(&*answer)) throw *e;
  co_return std::get<T>(std::move(*answer));
}

}  // namespace base
