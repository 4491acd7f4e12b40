// Cells, pens and scrollback lines as this layer stores them.
#pragma once

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <string>
#include <string_view>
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

// Cells sharing a pen. Laid out as a snapshot carries a run (u16 count, then
// the pen's bytes), so that on a little-endian machine runs are copied whole.
struct StyleRun {
  uint16_t count;
  Pen pen;
};
static_assert(sizeof(StyleRun) == 18, "runs are copied as bytes");

// One scrolled-off line as the history packs it: a head, the text (UTF-8; a
// blank cell is a space, spacers add nothing), the runs of cells sharing a
// pen (they cover exactly `ncells` cells) and, only when some cell is not a
// single narrow character, a layout byte per cell (chars | width << 4).
struct PackedHead {
  uint16_t cols;    // screen width when it scrolled off
  uint16_t ncells;  // stored cells (trailing default blanks dropped)
  uint16_t nruns;
  uint8_t flags;
  uint8_t reserved;
  uint32_t text_len;
};
static_assert(sizeof(PackedHead) == 12);

enum : uint8_t {
  LINE_WRAPPED = 1,
  // Without a layout a space in the text is a blank cell, unless every cell
  // was written: then it is a written space (most lines of text).
  LINE_WRITTEN_SPACES = 2,
  LINE_LAYOUT = 4,
};

// Packed lines start on this boundary (the head's and the runs' alignment).
inline constexpr size_t LINE_ALIGN = 4;
inline constexpr size_t align_line(size_t n) { return (n + LINE_ALIGN - 1) & ~(LINE_ALIGN - 1); }

// Where the parts of a packed line are: the head, the text, the runs
// (two-byte aligned) and the layout.
inline size_t runs_offset(size_t text_len) { return (sizeof(PackedHead) + text_len + 1) & ~size_t{1}; }
inline size_t packed_size(size_t text_len, size_t nruns, size_t layout_len) {
  return align_line(runs_offset(text_len) + nruns * sizeof(StyleRun) + layout_len);
}
// The most a row of `n` cells packs into (and the scratch its packing uses).
inline size_t pack_bound(size_t n) {
  return align_line(sizeof(PackedHead) + n * (4 * 4 + sizeof(StyleRun) + 1) + 1);
}

// A packed line read in place.
struct LineView {
  std::string_view text;
  const StyleRun* runs = nullptr;
  const uint8_t* layout = nullptr;  // nullptr, or `ncells` bytes
  uint16_t cols = 0, ncells = 0, nruns = 0;
  bool wrapped = false, written_spaces = false;

  static LineView at(const uint8_t* line) {
    PackedHead h;
    std::memcpy(&h, line, sizeof h);
    LineView v;
    v.text = std::string_view(reinterpret_cast<const char*>(line) + sizeof h, h.text_len);
    v.runs = reinterpret_cast<const StyleRun*>(line + runs_offset(h.text_len));
    v.layout = h.flags & LINE_LAYOUT ? line + runs_offset(h.text_len) + h.nruns * sizeof(StyleRun) : nullptr;
    v.cols = h.cols;
    v.ncells = h.ncells;
    v.nruns = h.nruns;
    v.wrapped = h.flags & LINE_WRAPPED;
    v.written_spaces = h.flags & LINE_WRITTEN_SPACES;
    return v;
  }
  size_t packed_size() const { return vt::detail::packed_size(text.size(), nruns, layout ? ncells : 0); }
};

// Packs a row into `out`, which has pack_bound(row.cells.size()) bytes;
// returns the packed size (aligned).
size_t pack_row(const Row& row, uint8_t* out);
// Copies a line into `out` (line.packed_size() bytes).
void pack_line(const LineView& line, uint8_t* out);
// Cells of a history line, `cols` wide (cut or padded with blanks).
Row expand_line(const LineView& line, size_t cols);

void append_utf8(std::string& out, char32_t cp);

}  // namespace vt::detail

namespace vt::detail {
// Whether a line decoded from outside holds together (UTF-8, runs, layout).
bool valid_line(const LineView& line);
// Decodes one UTF-8 code point at `pos`; false when malformed.
bool next_utf8(std::string_view s, size_t& pos, char32_t& cp);
}  // namespace vt::detail
