#include "vt/cell.hpp"

#include <sys/mman.h>

#include <cstring>
#include <new>

#include "base/text.hpp"

namespace vt::detail {

namespace {

// Zero bytes, never written: the blanks every row without cells of its own
// reads. Mapped read-only on first use rather than kept in the program's
// zeroed data, which start-up makes present page by page (see
// base/prefault.hpp): there it cost every process 2.3 MB of memory, here
// reading it costs none.
const GridCell* map_shared_blanks() {
  void* p = ::mmap(nullptr, Cells::max_shared * sizeof(GridCell), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<const GridCell*>(p);
}

}  // namespace

const GridCell* Cells::shared_blanks() {
  static const GridCell* const blanks = map_shared_blanks();
  return blanks;
}

bool next_utf8(std::string_view s, size_t& pos, char32_t& cp) {
  if (pos >= s.size()) return false;
  auto next = base::utf8_next(s, pos);
  if (!next) return false;
  cp = next->first;
  pos += next->second;
  return true;
}

namespace {

// Pens have no padding (see Pen), so two words hold one.
struct PenWords {
  uint64_t lo, hi;
  explicit PenWords(const Pen& p) { std::memcpy(this, &p, sizeof(Pen)); }
  bool operator==(const PenWords&) const = default;
};
static_assert(sizeof(PenWords) == sizeof(Pen));

bool printable_ascii(std::string_view s) {
  // Eight bytes at a time: a byte outside 0x20..0x7e sets a high bit.
  constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w | (w - 0x20 * ones) | (w + ones)) & highs) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<uint8_t>(s[i]) < 0x20 || static_cast<uint8_t>(s[i]) >= 0x7f) return false;
  return true;
}

}  // namespace

