#pragma once
// What a repaint of a screen depends on: the terminal's modes, and how its
// snapshot came.
#include <cstdint>

namespace zezozuzizovu {

// The modes a screen depends on, in the order they are read.
struct TerminalModes {
  bool alternate_screen = false;
  bool insert = false;
  bool cursor_keys = false;
  bool keypad = false;
  bool autowrap = false;
  bool mouse_standard = false;
  bool mouse_button = false;
  bool mouse_any = false;
  bool mouse_utf8 = false;
  bool mouse_sgr = false;
  bool bracketed_paste = false;
  bool focus = false;
  bool mouse_urxvt = false;
  bool newline = false;
  bool cursor_blink = false;
  bool cursor_visible = false;

  bool operator==(const TerminalModes&) const = default;
};

// How a snapshot came: the terminal's state, or the daemon's paint of a
// screen of `cols` x `rows` (what paint_terminal_state writes).
struct SnapshotKind {
  bool painted = false;
  uint16_t cols = 0;
  uint16_t rows = 0;
};

}  // namespace zezozuzizovu
