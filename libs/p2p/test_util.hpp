#pragma once
// Shared by the transport's tests and its benchmark: an io_context on
// background threads and a way to run one coroutine on it to the end.
#include <utility>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace p2p::testing {

class Loop {
 public:
  explicit Loop(int threads = 2) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    guard_.reset();
    // Whatever still waits (a forgotten accept) must not hang the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `f` (a callable returning an awaitable) on a strand of its own,
  // as the daemon runs each connection, and returns its result: without
  // one, the two halves of an `a || b` could finish on two threads at once.
  template <class F>
  auto run(F f, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto fut = boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(f), boost::asio::use_future);
    if (fut.wait_for(timeout) != std::future_status::ready) {
      io_.stop();
      throw std::runtime_error("timed out");
    }
    return fut.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace p2p::testing
