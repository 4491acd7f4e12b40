#include "vt/terminal.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace vt {

using detail::CELL_NARROW;
using detail::CELL_SPACER;
using detail::CELL_WIDE;
using detail::Color;
using detail::GridCell;
using detail::Pen;
using detail::Row;

namespace {

Terminal* self(void* user) { return static_cast<Terminal*>(user); }

uint16_t clamp_size(uint16_t v, uint16_t max) { return v > max ? max : v; }

Row blank_row(size_t cols) {
  Row r;
  r.cells.resize(cols);
  return r;
}

// A cell erased under the current pen keeps only its background, as tmux does.
GridCell erased_cell(const Pen& pen) {
  GridCell c;
  c.pen.bg = pen.bg;
  return c;
}

Color from_vterm(const VTermColor& c) {
  Color out;
  if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return out;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    out.kind = Color::INDEXED;
    out.a = c.indexed.idx;
  } else {
    out.kind = Color::RGB;
    out.a = c.rgb.red;
    out.b = c.rgb.green;
    out.c = c.rgb.blue;
  }
  return out;
}

// Clears the other half of a wide character that a write at `col` breaks.
void break_wide(Terminal& t, Row& row, int col) {
  int cols = static_cast<int>(row.cells.size());
  GridCell& c = row.cells[col];
  if (c.width == CELL_SPACER && col > 0 && row.cells[col - 1].width == CELL_WIDE) {
    row.cells[col - 1] = erased_cell(row.cells[col - 1].pen);
  } else if (c.width == CELL_WIDE && col + 1 < cols && row.cells[col + 1].width == CELL_SPACER) {
    row.cells[col + 1] = erased_cell(row.cells[col + 1].pen);
  }
  (void)t;
}

int cb_putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
  Terminal& t = *self(user);
  if (t.restoring) return 1;
  auto& scr = t.screen();
  if (pos.row < 0 || pos.row >= t.rows || pos.col < 0 || pos.col >= t.cols) return 1;
  Row& row = scr[pos.row];
  int width = info->width == 2 && pos.col + 1 < t.cols ? 2 : 1;
  break_wide(t, row, pos.col);
  if (width == 2) break_wide(t, row, pos.col + 1);
  GridCell& c = row.cells[pos.col];
  c = GridCell{};
  for (int k = 0; k < detail::MAX_CELL_CHARS && info->chars[k]; ++k) c.ch[k] = info->chars[k];
  c.pen = t.pen;
  c.width = width == 2 ? CELL_WIDE : CELL_NARROW;
  if (width == 2) {
    GridCell& s = row.cells[pos.col + 1];
    s = GridCell{};
    s.pen = t.pen;
    s.width = CELL_SPACER;
  }
  // A glyph at the left edge right after one at the right margin, with no
  // cursor movement between, is libvterm wrapping the line.
  if (t.margin_glyph && pos.col == 0 && pos.row > 0) scr[pos.row - 1].wrapped = true;
  t.margin_glyph = pos.col + width >= t.cols;
  t.glyph_row = pos.row;
  t.glyph_col = pos.col;
  t.mark_dirty(pos.row);
  return 1;
}

int cb_movecursor(VTermPos pos, VTermPos, int, void* user) {
  Terminal& t = *self(user);
  if (!(t.margin_glyph && pos.row == t.glyph_row && pos.col == t.glyph_col)) t.margin_glyph = false;
  return 1;
}

void erase_rect(Terminal& t, VTermRect rect) {
  auto& scr = t.screen();
  GridCell blank = erased_cell(t.pen);
  for (int r = std::max(0, rect.start_row); r < std::min<int>(rect.end_row, t.rows); ++r) {
    Row& row = scr[r];
    int c0 = std::max(0, rect.start_col), c1 = std::min<int>(rect.end_col, t.cols);
    if (c0 < c1) {
      break_wide(t, row, c0);
      break_wide(t, row, c1 - 1);
    }
    for (int c = c0; c < c1; ++c) row.cells[c] = blank;
    if (c1 >= t.cols) row.wrapped = false;
    t.mark_dirty(r);
  }
}

