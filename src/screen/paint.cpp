#include "screen/paint.hpp"
#include "screen/query_filter.hpp"
#include "vt/vt.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

namespace zezozuzizovu {

namespace {

template <class... A>
void appendf(std::vector<uint8_t>& out, fmt::format_string<A...> f, A&&... args) {
  fmt::format_to(std::back_inserter(out), f, std::forward<A>(args)...);
}

void check(int result) {
  if (result != vt::SUCCESS) throw terminal_library_error(result);
}

bool query_mode(const vt::Terminal* terminal, uint16_t mode) {
  vt::TerminalModeConfig config{mode, false};
  if (vt::terminal_get(terminal, vt::TERMINAL_DATA_MODE, &config) != vt::SUCCESS) return false;
  return config.value;
}

// What a paint has told the real terminal so far.
struct PaintState {
  CellStyle style;
  uint16_t link = 0;
  std::vector<uint8_t> text;  // scratch for a cell's text
};

// A link target the terminal can be given whole.
bool writable_link(const std::vector<uint8_t>& uri, size_t len) {
  return len > 0 && terminal_string_safe(std::string_view(reinterpret_cast<const char*>(uri.data()), len));
}

void write_link(vt::RowCells* cells, uint16_t link, PaintState& st, std::vector<uint8_t>& out) {
  if (st.link != 0) append(out, "\x1b]8;;\x1b\\");
  st.link = 0;
  if (link == 0) return;
  if (st.text.size() < 64) st.text.resize(64);
  vt::GraphemeBuf buf{st.text.data(), st.text.size(), 0};
  int rc = vt::render_state_row_cells_get(cells, vt::CELL_DATA_HYPERLINK, &buf);
  if (rc == vt::OUT_OF_SPACE) {
    st.text.resize(buf.len);
    buf = vt::GraphemeBuf{st.text.data(), st.text.size(), 0};
    rc = vt::render_state_row_cells_get(cells, vt::CELL_DATA_HYPERLINK, &buf);
  }
  check(rc);
  if (!writable_link(st.text, buf.len)) return;
  append(out, "\x1b]8;;");
  out.insert(out.end(), st.text.begin(), st.text.begin() + static_cast<std::ptrdiff_t>(buf.len));
  append(out, "\x1b\\");
  st.link = link;
}

// Writes the cell the iterator is on, with an SGR first when its style
// differs from what the terminal has, and its link opened or closed. True
// for a cell an erase leaves as it is: blank, default style, no link.
bool paint_cell(vt::RowCells* cells, PaintState& st, std::vector<uint8_t>& out) {
  vt::PenStyle pen{};
  check(vt::render_state_row_cells_get(cells, vt::CELL_DATA_PEN, &pen));
  const CellStyle style = cell_style(pen);
  if (!(style == st.style)) {
    write_sgr(style, out);
    st.style = style;
  }
  uint16_t link = 0;
  check(vt::render_state_row_cells_get(cells, vt::CELL_DATA_HYPERLINK_ID, &link));
  if (link != st.link) write_link(cells, link, st, out);

  std::vector<uint8_t>& text = st.text;
  if (text.empty()) text.resize(16);
  vt::GraphemeBuf buf{text.data(), text.size(), 0};
  int rc = vt::render_state_row_cells_get(cells, vt::CELL_DATA_GRAPHEME, &buf);
  if (rc == vt::OUT_OF_SPACE) {
    text.resize(buf.len);
    buf = vt::GraphemeBuf{text.data(), text.size(), 0};
    rc = vt::render_state_row_cells_get(cells, vt::CELL_DATA_GRAPHEME, &buf);
  }
  check(rc);
  if (buf.len == 0) {
    out.push_back(' ');
    return link == 0 && style == CellStyle{};
  }
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(buf.len));
  return false;
}

void close_link(PaintState& st, std::vector<uint8_t>& out) {
  if (st.link != 0) append(out, "\x1b]8;;\x1b\\");
  st.link = 0;
}

void append_colour(std::vector<uint8_t>& out, const CellColour& c, unsigned base, unsigned bright, unsigned extended) {
  if (c.kind == CellColour::indexed) {
    if (c.index < 8) appendf(out, ";{}", base + c.index);
    else if (c.index < 16) appendf(out, ";{}", bright + c.index - 8);
    else appendf(out, ";{};5;{}", extended, c.index);
  } else if (c.kind == CellColour::rgb) {
    appendf(out, ";{};2;{};{};{}", extended, c.value.r, c.value.g, c.value.b);
  }
}

CellColour cell_colour(const vt::CellColor& c) {
  CellColour out;
  if (c.kind == vt::COLOR_INDEXED) {
    out.kind = CellColour::indexed;
    out.index = c.index;
  } else if (c.kind == vt::COLOR_RGB) {
    out.kind = CellColour::rgb;
    out.value = Rgb{c.rgb.r, c.rgb.g, c.rgb.b};
  }
  return out;
}

// The cell's width class, checked.
int cell_width(vt::RowCells* cells) {
  vt::Cell raw = 0;
  check(vt::render_state_row_cells_get(cells, vt::CELL_DATA_RAW, &raw));
  int width = 0;
  check(vt::cell_get(raw, vt::CELL_KEY_WIDE, &width));
  if (width < vt::WIDTH_NARROW || width > vt::WIDTH_SPACER_HEAD) {
    throw terminal_library_error(vt::INVALID_VALUE);
  }
  return width;
}

}  // namespace

