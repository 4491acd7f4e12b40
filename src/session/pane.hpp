#pragma once
// Screen capture and pane state, answered by the session thread from its
// terminal for control mode's panes. Every failure degrades to empty text,
// zeros or false; nothing here reports an error.
#include <cstdint>
#include <string_view>
#include <vector>

#include "session/channel.hpp"
#include "session/pane_state.hpp"
#include "vt/vt.hpp"

namespace zezozuzizovu {

// The screen as VT text: the last rows + history_lines lines of the
// formatted terminal, empty when `alternate` is not the active screen.
std::vector<uint8_t> capture_screen(const vt::Terminal* terminal, uint64_t history_lines, bool alternate);

// Keeps the last `keep` pieces of `text` split at line feeds (a final line
// feed makes a final empty piece) and joins them again.
std::string last_lines(std::string_view text, uint64_t keep);

PaneStateReply pane_state(const vt::Terminal* terminal);

}  // namespace zezozuzizovu
