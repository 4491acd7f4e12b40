#pragma once
// Painting a terminal's screen onto a real terminal as plain VT bytes: whole
// or only the changed rows, a whole repaint from a session snapshot with the
// modes it depends on, and the client terminal's raw mode.
#include <termios.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "vt/vt.hpp"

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

  bool operator==(const TerminalModes&) const = default;
};

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// What the painter writes of a cell's style.
struct CellStyle {
  bool bold = false;
  bool faint = false;
  bool italic = false;
  bool underline = false;
  bool inverse = false;
  bool strikethrough = false;
  std::optional<Rgb> foreground;
  std::optional<Rgb> background;

  bool operator==(const CellStyle&) const = default;
};

struct PaintedCursor {
  uint16_t col = 0;
  uint16_t row = 0;
  bool visible = false;
};

// The render state and its two iterators, reused from paint to paint by the
// one thread that paints.
class ScreenPainter {
 public:
  ScreenPainter(vt::RenderStatePtr state, vt::RowIteratorPtr rows, vt::RowCellsPtr cells);
  ScreenPainter(ScreenPainter&&) = default;
  ScreenPainter& operator=(ScreenPainter&&) = default;
  ~ScreenPainter();

  vt::RenderState* state() const { return state_.get(); }
  vt::RowIterator* rows() const { return rows_.get(); }
  vt::RowCells* cells() const { return cells_.get(); }

 private:
  vt::RenderStatePtr state_;
  vt::RowIteratorPtr rows_;
  vt::RowCellsPtr cells_;
};

// The error of a failed terminal-library call ("invalid value", ...).
base::Error terminal_library_error(int result);

ScreenPainter new_render_state();

// Appends the screen of `terminal` to `out`: everything when `whole`, else
// the rows that changed since the last paint with this painter. The real
// cursor is left wherever the last cell put it.
PaintedCursor paint_screen_ansi(ScreenPainter& painter, vt::Terminal* terminal, bool whole,
                                std::vector<uint8_t>& out);

// One SGR sequence that resets everything and then sets `style`.
void sgr_truecolor(const CellStyle& style, std::vector<uint8_t>& out);

// Refused queries read as false.
TerminalModes read_terminal_modes(const vt::Terminal* terminal);

// The sequences that take every mode but the active screen from `now` to
// `target`.
void write_mode_transitions(const TerminalModes& now, const TerminalModes& target,
                            std::vector<uint8_t>& out);

// A scratch terminal with a session snapshot's state; failures carry the
// context "snapshot decoder" or "snapshot decode".
vt::TerminalPtr decode_snapshot_terminal(std::span<const uint8_t> snapshot);

// A complete repaint of the real terminal from a session snapshot, followed
// by `trailing`. With `current`, the screen and the modes are switched to the
// snapshot's; without, neither is touched.
std::vector<uint8_t> snapshot_to_ansi(std::span<const uint8_t> snapshot,
                                      const std::optional<TerminalModes>& current,
                                      std::span<const uint8_t> trailing);

// Raw mode on standard input; the saved attributes, or none when it is not
// a terminal.
std::optional<termios> enter_raw_mode();
// The same on any descriptor.
std::optional<termios> enter_raw_mode_on(int fd);
void restore_terminal_mode(int fd, const termios& saved);

// Raw mode for as long as it lives; the saved attributes come back when it
// is dropped, also when leaving by an exception.
class RawModeGuard {
 public:
  explicit RawModeGuard(int fd = 0);
  RawModeGuard(const RawModeGuard&) = delete;
  RawModeGuard& operator=(const RawModeGuard&) = delete;
  ~RawModeGuard();

  bool active() const { return saved_.has_value(); }
  // Restores now; the destructor then does nothing.
  void restore();

 private:
  int fd_;
  std::optional<termios> saved_;
};

}  // namespace zezozuzizovu