base::Error terminal_library_error(int result) { return base::Error(vt::result_text(result)); }

ScreenPainter::ScreenPainter(vt::RenderStatePtr state, vt::RowIteratorPtr rows,
                             vt::RowCellsPtr cells)
    : state_(std::move(state)), rows_(std::move(rows)), cells_(std::move(cells)) {}

ScreenPainter::~ScreenPainter() {
  // The order the library's own bindings free them in.
  state_.reset();
  rows_.reset();
  cells_.reset();
}

ScreenPainter new_render_state() {
  vt::RenderState* state = nullptr;
  check(vt::render_state_new(&state));
  vt::RenderStatePtr state_ptr(state);
  vt::RowIterator* rows = nullptr;
  check(vt::render_state_row_iterator_new(&rows));
  vt::RowIteratorPtr rows_ptr(rows);
  vt::RowCells* cells = nullptr;
  check(vt::render_state_row_cells_new(&cells));
  return ScreenPainter(std::move(state_ptr), std::move(rows_ptr), vt::RowCellsPtr(cells));
}

CellStyle cell_style(const vt::PenStyle& pen) {
  CellStyle s;
  s.bold = pen.bold;
  s.faint = pen.faint;
  s.italic = pen.italic;
  s.blink = pen.blink;
  s.inverse = pen.inverse;
  s.invisible = pen.invisible;
  s.strikethrough = pen.strikethrough;
  s.overline = pen.overline;
  s.underline = pen.underline <= 5 ? pen.underline : 1;
  s.foreground = cell_colour(pen.fg);
  s.background = cell_colour(pen.bg);
  s.underline_colour = cell_colour(pen.underline_color);
  return s;
}

void write_sgr(const CellStyle& style, std::vector<uint8_t>& out) {
  append(out, "\x1b[0");
  if (style.bold) append(out, ";1");
  if (style.faint) append(out, ";2");
  if (style.italic) append(out, ";3");
  if (style.underline == 1) append(out, ";4");
  if (style.underline > 1) appendf(out, ";4:{}", style.underline);
  if (style.blink) append(out, ";5");
  if (style.inverse) append(out, ";7");
  if (style.invisible) append(out, ";8");
  if (style.strikethrough) append(out, ";9");
  if (style.overline) append(out, ";53");
  append_colour(out, style.foreground, 30, 90, 38);
  append_colour(out, style.background, 40, 100, 48);
  const CellColour& ul = style.underline_colour;
  if (ul.kind == CellColour::indexed) appendf(out, ";58:5:{}", ul.index);
  if (ul.kind == CellColour::rgb) appendf(out, ";58:2::{}:{}:{}", ul.value.r, ul.value.g, ul.value.b);
  out.push_back('m');
}

