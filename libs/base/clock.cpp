/*
 * Reads the system clock through one template that both public functions call with their own unit.
 */
#include "base/clock.hpp"

#include <chrono>

namespace base {

namespace {

template <class Unit>
uint64_t since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto count = std::chrono::duration_cast<Unit>(since).count();
  // A negative count would otherwise wrap to a huge unsigned value.
  return count < 0 ? 0 : static_cast<uint64_t>(count);
}

}  // namespace

uint64_t unix_seconds() { return since_epoch<std::chrono::seconds>(); }
uint64_t unix_millis() { return since_epoch<std::chrono::milliseconds>(); }

}  // namespace base
