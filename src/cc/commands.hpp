#pragma once
// Pieces of the command interpreter that stand on their own.
#include <string>
#include <string_view>

namespace zezozuzizovu {

// The bytes a tmux key word stands for ("Enter", "C-c", "M-x", or itself).
std::string key_name_bytes(std::string_view word);
// The text without its ESC [ sequences.
std::string strip_csi(std::string_view text);

}  // namespace zezozuzizovu