size_t pack_row(const Row& row, uint8_t* out) {
  const GridCell* cells = row.cells.data();
  size_t n = row.used_cells();
  while (n > 0 && cells[n - 1].blank_default()) --n;
  PackedHead head{};
  head.ncells = static_cast<uint16_t>(n);
  head.cols = static_cast<uint16_t>(row.cells.size());
  if (row.wrapped) head.flags |= LINE_WRAPPED;
  // The text goes to its place; the runs and the layout are gathered on the
  // stack, which is in the cache, and moved behind the text at the end. The
  // line's own place is memory the history has not touched for a long time:
  // what is written there is written once, in order. A row with more runs
  // or cells than the stack holds gathers them in `out` past the longest
  // text (see pack_bound).
  char* const text = reinterpret_cast<char*>(out + sizeof(PackedHead));
  auto* const runs_scratch = out + sizeof(PackedHead) + 16 * n;
  uint8_t* const layout_scratch = runs_scratch + n * sizeof(StyleRun);
  size_t nruns = 0;
  // A run is stored and later moved as its count and its pen, each in one
  // piece: a run built whole on the stack and copied stalls on the reload.
  static_assert(offsetof(StyleRun, pen) == sizeof(uint16_t));
  constexpr size_t stack_runs = 64;
  constexpr size_t stack_layout = 512;
  uint8_t run_stack[stack_runs * sizeof(StyleRun)];
  uint8_t layout_stack[stack_layout];
  uint8_t* run_buf = run_stack;
  auto put_run = [&](uint32_t count, const Pen& pen) {
    if (nruns == stack_runs && run_buf == run_stack) {
      std::memcpy(runs_scratch, run_stack, sizeof run_stack);
      run_buf = runs_scratch;
    }
    uint8_t* at = run_buf + nruns++ * sizeof(StyleRun);
    const auto c = static_cast<uint16_t>(count);
    std::memcpy(at, &c, sizeof c);
    std::memcpy(at + sizeof c, &pen, sizeof pen);
  };
  // This runs for every row that scrolls off, so the common row (one narrow
  // character per cell) is done in one pass: text written straight into
  // place, a run of cells sharing a pen at a time. A blank goes in as a
  // zero byte (no UTF-8 sequence holds one) and becomes a space below.
  char* t = text;
  size_t i = 0;
  uint32_t count = 0;  // the open run: the `count` cells before `i`
  while (i < n) {
    const GridCell* const run = cells + i;
    const PenWords pen(run->pen);
    const size_t most = std::min<size_t>(n - i, 0xffff);
    size_t k = 0;
    bool plain = true;
    for (; k < most; ++k) {
      const GridCell& c = run[k];
      if ((c.ch[1] | c.width) != 0) {
        plain = false;
        break;
      }
      if (!(PenWords(c.pen) == pen)) break;
      const char32_t ch = c.ch[0];
      if (ch < 0x80) [[likely]]
        *t++ = static_cast<char>(ch);
      else
        t = base::encode_utf8(ch, t);
    }
    if (count > 0) put_run(count, cells[i - 1].pen);
    count = static_cast<uint32_t>(k);
    i += k;
    if (!plain) break;
  }
  // Without a layout the spaces in the text must be all blanks or all
  // written: a space in the text of a row with no blank is a written one.
  size_t text_len = static_cast<size_t>(t - text);
  const bool has_space = std::memchr(text, ' ', text_len) != nullptr;
  bool has_blank = false;
  if (auto* z = static_cast<char*>(std::memchr(text, 0, text_len))) {
    has_blank = true;
    for (; z < t; ++z)
      if (*z == 0) *z = ' ';
  }
  const bool layout = i < n || (has_blank && has_space);
  uint8_t* const lay = n <= stack_layout ? layout_stack : layout_scratch;
  if (!layout) {
    if (count > 0) put_run(count, cells[i - 1].pen);
    if (has_space) head.flags |= LINE_WRITTEN_SPACES;
  } else {
    // The general form, a layout byte per cell (chars | width << 4), taken
    // up where the first pass stopped: the cells before are plain, one
    // character or a blank (a space in the text by now).
    head.flags |= LINE_LAYOUT;
    for (size_t j = 0; j < i; ++j) lay[j] = cells[j].ch[0] != 0;
    PenWords prev(cells[i > 0 ? i - 1 : 0].pen);
    for (; i < n; ++i) {
      const GridCell& c = cells[i];
      const PenWords pen(c.pen);
      if (count > 0 && pen == prev && count < 0xffff) {
        ++count;
      } else {
        if (count > 0) put_run(count, cells[i - 1].pen);
        count = 1;
      }
      prev = pen;
      const int chars = c.ch[1] == 0 ? c.ch[0] != 0 : c.nchars();
      lay[i] = static_cast<uint8_t>(chars | (c.width << 4));
      if (c.width == CELL_SPACER) {
        // nothing: the wide character before it holds the text
      } else if (chars == 0) {
        *t++ = ' ';
      } else {
        for (int k = 0; k < chars; ++k) t = c.ch[k] < 0x80 ? (*t = static_cast<char>(c.ch[k]), t + 1)
                                                           : base::encode_utf8(c.ch[k], t);
      }
    }
    if (count > 0) put_run(count, cells[n - 1].pen);
    text_len = static_cast<size_t>(t - text);
  }
  head.text_len = static_cast<uint32_t>(text_len);
  head.nruns = static_cast<uint16_t>(nruns);
  std::memcpy(out, &head, sizeof head);
  uint8_t* runs = out + runs_offset(head.text_len);
  if (nruns == 1) {
    // Most rows: one run, moved through registers rather than by a call.
    uint16_t c;
    Pen pen;
    std::memcpy(&c, run_buf, sizeof c);
    std::memcpy(&pen, run_buf + sizeof c, sizeof pen);
    std::memcpy(runs, &c, sizeof c);
    std::memcpy(runs + sizeof c, &pen, sizeof pen);
  } else {
    std::memmove(runs, run_buf, nruns * sizeof(StyleRun));
  }
  size_t layout_len = layout ? n : 0;
  if (layout_len) std::memmove(runs + nruns * sizeof(StyleRun), lay, layout_len);
  return packed_size(head.text_len, nruns, layout_len);
}

void pack_line(const LineView& line, uint8_t* out) {
  PackedHead head{};
  head.cols = line.cols;
  head.ncells = line.ncells;
  head.nruns = line.nruns;
  head.flags = static_cast<uint8_t>((line.wrapped ? LINE_WRAPPED : 0) | (line.written_spaces ? LINE_WRITTEN_SPACES : 0) |
                                    (line.layout ? LINE_LAYOUT : 0));
  head.text_len = static_cast<uint32_t>(line.text.size());
  std::memcpy(out, &head, sizeof head);
  std::memcpy(out + sizeof head, line.text.data(), line.text.size());
  uint8_t* runs = out + runs_offset(line.text.size());
  std::memcpy(runs, line.runs, line.nruns * sizeof(StyleRun));
  if (line.layout) std::memcpy(runs + line.nruns * sizeof(StyleRun), line.layout, line.ncells);
}

