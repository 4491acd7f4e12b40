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

// The screen as VT text: the lines of `range` of the formatted terminal,
// empty when `alternate` is not the active screen.
std::vector<uint8_t> capture_screen(const vt::Terminal* terminal, CaptureRange range, bool alternate);

// Keeps the pieces of `text` split at line feeds (a final line feed makes a
// final empty piece) that `range` names and joins them again; the last
// `rows` pieces are the screen, those before it the history.
std::string capture_lines(std::string_view text, uint64_t rows, CaptureRange range);

PaneStateReply pane_state(const vt::Terminal* terminal);

}  // namespace zezozuzizovu
