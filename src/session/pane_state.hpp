#pragma once
// What a pane's state command answers.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "screen/modes.hpp"

namespace zezozuzizovu {

// What a pane shows: its text, size, cursor and the modes its screen uses.
struct PaneStateReply : TerminalModes {
  std::string text;
  uint16_t cols = 0;
  uint16_t rows = 0;
  uint16_t cursor_x = 0;
  uint16_t cursor_y = 0;
  bool cursor_visible = false;
  // The set tab stops, as "8,16,24".
  std::string tabs;
  // Where the alternate screen last saved the cursor (x, y).
  std::optional<std::pair<uint16_t, uint16_t>> alternate_saved;
};

}  // namespace zezozuzizovu