PaintedCursor paint_screen_ansi(ScreenPainter& painter, vt::Terminal* terminal, bool whole,
                                std::vector<uint8_t>& out, bool wraps) {
  vt::RenderState* state = painter.state();
  check(vt::render_state_update(state, terminal));
  int dirty = 0;
  check(vt::render_state_get(state, vt::RENDER_STATE_DATA_DIRTY, &dirty));
  if (dirty < vt::DIRTY_FALSE || dirty > vt::DIRTY_FULL)
    throw terminal_library_error(vt::INVALID_VALUE);

  // The callers have reset the pen, so the erase leaves every cell blank in
  // the default style: what a row has blank at its end is already there.
  if (whole) append(out, "\x1b[H\x1b[2J");
  const bool every_row = whole || dirty == vt::DIRTY_FULL;

  vt::RowIterator* rows = painter.rows();
  check(vt::render_state_get(state, vt::RENDER_STATE_DATA_ROW_ITERATOR, &rows));
  vt::RowCells* cells = painter.cells();

  PaintState st;
  bool first_row = !whole;
  // The row before was written to its end and goes on in this one: the
  // terminal wraps into it by itself, so the line stays one line there.
  bool continues = false;
  unsigned row_number = 0;
  while (vt::render_state_row_iterator_next(rows)) {
    ++row_number;
    bool paint_row = every_row;
    if (!paint_row && dirty == vt::DIRTY_PARTIAL) {
      bool row_dirty = false;
      check(vt::render_state_row_get(rows, vt::ROW_DATA_DIRTY, &row_dirty));
      paint_row = row_dirty;
    }
    if (!paint_row) {
      continues = false;
      continue;
    }

    const size_t row_start = out.size();
    if (!continues) appendf(out, "\x1b[{};1H", row_number);
    if (first_row) {
      // The real terminal's attributes are unknown until this point.
      write_sgr(st.style, out);
      first_row = false;
    }
    bool wrapped = false;
    if (wraps) check(vt::render_state_row_get(rows, vt::ROW_DATA_WRAPPED, &wrapped));
    // On the erased screen the blank end of a row is left out; a row that
    // wraps is written to its last column, so the terminal wraps it too,
    // and one wrapped into gets its first cell, for the same reason.
    const bool trim = whole && !wrapped;
    bool keep_next = continues;
    size_t kept = out.size();
    const size_t content_start = kept;
    CellStyle kept_style = st.style;
    uint16_t kept_link = st.link;
    check(vt::render_state_row_get(rows, vt::ROW_DATA_CELLS, &cells));
    while (vt::render_state_row_cells_next(cells)) {
      const int width = cell_width(cells);
      // The wide character before a spacer already covered its column; the
      // room a wide character wrapped for want of is left for the terminal
      // to leave the same way.
      if (width == vt::WIDTH_SPACER_TAIL || (width == vt::WIDTH_SPACER_HEAD && wrapped)) continue;

      const bool erased = paint_cell(cells, st, out);
      if (!trim || !erased || keep_next) {
        kept = out.size();
        kept_style = st.style;
        kept_link = st.link;
        keep_next = false;
      }
    }
    if (trim) {
      // Nothing of the row is left: not even its cursor move.
      out.resize(kept == content_start && !continues ? row_start : kept);
      st.style = kept_style;
      st.link = kept_link;
    }
    // A link never runs on past its row, not even to a row left unpainted.
    close_link(st, out);
    continues = wrapped;
    const bool clean = false;
    check(vt::render_state_row_set(rows, vt::ROW_OPT_DIRTY, &clean));
  }

  const int clean = vt::DIRTY_FALSE;
  check(vt::render_state_set(state, vt::RENDER_STATE_OPT_DIRTY, &clean));
  append(out, "\x1b[0m");

  PaintedCursor cursor;
  bool has_position = false;
  check(
      vt::render_state_get(state, vt::RENDER_STATE_DATA_CURSOR_VIEWPORT_HAS_VALUE, &has_position));
  if (has_position) {
    check(vt::render_state_get(state, vt::RENDER_STATE_DATA_CURSOR_VIEWPORT_X, &cursor.col));
    check(vt::render_state_get(state, vt::RENDER_STATE_DATA_CURSOR_VIEWPORT_Y, &cursor.row));
  }
  check(vt::render_state_get(state, vt::RENDER_STATE_DATA_CURSOR_VISIBLE, &cursor.visible));
  return cursor;
}

