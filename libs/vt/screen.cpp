// Screen operations: glyphs, wrapping, scrolling, erasing, insert/delete,
// cursor movement, regions, the alternate screen and resets.
#include <algorithm>
#include <new>

#include "vt/terminal.hpp"

namespace vt {

using detail::CELL_NARROW;
using detail::CELL_SPACER;
using detail::CELL_WIDE;
using detail::GridCell;
using detail::Row;

namespace {

// Clears the other half of a wide character that a write at `col` breaks.
inline void break_wide(GridCell* cells, int n, int col) {
  // Lets callers pass a neighbouring column without checking it first.
  if (col < 0 || col >= n) return;
  // The cell at col is left alone because the caller overwrites it; the orphaned half is erased
  // with its own pen.
  GridCell& c = cells[col];
  if (c.width == CELL_SPACER && col > 0 && cells[col - 1].width == CELL_WIDE) {
    cells[col - 1] = erased_cell(cells[col - 1].pen);
  } else if (c.width == CELL_WIDE && col + 1 < n && cells[col + 1].width == CELL_SPACER) {
    cells[col + 1] = erased_cell(cells[col + 1].pen);
  }
}

void break_wide(Row& row, int col) { break_wide(row.cells.data(), static_cast<int>(row.cells.size()), col); }

}  // namespace

// Needed after copies by column, which can split a pair at a margin. One pass is enough, as a cell
// is erased only when its partner is already absent.
void repair_wide(Row& row) {
  if (!row.cells.owned()) return;
  size_t n = row.cells.size();
  for (size_t i = 0; i < n; ++i) {
    GridCell& c = row.cells[i];
    if (c.width == CELL_SPACER && (i == 0 || row.cells[i - 1].width != CELL_WIDE))
      c = erased_cell(c.pen);
    else if (c.width == CELL_WIDE && (i + 1 == n || row.cells[i + 1].width != CELL_SPACER))
      c = erased_cell(c.pen);
  }
}

// Looks at the first used_cells() cells alone, so a row with none counts as blank.
bool blank_row(const Row& row) {
  return std::all_of(row.cells.begin(), row.cells.begin() + static_cast<std::ptrdiff_t>(row.used_cells()),
                     [](const GridCell& c) { return c.blank_default(); });
}

bool Terminal::in_margins() const { return cur.x >= left && cur.x < right; }

// A cursor outside the margins is bounded by the screen instead.
int Terminal::right_edge() const { return in_margins() ? right : cols; }

// Unlike right_edge(), this holds for a cursor beyond the right margin too.
int Terminal::left_edge() const { return modes.lr_margins && cur.x >= left ? left : 0; }

void Terminal::put_char(char32_t cp, int width) {
  // A combining character joins an earlier cell, so it must not trigger a pending wrap.
  if (width == 0) {
    combine(cp);
    return;
  }
  if (cur.pending_wrap) {
    if (modes.autowrap)
      wrap_line();
    else
      cur.pending_wrap = false;
  }
  int edge = right_edge();
  if (width == 2 && cur.x + 2 > edge) {
    // A wide glyph that does not fit goes to the next line whole.
    if (!modes.autowrap || edge - left_edge() < 2) return;
    // With 80 columns and the cursor at 79, 79 + 2 exceeds 80, so the glyph wraps. Without
    // autowrap, or with fewer than two columns to fit in, it was dropped above.
    wrap_line();
    edge = right_edge();
  }
  // Has to follow the wrap, since insert_chars() does nothing while a wrap is pending and works on
  // the cursor's row.
  if (modes.insert) insert_chars(width);
  Row& row = screen()[cur.y];
  GridCell* cells = row.cells.data();
  const int n = static_cast<int>(row.cells.size());
  int x = cur.x;
  break_wide(cells, n, x);
  // The two new cells may each cut a different old pair.
  if (width == 2) break_wide(cells, n, x + 1);
  GridCell& c = cells[x];
  c = GridCell{};
  c.ch[0] = cp;
  c.pen = cur.pen;
  if (width == 2) {
    c.width = CELL_WIDE;
    GridCell& s = cells[x + 1];
    s = GridCell{};
    s.pen = cur.pen;
    s.width = CELL_SPACER;
  }
  // The argument is one past the last column written.
  row.touch(static_cast<size_t>(x + width));
  last_char = cp;
  last_width = width;
  mark_dirty(cur.y);
  x += width;
  if (x >= edge) {
    // The cursor stays on the last column: with edge 80, a glyph at 79 leaves x at 79 and the wrap
    // pending for the next glyph.
    cur.x = static_cast<uint16_t>(edge - 1);
    cur.pending_wrap = modes.autowrap;
  } else {
    cur.x = static_cast<uint16_t>(x);
  }
}

void Terminal::combine(char32_t cp) {
  // The base character is left of the cursor, or under it while a wrap is pending. From a spacer
  // the next step goes back to the wide half that holds the text.
  int tx = cur.pending_wrap ? cur.x : cur.x - 1;
  if (tx < 0) return;
  Row& row = screen()[cur.y];
  if (row.cells[tx].width == CELL_SPACER && tx > 0) --tx;
  GridCell& c = row.cells[tx];
  // An empty cell has no base to join, so the mark is dropped, as it is when the cell is full.
  if (c.ch[0] == 0) return;
  int k = c.nchars();
  if (k < detail::max_cell_chars) c.ch[k] = cp;
  mark_dirty(cur.y);
}

void Terminal::wrap_line() {
  // Only a wrap at the screen's edge joins the rows into one line.
  if (right_edge() == cols) screen()[cur.y].wrapped = true;
  cur.pending_wrap = false;
  int to = left_edge();
  // Moves cur.y or scrolls the row away, so the row had to be flagged as wrapped before this.
  index();
  cur.x = static_cast<uint16_t>(to);
}

// Line feeds keep the pending wrap, as tmux does: the cursor stays past the
// last column and the next glyph still wraps.
void Terminal::index() {
  // On the region's last row but outside the side margins nothing scrolls, and the cursor may move
  // below the region.
  if (cur.y + 1 == bottom && in_margins()) {
    scroll_up(1);
  } else if (cur.y + 1 < rows) {
    ++cur.y;
  }
}

void Terminal::reverse_index() {
  // The mirror of index(): scrolling happens at the region's top row, and elsewhere the cursor
  // stops at row 0.
  if (cur.y == top && in_margins()) {
    scroll_down(1);
  } else if (cur.y > 0) {
    --cur.y;
  }
}

void Terminal::carriage_return() {
  cur.pending_wrap = false;
  cur.x = static_cast<uint16_t>(left_edge());
}

void Terminal::scroll_up(int n, bool to_history) {
  int height = bottom - top;
  // A count beyond the region clears all of it, and a negative one does nothing.
  n = std::clamp(n, 0, height);
  if (n == 0) return;
  auto& scr = screen();
  GridCell blank = erased_cell(cur.pen);
  if (left == 0 && right == cols) {
    // Rows scrolled off the top of a region of the primary screen are kept
    // in the history, as tmux keeps them.
    if (!alt_active && to_history)
      for (int k = 0; k < n; ++k) push_history(scr[top + k]);
    // The rows go round, so that those that come out at the bottom are the
    // ones to clear. For one row (the usual scroll) the rows are relocated
    // as bytes: a row is its cells' pointer and a few fields, and nothing
    // points at a row, so one move of the block does what a move per row
    // would.
    if (n == 1) {
      static_assert(std::is_nothrow_move_constructible_v<Row>);
      alignas(Row) unsigned char first[sizeof(Row)];
      Row* rows_at = scr.data() + top;
      // The first row is parked as raw bytes while the others move up a slot, then takes the last
      // slot. No row is destroyed or duplicated, so each cell buffer keeps one owner.
      std::memcpy(first, static_cast<void*>(rows_at), sizeof(Row));
      std::memmove(static_cast<void*>(rows_at), static_cast<const void*>(rows_at + 1),
                   static_cast<size_t>(bottom - top - 1) * sizeof(Row));
      std::memcpy(static_cast<void*>(rows_at + bottom - top - 1), first, sizeof(Row));
    } else {
      std::rotate(scr.begin() + top, scr.begin() + top + n, scr.begin() + bottom);
    }
    for (int r = bottom - n; r < bottom; ++r) scr[r].clear(blank);
  } else {
    // Goes downwards so that row r + n is read before it is overwritten; scroll_down() goes
    // upwards for the same reason.
    for (int r = top; r < bottom - n; ++r) {
      const auto& from = std::as_const(scr[r + n].cells);
      std::copy(from.begin() + left, from.begin() + right, scr[r].cells.begin() + left);
      scr[r].touch(right);
      // A wide character may straddle a margin, so the copy can leave half of it behind.
      repair_wide(scr[r]);
    }
    for (int r = bottom - n; r < bottom; ++r) erase_cells(r, left, right);
  }
  mark_dirty_rows(top, bottom);
}

void Terminal::scroll_down(int n) {
  int height = bottom - top;
  n = std::clamp(n, 0, height);
  if (n == 0) return;
  auto& scr = screen();
  GridCell blank = erased_cell(cur.pen);
  if (left == 0 && right == cols) {
    // Swapping from the bottom carries the discarded rows to the top, where they are cleared: with
    // rows 0 to 3 and n of 1, old row 3 ends up at row 0.
    for (int r = bottom - 1; r - n >= top; --r) swap(scr[r], scr[r - n]);
    for (int r = top; r < top + n; ++r) scr[r].clear(blank);
  } else {
    for (int r = bottom - 1; r >= top + n; --r) {
      const auto& from = std::as_const(scr[r - n].cells);
      std::copy(from.begin() + left, from.begin() + right, scr[r].cells.begin() + left);
      scr[r].touch(right);
      repair_wide(scr[r]);
    }
    for (int r = top; r < top + n; ++r) erase_cells(r, left, right);
  }
  mark_dirty_rows(top, bottom);
}

// c1 is exclusive, and both ends are clipped, so callers may pass columns off the screen.
void Terminal::erase_cells(int r, int c0, int c1) {
  c0 = std::max(c0, 0);
  c1 = std::min<int>(c1, cols);
  if (c0 >= c1) return;
  Row& row = screen()[r];
  GridCell blank = erased_cell(cur.pen);
  if (c0 == 0 && c1 >= cols) {
    row.clear(blank);
    mark_dirty(r);
    return;
  }
  if (!row.cells.owned() && blank.blank_default()) {
    // Erasing through the last column ends the join with the next row.
    if (c1 >= cols) row.wrapped = false;
    mark_dirty(r);
    return;
  }
  // A pair that straddles either end of the range would keep its outer half, so that half is
  // erased too.
  break_wide(row, c0);
  break_wide(row, c1 - 1);
  detail::fill_cells(row.cells.data() + c0, row.cells.data() + c1, blank);
  if (!blank.blank_default()) row.touch(c1);
  if (c1 >= cols) row.wrapped = false;
  mark_dirty(r);
}

void Terminal::erase_rows(int r0, int r1) {
  for (int r = std::max(r0, 0); r < std::min<int>(r1, rows); ++r) erase_cells(r, 0, cols);
}

// With the pending wrap the cursor stands past the last column, as tmux
// keeps it: erasing from there leaves that column alone.
void Terminal::erase_display(int how) {
  // Starting at cols gives erase_cells() an empty range.
  int from = cur.pending_wrap ? cols : cur.x;
  switch (how) {
    case 0:
      erase_cells(cur.y, from, cols);
      erase_rows(cur.y + 1, rows);
      break;
    case 1:
      erase_rows(0, cur.y);
      erase_cells(cur.y, 0, cur.x + 1);
      break;
    case 2:
      // Must come before the erase, while the rows still hold their text.
      clear_screen_to_history();
      erase_rows(0, rows);
      break;
    case 3:
      history.clear();
      break;
    default:
      break;
  }
}

void Terminal::erase_line(int how) {
  int from = cur.pending_wrap ? cols : cur.x;
  switch (how) {
    case 0: erase_cells(cur.y, from, cols); break;
    case 1: erase_cells(cur.y, 0, cur.x + 1); break;
    case 2: erase_cells(cur.y, 0, cols); break;
    default: break;
  }
}

void Terminal::erase_chars(int n) {
  if (cur.pending_wrap) return;
  erase_cells(cur.y, cur.x, cur.x + std::max(n, 1));
}

void Terminal::insert_chars(int n) {
  if (!in_margins() || cur.pending_wrap) return;
  Row& row = screen()[cur.y];
  int x = cur.x, edge = right;
  // At least one cell, and no more than remain up to the margin.
  n = std::clamp(n, 1, edge - x);
  break_wide(row, x);
  break_wide(row, edge - 1);
  // Source and target overlap to the right, so the copy runs from the end: with x 2, edge 10 and n
  // 3, cells 2 to 6 land on 5 to 9.
  std::copy_backward(row.cells.begin() + x, row.cells.begin() + edge - n, row.cells.begin() + edge);
  std::fill(row.cells.begin() + x, row.cells.begin() + x + n, erased_cell(cur.pen));
  row.touch(edge);
  repair_wide(row);
  cur.pending_wrap = false;
  mark_dirty(cur.y);
}

void Terminal::delete_chars(int n) {
  if (!in_margins() || cur.pending_wrap) return;
  Row& row = screen()[cur.y];
  int x = cur.x, edge = right;
  n = std::clamp(n, 1, edge - x);
  break_wide(row, x);
  // The deleted range may end in the middle of a wide character, whose other half would otherwise
  // slide left alone.
  break_wide(row, x + n - 1);
  break_wide(row, edge - 1);
  // With x 2, edge 10 and n 3, cells 5 to 9 move to 2 to 6, and 7 to 9 are blanked.
  std::copy(row.cells.begin() + x + n, row.cells.begin() + edge, row.cells.begin() + x);
  std::fill(row.cells.begin() + edge - n, row.cells.begin() + edge, erased_cell(cur.pen));
  row.touch(edge);
  repair_wide(row);
  mark_dirty(cur.y);
}

void Terminal::insert_lines(int n) {
  if (cur.y < top || cur.y >= bottom || !in_margins()) return;
  uint16_t saved_top = top;
  // Shrinks the region to start at the cursor for the one scroll, then restores it; rows above the
  // cursor stay put.
  top = cur.y;
  scroll_down(std::max(n, 1));
  top = saved_top;
  carriage_return();
}

void Terminal::delete_lines(int n) {
  if (cur.y < top || cur.y >= bottom || !in_margins()) return;
  // Deleted rows are gone: they are not history.
  uint16_t saved_top = top;
  // The same narrowing of the region as in insert_lines(), scrolling up instead.
  top = cur.y;
  scroll_up(std::max(n, 1), false);
  top = saved_top;
  carriage_return();
}

void Terminal::move_to(int x, int y) {
  cur.pending_wrap = false;
  cur.x = static_cast<uint16_t>(std::clamp(x, 0, cols - 1));
  cur.y = static_cast<uint16_t>(std::clamp(y, 0, rows - 1));
}

void Terminal::move_origin(int x, int y) {
  if (cur.origin) {
    // Coordinates count from the region's corner: with top at 4, row 0 means row 4. Going too far
    // stops inside the region.
    x = std::min(x + left, right - 1);
    y = std::min(y + top, bottom - 1);
  }
  move_to(x, y);
}

void Terminal::tab_forward(int n) {
  int edge = cur.x < right ? right - 1 : cols - 1;
  int x = cur.x;
  while (n-- > 0 && x < edge) {
    ++x;
    while (x < edge && !tabs[x]) ++x;
  }
  // If the cursor cannot move, a pending wrap is kept.
  if (x != cur.x) {
    cur.x = static_cast<uint16_t>(x);
    cur.pending_wrap = false;
  }
}

void Terminal::tab_backward(int n) {
  int edge = cur.x >= left ? left : 0;
  int x = cur.x;
  while (n-- > 0 && x > edge) {
    --x;
    while (x > edge && !tabs[x]) --x;
  }
  cur.x = static_cast<uint16_t>(x);
  cur.pending_wrap = false;
}

// Stops before from are left as they were, so a caller can add columns without losing custom ones.
// New stops are at 8, 16 and so on, with none at column 0.
void Terminal::reset_tabs(size_t from) {
  tabs.resize(cols);
  for (size_t c = from; c < cols; ++c) tabs[c] = c % 8 == 0 && c != 0;
}

void Terminal::set_region(int t, int b) {
  // A region needs two rows at least; anything else is ignored.
  if (t < 0 || b > rows || t + 1 >= b) return;
  top = static_cast<uint16_t>(t);
  bottom = static_cast<uint16_t>(b);
  // Homes the cursor: to the region's corner in origin mode, else to the screen's.
  move_origin(0, 0);
}

void Terminal::set_margins(int l, int r) {
  if (l < 0 || r > cols || l + 1 >= r) return;
  left = static_cast<uint16_t>(l);
  right = static_cast<uint16_t>(r);
  move_origin(0, 0);
}

void Terminal::reset_region() {
  top = 0;
  bottom = rows;
  left = 0;
  right = cols;
}

void Terminal::enter_alt(bool save) {
  // Comes before the test below, so a repeated entry still renews the saved cursor.
  if (save) alt_saved = {true, cur};
  if (alt_active) return;
  alt_active = true;
  // Cleared on entry, so nothing from an earlier visit shows; the cursor keeps its position.
  for (Row& r : alt) r.clear(GridCell{});
  cur.pending_wrap = false;
  mark_all_dirty();
}

void Terminal::leave_alt(bool restore) {
  if (!alt_active) return;
  alt_active = false;
  if (restore && alt_saved.valid) {
    cur = alt_saved.c;
    // The saved position is fitted to the current size, which may be smaller than when it was
    // saved.
    cur.x = std::min<uint16_t>(cur.x, cols - 1);
    cur.y = std::min<uint16_t>(cur.y, rows - 1);
  }
  cur.pending_wrap = false;
  mark_all_dirty();
}

void Terminal::clear_screen_to_history() {
  // A cleared primary screen goes to the history up to its last used row,
  // as tmux keeps it, so clearing never loses output.
  if (alt_active) return;
  int last = rows - 1;
  while (last >= 0 && blank_row(primary[last])) --last;
  // On an entirely blank screen last is -1 and nothing is pushed.
  for (int r = 0; r <= last; ++r) push_history(primary[r]);
}

void Terminal::save_cursor() { saved = {true, cur}; }

void Terminal::restore_cursor() {
  // With nothing saved, the cursor returns to its defaults.
  cur = saved.valid ? saved.c : detail::Cursor{};
  cur.x = std::min<uint16_t>(cur.x, cols - 1);
  cur.y = std::min<uint16_t>(cur.y, rows - 1);
  if (!modes.autowrap) cur.pending_wrap = false;
}

// Leaves the text, the cursor position and the tab stops alone, but forgets the saved cursor.
void Terminal::soft_reset() {
  modes.cursor_keys = modes.keypad = modes.insert = false;
  modes.autowrap = true;
  modes.cursor_visible = true;
  modes.mouse_standard = modes.mouse_button = modes.mouse_any = false;
  modes.mouse_utf8 = modes.mouse_sgr = modes.mouse_urxvt = false;
  modes.focus = modes.bracketed_paste = false;
  modes.lr_margins = false;
  reset_region();
  cur.origin = false;
  cur.pen = detail::Pen{};
  cur.charsets = detail::CharsetState{};
  cur.pending_wrap = false;
  saved = {};
}

void Terminal::full_reset() {
  // Runs before alt_active is cleared, so a reset from the alternate screen adds nothing to the
  // history.
  clear_screen_to_history();
  alt_active = false;
  cur = detail::Cursor{};
  saved = alt_saved = {};
  modes = detail::Modes{};
  reset_region();
  reset_tabs(0);
  cursor_style = 0;
  for (int i = 0; i < 256; ++i) palette[i] = detail::default_palette(i);
  palette_changed.fill(false);
  last_char = 0;
  for (auto* scr : {&primary, &alt})
    for (Row& r : *scr) r.clear(GridCell{});
  mark_all_dirty();
}

void Terminal::screen_alignment() {
  reset_region();
  cur.origin = false;
  GridCell e;
  e.ch[0] = 'E';
  for (Row& r : screen()) {
    r.clear(e);
  }
  move_to(0, 0);
  mark_all_dirty();
}

void Terminal::push_history(const Row& row) {
  // A limit of zero for either rows or bytes turns the history off.
  if (history_row_limit == 0 || history_byte_limit == 0) return;
  try {
    // The new line goes in before the oldest goes out (trim_history), so
    // that a failed push loses nothing.
    history.push_row(row);
  } catch (const std::bad_alloc&) {
    // Running out of memory is recorded in a flag instead of being thrown, so the caller's scroll
    // or clear still completes.
    failed = true;
  }
  trim_history();
}

void Terminal::trim_history() {
  const uint64_t byte_limit = std::min(history_byte_limit, history_room);
  // Oldest rows go first until both limits hold, so even the row just pushed is dropped if it
  // alone exceeds the byte limit.
  while (!history.empty() && (history.size() > history_row_limit || history.bytes() > byte_limit))
    history.pop_front();
}

}  // namespace vt
