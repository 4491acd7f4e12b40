// Cells, pens and scrollback lines as this layer stores them.
#pragma once

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

namespace vt::detail {

// A colour as the program chose it: default, a palette index or RGB.
struct Color {
  enum Kind : uint8_t { DEFAULT = 0, INDEXED = 1, RGB = 2 };
  uint8_t kind = DEFAULT;
  uint8_t a = 0, b = 0, c = 0;  // index in a, or red/green/blue

  bool operator==(const Color&) const = default;
};

enum PenFlag : uint8_t {
  PEN_BOLD = 1 << 0,
  PEN_ITALIC = 1 << 1,
  PEN_FAINT = 1 << 2,
  PEN_BLINK = 1 << 3,
  PEN_INVERSE = 1 << 4,
  PEN_INVISIBLE = 1 << 5,
  PEN_STRIKE = 1 << 6,
  PEN_OVERLINE = 1 << 7,
};

inline constexpr uint8_t MAX_UNDERLINE = 5;  // none, single, double, curly, dotted, dashed

struct Pen {
  uint8_t flags = 0;
  uint8_t underline = 0;  // 0..MAX_UNDERLINE
  Color fg, bg;
  Color ul;           // underline colour
  uint16_t link = 0;  // hyperlink: an index into the terminal's links, 0 for none

  bool operator==(const Pen&) const = default;
  // The default pen is all zero bytes; checked as two words, it is asked of
  // every cell that scrolls off.
  bool is_default() const {
    uint64_t w[2];
    std::memcpy(w, this, sizeof w);
    return (w[0] | w[1]) == 0;
  }
};
static_assert(sizeof(Pen) == 16, "pens are compared as bytes: no padding");

inline constexpr int MAX_CELL_CHARS = 4;

// Width classes as the render state reports them.
enum : uint8_t { CELL_NARROW = 0, CELL_WIDE = 1, CELL_SPACER = 2 };

struct GridCell {
  char32_t ch[MAX_CELL_CHARS] = {0, 0, 0, 0};  // ch[0] == 0: blank
  Pen pen;
  uint8_t width = CELL_NARROW;

  bool operator==(const GridCell&) const = default;
  bool blank_default() const { return ch[0] == 0 && pen.is_default() && width == CELL_NARROW; }
  int nchars() const {
    int n = 0;
    while (n < MAX_CELL_CHARS && ch[n] != 0) ++n;
    return n;
  }
};

// Sets cells [from, to) to `c`; the default blank is all zero bytes and is
// written as such.
inline void fill_cells(GridCell* from, GridCell* to, const GridCell& c) {
  if (c.blank_default() && c.ch[1] == 0)
    std::memset(static_cast<void*>(from), 0, static_cast<size_t>(to - from) * sizeof(GridCell));
  else
    std::fill(from, to, c);
}

struct Row {
  std::vector<GridCell> cells;
  bool wrapped = false;  // the next row continues this one
  // Every cell from `used` on is a default blank. An upper bound that every
  // write raises and only a whole clear brings down, so that scrolling and
  // compaction need not look at the empty end of a line; a row made any
  // other way starts unknown (all cells).
  uint16_t used = UINT16_MAX;

  size_t used_cells() const { return std::min<size_t>(used, cells.size()); }
  void touch(size_t end) {
    if (end > used) used = static_cast<uint16_t>(std::min<size_t>(end, UINT16_MAX));
  }
  // Every cell to `blank`.
  void clear(const GridCell& blank) {
    GridCell* first = cells.data();
    if (blank.blank_default() && blank.ch[1] == 0) {
      fill_cells(first, first + used_cells(), blank);
      used = 0;
    } else {
      fill_cells(first, first + cells.size(), blank);
      used = static_cast<uint16_t>(cells.size());
    }
    wrapped = false;
  }

  // Scrolling rotates rows: a swap is three pointers and two fields.
  friend void swap(Row& a, Row& b) noexcept {
    a.cells.swap(b.cells);
    std::swap(a.wrapped, b.wrapped);
    std::swap(a.used, b.used);
  }
};

// One scrolled-off line, kept compactly: the text of its cells, the runs of
// cells sharing a pen, and per-cell layout only when some cell is not a
// single narrow character.
struct StyleRun {
  uint16_t count;
  Pen pen;
};

struct HistoryLine {
  std::string text;              // UTF-8; a blank cell is a space, spacers add nothing
  std::vector<StyleRun> runs;    // cover exactly `ncells` cells
  std::vector<uint8_t> layout;   // empty, or per stored cell: chars | width << 4
  uint16_t ncells = 0;           // stored cells (trailing default blanks dropped)
  uint16_t cols = 0;             // screen width when it scrolled off
  bool wrapped = false;
  // Without a layout a space in the text is a blank cell, unless every cell
  // was written: then it is a written space (most lines of text).
  bool written_spaces = false;

  size_t cost() const {
    return sizeof(HistoryLine) + text.capacity() + runs.capacity() * sizeof(StyleRun) +
           layout.capacity();
  }
};

HistoryLine compact_row(const Row& row);
// The same into an existing line, reusing its storage.
void compact_row_into(const Row& row, HistoryLine& line);
// Cells of a history line, `cols` wide (cut or padded with blanks).
Row expand_line(const HistoryLine& line, size_t cols);

void append_utf8(std::string& out, char32_t cp);

}  // namespace vt::detail

namespace vt::detail {
// Whether a line decoded from outside holds together (UTF-8, runs, layout).
bool valid_line(const HistoryLine& line);
// Decodes one UTF-8 code point at `pos`; false when malformed.
bool next_utf8(const std::string& s, size_t& pos, char32_t& cp);
}  // namespace vt::detail
