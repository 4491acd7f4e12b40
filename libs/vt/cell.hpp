// Cells, pens and scrollback lines as this layer stores them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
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

inline constexpr uint8_t max_underline = 5;  // none, single, double, curly, dotted, dashed

struct Pen {
  uint8_t flags = 0;
  uint8_t underline = 0;  // 0..max_underline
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

inline constexpr int max_cell_chars = 4;

// Width classes as the render state reports them.
enum : uint8_t { CELL_NARROW = 0, CELL_WIDE = 1, CELL_SPACER = 2 };

struct GridCell {
  char32_t ch[max_cell_chars] = {0, 0, 0, 0};  // ch[0] == 0: blank
  Pen pen;
  uint8_t width = CELL_NARROW;

  bool operator==(const GridCell&) const = default;
  bool blank_default() const { return ch[0] == 0 && pen.is_default() && width == CELL_NARROW; }
  int nchars() const {
    int n = 0;
    while (n < max_cell_chars && ch[n] != 0) ++n;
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

// The cells of a row. A row of blanks has no storage until a cell is
// written: reading it sees one shared run of zero bytes, the default
// blank, so a big empty screen costs nearly nothing. Any access that may
// write (the non-const accessors) gives the row its own cells first.
class Cells {
 public:
  // Rows this long or shorter can stay without storage (a history line is
  // at most this many cells).
  static constexpr size_t max_shared = 65535;

  Cells() = default;
  Cells(const Cells& o) : size_(o.size_) {
    if (o.data_) {
      data_ = allocate(size_);
      cap_ = size_;
      std::memcpy(static_cast<void*>(data_), o.data_, size_ * sizeof(GridCell));
    }
  }
  Cells(Cells&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  Cells& operator=(const Cells& o) {
    if (this != &o) {
      Cells copy(o);
      swap(copy);
    }
    return *this;
  }
  // Scrolling moves every row of the screen: no call for a row without cells.
  Cells& operator=(Cells&& o) noexcept {
    if (this != &o) {
      if (data_) std::free(data_);
      data_ = o.data_;
      size_ = o.size_;
      cap_ = o.cap_;
      o.data_ = nullptr;
      o.size_ = o.cap_ = 0;
    }
    return *this;
  }
  ~Cells() {
    if (data_) std::free(data_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Whether the row has cells of its own (else every cell is a default blank).
  bool owned() const { return data_ != nullptr; }
  // The cells it has allocated.
  size_t capacity() const { return data_ ? cap_ : 0; }

  const GridCell* data() const { return data_ ? data_ : shared_blanks(); }
  GridCell* data() {
    if (!data_) own();
    return data_;
  }
  const GridCell* begin() const { return data(); }
  const GridCell* end() const { return data() + size_; }
  GridCell* begin() { return data(); }
  GridCell* end() { return data() + size_; }
  const GridCell& operator[](size_t i) const { return data()[i]; }
  GridCell& operator[](size_t i) { return data()[i]; }
  const GridCell& back() const { return data()[size_ - 1]; }
  GridCell& back() { return data()[size_ - 1]; }

  // New cells are default blanks.
  void resize(size_t n) {
    if (!data_) {
      size_ = n;
      if (n > max_shared) own();
      return;
    }
    if (n > cap_) {
      auto* p = static_cast<GridCell*>(std::realloc(static_cast<void*>(data_), n * sizeof(GridCell)));
      if (!p) throw std::bad_alloc();
      data_ = p;
      cap_ = n;
    }
    if (n > size_) std::memset(static_cast<void*>(data_ + size_), 0, (n - size_) * sizeof(GridCell));
    size_ = n;
  }
  void assign(const GridCell* first, const GridCell* last) {
    const size_t n = static_cast<size_t>(last - first);
    if (n == 0) {
      std::free(std::exchange(data_, nullptr));
      size_ = cap_ = 0;
      return;
    }
    if (!data_ || n > cap_) {
      GridCell* p = allocate(n);
      std::free(data_);
      data_ = p;
      cap_ = n;
    }
    std::memcpy(static_cast<void*>(data_), first, n * sizeof(GridCell));
    size_ = n;
  }
  template <typename It>
  void assign(It first, It last) {
    const GridCell* p = first == last ? nullptr : &*first;
    assign(p, p + (last - first));
  }
  void swap(Cells& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

 private:
  static const GridCell* shared_blanks();
  static GridCell* allocate(size_t n) {
    auto* p = static_cast<GridCell*>(std::malloc(std::max<size_t>(n, 1) * sizeof(GridCell)));
    if (!p) throw std::bad_alloc();
    return p;
  }
  void own() {
    GridCell* p = allocate(size_);
    std::memset(static_cast<void*>(p), 0, size_ * sizeof(GridCell));
    data_ = p;
    cap_ = size_;
  }

  GridCell* data_ = nullptr;
  size_t size_ = 0, cap_ = 0;
};
static_assert(std::is_trivially_copyable_v<GridCell>, "cells are copied as bytes");
// Text is written a cell at a time as its characters, its pen, and its width
// with the padding behind it (print_ascii).
static_assert(offsetof(GridCell, pen) == sizeof(GridCell::ch) && offsetof(GridCell, width) == sizeof(GridCell) - 4,
              "a cell is its characters, its pen and a word for its width");

struct Row {
  Cells cells;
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
    if (blank.blank_default() && blank.ch[1] == 0) {
      // A row without cells of its own is blank already.
      if (cells.owned()) fill_cells(cells.data(), cells.data() + used_cells(), blank);
      used = 0;
    } else {
      fill_cells(cells.data(), cells.data() + cells.size(), blank);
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
inline constexpr size_t line_align = 4;
inline constexpr size_t align_line(size_t n) { return (n + line_align - 1) & ~(line_align - 1); }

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

}  // namespace vt::detail

namespace vt::detail {
// Whether a line decoded from outside holds together (UTF-8, runs, layout).
bool valid_line(const LineView& line);
// Decodes one UTF-8 code point at `pos`; false when malformed.
bool next_utf8(std::string_view s, size_t& pos, char32_t& cp);
}  // namespace vt::detail
