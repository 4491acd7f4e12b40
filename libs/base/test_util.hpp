#pragma once
// Helpers shared by the tests of this library.
#include <utility>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace base::testing {

// Whether the descriptor closes on exec.
inline bool has_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC);
}

// Runs one coroutine to its end on a private io_context, within a deadline.
template <class T>
T run(boost::asio::awaitable<T> task) {
  using namespace std::chrono_literals;
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run_for(10s);
  if (fut.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "the coroutine did not finish within 10 s";
    std::abort();
  }
  return fut.get();
}

// Runs a shell command and returns its standard output; its wait status in
// *status when asked for.
inline std::string run_command(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

}  // namespace base::testing
