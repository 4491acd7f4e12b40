// The terminal object behind the vt.hpp handle: the parser, the primary and
// alternate screens, the cursor and its modes, and the compact scrollback.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vt/cell.hpp"
#include "vt/history.hpp"
#include "vt/parser.hpp"
#include "vt/vt.hpp"

namespace vt {

namespace detail {

struct CharsetState {
  uint8_t g[4] = {CHARSET_ASCII, CHARSET_ASCII, CHARSET_ASCII, CHARSET_ASCII};
  uint8_t gl = 0;
  uint8_t single = 0;  // 0, or 2/3 while an SS2/SS3 waits for its glyph

  bool plain() const { return g[gl] == CHARSET_ASCII && single == 0; }
  bool operator==(const CharsetState&) const = default;
};

// What DECSC keeps.
struct Cursor {
  uint16_t x = 0, y = 0;
  bool pending_wrap = false;  // at the right margin, the next glyph wraps first
  bool origin = false;        // DEC 6
  Pen pen;
  CharsetState charsets;
};

struct SavedCursor {
  bool valid = false;
  Cursor c;
};

// Modes with a bit each in snapshots, in this order (origin lives in the
// cursor, its bit is kept for the layout).
struct Modes {
  bool cursor_keys = false;      // DEC 1
  bool autowrap = true;          // DEC 7
  bool keypad = false;           // DEC 66, DECKPAM / DECKPNM
  bool insert = false;           // ANSI 4
  bool mouse_standard = false;   // DEC 1000
  bool mouse_button = false;     // DEC 1002
  bool mouse_any = false;        // DEC 1003
  bool focus = false;            // DEC 1004
  bool mouse_utf8 = false;       // DEC 1005
  bool mouse_sgr = false;        // DEC 1006
  bool bracketed_paste = false;  // DEC 2004
  bool newline = false;          // ANSI 20, LNM
  bool mouse_urxvt = false;      // DEC 1015
  bool lr_margins = false;       // DEC 69, DECLRMM
  bool cursor_blink = false;     // DEC 12
  bool cursor_visible = true;    // DEC 25 (kept apart in snapshots)

  uint32_t bits(bool origin) const;
  static Modes from_bits(uint32_t bits, bool& origin);
};

inline constexpr uint32_t mode_bits_v1 = 12;
inline constexpr uint32_t mode_bits_v2 = 15;
inline constexpr uint32_t mode_bits_v3 = 16;

// The xterm palette a reset brings back.
ColorRgb default_palette(int index);

}  // namespace detail

struct Terminal final : detail::ParserSink {
  Terminal(uint16_t cols, uint16_t rows);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // ParserSink (dispatch.cpp)
  void print_ascii(const uint8_t* text, size_t len) override;
  void print(char32_t cp) override;
  void execute(uint8_t c0) override;
  void esc_dispatch(uint8_t inter, uint8_t final) override;
  void csi_dispatch(const detail::Csi& csi) override;
  void osc_dispatch(std::string_view body, bool bel) override;
  void dcs_dispatch(const detail::Csi& head, std::string_view data) override;

  std::vector<detail::Row>& screen() { return alt_active ? alt : primary; }
  const std::vector<detail::Row>& screen() const { return alt_active ? alt : primary; }
  void mark_dirty(int row) {
    if (row >= 0 && static_cast<size_t>(row) < dirty.size()) dirty[row] = 1;
  }
  // Rows [r0, r1), in one fill: marks stored one by one make the compiler
  // reload everything between them.
  void mark_dirty_rows(int r0, int r1) {
    size_t from = static_cast<size_t>(std::max(r0, 0)), to = std::min(static_cast<size_t>(std::max(r1, 0)), dirty.size());
    if (from < to) std::memset(dirty.data() + from, 1, to - from);
  }
  void mark_all_dirty() { full_dirty = true; }

  // Screen operations (screen.cpp). Columns and rows are zero-based.
  void put_char(char32_t cp, int width);
  void combine(char32_t cp);
  void wrap_line();
  void index();
  void reverse_index();
  void carriage_return();
  void scroll_up(int n, bool to_history = true);
  void scroll_down(int n);
  void erase_cells(int row, int c0, int c1);
  void erase_rows(int r0, int r1);
  void erase_display(int how);
  void erase_line(int how);
  void erase_chars(int n);
  void insert_chars(int n);
  void delete_chars(int n);
  void insert_lines(int n);
  void delete_lines(int n);
  void move_to(int x, int y);  // absolute, clamped; clears the pending wrap
  void move_origin(int x, int y);  // CUP: relative to the region under DECOM
  void tab_forward(int n);
  void tab_backward(int n);
  void set_region(int top, int bottom);
  void set_margins(int left, int right);
  void reset_region();
  void enter_alt(bool save_cursor);
  void leave_alt(bool restore_cursor);
  void clear_screen_to_history();
  void full_reset();
  void soft_reset();
  void save_cursor();
  void restore_cursor();
  void screen_alignment();
  int right_edge() const;  // where the cursor's line ends for wrapping
  int left_edge() const;
  bool in_margins() const;