TerminalModes read_terminal_modes(const vt::Terminal* terminal) {
  TerminalModes m;
  int screen = vt::SCREEN_PRIMARY;
  m.alternate_screen =
      vt::terminal_get(terminal, vt::TERMINAL_DATA_ACTIVE_SCREEN, &screen) == vt::SUCCESS &&
      screen == vt::SCREEN_ALTERNATE;
  m.insert = query_mode(terminal, vt::mode_ansi_flag | 4);
  m.newline = query_mode(terminal, vt::mode_ansi_flag | 20);
  m.cursor_keys = query_mode(terminal, 1);
  m.keypad = query_mode(terminal, 66);
  m.autowrap = query_mode(terminal, 7);
  m.mouse_standard = query_mode(terminal, 1000);
  m.mouse_button = query_mode(terminal, 1002);
  m.mouse_any = query_mode(terminal, 1003);
  m.mouse_utf8 = query_mode(terminal, 1005);
  m.mouse_sgr = query_mode(terminal, 1006);
  m.mouse_urxvt = query_mode(terminal, 1015);
  m.bracketed_paste = query_mode(terminal, 2004);
  m.focus = query_mode(terminal, 1004);
  m.cursor_blink = query_mode(terminal, 12);
  m.cursor_visible = query_mode(terminal, 25);
  return m;
}

void write_mode_transitions(const TerminalModes& now, const TerminalModes& target,
                            std::vector<uint8_t>& out) {
  struct Dec {
    bool TerminalModes::*field;
    unsigned number;
  };
  static constexpr Dec decs[] = {
      {&TerminalModes::cursor_keys, 1},       {&TerminalModes::autowrap, 7},
      {&TerminalModes::mouse_standard, 1000}, {&TerminalModes::mouse_button, 1002},
      {&TerminalModes::mouse_any, 1003},      {&TerminalModes::mouse_utf8, 1005},
      {&TerminalModes::mouse_sgr, 1006},      {&TerminalModes::bracketed_paste, 2004},
      {&TerminalModes::focus, 1004},          {&TerminalModes::mouse_urxvt, 1015},
      {&TerminalModes::cursor_blink, 12},
  };
  for (const Dec& d : decs) {
    if (now.*d.field != target.*d.field) {
      appendf(out, "\x1b[?{}{}", d.number, target.*d.field ? 'h' : 'l');
    }
  }
  if (now.insert != target.insert) append(out, target.insert ? "\x1b[4h" : "\x1b[4l");
  if (now.newline != target.newline) append(out, target.newline ? "\x1b[20h" : "\x1b[20l");
  if (now.keypad != target.keypad) append(out, target.keypad ? "\x1b=" : "\x1b>");
}

TerminalModes default_terminal_modes() {
  TerminalModes m;
  m.autowrap = true;
  m.cursor_visible = true;
  return m;
}