int cb_erase(VTermRect rect, int, void* user) {
  Terminal& t = *self(user);
  if (t.restoring) return 1;
  erase_rect(t, rect);
  return 1;
}

int cb_moverect(VTermRect dest, VTermRect src, void* user) {
  Terminal& t = *self(user);
  if (t.restoring) return 1;
  auto& scr = t.screen();
  int h = src.end_row - src.start_row, w = src.end_col - src.start_col;
  bool down = dest.start_row > src.start_row;
  for (int k = 0; k < h; ++k) {
    int i = down ? h - 1 - k : k;
    Row& from = scr[src.start_row + i];
    Row& to = scr[dest.start_row + i];
    if (&from == &to) {
      std::memmove(static_cast<void*>(&to.cells[dest.start_col]), &from.cells[src.start_col],
                   sizeof(GridCell) * w);
    } else {
      std::copy_n(from.cells.begin() + src.start_col, w, to.cells.begin() + dest.start_col);
      if (w == t.cols) to.wrapped = from.wrapped;
    }
    t.mark_dirty(dest.start_row + i);
  }
  return 1;
}

int cb_scrollrect(VTermRect rect, int downward, int rightward, void* user) {
  Terminal& t = *self(user);
  if (t.restoring) return 1;
  auto& scr = t.screen();
  bool full_width = rect.start_col == 0 && rect.end_col == t.cols;
  int height = rect.end_row - rect.start_row;
  // Rows scrolled off the top of any region of the primary screen go to the
  // history, as tmux keeps them.
  bool to_history = full_width && rightward == 0 && !t.alt_active && !t.deleting_lines;
  if (full_width && rightward == 0 && downward > 0 && downward < height) {
    // Whole rows: rotate them instead of copying cells.
    if (to_history) {
      for (int k = 0; k < downward; ++k) t.push_history(scr[rect.start_row + k]);
    }
    std::rotate(scr.begin() + rect.start_row, scr.begin() + rect.start_row + downward,
                scr.begin() + rect.end_row);
    for (int r = rect.end_row - downward; r < rect.end_row; ++r) {
      Row& row = scr[r];
      std::fill(row.cells.begin(), row.cells.end(), erased_cell(t.pen));
      row.wrapped = false;
    }
    for (int r = rect.start_row; r < rect.end_row; ++r) t.mark_dirty(r);
    return 1;
  }
  if (full_width && rightward == 0 && downward < 0 && -downward < height) {
    int n = -downward;
    std::rotate(scr.begin() + rect.start_row, scr.begin() + rect.end_row - n, scr.begin() + rect.end_row);
    for (int r = rect.start_row; r < rect.start_row + n; ++r) {
      Row& row = scr[r];
      std::fill(row.cells.begin(), row.cells.end(), erased_cell(t.pen));
      row.wrapped = false;
    }
    for (int r = rect.start_row; r < rect.end_row; ++r) t.mark_dirty(r);
    return 1;
  }
  if (to_history && downward >= height) {
    for (int k = 0; k < height; ++k) t.push_history(scr[rect.start_row + k]);
  }
  // Everything else: libvterm's own split into a move and an erase.
  vterm_scroll_rect(rect, downward, rightward, cb_moverect, cb_erase, user);
  return 1;
}

int cb_initpen(void* user) {
  self(user)->pen = Pen{};
  return 1;
}

void set_flag(Pen& pen, uint8_t flag, bool on) {
  pen.flags = on ? (pen.flags | flag) : (pen.flags & ~flag);
}

