#pragma once
// Painting a terminal's screen onto a real terminal as plain VT bytes: whole
// or only the changed rows, a whole repaint from a session snapshot with the
// modes it depends on, and the client terminal's raw mode.
#include <termios.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "screen/modes.hpp"
#include "vt/handles.hpp"

namespace vt {
struct PenStyle;
}

namespace zezozuzizovu {

// Appends the bytes of `text` to a buffer bound for a terminal.
inline void append(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// A colour as the cell holds it: written back the same way, so a palette
// colour follows the user's theme.
struct CellColour {
  enum Kind : uint8_t { none = 0, indexed = 1, rgb = 2 };
  uint8_t kind = none;
  uint8_t index = 0;
  Rgb value;

  bool operator==(const CellColour&) const = default;
};

// What the painter writes of a cell's style: all the engine keeps.
struct CellStyle {
  bool bold = false;
  bool faint = false;
  bool italic = false;
  bool blink = false;
  bool inverse = false;
  bool invisible = false;
  bool strikethrough = false;
  bool overline = false;
  uint8_t underline = 0;  // 0 none, 1 single, 2 double, 3 curly, 4 dotted, 5 dashed
  CellColour foreground;
  CellColour background;
  CellColour underline_colour;

  bool operator==(const CellStyle&) const = default;
};

CellStyle cell_style(const vt::PenStyle& pen);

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

// Appends the screen of `terminal` to `out`: everything when `whole` (the
// real terminal's pen reset before: the screen is erased and the blank end
// of each row left to the erase), else the rows that changed since the last
// paint with this painter. The real cursor is left wherever the last cell
// put it. With `wraps` (the real
// terminal has autowrap on and no margins) a row whose line goes on in the
// next is written so the terminal wraps it itself, and only the rows that
// begin a line are positioned: text copied from the terminal keeps its lines.
PaintedCursor paint_screen_ansi(ScreenPainter& painter, vt::Terminal* terminal, bool whole,
                                std::vector<uint8_t>& out, bool wraps = false);

// One SGR sequence that resets everything and then sets `style`.
void write_sgr(const CellStyle& style, std::vector<uint8_t>& out);

// Refused queries read as false.
TerminalModes read_terminal_modes(const vt::Terminal* terminal);

// The sequences that take every mode but the active screen and the cursor's
// visibility from `now` to `target`.
void write_mode_transitions(const TerminalModes& now, const TerminalModes& target,
                            std::vector<uint8_t>& out);

// The modes a terminal has after the reset below.
TerminalModes default_terminal_modes();

// What every program can change and no cursor move undoes, back to the
// terminal's defaults: modes, mouse and paste reporting, cursor shape and
// visibility, character sets, an open hyperlink, SGR. The palette is left
// alone: only the entries a session set are reset, by whoever knows them.
void write_default_modes(std::vector<uint8_t>& out);

// Puts a terminal an attached program used back the way a shell expects it:
// the primary screen, the whole screen as scroll region, default tab stops
// for `cols` columns and the defaults above. `alternate` and `origin` are
// what the terminal was last told. The terminal's saved cursor is left
// alone: the cursor goes back to `cursor` (zero-based column and row, as
// the terminal reports it once the primary screen is back), or to the
// bottom row when that is unknown or origin mode was on.
void write_terminal_restore_start(bool alternate, bool origin, std::vector<uint8_t>& out);
void write_terminal_restore(bool alternate, bool origin, uint16_t cols, uint16_t rows,
                            std::optional<std::pair<uint16_t, uint16_t>> cursor, std::vector<uint8_t>& out);

// A scratch terminal with a session snapshot's state; failures carry the
// context "snapshot decoder" or "snapshot decode".
vt::TerminalPtr decode_snapshot_terminal(std::span<const uint8_t> snapshot);

// A complete repaint of the real terminal from a session snapshot, followed
// by `trailing`. Whatever state the real terminal was in, it is reset first
// and then given everything the snapshot's terminal has: both screens, the
// scroll region and margins, origin mode, the modes, cursor shape, charsets,
// tab stops, palette changes and a pending wrap.
std::vector<uint8_t> snapshot_to_ansi(std::span<const uint8_t> snapshot,
                                      std::span<const uint8_t> trailing);

// The same from a terminal (decoded from a snapshot or live).
void paint_terminal_state(vt::Terminal* terminal, std::vector<uint8_t>& out);

// A scratch terminal with the snapshot's screen: decoded, or the paint run
// through a fresh terminal of its size.
vt::TerminalPtr snapshot_terminal(std::span<const uint8_t> snapshot, const SnapshotKind& kind);
// The repaint of the real terminal from either kind, then `trailing`.
std::vector<uint8_t> snapshot_repaint(std::span<const uint8_t> snapshot, const SnapshotKind& kind,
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