void write_default_modes(std::vector<uint8_t>& out) {
  // Every mode is written, not only the ones believed changed: a program
  // may have set any of them behind our back.
  TerminalModes all_on;
  all_on.insert = all_on.cursor_keys = all_on.keypad = true;
  all_on.mouse_standard = all_on.mouse_button = all_on.mouse_any = true;
  all_on.mouse_utf8 = all_on.mouse_sgr = all_on.mouse_urxvt = true;
  all_on.bracketed_paste = all_on.focus = all_on.newline = all_on.cursor_blink = true;
  write_mode_transitions(all_on, default_terminal_modes(), out);
  append(out, "\x1b[?25h\x1b[0 q");
  append(out, "\x1b(B\x1b)B\x1b*B\x1b+B\x0f");
  append(out, "\x1b]8;;\x1b\\");
  // Synchronized output the program may have begun through an older client.
  append(out, "\x1b[?2026l");
  append(out, "\x1b[0m");
}

namespace {

void write_tab_stops(const std::vector<uint16_t>& stops, std::vector<uint8_t>& out) {
  append(out, "\x1b[3g");
  for (uint16_t col : stops) appendf(out, "\x1b[1;{}H\x1bH", col + 1);
}

std::vector<uint16_t> default_tab_stops(uint16_t cols) {
  std::vector<uint16_t> stops;
  for (uint16_t c = 8; c < cols; c = static_cast<uint16_t>(c + 8)) stops.push_back(c);
  return stops;
}

char charset_final(uint8_t set) {
  switch (set) {
    case vt::CHARSET_DEC_SPECIAL: return '0';
    case vt::CHARSET_UK: return 'A';
    default: return 'B';
  }
}

template <class T>
T get(const vt::Terminal* terminal, vt::TerminalData key) {
  T value{};
  check(vt::terminal_get(terminal, key, &value));
  return value;
}

// Writes the cell under (x, y) of the active screen again, so the real
// terminal's cursor ends there exactly as the session's does after it
// printed into the last column: the next character wraps first.
void rewrite_cell(ScreenPainter& painter, vt::Terminal* terminal, uint16_t x, uint16_t y,
                  uint16_t row_base, uint16_t col_base, std::vector<uint8_t>& out) {
  vt::RenderState* state = painter.state();
  check(vt::render_state_update(state, terminal));
  vt::RowIterator* rows = painter.rows();
  check(vt::render_state_get(state, vt::RENDER_STATE_DATA_ROW_ITERATOR, &rows));
  vt::RowCells* cells = painter.cells();
  for (uint16_t row = 0; vt::render_state_row_iterator_next(rows); ++row) {
    if (row != y) continue;
    check(vt::render_state_row_get(rows, vt::ROW_DATA_CELLS, &cells));
    PaintState st;
    write_sgr(st.style, out);
    // The cell that covers column x starts at x, or at x - 1 when a wide
    // character ends there.
    std::vector<uint8_t> last;
    for (uint16_t col = 0; vt::render_state_row_cells_next(cells) && col <= x; ++col) {
      const int width = cell_width(cells);
      if (width == vt::WIDTH_SPACER_TAIL || width == vt::WIDTH_SPACER_HEAD) continue;
      if (col + (width == vt::WIDTH_WIDE ? 1 : 0) < x) continue;
      last.clear();
      paint_cell(cells, st, last);
      appendf(out, "\x1b[{};{}H", y - row_base + 1, col - col_base + 1);
      out.insert(out.end(), last.begin(), last.end());
    }
    close_link(st, out);
    append(out, "\x1b[0m");
    return;
  }
}

// Designations that differ from ASCII and the set shifted in; a single
// shift is the caller's, as it acts on the next glyph only.
void write_charsets(const vt::Charsets& sets, std::vector<uint8_t>& out) {
  static constexpr char designate[] = {'(', ')', '*', '+'};
  for (int g = 0; g < 4; ++g) {
    if (sets.g[g] != vt::CHARSET_ASCII) appendf(out, "\x1b{}{}", designate[g], charset_final(sets.g[g]));
  }
  static constexpr std::string_view shifts[] = {"", "\x0e", "\x1bn", "\x1bo"};
  if (sets.gl < 4) append(out, shifts[sets.gl]);
}

// A copy of `terminal`'s screens through its own snapshot, for the screen it
// is not on; the history stays behind, as nothing paints it.
vt::TerminalPtr copy_terminal(const vt::Terminal* terminal) {
  std::vector<uint8_t> bytes;
  auto write = [](void* userdata, const uint8_t* data, size_t len) -> int {
    auto* out = static_cast<std::vector<uint8_t>*>(userdata);
    out->insert(out->end(), data, data + len);
    return 0;
  };
  check(vt::terminal_snapshot_write_screen(terminal, write, &bytes));
  return decode_snapshot_terminal(bytes);
}

}  // namespace