int cb_setpenattr(VTermAttr attr, VTermValue* val, void* user) {
  Pen& pen = self(user)->pen;
  switch (attr) {
    case VTERM_ATTR_BOLD: set_flag(pen, detail::PEN_BOLD, val->boolean); break;
    case VTERM_ATTR_UNDERLINE: pen.underline = static_cast<uint8_t>(std::clamp(val->number, 0, 3)); break;
    case VTERM_ATTR_ITALIC: set_flag(pen, detail::PEN_ITALIC, val->boolean); break;
    case VTERM_ATTR_BLINK: set_flag(pen, detail::PEN_BLINK, val->boolean); break;
    case VTERM_ATTR_REVERSE: set_flag(pen, detail::PEN_INVERSE, val->boolean); break;
    case VTERM_ATTR_STRIKE: set_flag(pen, detail::PEN_STRIKE, val->boolean); break;
    case VTERM_ATTR_FONT:
      set_flag(pen, detail::PEN_FAINT, val->number & detail::FONT_FAINT);
      set_flag(pen, detail::PEN_INVISIBLE, val->number & detail::FONT_INVISIBLE);
      set_flag(pen, detail::PEN_OVERLINE, val->number & detail::FONT_OVERLINE);
      break;
    case VTERM_ATTR_FOREGROUND: pen.fg = from_vterm(val->color); break;
    case VTERM_ATTR_BACKGROUND: pen.bg = from_vterm(val->color); break;
    default: break;
  }
  return 1;
}

int cb_settermprop(VTermProp prop, VTermValue* val, void* user) {
  Terminal& t = *self(user);
  switch (prop) {
    case VTERM_PROP_CURSORVISIBLE:
      t.cursor_visible = val->boolean;
      break;
    case VTERM_PROP_ALTSCREEN: {
      bool on = val->boolean;
      if (on != t.alt_active && !t.restoring) {
        t.alt_active = on;
        if (on) {
          for (Row& r : t.alt) {
            std::fill(r.cells.begin(), r.cells.end(), GridCell{});
            r.wrapped = false;
          }
        }
        t.margin_glyph = false;
        t.mark_all_dirty();
      }
      break;
    }
    case VTERM_PROP_TITLE:
      if (t.restoring) break;
      try {
        t.title = val->string ? val->string : "";
      } catch (const std::bad_alloc&) {
        t.failed = true;
        break;
      }
      if (t.on_title) t.on_title(&t, t.userdata);
      break;
    default:
      break;
  }
  return 1;
}

int cb_bell(void* user) {
  Terminal& t = *self(user);
  if (t.on_bell && !t.restoring) t.on_bell(&t, t.userdata);
  return 1;
}

int resize_rows(Terminal& t, std::vector<Row>& buf, bool with_history, uint16_t cols, uint16_t rows,
                int cursor_row);

// libvterm asks before it moves its cursor; our rows move by `delta`.
int cb_resize(int rows, int cols, VTermPos* delta, void* user) try {
  Terminal& t = *self(user);
  VTermPos cur;
  vterm_state_get_cursorpos(t.state, &cur);
  auto c = static_cast<uint16_t>(cols), r = static_cast<uint16_t>(rows);
  int d_primary = resize_rows(t, t.primary, true, c, r, t.alt_active ? r : cur.row);
  int d_alt = resize_rows(t, t.alt, false, c, r, t.alt_active ? cur.row : r);
  delta->row = t.alt_active ? d_alt : d_primary;
  t.cols = c;
  t.rows = r;
  t.dirty.assign(r, 1);
  t.full_dirty = true;
  t.margin_glyph = false;
  return 1;
} catch (const std::bad_alloc&) {
  // Never unwind through libvterm; the write reports it.
  self(user)->failed = true;
  return 1;
}

int cb_setlineinfo(int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; }

void cb_output(const char* s, size_t len, void* user) {
  Terminal& t = *self(user);
  if (t.on_write_pty && !t.restoring) t.on_write_pty(&t, t.userdata, reinterpret_cast<const uint8_t*>(s), len);
}

const VTermStateCallbacks kStateCallbacks = {
    cb_putglyph, cb_movecursor, cb_scrollrect, cb_moverect, cb_erase,   cb_initpen,
    cb_setpenattr, cb_settermprop, cb_bell,     cb_resize,   cb_setlineinfo,
};

