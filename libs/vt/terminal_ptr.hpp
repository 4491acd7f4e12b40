#pragma once
// The owning handle of a terminal, for code that holds one and does not call
// into it.
#include <memory>

namespace vt {

struct Terminal;
void terminal_free(Terminal* terminal);

struct TerminalDeleter {
  void operator()(Terminal* t) const { terminal_free(t); }
};
using TerminalPtr = std::unique_ptr<Terminal, TerminalDeleter>;

}  // namespace vt
