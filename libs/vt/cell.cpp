#include "vt/cell.hpp"

#include <cstring>

namespace vt::detail {

namespace {

char* encode_utf8(char* out, char32_t cp) {
  if (cp < 0x800) {
    *out++ = static_cast<char>(0xc0 | (cp >> 6));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xe0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
  } else {
    *out++ = static_cast<char>(0xf0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
  }
  *out++ = static_cast<char>(0x80 | (cp & 0x3f));
  return out;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

bool next_utf8(const std::string& s, size_t& pos, char32_t& cp) {
  if (pos >= s.size()) return false;
  auto b0 = static_cast<uint8_t>(s[pos]);
  int n;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    ++pos;
    return true;
  } else if ((b0 & 0xe0) == 0xc0) {
    n = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (pos + n > s.size()) return false;
  for (int k = 1; k < n; ++k) {
    auto b = static_cast<uint8_t>(s[pos + k]);
    if ((b & 0xc0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
  pos += n;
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

// The general form: a layout byte per cell.
void compact_with_layout(const GridCell* cells, size_t n, HistoryLine& line) {
  for (size_t i = 0; i < n; ++i) {
    const GridCell& c = cells[i];
    int chars = c.nchars();
    line.layout.push_back(static_cast<uint8_t>(chars | (c.width << 4)));
    if (c.width == CELL_SPACER) {
      // nothing: the wide character before it holds the text
    } else if (chars == 0) {
      line.text.push_back(' ');
    } else {
      for (int k = 0; k < chars; ++k) append_utf8(line.text, c.ch[k]);
    }
  }
}

void compact_into(const Row& row, HistoryLine& line) {
  std::string& text = line.text;
  std::vector<StyleRun>& runs = line.runs;
  text.clear();
  runs.clear();
  line.layout.clear();
  const GridCell* cells = row.cells.data();
  size_t n = row.used_cells();
  while (n > 0 && cells[n - 1].blank_default()) --n;
  line.ncells = static_cast<uint16_t>(n);
  line.cols = static_cast<uint16_t>(row.cells.size());
  line.wrapped = row.wrapped;
  // This runs for every row that scrolls off, so the common row (one narrow
  // character per cell) is done in one pass: text written straight into the
  // string and pens merged into runs on the way.
  text.resize(n * 4);
  char* out = text.data();
  bool has_blank = false;
  size_t i = 0;
  if (n > 0) {
    PenWords pen(cells[0].pen);
    uint32_t count = 0;
    for (; i < n; ++i) {
      const GridCell& c = cells[i];
      char32_t ch = c.ch[0];
      if ((c.ch[1] | c.width) != 0) break;
      if (ch < 0x80) [[likely]] {
        has_blank |= ch == 0;
        *out++ = ch == 0 ? ' ' : static_cast<char>(ch);
      } else {
        out = encode_utf8(out, ch);
      }
      PenWords p(c.pen);
      if (p == pen && count < 0xffff) [[likely]] {
        ++count;
      } else {
        if (count > 0) runs.push_back({static_cast<uint16_t>(count), cells[i - 1].pen});
        pen = p;
        count = 1;
      }
    }
    if (count > 0) runs.push_back({static_cast<uint16_t>(count), cells[i - 1].pen});
  }
  text.resize(static_cast<size_t>(out - text.data()));
  // Without a layout the spaces in the text must be all blanks or all
  // written: a space in the text of a row with no blank is a written one.
  bool has_space = false;
  if (!has_blank) {
    has_space = text.find(' ') != std::string::npos;
  } else {
    for (size_t k = 0; k < i && !has_space; ++k) has_space = cells[k].ch[0] == ' ';
  }
  if (i == n && !(has_blank && has_space)) {
    line.written_spaces = has_space;
    return;
  }
  text.clear();
  line.written_spaces = false;
  compact_with_layout(cells, n, line);
  // The runs of the cells the first pass did not reach.
  for (; i < n; ++i) {
    const Pen& p = cells[i].pen;
    if (!runs.empty() && PenWords(runs.back().pen) == PenWords(p) && runs.back().count < 0xffff) {
      ++runs.back().count;
    } else {
      runs.push_back({1, p});
    }
  }
}

}  // namespace

void compact_row_into(const Row& row, HistoryLine& line) {
  // Built in warm scratch space, then copied at its exact size: the line's
  // own storage, when it is reused, was last touched a whole history ago.
  thread_local HistoryLine scratch;
  compact_into(row, scratch);
  line.text.assign(scratch.text);
  line.runs.assign(scratch.runs.begin(), scratch.runs.end());
  line.layout.assign(scratch.layout.begin(), scratch.layout.end());
  line.ncells = scratch.ncells;
  line.cols = scratch.cols;
  line.wrapped = scratch.wrapped;
  line.written_spaces = scratch.written_spaces;
}

HistoryLine compact_row(const Row& row) {
  HistoryLine line;
  compact_row_into(row, line);
  return line;
}

Row expand_line(const HistoryLine& line, size_t cols) {
  Row row;
  row.cells.resize(std::max<size_t>(cols, line.ncells));
  row.wrapped = line.wrapped;
  size_t pos = 0;
  for (size_t i = 0; i < line.ncells; ++i) {
    GridCell& c = row.cells[i];
    char32_t cp = 0;
    if (line.layout.empty()) {
      if (next_utf8(line.text, pos, cp) && (cp != ' ' || line.written_spaces)) c.ch[0] = cp;
      continue;
    }
    int chars = line.layout[i] & 0x0f;
    c.width = static_cast<uint8_t>(line.layout[i] >> 4);
    if (c.width == CELL_SPACER) continue;
    if (chars == 0) {
      next_utf8(line.text, pos, cp);
      continue;
    }
    for (int k = 0; k < chars && k < MAX_CELL_CHARS; ++k)
      if (next_utf8(line.text, pos, cp)) c.ch[k] = cp;
  }
  size_t i = 0;
  for (const StyleRun& run : line.runs)
    for (size_t k = 0; k < run.count && i < row.cells.size(); ++k) row.cells[i++].pen = run.pen;
  if (row.cells.size() > cols) {
    row.cells.resize(cols);
    if (cols > 0 && row.cells.back().width == CELL_WIDE) row.cells.back() = GridCell{};
    row.wrapped = false;
  }
  return row;
}

bool valid_line(const HistoryLine& line) {
  size_t total = 0;
  for (const StyleRun& run : line.runs) {
    if (run.count == 0 || run.pen.underline > MAX_UNDERLINE || run.pen.fg.kind > Color::RGB ||
        run.pen.bg.kind > Color::RGB || run.pen.ul.kind > Color::RGB)
      return false;
    total += run.count;
  }
  if (total != line.ncells || line.ncells > line.cols) return false;
  size_t pos = 0;
  char32_t cp;
  if (line.layout.empty()) {
    for (size_t i = 0; i < line.ncells; ++i)
      if (!next_utf8(line.text, pos, cp) || cp < 0x20) return false;
    return pos == line.text.size();
  }
  if (line.layout.size() != line.ncells) return false;
  for (size_t i = 0; i < line.ncells; ++i) {
    int chars = line.layout[i] & 0x0f, width = line.layout[i] >> 4;
    if (chars > MAX_CELL_CHARS || width > CELL_SPACER) return false;
    if (width == CELL_SPACER) {
      if (chars != 0 || i == 0 || (line.layout[i - 1] >> 4) != CELL_WIDE) return false;
      continue;
    }
    if (width == CELL_WIDE && (chars == 0 || i + 1 >= line.ncells || (line.layout[i + 1] >> 4) != CELL_SPACER))
      return false;
    if (chars == 0) {
      if (!next_utf8(line.text, pos, cp) || cp != ' ') return false;
      continue;
    }
    for (int k = 0; k < chars; ++k)
      if (!next_utf8(line.text, pos, cp) || cp == 0 || (k == 0 && cp < 0x20)) return false;
  }
  return pos == line.text.size();
}

}  // namespace vt::detail