// Rows resized to `rows` x `cols`: rows go to or come from the history at
// the top only for the primary screen, as libvterm's own screen does.
int resize_rows(Terminal& t, std::vector<Row>& buf, bool with_history, uint16_t cols, uint16_t rows,
                int cursor_row) {
  int delta = 0;
  int have = static_cast<int>(buf.size());
  if (rows < have) {
    int excess = have - rows;
    while (excess > 0 && static_cast<int>(buf.size()) - 1 > cursor_row &&
           std::all_of(buf.back().cells.begin(), buf.back().cells.end(),
                       [](const GridCell& c) { return c.blank_default(); })) {
      buf.pop_back();
      --excess;
    }
    if (excess > 0) {
      if (with_history)
        for (int k = 0; k < excess; ++k) t.push_history(buf[k]);
      buf.erase(buf.begin(), buf.begin() + excess);
      delta = -excess;
    }
  } else if (rows > have) {
    int extra = rows - have;
    std::vector<Row> pulled;
    while (with_history && extra > 0 && !t.history.empty()) {
      pulled.push_back(detail::expand_line(t.history.back(), cols));
      t.history_bytes -= t.history.back().cost();
      t.history.pop_back();
      --extra;
    }
    buf.insert(buf.begin(), std::make_move_iterator(pulled.rbegin()), std::make_move_iterator(pulled.rend()));
    delta = static_cast<int>(pulled.size());
    while (extra-- > 0) buf.push_back(blank_row(cols));
  }
  for (Row& r : buf) {
    if (r.cells.size() > cols) {
      r.cells.resize(cols);
      if (r.cells.back().width == CELL_WIDE) r.cells.back() = erased_cell(r.cells.back().pen);
      r.wrapped = false;
    } else if (r.cells.size() < cols) {
      r.cells.resize(cols);
    }
  }
  return delta;
}

}  // namespace

Terminal::Terminal(uint16_t c, uint16_t r) : cols(c), rows(r) {
  primary.assign(rows, blank_row(cols));
  alt.assign(rows, blank_row(cols));
  dirty.assign(rows, 1);
  vt = vterm_new(rows, cols);
  if (!vt) throw std::bad_alloc();
  vterm_set_utf8(vt, 1);
  vterm_output_set_callback(vt, cb_output, this);
  state = vterm_obtain_state(vt);
  vterm_state_set_callbacks(state, &kStateCallbacks, this);
  vterm_state_set_bold_highbright(state, 0);
  vterm_state_reset(state, 1);
  scanner.set_rows(rows);
}

Terminal::~Terminal() {
  if (vt) vterm_free(vt);
}

void Terminal::feed(const char* data, size_t len) { vterm_input_write(vt, data, len); }

int Terminal::current_font() {
  VTermValue v;
  if (!vterm_state_get_penattr(state, VTERM_ATTR_FONT, &v)) return 0;
  return v.number & 7;
}

void Terminal::pwd_changed(std::string path) {
  pwd = std::move(path);
  pwd_set = true;
  if (on_pwd) on_pwd(this, userdata);
}

void Terminal::feed_delete_lines(const char* data, size_t len) {
  deleting_lines = true;
  vterm_input_write(vt, data, len);
  deleting_lines = false;
}

void Terminal::clearing_screen() {
  // A cleared primary screen goes to the history up to its last used row,
  // as tmux keeps it, so clearing never loses output.
  if (alt_active) return;
  int last = rows - 1;
  auto blank = [](const Row& r) {
    return std::all_of(r.cells.begin(), r.cells.end(), [](const GridCell& c) { return c.blank_default(); });
  };
  while (last >= 0 && blank(primary[last])) --last;
  for (int r = 0; r <= last; ++r) push_history(primary[r]);
}

void Terminal::clearing_history() {
  history.clear();
  history_bytes = 0;
}

void Terminal::saving_cursor() {
  VTermPos p = cursor();
  saved_valid = true;
  saved_x = static_cast<uint16_t>(p.col);
  saved_y = static_cast<uint16_t>(p.row);
  saved_pen = pen;
}

void Terminal::hard_reset() {
  margin_glyph = false;
  mark_all_dirty();
}

