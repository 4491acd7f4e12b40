#pragma once
// The byte formats of control-mode output that tmux clients parse: the
// escaping of pane output and the single-pane layout string.
#include <cstdint>
#include <span>
#include <string>

namespace zezozuzizovu {

// Bytes below 0x20 and the backslash as a backslash and three octal digits,
// the rest as lossy UTF-8, appended to `out`.
void escape_output(std::span<const uint8_t> bytes, std::string& out);

// "b262,80x24,0,0,5": tmux's checksum, then the one-pane body.
std::string window_layout(uint16_t cols, uint16_t rows, uint64_t pane);

}  // namespace zezozuzizovu
