#pragma once
// Blocking work called from asynchronous code.
#include "base/blocking.hpp"

namespace zezozuzizovu {

using base::run_blocking;

}  // namespace zezozuzizovu