void Terminal::push_history(const Row& row) {
  if (history_row_limit == 0 || history_byte_limit == 0) return;
  try {
    history.push_back(detail::compact_row(row));
    history_bytes += history.back().cost();
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  trim_history();
}

void Terminal::trim_history() {
  while (!history.empty() && (history.size() > history_row_limit || history_bytes > history_byte_limit)) {
    history_bytes -= history.front().cost();
    history.pop_front();
  }
}

VTermPos Terminal::cursor() const {
  VTermPos p;
  vterm_state_get_cursorpos(state, &p);
  p.row = std::clamp(p.row, 0, rows - 1);
  p.col = std::clamp(p.col, 0, cols - 1);
  return p;
}

void Terminal::resize(uint16_t new_cols, uint16_t new_rows) {
  if (new_cols == cols && new_rows == rows) return;
  vterm_set_size(vt, new_rows, new_cols);
  scanner.set_rows(rows);
}

bool Terminal::mode(uint16_t number, bool* value) const {
  const detail::TrackedModes& m = scanner.modes();
  if (number & MODE_ANSI_FLAG) {
    if ((number & ~MODE_ANSI_FLAG) == 4) {
      *value = m.insert;
      return true;
    }
    return false;
  }
  switch (number) {
    case 1: *value = m.cursor_keys; return true;
    case 6: *value = m.origin; return true;
    case 7: *value = m.autowrap; return true;
    case 25: *value = cursor_visible; return true;
    case 47:
    case 1047:
    case 1049: *value = alt_active; return true;
    case 66: *value = m.keypad; return true;
    case 1000: *value = m.mouse_standard; return true;
    case 1002: *value = m.mouse_button; return true;
    case 1003: *value = m.mouse_any; return true;
    case 1004: *value = m.focus; return true;
    case 1005: *value = m.mouse_utf8; return true;
    case 1006: *value = m.mouse_sgr; return true;
    case 2004: *value = m.bracketed_paste; return true;
    default: return false;
  }
}

bool terminal_phantom(const Terminal& t) {
  if (!t.margin_glyph || !t.scanner.modes().autowrap) return false;
  VTermPos p = t.cursor();
  return p.row == t.glyph_row && p.col == t.glyph_col;
}

// ---------------------------------------------------------------- interface

const char* result_text(int result) {
  switch (result) {
    case SUCCESS: return "success";
    case OUT_OF_MEMORY: return "out of memory";
    case INVALID_VALUE: return "invalid value";
    case OUT_OF_SPACE: return "out of space";
    case NO_VALUE: return "no value";
    case LIMIT_EXCEEDED: return "limit exceeded";
    case CALLBACK_IO: return "callback i/o error";
    default: return "unknown error";
  }
}

int terminal_new(Terminal** out, uint16_t cols, uint16_t rows) {
  if (!out) return INVALID_VALUE;
  *out = nullptr;
  if (cols == 0 || rows == 0) return INVALID_VALUE;
  try {
    *out = new Terminal(clamp_size(cols, MAX_COLS), clamp_size(rows, MAX_ROWS));
  } catch (const std::bad_alloc&) {
    return OUT_OF_MEMORY;
  }
  return SUCCESS;
}

void terminal_free(Terminal* terminal) { delete terminal; }

int terminal_vt_write(Terminal* t, const uint8_t* data, size_t len) {
  if (!t || (!data && len)) return INVALID_VALUE;
  if (t->in_write) return INVALID_VALUE;
  t->in_write = true;
  int rc = SUCCESS;
  try {
    t->scanner.write(data, len);
  } catch (const std::bad_alloc&) {
    rc = OUT_OF_MEMORY;
  }
  if (t->failed) {
    t->failed = false;
    rc = OUT_OF_MEMORY;
  }
  t->in_write = false;
  return rc;
}

int terminal_resize(Terminal* t, uint16_t cols, uint16_t rows, uint32_t cell_width_px, uint32_t cell_height_px) {
  if (!t || cols == 0 || rows == 0) return INVALID_VALUE;
  if (t->in_write) return INVALID_VALUE;
  try {
    t->resize(clamp_size(cols, MAX_COLS), clamp_size(rows, MAX_ROWS));
  } catch (const std::bad_alloc&) {
    return OUT_OF_MEMORY;
  }
  t->cell_width_px = cell_width_px;
  t->cell_height_px = cell_height_px;
  return SUCCESS;
}

int terminal_set(Terminal* t, TerminalOption option, const void* value) {
  if (!t) return INVALID_VALUE;
  const auto* u64 = static_cast<const uint64_t*>(value);
  switch (option) {
    case TERMINAL_OPT_USERDATA:
      t->userdata = const_cast<void*>(value);
      return SUCCESS;
    case TERMINAL_OPT_WRITE_PTY:
      t->on_write_pty = reinterpret_cast<WritePtyFn>(value);
      return SUCCESS;
    case TERMINAL_OPT_BELL:
      t->on_bell = reinterpret_cast<BellFn>(value);
      return SUCCESS;
    case TERMINAL_OPT_TITLE_CHANGED:
      t->on_title = reinterpret_cast<TitleChangedFn>(value);
      return SUCCESS;
    case TERMINAL_OPT_PWD_CHANGED:
      t->on_pwd = reinterpret_cast<PwdChangedFn>(value);
      return SUCCESS;
    case TERMINAL_OPT_SCROLLBACK_BYTES:
      t->history_byte_limit = u64 ? *u64 : DEFAULT_SCROLLBACK_BYTES;
      t->trim_history();
      return SUCCESS;
    case TERMINAL_OPT_SCROLLBACK_ROWS:
      t->history_row_limit = u64 ? *u64 : DEFAULT_SCROLLBACK_ROWS;
      t->trim_history();
      return SUCCESS;
    case TERMINAL_OPT_RECORDED_OUTPUT_LIMIT:
      t->scanner.set_limit(u64 ? *u64 : DEFAULT_RECORDED_OUTPUT_LIMIT);
      return SUCCESS;
  }
  return INVALID_VALUE;
}

int terminal_get(const Terminal* t, TerminalData key, void* out) {
  if (!t || !out) return INVALID_VALUE;
  switch (key) {
    case TERMINAL_DATA_COLS:
      *static_cast<uint16_t*>(out) = t->cols;
      return SUCCESS;
    case TERMINAL_DATA_ROWS:
      *static_cast<uint16_t*>(out) = t->rows;
      return SUCCESS;
    case TERMINAL_DATA_CURSOR_X:
      *static_cast<uint16_t*>(out) = static_cast<uint16_t>(t->cursor().col);
      return SUCCESS;
    case TERMINAL_DATA_CURSOR_Y:
      *static_cast<uint16_t*>(out) = static_cast<uint16_t>(t->cursor().row);
      return SUCCESS;
    case TERMINAL_DATA_CURSOR_VISIBLE:
      *static_cast<bool*>(out) = t->cursor_visible;
      return SUCCESS;
    case TERMINAL_DATA_ACTIVE_SCREEN:
      *static_cast<int*>(out) = t->alt_active ? SCREEN_ALTERNATE : SCREEN_PRIMARY;
      return SUCCESS;
    case TERMINAL_DATA_TITLE:
      *static_cast<String*>(out) = {reinterpret_cast<const uint8_t*>(t->title.data()), t->title.size()};
      return SUCCESS;
    case TERMINAL_DATA_PWD:
      if (!t->pwd_set) return NO_VALUE;
      *static_cast<String*>(out) = {reinterpret_cast<const uint8_t*>(t->pwd.data()), t->pwd.size()};
      return SUCCESS;
    case TERMINAL_DATA_SCROLLBACK_ROWS:
      *static_cast<uint64_t*>(out) = t->history.size();
      return SUCCESS;
    case TERMINAL_DATA_MODE: {
      auto* cfg = static_cast<TerminalModeConfig*>(out);
      return t->mode(cfg->mode, &cfg->value) ? SUCCESS : INVALID_VALUE;
    }
  }
  return INVALID_VALUE;
}

int terminal_recorded_text(const Terminal* t, uint8_t* buf, size_t cap, size_t* out_len) {
  if (!t || !out_len || (!buf && cap)) return INVALID_VALUE;
  std::string_view held = t->scanner.held();
  *out_len = held.size();
  if (held.size() > cap) return OUT_OF_SPACE;
  if (!held.empty()) std::memcpy(buf, held.data(), held.size());
  return SUCCESS;
}

}  // namespace vt
