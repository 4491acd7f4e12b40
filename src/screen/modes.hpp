#pragma once
// The modes of a terminal that a repaint of its screen depends on.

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

}  // namespace zezozuzizovu