  // dispatch.cpp
  void set_mode(int number, bool dec, bool on);
  bool mode(uint16_t number, bool* value) const;
  void sgr(const detail::Csi& csi);
  void reply(std::string_view bytes);
  uint16_t intern_link(std::string_view link);
  // Frees the ids no cell, history line or cursor uses any more.
  void sweep_links();
  // Stores `link` under `id` (a free id or the next one).
  void store_link(uint16_t id, std::string link);

  void push_history(const detail::Row& row);
  void trim_history();
  void resize(uint16_t new_cols, uint16_t new_rows);  // reflow.cpp
  void reset_tabs(size_t from);

  uint16_t cols, rows;
  uint32_t cell_width_px = 0, cell_height_px = 0;

  std::vector<detail::Row> primary, alt;
  bool alt_active = false;
  detail::Cursor cur;
  detail::SavedCursor saved;      // DECSC, CSI s
  detail::SavedCursor alt_saved;  // DEC 1049
  detail::Modes modes;
  // Scroll region and margins, end exclusive.
  uint16_t top = 0, bottom, left = 0, right;
  std::vector<uint8_t> tabs;
  uint8_t cursor_style = 0;
  std::array<ColorRgb, 256> palette;
  std::array<bool, 256> palette_changed{};
  char32_t last_char = 0;  // for REP
  int last_width = 1;

  // Hyperlink targets ("params;uri") by id; id 0 is none, and so is a free
  // id. Each is held once: render states share them, and the index keeps
  // only their hashes.
  std::vector<std::shared_ptr<const std::string>> links{nullptr};
  std::unordered_multimap<size_t, uint16_t> link_ids;
  std::vector<uint16_t> free_links;
  uint64_t links_version = 0;
  uint64_t link_bytes = 0;       // what the stored links take, counted
  size_t links_live = 0;
  size_t links_sweep_at = 0;     // the live count that makes the next sweep

  // Change marks of the active screen, taken over by a render state.
  std::vector<uint8_t> dirty;
  bool full_dirty = true;

  detail::History history;
  uint64_t history_row_limit = default_scrollback_rows;
  uint64_t history_byte_limit = default_scrollback_bytes;

  // What this terminal counts against the memory budget: the rows of its
  // screens it has made, and its history, as last settled. Until the next
  // settling the history may take `history_room` bytes, so a line
  // scrolling off never waits on the shared count.
  uint64_t budget_screen = 0, budget_history = 0;
  uint64_t history_room = UINT64_MAX;
  void open_budget();
  // With `make_room` false this terminal's history stays whole even past
  // the budget (one decoded from a snapshot was counted before).
  void settle_budget(bool make_room = true);
  uint64_t screen_made() const;
  // Links, the title and the folder count as they change (`budget_texts`).
  // A link that does not fit is refused; the title and the folder, capped
  // at a few KiB, always count.
  uint64_t budget_texts = 0;
  // Who booked the screen at its full size, and how much (terminal_book).
  uint64_t booker = 0, booked = 0;
  uint64_t text_bytes() const { return link_bytes + title.size() + pwd.size(); }
  bool count_texts(uint64_t now, bool force);

  std::string title;
  std::string pwd;
  bool pwd_set = false;

  void* userdata = nullptr;
  WritePtyFn on_write_pty = nullptr;
  BellFn on_bell = nullptr;
  TitleChangedFn on_title = nullptr;
  PwdChangedFn on_pwd = nullptr;

  detail::Parser parser{*this};
  // The widths of characters met lately, a slot per low byte of the code
  // point: (cp << 2) | (width + 1), 0 while empty. The C library's lookup
  // costs more than the rest of printing a character.
  std::array<uint32_t, 256> widths{};
  int char_width(char32_t cp);
  bool in_write = false;
  bool failed = false;  // an allocation failed inside the write
};

namespace detail {
// terminal_new; with `within_budget` false the screen counts even past the
// budget (a terminal decoded from a snapshot was already counted once).
int new_terminal(Terminal** out, uint16_t cols, uint16_t rows, bool within_budget);
}  // namespace detail

// The public view of a pen (render.cpp).
PenStyle pen_style(const detail::Pen& pen);
// The SGR sequence that selects a pen, with palette indices kept.
void append_sgr(std::string& out, const detail::Pen& pen);
// A cell erased under `pen` keeps only its background, as tmux does.
inline detail::GridCell erased_cell(const detail::Pen& pen) {
  detail::GridCell c;
  c.pen.bg = pen.bg;
  return c;
}
bool blank_row(const detail::Row& row);
// Whether a line begins with a wide character.
inline bool starts_wide(const detail::Row& row) { return !row.cells.empty() && row.cells[0].width == detail::CELL_WIDE; }
inline bool starts_wide(const detail::LineView& line) {
  return line.layout && line.ncells > 0 && (line.layout[0] >> 4) == detail::CELL_WIDE;
}
// The last cell of a row that wrapped for want of room for the wide
// character the next line begins with: no part of the text.
template <class Next>
bool wide_wrap_blank(const detail::Row& row, const Next& next) {
  return row.wrapped && !row.cells.empty() && row.cells[row.cells.size() - 1].blank_default() && starts_wide(next);
}
// Blanks the half of any wide character whose other half a move cut off.
void repair_wide(detail::Row& row);

}  // namespace vt
