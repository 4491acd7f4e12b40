#pragma once
// System calls that a signal may interrupt, retried in one place.
#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"

namespace base {

// Runs `call` again while it fails with EINTR; its last result, with errno
// as the call left it.
template <class F>
auto retry_eintr(F&& call) -> decltype(call()) {
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

// The same, and a failure throws: the error names the call and its
// arguments, as in "write(fd 5, 12 bytes): Broken pipe (os error 32)".
template <class F, class... A>
auto checked_call(F&& call, fmt::format_string<A...> what, A&&... args) -> decltype(call()) {
  auto r = retry_eintr(std::forward<F>(call));
  if (r == -1) {
    const int err = errno;
    throw os_error(fmt::format(what, std::forward<A>(args)...), err);
  }
  return r;
}

}  // namespace base