Row expand_line(const LineView& line, size_t cols) {
  Row row;
  row.cells.resize(std::max<size_t>(cols, line.ncells));
  row.wrapped = line.wrapped;
  row.used = line.ncells;
  // A blank line needs no cells of its own.
  if (line.ncells == 0) return row;
  GridCell* cells = row.cells.data();
  const std::string_view text = line.text;
  size_t pos = 0;
  if (!line.layout) {
    const char32_t space = line.written_spaces ? U' ' : 0;
    for (size_t i = 0; i < line.ncells; ++i) {
      char32_t cp = static_cast<uint8_t>(pos < text.size() ? text[pos] : 0);
      if (cp < 0x80) {
        ++pos;
      } else if (!next_utf8(text, pos, cp)) {
        cp = 0;
      }
      cells[i].ch[0] = cp == U' ' ? space : cp;
    }
  } else {
    for (size_t i = 0; i < line.ncells; ++i) {
      GridCell& c = cells[i];
      char32_t cp = 0;
      int chars = line.layout[i] & 0x0f;
      c.width = static_cast<uint8_t>(line.layout[i] >> 4);
      if (c.width == CELL_SPACER) continue;
      if (chars == 0) {
        next_utf8(text, pos, cp);
        continue;
      }
      for (int k = 0; k < chars && k < max_cell_chars; ++k)
        if (next_utf8(text, pos, cp)) c.ch[k] = cp;
    }
  }
  size_t i = 0;
  for (size_t r = 0; r < line.nruns; ++r) {
    StyleRun run;
    std::memcpy(&run, &line.runs[r], sizeof run);
    size_t end = std::min(row.cells.size(), i + run.count);
    if (!run.pen.is_default())
      for (size_t k = i; k < end; ++k) cells[k].pen = run.pen;
    i = end;
  }
  if (row.cells.size() > cols) {
    row.cells.resize(cols);
    if (cols > 0 && std::as_const(row.cells).back().width == CELL_WIDE) row.cells.back() = GridCell{};
    row.wrapped = false;
    row.used = static_cast<uint16_t>(cols);
  }
  return row;
}

bool valid_line(const LineView& line) {
  size_t total = 0;
  for (size_t r = 0; r < line.nruns; ++r) {
    StyleRun run;
    std::memcpy(&run, &line.runs[r], sizeof run);
    if (run.count == 0 || run.pen.underline > max_underline || run.pen.fg.kind > Color::RGB ||
        run.pen.bg.kind > Color::RGB || run.pen.ul.kind > Color::RGB)
      return false;
    total += run.count;
  }
  if (total != line.ncells || line.ncells > line.cols) return false;
  size_t pos = 0;
  char32_t cp;
  const std::string_view text = line.text;
  if (!line.layout) {
    // Most lines: one printable ASCII character per cell.
    if (text.size() == line.ncells && printable_ascii(text)) return true;
    for (size_t i = 0; i < line.ncells; ++i)
      if (!next_utf8(text, pos, cp) || cp < 0x20) return false;
    return pos == text.size();
  }
  for (size_t i = 0; i < line.ncells; ++i) {
    int chars = line.layout[i] & 0x0f, width = line.layout[i] >> 4;
    if (chars > max_cell_chars || width > CELL_SPACER) return false;
    if (width == CELL_SPACER) {
      if (chars != 0 || i == 0 || (line.layout[i - 1] >> 4) != CELL_WIDE) return false;
      continue;
    }
    if (width == CELL_WIDE && (chars == 0 || i + 1 >= line.ncells || (line.layout[i + 1] >> 4) != CELL_SPACER))
      return false;
    if (chars == 0) {
      if (!next_utf8(text, pos, cp) || cp != ' ') return false;
      continue;
    }
    for (int k = 0; k < chars; ++k)
      if (!next_utf8(text, pos, cp) || cp == 0 || (k == 0 && cp < 0x20)) return false;
  }
  return pos == text.size();
}

}  // namespace vt::detail