void write_terminal_restore_start(bool alternate, bool origin, std::vector<uint8_t>& out) {
  // CAN ends whatever sequence the program left unfinished.
  out.push_back(0x18);
  if (alternate) append(out, "\x1b[?1049l");
  append(out, "\x1b[?69l");
  if (origin) append(out, "\x1b[?6l");
}

void write_terminal_restore(bool alternate, bool origin, uint16_t cols, uint16_t rows,
                            std::optional<std::pair<uint16_t, uint16_t>> cursor, std::vector<uint8_t>& out) {
  write_terminal_restore_start(alternate, origin, out);
  // Origin mode cannot be left without moving the cursor home.
  if (origin) cursor.reset();
  append(out, "\x1b[r");
  write_tab_stops(default_tab_stops(cols), out);
  // Back by position, not by DECRC: the terminal's saved cursor is the
  // session's, or the user's own, and stays so.
  if (cursor) appendf(out, "\x1b[{};{}H", std::min(cursor->second, rows) + 1, std::min(cursor->first, cols) + 1);
  else appendf(out, "\x1b[{};1H", rows);
  write_default_modes(out);
}

void paint_terminal_state(vt::Terminal* terminal, std::vector<uint8_t>& out) {
  const TerminalModes modes = read_terminal_modes(terminal);
  const auto cols = get<uint16_t>(terminal, vt::TERMINAL_DATA_COLS);
  const auto rows = get<uint16_t>(terminal, vt::TERMINAL_DATA_ROWS);

  // From a known terminal: whatever the real one was left in is undone.
  out.push_back(0x18);
  append(out, "\x1b[?1049l\x1b[?69l\x1b[?6l\x1b[r");
  write_default_modes(out);
  append(out, "\x1b[?25l");

  ScreenPainter painter = new_render_state();
  if (modes.alternate_screen) {
    // The primary screen goes under the alternate one, with its cursor
    // where leaving the alternate screen puts it back.
    vt::TerminalPtr primary = copy_terminal(terminal);
    static constexpr std::string_view leave = "\x1b[?1049l";
    check(vt::terminal_vt_write(primary.get(), reinterpret_cast<const uint8_t*>(leave.data()),
                                leave.size()));
    ScreenPainter primary_painter = new_render_state();
    PaintedCursor at = paint_screen_ansi(primary_painter, primary.get(), true, out, true);
    appendf(out, "\x1b[{};{}H\x1b[?1049h", at.row + 1, at.col + 1);
  }
  // Autowrap is on and nothing bounds the lines after the reset above.
  PaintedCursor cursor = paint_screen_ansi(painter, terminal, true, out, true);

  std::vector<uint16_t> stops;
  for (uint16_t c = 0; c < cols; ++c) {
    vt::TabStop stop{c, false};
    check(vt::terminal_get(terminal, vt::TERMINAL_DATA_TAB_STOP, &stop));
    if (stop.set) stops.push_back(c);
  }
  // Written even when they are the default: the reset leaves them alone.
  write_tab_stops(stops, out);

  auto palette = std::make_unique<vt::Palette>();
  check(vt::terminal_get(terminal, vt::TERMINAL_DATA_PALETTE, palette.get()));
  for (int i = 0; i < 256; ++i) {
    if (!palette->changed[i]) continue;
    const vt::ColorRgb& c = palette->colors[i];
    appendf(out, "\x1b]4;{};rgb:{:02x}/{:02x}/{:02x}\x1b\\", i, c.r, c.g, c.b);
  }

  const auto region = get<vt::ScrollRegion>(terminal, vt::TERMINAL_DATA_SCROLL_REGION);
  if (region.top != 0 || region.bottom != rows) appendf(out, "\x1b[{};{}r", region.top + 1, region.bottom);
  bool lr_margins = query_mode(terminal, 69);
  if (lr_margins) {
    append(out, "\x1b[?69h");
    if (region.left != 0 || region.right != cols) appendf(out, "\x1b[{};{}s", region.left + 1, region.right);
  }
  const bool origin = query_mode(terminal, 6);

  // The saved cursor first, as DECSC took it: its place (a pending wrap
  // too), pen, character sets and origin mode. ESC 8 in the session then
  // does on this terminal what it does in the session.
  const auto saved = get<vt::SavedCursorState>(terminal, vt::TERMINAL_DATA_SAVED_CURSOR);
  {
    vt::SavedCursorState s = saved;
    if (!s.valid) s = vt::SavedCursorState{};  // home, default pen, ASCII
    if (s.origin) append(out, "\x1b[?6h");
    const bool inside = s.y >= region.top && s.y < region.bottom && (!lr_margins || (s.x >= region.left && s.x < region.right));
    const uint16_t srow = s.origin && inside ? region.top : 0, scol = s.origin && inside && lr_margins ? region.left : 0;
    if (s.pending_wrap) rewrite_cell(painter, terminal, s.x, s.y, srow, scol, out);
    else appendf(out, "\x1b[{};{}H", s.y - srow + 1, s.x - scol + 1);
    // The pen and the sets are the defaults here, as the reset left them.
    const bool defaults = cell_style(s.pen) == CellStyle{} && s.charsets.gl == 0 &&
                          std::all_of(std::begin(s.charsets.g), std::end(s.charsets.g),
                                      [](uint8_t g) { return g == vt::CHARSET_ASCII; });
    if (!defaults) {
      write_sgr(cell_style(s.pen), out);
      write_charsets(s.charsets, out);
    }
    append(out, "\x1b" "7");
    if (!defaults) append(out, "\x1b[0m\x1b(B\x1b)B\x1b*B\x1b+B\x0f");
    if (origin != s.origin) append(out, origin ? "\x1b[?6h" : "\x1b[?6l");
  }

  // Under origin mode the cursor is addressed inside the region.
  const uint16_t row_base = origin ? region.top : 0, col_base = origin && lr_margins ? region.left : 0;
  if (get<bool>(terminal, vt::TERMINAL_DATA_PENDING_WRAP)) {
    rewrite_cell(painter, terminal, cursor.col, cursor.row, row_base, col_base, out);
  } else {
    appendf(out, "\x1b[{};{}H", cursor.row - row_base + 1, cursor.col - col_base + 1);
  }

  TerminalModes from = default_terminal_modes();
  write_mode_transitions(from, modes, out);
  const int style = get<int>(terminal, vt::TERMINAL_DATA_CURSOR_STYLE);
  if (style != 0) appendf(out, "\x1b[{} q", style);

  // What the program's next text is written with.
  const CellStyle pen = cell_style(get<vt::PenStyle>(terminal, vt::TERMINAL_DATA_PEN));
  if (!(pen == CellStyle{})) write_sgr(pen, out);
  // A link the program has open goes on over its next text.
  std::vector<uint8_t> link(64);
  vt::GraphemeBuf buf{link.data(), link.size(), 0};
  if (vt::terminal_get(terminal, vt::TERMINAL_DATA_PEN_HYPERLINK, &buf) == vt::OUT_OF_SPACE) {
    link.resize(buf.len);
    buf = vt::GraphemeBuf{link.data(), link.size(), 0};
  }
  check(vt::terminal_get(terminal, vt::TERMINAL_DATA_PEN_HYPERLINK, &buf));
  if (writable_link(link, buf.len)) {
    append(out, "\x1b]8;;");
    out.insert(out.end(), link.begin(), link.begin() + static_cast<std::ptrdiff_t>(buf.len));
    append(out, "\x1b\\");
  }
  const auto sets = get<vt::Charsets>(terminal, vt::TERMINAL_DATA_CHARSETS);
  write_charsets(sets, out);
  if (cursor.visible) append(out, "\x1b[?25h");
  if (sets.single_shift == 2) append(out, "\x1bN");
  if (sets.single_shift == 3) append(out, "\x1bO");
}

