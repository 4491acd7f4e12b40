// The terminal emulator every session keeps its screen in.
//
// A C-like interface: opaque handles, integer result codes, callbacks with a
// userdata pointer. Nothing here does I/O; bytes for the program (answers to
// its queries) leave through the write-to-PTY callback, snapshots through a
// caller's write callback. The engine underneath (parser, screen, history,
// reflow) is our own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vt/handles.hpp"  // the owning handles and the *_free functions

namespace vt {

// Result codes of every call.
enum Result : int {
  SUCCESS = 0,
  OUT_OF_MEMORY = -1,
  INVALID_VALUE = -2,
  OUT_OF_SPACE = -3,
  NO_VALUE = -4,
  LIMIT_EXCEEDED = -5,
  CALLBACK_IO = -6,
};

// Short lower-case text of a result code ("invalid value").
const char* result_text(int result);

// Largest accepted screen size; bigger requests are clamped to it.
inline constexpr uint16_t max_cols = 1000;
inline constexpr uint16_t max_rows = 1000;
// A hyperlink's parameters and URI together (OSC 8) beyond this are not
// kept: the cell gets no link. Titles (OSC 0, 2) are cut to max_text_bytes
// and a working directory (OSC 7) longer than that is ignored.
inline constexpr size_t max_link_bytes = 4096;
inline constexpr size_t max_text_bytes = 4096;
// The most distinct links a terminal holds at once.
inline constexpr size_t max_links = 4096;

struct Terminal;

struct ColorRgb {
  uint8_t r, g, b;
};

// ---------------------------------------------------------------- terminal

// cols and rows must be at least 1; larger than max_cols/max_rows is clamped.
int terminal_new(Terminal** out, uint16_t cols, uint16_t rows);

// One memory budget for the screens and scrollback of every terminal in the
// process; 0 (the default) is none. A screen's rows count once written, so
// an idle screen books next to nothing; terminal_new and terminal_resize
// return LIMIT_EXCEEDED when what is left has no room for the whole screen.
// Scrollback counts as it grows, takes at most a quarter of the budget, and
// drops its own oldest lines rather than pass the budget; another
// terminal's are never dropped for it. Hyperlinks, the title and the
// working directory count too; a link past the budget is not kept.
void set_memory_budget(uint64_t bytes);
uint64_t memory_budget();
// What the terminals count against it now.
uint64_t memory_counted();
// What a screen of this size counts (both screens, primary and alternate).
uint64_t screen_bytes(uint16_t cols, uint16_t rows);

// Whoever sizes a screen books it at its full size (a booker id; 0 is
// none). One booker's screens together, and any one screen, may book at
// most this share of the budget (a quarter), so that no client books all
// of it for screens it leaves idle and fills later.
inline constexpr uint64_t booked_share_divisor = 4;
// Books the terminal's screen at cols x rows for `booker`, in place of
// what it booked before; false, with nothing changed, past the share
// (`force` books anyway: a booking put back). terminal_new books for no
// one; terminal_resize leaves the booking as it is. Freeing the terminal
// frees its booking.
bool terminal_book(Terminal* terminal, uint64_t booker, uint16_t cols, uint16_t rows, bool force = false);
// Which booker the terminal's screen is booked for.
uint64_t terminal_booker(const Terminal* terminal);
// What `booker`'s screens book now, in bytes, and what one booker may book.
uint64_t booked_by(uint64_t booker);
uint64_t booked_share();

// Feeds program output. Callbacks run on the calling thread from inside this
// call; they may use terminal_get but must not write or resize.
int terminal_vt_write(Terminal* terminal, const uint8_t* data, size_t len);

// Clamped like terminal_new; the cell size in pixels is kept for reports.
int terminal_resize(Terminal* terminal, uint16_t cols, uint16_t rows, uint32_t cell_width_px,
                    uint32_t cell_height_px);

// Callbacks. The first argument is the terminal, the second the userdata set
// with TERMINAL_OPT_USERDATA.
using WritePtyFn = void (*)(Terminal*, void* userdata, const uint8_t* data, size_t len);
using BellFn = void (*)(Terminal*, void* userdata);
using TitleChangedFn = void (*)(Terminal*, void* userdata);
using PwdChangedFn = void (*)(Terminal*, void* userdata);

// Options for terminal_set. What `value` is:
//   USERDATA: the userdata pointer itself.
//   WRITE_PTY, BELL, TITLE_CHANGED, PWD_CHANGED: the function pointer (use the
//     typed setters below); nullptr removes the callback.
//   SCROLLBACK_BYTES, SCROLLBACK_ROWS: pointer to a uint64_t, or nullptr for
//     the default (an optional setting).
//   RECORDED_OUTPUT_LIMIT: pointer to a uint64_t.
enum TerminalOption : int {
  TERMINAL_OPT_USERDATA = 0,
  TERMINAL_OPT_WRITE_PTY = 1,
  TERMINAL_OPT_BELL = 2,
  TERMINAL_OPT_TITLE_CHANGED = 5,
  TERMINAL_OPT_PWD_CHANGED = 25,
  TERMINAL_OPT_SCROLLBACK_BYTES = 27,
  TERMINAL_OPT_SCROLLBACK_ROWS = 28,
  TERMINAL_OPT_RECORDED_OUTPUT_LIMIT = 31,
};

inline constexpr uint64_t default_scrollback_rows = 10000;
inline constexpr uint64_t default_scrollback_bytes = 16u << 20;
inline constexpr uint64_t default_recorded_output_limit = 1u << 20;

int terminal_set(Terminal* terminal, TerminalOption option, const void* value);

inline int terminal_set_write_pty(Terminal* t, WritePtyFn fn) {
  return terminal_set(t, TERMINAL_OPT_WRITE_PTY, reinterpret_cast<const void*>(fn));
}
inline int terminal_set_bell(Terminal* t, BellFn fn) {
  return terminal_set(t, TERMINAL_OPT_BELL, reinterpret_cast<const void*>(fn));
}
inline int terminal_set_title_changed(Terminal* t, TitleChangedFn fn) {
  return terminal_set(t, TERMINAL_OPT_TITLE_CHANGED, reinterpret_cast<const void*>(fn));
}
inline int terminal_set_pwd_changed(Terminal* t, PwdChangedFn fn) {
  return terminal_set(t, TERMINAL_OPT_PWD_CHANGED, reinterpret_cast<const void*>(fn));
}

// A borrowed byte string; valid until the next call that changes the terminal.
struct String {
  const uint8_t* ptr;
  size_t len;
};

// Mode query: `mode` is a DEC private mode number, or an ANSI mode number
// with mode_ansi_flag set (ANSI 4 is 0x8004). `value` is the answer.
inline constexpr uint16_t mode_ansi_flag = 0x8000;
struct TerminalModeConfig {
  uint16_t mode;
  bool value;
};

// Queries for terminal_get and the type `out` points to.
enum TerminalData : int {
  TERMINAL_DATA_COLS = 1,            // uint16_t
  TERMINAL_DATA_ROWS = 2,            // uint16_t
  TERMINAL_DATA_CURSOR_X = 3,        // uint16_t, zero-based column
  TERMINAL_DATA_CURSOR_Y = 4,        // uint16_t, zero-based row
  TERMINAL_DATA_CURSOR_VISIBLE = 5,  // bool
  TERMINAL_DATA_ACTIVE_SCREEN = 6,   // int: SCREEN_PRIMARY or SCREEN_ALTERNATE
  TERMINAL_DATA_TITLE = 12,          // String; empty when never set
  TERMINAL_DATA_PWD = 13,            // String; NO_VALUE when never reported
  TERMINAL_DATA_SCROLLBACK_ROWS = 14,  // uint64_t, rows kept in history
  TERMINAL_DATA_MODE = 37,           // TerminalModeConfig (mode in, value out)
  // What a painter needs to bring a real terminal to this one's state.
  TERMINAL_DATA_PENDING_WRAP = 40,   // bool: the next glyph wraps first
  TERMINAL_DATA_SCROLL_REGION = 41,  // ScrollRegion
  TERMINAL_DATA_CHARSETS = 42,       // Charsets
  TERMINAL_DATA_TAB_STOP = 43,       // TabStop (column in, set out)
  TERMINAL_DATA_PALETTE = 44,        // Palette
  TERMINAL_DATA_CURSOR_STYLE = 45,   // int: the DECSCUSR number, 0..6
  TERMINAL_DATA_PEN = 46,            // PenStyle: what the next glyph is written with
  TERMINAL_DATA_SAVED_CURSOR = 47,   // SavedCursorState: what DECRC brings back
  TERMINAL_DATA_ALT_SAVED_CURSOR = 48,  // SavedPosition: where DEC 1049 last saved the cursor
  TERMINAL_DATA_PEN_HYPERLINK = 49,  // GraphemeBuf: the OSC 8 URI the next glyph is linked to; empty for none
};

// Zero-based, end exclusive: the full screen is 0, rows, 0, cols.
struct ScrollRegion {
  uint16_t top, bottom, left, right;
};

enum Charset : uint8_t { CHARSET_ASCII = 0, CHARSET_DEC_SPECIAL = 1, CHARSET_UK = 2 };
struct Charsets {
  uint8_t g[4];          // Charset designated to G0..G3
  uint8_t gl;            // which of them is shifted in, 0..3
  uint8_t single_shift;  // 0, or 2/3 for a pending SS2/SS3
};

struct TabStop {
  uint16_t column;
  bool set;
};

struct SavedPosition {
  bool valid;  // false until a position was saved
  uint16_t x, y;
};

struct Palette {
  ColorRgb colors[256];
  bool changed[256];  // set by OSC 4 since the last reset
};

enum ActiveScreen : int { SCREEN_PRIMARY = 0, SCREEN_ALTERNATE = 1 };

// A colour as the program chose it: the default, a palette index (kept as
// one, so the user's theme applies) or RGB.
enum ColorKind : uint8_t { COLOR_DEFAULT = 0, COLOR_INDEXED = 1, COLOR_RGB = 2 };
struct CellColor {
  uint8_t kind;   // ColorKind
  uint8_t index;  // COLOR_INDEXED
  ColorRgb rgb;   // COLOR_RGB
};

// Everything a cell is drawn with but its text and link.
struct PenStyle {
  bool bold, italic, faint, blink, inverse, invisible, strikethrough, overline;
  uint8_t underline;  // 0 none, 1 single, 2 double, 3 curly, 4 dotted, 5 dashed
  CellColor fg, bg, underline_color;
};

// The cursor DECSC saved. Not `valid` until a save: DECRC then goes home
// with the default pen and character sets.
struct SavedCursorState {
  bool valid;
  uint16_t x, y;
  bool pending_wrap;
  bool origin;
  PenStyle pen;
  Charsets charsets;
};

int terminal_get(const Terminal* terminal, TerminalData key, void* out);

// The recorded output: bytes written to the terminal that it has not applied
// yet because they begin a sequence still unfinished (an OSC or DCS split
// across writes, a partial escape or UTF-8 character). A mirror that paints a
// snapshot writes these after it, so the next output completes them.
// OUT_OF_SPACE when it does not fit; *out_len then holds the size needed.
int terminal_recorded_text(const Terminal* terminal, uint8_t* buf, size_t cap, size_t* out_len);

// ---------------------------------------------------------------- snapshots

// Receives the snapshot in pieces; a non-zero return aborts with CALLBACK_IO.
using SnapshotWriteFn = int (*)(void* userdata, const uint8_t* data, size_t len);

int terminal_snapshot_write(const Terminal* terminal, SnapshotWriteFn write, void* userdata);
// The same snapshot with no history lines: all a client that paints only the
// screen needs, at a cost that does not grow with the history.
int terminal_snapshot_write_screen(const Terminal* terminal, SnapshotWriteFn write, void* userdata);

struct SnapshotDecoder;

// `limit` bounds the input and everything decoded from it (0: 256 MiB).
// The bytes are copied; they need not outlive the call.
inline constexpr size_t default_snapshot_limit = size_t{256} << 20;
int snapshot_decoder_new(SnapshotDecoder** out, const uint8_t* data, size_t len, size_t limit);
// The same without the copy: the bytes must outlive the decoder. A large
// snapshot is then not held twice while it decodes.
int snapshot_decoder_borrow(SnapshotDecoder** out, const uint8_t* data, size_t len, size_t limit);
// A fresh terminal with the snapshot's state (no callbacks, default limits).
// LIMIT_EXCEEDED for sizes over the limit, INVALID_VALUE for malformed input.
int snapshot_decode_terminal(SnapshotDecoder* decoder, Terminal** out);

// ---------------------------------------------------------------- formatter

enum FormatterFormat : int {
  FORMAT_PLAIN = 0,  // text only
  FORMAT_VT = 1,     // text with SGR sequences for the cell styles
};

struct FormatterScreenExtras {
  size_t size;  // sizeof(FormatterScreenExtras)
  bool cursor;  // end with a cursor position sequence
  bool style;   // SGR runs (FORMAT_VT only)
  bool hyperlink;
  bool protection;
  bool kitty_keyboard;
  bool charsets;
};

struct FormatterTerminalExtras {
  size_t size;  // sizeof(FormatterTerminalExtras)
  bool palette;
  bool modes;
  bool scrolling_region;
  bool tabstops;
  bool pwd;
  bool keyboard;
  FormatterScreenExtras screen;
};

struct Selection;  // no selections exist yet; pass nullptr

struct FormatterTerminalOptions {
  size_t size;  // sizeof(FormatterTerminalOptions)
  FormatterFormat emit;
  bool unwrap;  // join soft-wrapped rows into one line
  bool trim;    // drop blank cells at the end of each line
  FormatterTerminalExtras extra;
  const Selection* selection;
};

// Styles on, every other extra off, no unwrap, no trim.
FormatterTerminalOptions formatter_terminal_options_default();

struct Formatter;

// Formats the history (oldest first, primary screen only) and then the
// visible rows of the active screen, lines joined by "\n" without a final one.
// Extras this build cannot produce are INVALID_VALUE.
int formatter_terminal_new(Formatter** out, const Terminal* terminal,
                           const FormatterTerminalOptions* options);
// *out is allocated here; release it with vt_free_buffer.
int formatter_format_alloc(Formatter* formatter, uint8_t** out, size_t* out_len);
void vt_free_buffer(uint8_t* buf, size_t len);

// ---------------------------------------------------------------- render state

struct RenderState;
struct RowIterator;
struct RowCells;

// A raw cell as the render state hands it out; read it with cell_get.
using Cell = uint64_t;

struct Style {
  bool bold;
  bool italic;
  bool faint;
  bool blink;
  bool inverse;
  bool invisible;
  bool strikethrough;
  bool overline;
  int underline;  // 0 none, 1 single, 2 double, 3 curly, 4 dotted, 5 dashed
};

enum Dirty : int { DIRTY_FALSE = 0, DIRTY_PARTIAL = 1, DIRTY_FULL = 2 };

enum RenderStateData : int {
  RENDER_STATE_DATA_COLS = 1,                     // uint16_t
  RENDER_STATE_DATA_ROWS = 2,                     // uint16_t
  RENDER_STATE_DATA_DIRTY = 3,                    // int (Dirty)
  RENDER_STATE_DATA_ROW_ITERATOR = 4,             // RowIterator* (filled)
  RENDER_STATE_DATA_CURSOR_VISIBLE = 10,          // bool
  RENDER_STATE_DATA_CURSOR_VIEWPORT_HAS_VALUE = 11,  // bool
  RENDER_STATE_DATA_CURSOR_VIEWPORT_X = 12,       // uint16_t
  RENDER_STATE_DATA_CURSOR_VIEWPORT_Y = 13,       // uint16_t
};

enum RenderStateOption : int {
  RENDER_STATE_OPT_DIRTY = 0,  // const int* (Dirty)
};

enum RowData : int {
  ROW_DATA_DIRTY = 1,  // bool
  ROW_DATA_CELLS = 2,  // RowCells* (filled)
  ROW_DATA_WRAPPED = 3,  // bool: the row's text goes on in the next row
};

enum RowOption : int {
  ROW_OPT_DIRTY = 0,  // const bool*
};

// Grapheme text of a cell into a caller's buffer: OUT_OF_SPACE when it does
// not fit, `len` then holds the size needed.
struct GraphemeBuf {
  uint8_t* ptr;
  size_t cap;
  size_t len;
};

enum CellData : int {
  CELL_DATA_RAW = 1,        // Cell
  CELL_DATA_STYLE = 2,      // Style
  CELL_DATA_FG_COLOR = 3,   // ColorRgb; NO_VALUE for the default colour
  CELL_DATA_BG_COLOR = 4,   // ColorRgb; NO_VALUE for the default colour
  CELL_DATA_GRAPHEME = 5,   // GraphemeBuf (UTF-8; empty for a blank cell)
  CELL_DATA_FG_PALETTE = 6,  // uint8_t palette index; NO_VALUE unless indexed
  CELL_DATA_BG_PALETTE = 7,  // uint8_t palette index; NO_VALUE unless indexed
  CELL_DATA_UNDERLINE_COLOR = 8,  // ColorRgb; NO_VALUE for the default colour
  CELL_DATA_HYPERLINK = 9,   // GraphemeBuf: the OSC 8 URI; empty for none
  CELL_DATA_PEN = 10,        // PenStyle, colours as chosen
  CELL_DATA_HYPERLINK_ID = 11,  // uint16_t: the same link has the same id; 0 for none
};

enum CellKey : int {
  CELL_KEY_WIDE = 1,       // int: a WidthClass
  CELL_KEY_CODEPOINT = 2,  // uint32_t: first code point, 0 when blank
};

enum WidthClass : int {
  WIDTH_NARROW = 0,
  WIDTH_WIDE = 1,
  WIDTH_SPACER_TAIL = 2,  // the right half of a wide character
  WIDTH_SPACER_HEAD = 3,  // the end of a row whose wide character wrapped
};

int render_state_new(RenderState** out);
// Copies the visible screen and takes over the terminal's change marks.
int render_state_update(RenderState* state, Terminal* terminal);
int render_state_get(const RenderState* state, RenderStateData key, void* out);
int render_state_set(RenderState* state, RenderStateOption key, const void* value);

int render_state_row_iterator_new(RowIterator** out);
bool render_state_row_iterator_next(RowIterator* iterator);
int render_state_row_get(const RowIterator* iterator, RowData key, void* out);
int render_state_row_set(RowIterator* iterator, RowOption key, const void* value);

int render_state_row_cells_new(RowCells** out);
bool render_state_row_cells_next(RowCells* cells);
int render_state_row_cells_get(const RowCells* cells, CellData key, void* out);

int cell_get(Cell cell, CellKey key, void* out);

}  // namespace vt
