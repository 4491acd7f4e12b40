// The render state: a copy of the visible screen with change marks, read row
// by row and cell by cell by painters.
#include <array>
#include <cstring>
#include <new>

#include "base/text.hpp"
#include "vt/terminal.hpp"

namespace vt {

using detail::Color;
using detail::GridCell;
using detail::Pen;

// Filled by render_state_update and read through RowIterator and RowCells, which point into it
// without owning it, so it must outlive their use.
struct RenderState {
  uint16_t cols = 0, rows = 0;
  std::vector<GridCell> cells;  // rows x cols
  // Marks pile up over several updates until the painter clears them; an update sets them but does
  // not clear them.
  std::vector<uint8_t> row_dirty;
  // 0, or 1 when the row's text goes on in the next row, 2 when its last
  // cell is then only the room a wide character wrapped for want of.
  std::vector<uint8_t> row_wrap;
  int dirty = DIRTY_FULL;
  // Makes the first update copy every row, even from a terminal whose own marks are already
  // cleared.
  bool fresh = true;
  bool alt = false;
  bool cursor_visible = true;
  uint16_t cursor_x = 0, cursor_y = 0;
  std::array<ColorRgb, 256> palette{};
  std::vector<std::shared_ptr<const std::string>> links;  // the terminal's, shared; copied when they change
  uint64_t links_version = 0;
};

// Stands before the first row at -1, so next must be called before anything is read.
struct RowIterator {
  RenderState* state = nullptr;
  int row = -1;
};

// Keeps its own state and row, so moving the RowIterator on does not move it.
struct RowCells {
  const RenderState* state = nullptr;
  int row = 0;
  int col = -1;
};

namespace {

// The position is checked against the present size at each read, so one left outside by a smaller
// screen gives null. So does a RowCells that next has not moved yet.
const GridCell* current(const RowCells* c) {
  if (!c || !c->state || c->col < 0 || c->col >= c->state->cols || c->row < 0 || c->row >= c->state->rows)
    return nullptr;
  // Rows lie one after another: row 2, column 5 of an 80-column screen is cell 165.
  return &c->state->cells[static_cast<size_t>(c->row) * c->state->cols + c->col];
}

// A default or RGB colour has no palette index and leaves out untouched.
int index_of(const Color& c, uint8_t* out) {
  if (c.kind != Color::INDEXED) return NO_VALUE;
  *out = c.a;
  return SUCCESS;
}

int copy_out(GraphemeBuf* g, const char* text, size_t n) {
  // The length is set even when the text does not fit, so the caller learns what size to offer: 5
  // bytes into a cap of 4 gives OUT_OF_SPACE with len 5 and nothing copied.
  g->len = n;
  if (n > g->cap) return OUT_OF_SPACE;
  // Empty text may come with a null pointer, which memcpy must not be given.
  if (n) std::memcpy(g->ptr, text, n);
  return SUCCESS;
}

CellColor public_color(const Color& c) {
  CellColor out{};
  out.kind = c.kind;
  // a is the palette index for INDEXED but the red part for RGB, so kind decides which field is
  // filled; the others stay zero.
  if (c.kind == Color::INDEXED) out.index = c.a;
  if (c.kind == Color::RGB) out.rgb = {c.a, c.b, c.c};
  return out;
}

int rgb_of(const RenderState& s, const Color& c, ColorRgb* out) {
  // The default colour is left for the caller to choose. An indexed one is looked up in the
  // palette as of the last update.
  if (c.kind == Color::DEFAULT) return NO_VALUE;
  if (c.kind == Color::INDEXED) {
    *out = s.palette[c.a];
  } else {
    *out = {c.a, c.b, c.c};
  }
  return SUCCESS;
}

}  // namespace

// Colours keep their kind and are not resolved through a palette, unlike in rgb_of.
PenStyle pen_style(const Pen& pen) {
  PenStyle st{};
  const uint8_t f = pen.flags;
  st.bold = f & detail::PEN_BOLD;
  st.italic = f & detail::PEN_ITALIC;
  st.faint = f & detail::PEN_FAINT;
  st.blink = f & detail::PEN_BLINK;
  st.inverse = f & detail::PEN_INVERSE;
  st.invisible = f & detail::PEN_INVISIBLE;
  st.strikethrough = f & detail::PEN_STRIKE;
  st.overline = f & detail::PEN_OVERLINE;
  st.underline = pen.underline;
  st.fg = public_color(pen.fg);
  st.bg = public_color(pen.bg);
  st.underline_color = public_color(pen.ul);
  return st;
}

int render_state_new(RenderState** out) {
  if (!out) return INVALID_VALUE;
  *out = new (std::nothrow) RenderState;
  return *out ? SUCCESS : OUT_OF_MEMORY;
}

void render_state_free(RenderState* state) { delete state; }

// Takes over the terminal's changes and clears its marks, so a second RenderState fed from the
// same terminal would miss the rows already taken by the first.
int render_state_update(RenderState* s, Terminal* t) {
  if (!s || !t) return INVALID_VALUE;
  try {
    // Must be worked out before the sizes and alt are copied below, or the differences would be
    // gone.
    bool full = s->fresh || t->full_dirty || s->cols != t->cols || s->rows != t->rows || s->alt != t->alt_active;
    if (s->cols != t->cols || s->rows != t->rows) {
      s->cols = t->cols;
      s->rows = t->rows;
      s->cells.assign(static_cast<size_t>(s->cols) * s->rows, GridCell{});
      s->row_dirty.assign(s->rows, 1);
    }
    const auto& scr = t->screen();
    // Rebuilt for all rows, dirty or not, because the value also depends on the row below, which
    // can change alone. The last row stays 0.
    s->row_wrap.assign(s->rows, 0);
    for (int r = 0; r < s->rows && static_cast<size_t>(r) < scr.size(); ++r) {
      if (!scr[r].wrapped || r + 1 == s->rows || static_cast<size_t>(r) + 1 >= scr.size()) continue;
      s->row_wrap[r] = wide_wrap_blank(scr[r], scr[r + 1]) ? 2 : 1;
    }
    for (int r = 0; r < s->rows; ++r) {
      if (!full && !t->dirty[r]) continue;
      std::copy(scr[r].cells.begin(), scr[r].cells.end(), s->cells.begin() + static_cast<size_t>(r) * s->cols);
      s->row_dirty[r] = 1;
      // The mark is only raised here, so a DIRTY_FULL the painter has not yet handled survives a
      // partial update.
      if (s->dirty < DIRTY_PARTIAL) s->dirty = DIRTY_PARTIAL;
    }
    if (full) s->dirty = DIRTY_FULL;
    // Cleared only after the rows are copied, since the loop above reads these marks.
    std::fill(t->dirty.begin(), t->dirty.end(), 0);
    t->full_dirty = false;
    s->fresh = false;
    s->alt = t->alt_active;
    // Copied at each update without raising a mark here: a painter has to compare the cursor with
    // what it drew last.
    s->cursor_visible = t->modes.cursor_visible;
    s->cursor_x = t->cur.x;
    s->cursor_y = t->cur.y;
    s->palette = t->palette;
    if (s->links_version != t->links_version || s->links.size() != t->links.size()) {
      s->links = t->links;
      // Taken after the copy, so if that runs out of memory the versions still differ and the next
      // update tries again.
      s->links_version = t->links_version;
    }
  } catch (const std::bad_alloc&) {
    return OUT_OF_MEMORY;
  }
  return SUCCESS;
}

// The key fixes the type out must point to: uint16_t for sizes and cursor position, int for dirty,
// bool for the two cursor flags.
int render_state_get(const RenderState* s, RenderStateData key, void* out) {
  if (!s || !out) return INVALID_VALUE;
  switch (key) {
    case RENDER_STATE_DATA_COLS: *static_cast<uint16_t*>(out) = s->cols; return SUCCESS;
    case RENDER_STATE_DATA_ROWS: *static_cast<uint16_t*>(out) = s->rows; return SUCCESS;
    case RENDER_STATE_DATA_DIRTY: *static_cast<int*>(out) = s->dirty; return SUCCESS;
    case RENDER_STATE_DATA_ROW_ITERATOR: {
      // out points to the caller's pointer to an existing iterator, which is aimed at this state
      // and rewound; nothing is allocated.
      RowIterator* it = *static_cast<RowIterator**>(out);
      if (!it) return INVALID_VALUE;
      // The iterator needs write access because render_state_row_set changes row marks through it.
      it->state = const_cast<RenderState*>(s);
      it->row = -1;
      return SUCCESS;
    }
    case RENDER_STATE_DATA_CURSOR_VISIBLE: *static_cast<bool*>(out) = s->cursor_visible; return SUCCESS;
    case RENDER_STATE_DATA_CURSOR_VIEWPORT_HAS_VALUE: *static_cast<bool*>(out) = s->rows > 0; return SUCCESS;
    case RENDER_STATE_DATA_CURSOR_VIEWPORT_X: *static_cast<uint16_t*>(out) = s->cursor_x; return SUCCESS;
    case RENDER_STATE_DATA_CURSOR_VIEWPORT_Y: *static_cast<uint16_t*>(out) = s->cursor_y; return SUCCESS;
  }
  return INVALID_VALUE;
}

int render_state_set(RenderState* s, RenderStateOption key, const void* value) {
  if (!s || !value) return INVALID_VALUE;
  if (key != RENDER_STATE_OPT_DIRTY) return INVALID_VALUE;
  int v = *static_cast<const int*>(value);
  if (v < DIRTY_FALSE || v > DIRTY_FULL) return INVALID_VALUE;
  s->dirty = v;
  // Clearing the state clears the rows with it. Setting a higher value leaves the row marks as
  // they are.
  if (v == DIRTY_FALSE) std::fill(s->row_dirty.begin(), s->row_dirty.end(), 0);
  return SUCCESS;
}

int render_state_row_iterator_new(RowIterator** out) {
  if (!out) return INVALID_VALUE;
  *out = new (std::nothrow) RowIterator;
  return *out ? SUCCESS : OUT_OF_MEMORY;
}

void render_state_row_iterator_free(RowIterator* iterator) { delete iterator; }

bool render_state_row_iterator_next(RowIterator* it) {
  // At the end the iterator stays on the last row: 24 rows give true 24 times, then false with row
  // still 23.
  if (!it || !it->state || it->row + 1 >= it->state->rows) return false;
  ++it->row;
  return true;
}

int render_state_row_get(const RowIterator* it, RowData key, void* out) {
  if (!it || !it->state || !out || it->row < 0 || it->row >= it->state->rows) return INVALID_VALUE;
  switch (key) {
    case ROW_DATA_DIRTY: *static_cast<bool*>(out) = it->state->row_dirty[it->row] != 0; return SUCCESS;
    // Both 1 and 2 count as wrapped; the difference shows in the last cell's width, under
    // CELL_DATA_RAW.
    case ROW_DATA_WRAPPED: *static_cast<bool*>(out) = it->state->row_wrap[it->row] != 0; return SUCCESS;
    case ROW_DATA_CELLS: {
      // As with the row iterator, the caller supplies the object. It starts before column 0.
      RowCells* c = *static_cast<RowCells**>(out);
      if (!c) return INVALID_VALUE;
      c->state = it->state;
      c->row = it->row;
      c->col = -1;
      return SUCCESS;
    }
  }
  return INVALID_VALUE;
}

int render_state_row_set(RowIterator* it, RowOption key, const void* value) {
  if (!it || !it->state || !value || it->row < 0 || it->row >= it->state->rows) return INVALID_VALUE;
  if (key != ROW_OPT_DIRTY) return INVALID_VALUE;
  // The state's own dirty value does not follow, so a painter that clears rows one by one must
  // still reset it through render_state_set.
  it->state->row_dirty[it->row] = *static_cast<const bool*>(value) ? 1 : 0;
  return SUCCESS;
}

int render_state_row_cells_new(RowCells** out) {
  if (!out) return INVALID_VALUE;
  *out = new (std::nothrow) RowCells;
  return *out ? SUCCESS : OUT_OF_MEMORY;
}

void render_state_row_cells_free(RowCells* cells) { delete cells; }

bool render_state_row_cells_next(RowCells* c) {
  if (!c || !c->state || c->col + 1 >= c->state->cols) return false;
  ++c->col;
  return true;
}

int render_state_row_cells_get(const RowCells* c, CellData key, void* out) {
  const GridCell* cell = current(c);
  if (!cell || !out) return INVALID_VALUE;
  switch (key) {
    case CELL_DATA_RAW: {
      // The last cell of a row whose wide character moved down is reported as a spacer head
      // instead of by its stored width, so readers can tell it from a typed blank.
      const bool room = c->col + 1 == c->state->cols && c->state->row_wrap[c->row] == 2;
      // The code point goes in the low bits and the width from bit 24 up, as cell_get expects:
      // U+4E2D with a width value of 2 packs to 0x02004e2d. Only the first code point fits;
      // CELL_DATA_GRAPHEME gives them all.
      const Cell width = room ? static_cast<Cell>(WIDTH_SPACER_HEAD) : cell->width;
      *static_cast<Cell*>(out) = static_cast<Cell>(cell->ch[0]) | (width << 24);
      return SUCCESS;
    }
    case CELL_DATA_STYLE: {
      const PenStyle p = pen_style(cell->pen);
      *static_cast<Style*>(out) =
          Style{p.bold, p.italic, p.faint, p.blink, p.inverse, p.invisible, p.strikethrough, p.overline, p.underline};
      return SUCCESS;
    }
    case CELL_DATA_FG_COLOR: return rgb_of(*c->state, cell->pen.fg, static_cast<ColorRgb*>(out));
    case CELL_DATA_BG_COLOR: return rgb_of(*c->state, cell->pen.bg, static_cast<ColorRgb*>(out));
    case CELL_DATA_GRAPHEME: {
      auto* g = static_cast<GraphemeBuf*>(out);
      // At most four code points of four bytes each.
      char text[4 * detail::max_cell_chars];
      size_t n = 0;
      // The second half of a wide character yields empty text, so the character is not drawn
      // twice.
      if (cell->width != detail::CELL_SPACER) {
        // A zero ends the list unless all slots are used. An 'e' followed by U+0301 comes out as
        // 65 CC 81, with n = 3.
        for (int k = 0; k < detail::max_cell_chars && cell->ch[k]; ++k) {
          char32_t cp = cell->ch[k];
          // ASCII is stored directly and needs no temporary string.
          if (cp < 0x80) {
            text[n++] = static_cast<char>(cp);
          } else {
            std::string tmp;
            base::append_utf8(cp, tmp);
            std::memcpy(text + n, tmp.data(), tmp.size());
            n += tmp.size();
          }
        }
      }
      return copy_out(g, text, n);
    }
    case CELL_DATA_PEN: *static_cast<PenStyle*>(out) = pen_style(cell->pen); return SUCCESS;
    case CELL_DATA_HYPERLINK_ID: {
      // An id outside the copied table becomes 0, the same value as no link.
      const auto& links = c->state->links;
      *static_cast<uint16_t*>(out) = cell->pen.link < links.size() ? cell->pen.link : 0;
      return SUCCESS;
    }
    case CELL_DATA_FG_PALETTE: return index_of(cell->pen.fg, static_cast<uint8_t*>(out));
    case CELL_DATA_BG_PALETTE: return index_of(cell->pen.bg, static_cast<uint8_t*>(out));
    case CELL_DATA_UNDERLINE_COLOR: return rgb_of(*c->state, cell->pen.ul, static_cast<ColorRgb*>(out));
    case CELL_DATA_HYPERLINK: {
      auto* g = static_cast<GraphemeBuf*>(out);
      const auto& links = c->state->links;
      // No link is a success with length 0, not NO_VALUE.
      if (cell->pen.link == 0 || cell->pen.link >= links.size() || !links[cell->pen.link]) return copy_out(g, nullptr, 0);
      std::string_view link = *links[cell->pen.link];
      // The URI follows the first ';': in "id=7;x:y" it is found at 4, so the text from 5 on,
      // "x:y", is returned. With no ';' find gives npos, npos + 1 wraps to 0 and the whole string
      // is used.
      std::string_view uri = link.substr(std::min(link.find(';') + 1, link.size()));
      return copy_out(g, uri.data(), uri.size());
    }
  }
  return INVALID_VALUE;
}

// Unpacks what CELL_DATA_RAW packed. The mask 0x1fffff keeps 21 bits, enough for U+10FFFF, and the
// width is the byte above bit 24.
int cell_get(Cell cell, CellKey key, void* out) {
  if (!out) return INVALID_VALUE;
  switch (key) {
    case CELL_KEY_WIDE: *static_cast<int*>(out) = static_cast<int>((cell >> 24) & 0xff); return SUCCESS;
    case CELL_KEY_CODEPOINT: *static_cast<uint32_t*>(out) = static_cast<uint32_t>(cell & 0x1fffff); return SUCCESS;
  }
  return INVALID_VALUE;
}

}  // namespace vt