vt::TerminalPtr decode_snapshot_terminal(std::span<const uint8_t> snapshot) {
  vt::SnapshotDecoder* raw_decoder = nullptr;
  int rc = vt::snapshot_decoder_new(&raw_decoder, snapshot.data(), snapshot.size(),
                                    vt::default_snapshot_limit);
  vt::SnapshotDecoderPtr decoder(raw_decoder);
  if (rc != vt::SUCCESS || !decoder) {
    throw terminal_library_error(rc != vt::SUCCESS ? rc : vt::INVALID_VALUE)
        .context("snapshot decoder");
  }
  vt::Terminal* raw_terminal = nullptr;
  rc = vt::snapshot_decode_terminal(decoder.get(), &raw_terminal);
  vt::TerminalPtr terminal(raw_terminal);
  if (rc != vt::SUCCESS || !terminal) {
    throw terminal_library_error(rc != vt::SUCCESS ? rc : vt::INVALID_VALUE)
        .context("snapshot decode");
  }
  return terminal;
}

std::vector<uint8_t> snapshot_to_ansi(std::span<const uint8_t> snapshot,
                                      std::span<const uint8_t> trailing) {
  vt::TerminalPtr terminal = decode_snapshot_terminal(snapshot);
  std::vector<uint8_t> out;
  out.reserve(16384);
  paint_terminal_state(terminal.get(), out);
  out.insert(out.end(), trailing.begin(), trailing.end());
  return out;
}

