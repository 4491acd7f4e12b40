#pragma once
// The wall clock as the protocol and the files carry it.
#include <cstdint>

namespace base {

// Whole seconds and milliseconds since the Unix epoch; 0 on a clock set
// before 1970.
uint64_t unix_seconds();
uint64_t unix_millis();

}  // namespace base
