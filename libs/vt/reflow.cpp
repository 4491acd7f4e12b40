// Resizing: tmux's policy for rows (blank rows below the cursor go first,
// then the top rows go to the history; growing takes them back), and the
// primary screen's lines rewrapped to the new width, history included.
#include <algorithm>

#include "vt/terminal.hpp"

namespace vt {

using detail::CELL_WIDE;
using detail::GridCell;
using detail::LineView;
using detail::Row;

namespace {

size_t used_cells(const Row& r) {
  size_t n = r.used_cells();
  while (n > 0 && r.cells[n - 1].blank_default()) --n;
  return n;
}

void fit_width(Row& r, size_t cols) {
  if (r.cells.size() > cols) {
    r.cells.resize(cols);
    repair_wide(r);
    r.wrapped = false;
  } else {
    r.cells.resize(cols);
  }
}

// One line of the result: a history line kept as it was, or a row.
struct OutLine {
  bool is_row = false;
  LineView line;  // in the history before the resize
  Row row;
};

}  // namespace

void Terminal::resize(uint16_t nc, uint16_t nr) {
  if (nc == cols && nr == rows) return;
  // The cursor that belongs to the primary screen.
  detail::Cursor* pc = alt_active ? (alt_saved.valid ? &alt_saved.c : nullptr) : &cur;
  int pcy = pc ? pc->y : rows - 1, pcx = pc ? pc->x : 0;
  // A cursor waiting to wrap stands after the last column's character, and
  // goes on standing after it at any width: the next glyph must not land
  // on that character.
  const bool pending = pc && pc->pending_wrap;
  bool new_pending = pending;
  // Where in its line the cursor stands: a cursor past the line's end (or
  // waiting to wrap) goes to the end of the rewrapped line, as tmux does;
  // one that lands just past the last column waits to wrap there.
  const size_t cursor_at = static_cast<size_t>(pcx) + (pending ? 1 : 0);
  size_t new_cursor_x = 0;
  bool cursor_found = false;
  auto place_cursor = [&](size_t x) {
    new_cursor_x = std::min<size_t>(x, nc - 1);
    new_pending = x >= nc && modes.autowrap;
    cursor_found = true;
  };
  int acy = cur.y;

  // Rows first, at the old width.
  if (nr < rows) {
    // The cursor's row stays, and so does what it shows: blank rows below
    // it go first, then rows above it (to the history when kept), and only
    // then rows below it.
    auto shrink = [&](std::vector<Row>& buf, int& cy, bool keep) {
      int excess = rows - nr;
      while (excess > 0 && static_cast<int>(buf.size()) - 1 > cy && blank_row(buf.back())) {
        buf.pop_back();
        --excess;
      }
      const int above = std::clamp(std::min(excess, cy), 0, static_cast<int>(buf.size()));
      if (above > 0) {
        if (keep)
          for (int k = 0; k < above; ++k) push_history(buf[k]);
        buf.erase(buf.begin(), buf.begin() + above);
        cy -= above;
        excess -= above;
      }
      if (excess > 0) buf.resize(buf.size() > static_cast<size_t>(excess) ? buf.size() - excess : 0);
    };
    shrink(primary, pcy, true);
    if (alt_active) shrink(alt, acy, false);
  } else if (nr > rows) {
    int extra = nr - rows;
    std::vector<Row> pulled;
    while (extra > 0 && !history.empty()) {
      pulled.push_back(detail::expand_line(history.back(), cols));
      history.pop_back();
      --extra;
    }
    primary.insert(primary.begin(), std::make_move_iterator(pulled.rbegin()),
                   std::make_move_iterator(pulled.rend()));
    pcy += static_cast<int>(pulled.size());
    Row blank;
    blank.cells.resize(cols);
    primary.resize(nr, blank);
    alt.resize(nr, blank);
  }
  if (!alt_active) {
    alt.resize(nr);
    for (Row& r : alt) r.cells.resize(cols);
  }

  // Then the width: the primary screen's lines are rewrapped.
  if (nc != cols) {
    size_t h = history.size(), total = h + primary.size();
    size_t cursor_abs = h + static_cast<size_t>(pcy);
    std::vector<OutLine> out;
    out.reserve(total + total / 4);
    size_t new_cursor_line = 0;
    std::vector<GridCell> cells;
    auto line_starts_wide = [&](size_t k) {
      if (k >= total) return false;
      return k < h ? starts_wide(history[k]) : starts_wide(primary[k - h]);
    };
    for (size_t i = 0; i < total;) {
      if (i < h && !history[i].wrapped && history[i].ncells <= nc) {
        out.push_back({false, history[i], {}});
        ++i;
        continue;
      }
      if (i >= h && !primary[i - h].wrapped && used_cells(primary[i - h]) <= nc) {
        Row& r = primary[i - h];
        const size_t len = used_cells(r);
        fit_width(r, nc);
        if (i == cursor_abs) {
          new_cursor_line = out.size();
          place_cursor(std::min(cursor_at, len));
        }
        out.push_back({true, {}, std::move(r)});
        ++i;
        continue;
      }
      // A logical line: rows joined while they are soft-wrapped.
      cells.clear();
      size_t cursor_off = SIZE_MAX;
      size_t k = i;
      for (;; ++k) {
        Row r = k < h ? detail::expand_line(history[k], history[k].cols) : std::move(primary[k - h]);
        bool wrapped = r.wrapped && k + 1 < total;
        size_t n = wrapped ? r.cells.size() : used_cells(r);
        // The blank a wide character left when it wrapped for want of room
        // is no part of the text.
        const detail::Cells& rc = r.cells;
        if (wrapped && n > 0 && rc[n - 1].blank_default() && line_starts_wide(k + 1)) --n;
        if (k == cursor_abs) cursor_off = cells.size() + cursor_at;
        cells.insert(cells.end(), rc.begin(), rc.begin() + static_cast<std::ptrdiff_t>(n));
        if (!wrapped) break;
      }
      i = k + 1;
      if (cursor_off != SIZE_MAX) cursor_off = std::min(cursor_off, cells.size());
      size_t pos = 0;
      do {
        Row nrow;
        size_t take = std::min<size_t>(nc, cells.size() - pos);
        // A wide character never straddles two rows.
        if (take > 0 && take == nc && cells[pos + take - 1].width == CELL_WIDE && nc > 1) --take;
        nrow.cells.assign(cells.begin() + static_cast<std::ptrdiff_t>(pos),
                          cells.begin() + static_cast<std::ptrdiff_t>(pos + take));
        nrow.cells.resize(nc);
        // Only a one-column screen splits a wide character: both halves go.
        repair_wide(nrow);
        nrow.wrapped = pos + take < cells.size();
        if (cursor_off != SIZE_MAX && cursor_off >= pos && (cursor_off < pos + take || !nrow.wrapped)) {
          new_cursor_line = out.size();
          place_cursor(cursor_off - pos);
          cursor_off = SIZE_MAX;
        }
        out.push_back({true, {}, std::move(nrow)});
        pos += take;
      } while (pos < cells.size());
    }
    // The screen is the last rows, the rest history; but the cursor's line
    // stays on the screen, with what follows it cut instead.
    size_t screen_start = out.size() > nr ? out.size() - nr : 0;
    if (cursor_found && new_cursor_line < screen_start) screen_start = new_cursor_line;
    const size_t screen_end = std::min(out.size(), screen_start + nr);
    // Kept lines are copied out of the old history, which goes last.
    detail::History rewrapped;
    rewrapped.reserve_lines(screen_start, history.bytes());
    for (size_t i = 0; i < screen_start; ++i) {
      if (out[i].is_row)
        rewrapped.push_row(out[i].row);
      else
        rewrapped.push_line(out[i].line);
    }
    primary.clear();
    for (size_t i = screen_start; i < screen_end; ++i) {
      if (out[i].is_row)
        primary.push_back(std::move(out[i].row));
      else
        primary.push_back(detail::expand_line(out[i].line, nc));
    }
    out.clear();
    history = std::move(rewrapped);
    Row blank;
    blank.cells.resize(nc);
    primary.resize(nr, blank);
    if (cursor_found && new_cursor_line >= screen_start) {
      pcy = static_cast<int>(new_cursor_line - screen_start);
      pcx = static_cast<int>(new_cursor_x);
    } else {
      pcy = pcx = 0;
      new_pending = false;
    }
    for (Row& r : alt) fit_width(r, nc);
    trim_history();
  }

  uint16_t old_cols = cols;
  cols = nc;
  rows = nr;
  if (pc) {
    pc->x = static_cast<uint16_t>(std::clamp(pcx, 0, cols - 1));
    pc->y = static_cast<uint16_t>(std::clamp(pcy, 0, rows - 1));
    pc->pending_wrap = new_pending && pc->x == cols - 1;
  }
  if (alt_active) {
    cur.x = std::min<uint16_t>(cur.x, cols - 1);
    cur.y = static_cast<uint16_t>(std::clamp(acy, 0, rows - 1));
    cur.pending_wrap = false;
  }
  for (detail::SavedCursor* s : {&saved, &alt_saved}) {
    s->c.x = std::min<uint16_t>(s->c.x, cols - 1);
    s->c.y = std::min<uint16_t>(s->c.y, rows - 1);
  }
  reset_region();
  tabs.resize(cols);
  if (cols > old_cols) reset_tabs(old_cols);
  dirty.assign(rows, 1);
  full_dirty = true;
}

}  // namespace vt