vt::TerminalPtr snapshot_terminal(std::span<const uint8_t> snapshot, const SnapshotKind& kind) {
  if (!kind.painted) return decode_snapshot_terminal(snapshot);
  vt::Terminal* raw = nullptr;
  check(vt::terminal_new(&raw, kind.cols, kind.rows));
  vt::TerminalPtr terminal(raw);
  check(vt::terminal_vt_write(terminal.get(), snapshot.data(), snapshot.size()));
  return terminal;
}

std::vector<uint8_t> snapshot_repaint(std::span<const uint8_t> snapshot, const SnapshotKind& kind,
                                      std::span<const uint8_t> trailing) {
  if (!kind.painted) return snapshot_to_ansi(snapshot, trailing);
  std::vector<uint8_t> out;
  out.reserve(snapshot.size() + trailing.size());
  out.insert(out.end(), snapshot.begin(), snapshot.end());
  out.insert(out.end(), trailing.begin(), trailing.end());
  return out;
}

std::optional<termios> enter_raw_mode_on(int fd) {
  if (!::isatty(fd)) return std::nullopt;
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return std::nullopt;
  termios raw = saved;
  ::cfmakeraw(&raw);
  // Newlines the client itself writes must still start a new line.
  raw.c_oflag |= OPOST | ONLCR;
  (void)::tcsetattr(fd, TCSANOW, &raw);
  return saved;
}

std::optional<termios> enter_raw_mode() { return enter_raw_mode_on(STDIN_FILENO); }

void restore_terminal_mode(int fd, const termios& saved) { (void)::tcsetattr(fd, TCSANOW, &saved); }

RawModeGuard::RawModeGuard(int fd) : fd_(fd), saved_(enter_raw_mode_on(fd)) {}

RawModeGuard::~RawModeGuard() { restore(); }

void RawModeGuard::restore() {
  if (saved_) {
    restore_terminal_mode(fd_, *saved_);
    saved_.reset();
  }
}

}  // namespace zezozuzizovu
