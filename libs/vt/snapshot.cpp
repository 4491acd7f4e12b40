// The snapshot codec: a versioned little-endian image of a terminal.
//
// Layout of version 1 (every integer little-endian; "str" is a u32 length
// and that many bytes; "line" is below):
//   u32 version (1), u32 magic "FLVT"
//   u16 cols, u16 rows, u32 cell width px, u32 cell height px
//   u8 alternate active, u8 cursor visible, u8 pending wrap, u16 cursor x, u16 cursor y
//   pen, u8 saved cursor valid, u16 saved x, u16 saved y, saved pen, u32 mode bits, u16 scroll top, u16 scroll bottom (0: whole screen)
//   u64 history row limit, u64 history byte limit, u64 recorded-output limit
//   str title, u8 pwd set, str pwd, str held bytes, u8 skipping state
//   rows x line (primary), rows x line (alternate), u32 history count, lines
// pen: u8 flags, u8 underline, colour fg, colour bg; colour: u8 kind, u8 x3
// line: u16 cols, u16 cells, u8 wrapped, str text, u16 runs x (u16 count, pen),
//   u8 has layout, then cells bytes of layout when it has one
// Later versions add to this; every build keeps decoding version 1.
#include <cstring>
#include <new>

#include "vt/terminal.hpp"

namespace vt {

using detail::Color;
using detail::HistoryLine;
using detail::Pen;
using detail::Row;

namespace {

constexpr uint32_t kVersion = 1;
constexpr uint32_t kMagic = 0x54564c46;  // "FLVT"
constexpr uint32_t kModeBits = 12;

class Writer {
 public:
  void u8(uint8_t v) { out.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) {
    u8(v & 0xff);
    u8(v >> 8);
  }
  void u32(uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  }
  void u64(uint64_t v) {
    u32(v & 0xffffffffu);
    u32(v >> 32);
  }
  void str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out.append(s);
  }
  void color(const Color& c) {
    u8(c.kind);
    u8(c.a);
    u8(c.b);
    u8(c.c);
  }
  void pen(const Pen& p) {
    u8(p.flags);
    u8(p.underline);
    color(p.fg);
    color(p.bg);
  }
  void line(const HistoryLine& l) {
    u16(l.cols);
    u16(l.ncells);
    u8(l.wrapped);
    str(l.text);
    u16(static_cast<uint16_t>(l.runs.size()));
    for (const auto& r : l.runs) {
      u16(r.count);
      pen(r.pen);
    }
    u8(!l.layout.empty());
    out.append(reinterpret_cast<const char*>(l.layout.data()), l.layout.size());
  }
  std::string out;
};

class Reader {
 public:
  Reader(const uint8_t* d, size_t n, size_t limit) : p(d), end(d + n), budget(limit) {}

  // Every read checks the input; a short input is a malformed snapshot.
  bool take(size_t n, const uint8_t** at) {
    if (static_cast<size_t>(end - p) < n) return fail(INVALID_VALUE);
    *at = p;
    p += n;
    return true;
  }
  bool u8(uint8_t& v) {
    const uint8_t* a;
    if (!take(1, &a)) return false;
    v = a[0];
    return true;
  }
  bool u16(uint16_t& v) {
    const uint8_t* a;
    if (!take(2, &a)) return false;
    v = static_cast<uint16_t>(a[0] | a[1] << 8);
    return true;
  }
  bool u32(uint32_t& v) {
    const uint8_t* a;
    if (!take(4, &a)) return false;
    v = uint32_t{a[0]} | uint32_t{a[1]} << 8 | uint32_t{a[2]} << 16 | uint32_t{a[3]} << 24;
    return true;
  }
  bool u64(uint64_t& v) {
    uint32_t lo, hi;
    if (!u32(lo) || !u32(hi)) return false;
    v = uint64_t{hi} << 32 | lo;
    return true;
  }
  bool flag(bool& v) {
    uint8_t b;
    if (!u8(b)) return false;
    if (b > 1) return fail(INVALID_VALUE);
    v = b;
    return true;
  }
  // Charges decoded memory against the caller's limit.
  bool charge(size_t n) {
    if (n > budget) return fail(LIMIT_EXCEEDED);
    budget -= n;
    return true;
  }
  bool str(std::string& s) {
    uint32_t n;
    if (!u32(n)) return false;
    if (n > budget) return fail(LIMIT_EXCEEDED);
    const uint8_t* a;
    if (!take(n, &a) || !charge(n)) return false;
    s.assign(reinterpret_cast<const char*>(a), n);
    return true;
  }
  bool color(Color& c) {
    if (!u8(c.kind) || !u8(c.a) || !u8(c.b) || !u8(c.c)) return false;
    if (c.kind > Color::RGB) return fail(INVALID_VALUE);
    if (c.kind == Color::DEFAULT && (c.a || c.b || c.c)) return fail(INVALID_VALUE);
    if (c.kind == Color::INDEXED && (c.b || c.c)) return fail(INVALID_VALUE);
    return true;
  }
  bool pen(Pen& p) {
    if (!u8(p.flags) || !u8(p.underline) || !color(p.fg) || !color(p.bg)) return false;
    if (p.underline > 3) return fail(INVALID_VALUE);
    return true;
  }
  bool line(HistoryLine& l) {
    uint16_t nruns;
    bool has_layout;
    if (!u16(l.cols) || !u16(l.ncells) || !flag(l.wrapped) || !str(l.text) || !u16(nruns)) return false;
    if (l.cols == 0 || l.cols > MAX_COLS || l.ncells > l.cols) return fail(INVALID_VALUE);
    if (!charge(size_t{nruns} * sizeof(detail::StyleRun) + sizeof(HistoryLine))) return false;
    l.runs.resize(nruns);
    for (auto& r : l.runs)
      if (!u16(r.count) || !pen(r.pen)) return false;
    if (!flag(has_layout)) return false;
    if (has_layout) {
      const uint8_t* a;
      if (!take(l.ncells, &a) || !charge(l.ncells)) return false;
      l.layout.assign(a, a + l.ncells);
    }
    if (!detail::valid_line(l)) return fail(INVALID_VALUE);
    return true;
  }
  bool fail(int rc) {
    if (error == SUCCESS) error = rc;
    return false;
  }
  bool done() const { return p == end; }

  const uint8_t* p;
  const uint8_t* end;
  size_t budget;
  int error = SUCCESS;
};

bool read_screen(Reader& r, uint16_t cols, uint16_t rows, std::vector<Row>& out) {
  if (!r.charge(size_t{cols} * rows * sizeof(detail::GridCell))) return false;
  out.reserve(rows);
  for (uint16_t i = 0; i < rows; ++i) {
    HistoryLine l;
    if (!r.line(l)) return false;
    if (l.cols != cols) return r.fail(INVALID_VALUE);
    out.push_back(detail::expand_line(l, cols));
  }
  return true;
}

int decode(const std::string& data, size_t limit, Terminal** out) {
  Reader r(reinterpret_cast<const uint8_t*>(data.data()), data.size(), limit);
  RestoreParts p{};
  uint32_t version, magic, mode_bits;
  uint8_t cursor_visible;
  bool ok = r.u32(version) && r.u32(magic);
  if (!ok) return r.error;
  if (version != kVersion || magic != kMagic) return INVALID_VALUE;
  ok = r.u16(p.cols) && r.u16(p.rows) && r.u32(p.cell_width_px) && r.u32(p.cell_height_px) &&
       r.flag(p.alt_active) && r.u8(cursor_visible) && r.flag(p.phantom) && r.u16(p.cursor_x) &&
       r.u16(p.cursor_y) && r.pen(p.pen) && r.flag(p.saved_valid) && r.u16(p.saved_x) && r.u16(p.saved_y) &&
       r.pen(p.saved_pen) && r.u32(mode_bits) && r.u16(p.modes.scroll_top) &&
       r.u16(p.modes.scroll_bottom);
  if (!ok) return r.error;
  if (p.cols == 0 || p.rows == 0 || p.cols > MAX_COLS || p.rows > MAX_ROWS || cursor_visible > 1 ||
      p.cursor_x >= p.cols || p.cursor_y >= p.rows || p.saved_x >= p.cols || p.saved_y >= p.rows ||
      mode_bits >> kModeBits)
    return INVALID_VALUE;
  p.cursor_visible = cursor_visible;
  uint16_t top = p.modes.scroll_top, bottom = p.modes.scroll_bottom;
  p.modes = detail::TrackedModes::from_bits(mode_bits);
  p.modes.scroll_top = top;
  p.modes.scroll_bottom = bottom;
  if (bottom > p.rows || (bottom == 0 && top != 0) || (bottom != 0 && top >= bottom)) return INVALID_VALUE;
  ok = r.u64(p.history_row_limit) && r.u64(p.history_byte_limit) && r.u64(p.recorded_limit) && r.str(p.title) &&
       r.flag(p.pwd_set) && r.str(p.pwd) && r.str(p.held) && r.u8(p.discard_state);
  if (!ok) return r.error;
  if (p.held.size() > p.recorded_limit) return INVALID_VALUE;
  if (!read_screen(r, p.cols, p.rows, p.primary) || !read_screen(r, p.cols, p.rows, p.alt)) return r.error;
  uint32_t count;
  if (!r.u32(count)) return r.error;
  if (count > p.history_row_limit) return INVALID_VALUE;
  for (uint32_t i = 0; i < count; ++i) {
    HistoryLine l;
    if (!r.line(l)) return r.error;
    p.history.push_back(std::move(l));
  }
  if (!r.done()) return INVALID_VALUE;
  return terminal_restore(std::move(p), out);
}

}  // namespace

struct SnapshotDecoder {
  std::string data;
  size_t limit;
};

int terminal_snapshot_write(const Terminal* t, SnapshotWriteFn write, void* userdata) {
  if (!t || !write) return INVALID_VALUE;
  Writer w;
  try {
    w.u32(kVersion);
    w.u32(kMagic);
    w.u16(t->cols);
    w.u16(t->rows);
    w.u32(t->cell_width_px);
    w.u32(t->cell_height_px);
    VTermPos cur = t->cursor();
    w.u8(t->alt_active);
    w.u8(t->cursor_visible);
    w.u8(terminal_phantom(*t));
    w.u16(static_cast<uint16_t>(cur.col));
    w.u16(static_cast<uint16_t>(cur.row));
    w.pen(t->pen);
    w.u8(t->saved_valid);
    w.u16(t->saved_x);
    w.u16(t->saved_y);
    w.pen(t->saved_pen);
    const detail::TrackedModes& m = t->scanner.modes();
    w.u32(m.bits());
    w.u16(m.scroll_top);
    w.u16(m.scroll_bottom);
    w.u64(t->history_row_limit);
    w.u64(t->history_byte_limit);
    w.u64(t->scanner.limit());
    w.str(t->title);
    w.u8(t->pwd_set);
    w.str(t->pwd);
    w.str(t->scanner.held());
    w.u8(t->scanner.discard_state());
    for (const Row& row : t->primary) w.line(detail::compact_row(row));
    for (const Row& row : t->alt) w.line(detail::compact_row(row));
    w.u32(static_cast<uint32_t>(t->history.size()));
    for (const HistoryLine& l : t->history) w.line(l);
  } catch (const std::bad_alloc&) {
    return OUT_OF_MEMORY;
  }
  constexpr size_t kPiece = 64 * 1024;
  for (size_t off = 0; off < w.out.size(); off += kPiece) {
    size_t n = std::min(kPiece, w.out.size() - off);
    if (write(userdata, reinterpret_cast<const uint8_t*>(w.out.data() + off), n) != 0) return CALLBACK_IO;
  }
  return SUCCESS;
}

int snapshot_decoder_new(SnapshotDecoder** out, const uint8_t* data, size_t len, size_t limit) {
  if (!out) return INVALID_VALUE;
  *out = nullptr;
  if (!data && len) return INVALID_VALUE;
  if (limit == 0) limit = DEFAULT_SNAPSHOT_LIMIT;
  if (len > limit) return LIMIT_EXCEEDED;
  try {
    auto d = std::make_unique<SnapshotDecoder>();
    d->data.assign(reinterpret_cast<const char*>(data), len);
    d->limit = limit;
    *out = d.release();
  } catch (const std::bad_alloc&) {
    return OUT_OF_MEMORY;
  }
  return SUCCESS;
}

int snapshot_decode_terminal(SnapshotDecoder* decoder, Terminal** out) {
  if (!decoder || !out) return INVALID_VALUE;
  *out = nullptr;
  try {
    return decode(decoder->data, decoder->limit, out);
  } catch (const std::bad_alloc&) {
    return OUT_OF_MEMORY;
  }
}

void snapshot_decoder_free(SnapshotDecoder* decoder) { delete decoder; }

// ---------------------------------------------------------------- restore

namespace {

// The pen as libvterm reads it: our own attributes in its font number.
std::string vterm_pen_sgr(const Pen& pen) {
  Pen plain = pen;
  plain.flags &= ~(detail::PEN_FAINT | detail::PEN_INVISIBLE | detail::PEN_OVERLINE);
  std::string s;
  append_sgr(s, plain);
  int font = (pen.flags & detail::PEN_FAINT ? detail::FONT_FAINT : 0) |
             (pen.flags & detail::PEN_INVISIBLE ? detail::FONT_INVISIBLE : 0) |
             (pen.flags & detail::PEN_OVERLINE ? detail::FONT_OVERLINE : 0);
  s.insert(s.size() - 1, ";1" + std::to_string(font));
  return s;
}

}  // namespace

int terminal_restore(RestoreParts&& p, Terminal** out) {
  Terminal* raw = nullptr;
  int rc = terminal_new(&raw, p.cols, p.rows);
  if (rc != SUCCESS) return rc;
  TerminalPtr t(raw);
  // libvterm only needs its cursor, pen, modes and region back; the cells are
  // ours and go in place afterwards, so its drawing is muted meanwhile.
  t->restoring = true;
  std::string seq;
  const detail::TrackedModes& m = p.modes;
  if (p.saved_valid) {
    seq += "\x1b[" + std::to_string(p.saved_y + 1) + ";" + std::to_string(p.saved_x + 1) + "H";
    seq += vterm_pen_sgr(p.saved_pen) + "\x1b" "7";
  }
  if (p.alt_active) seq += "\x1b[?1047h";
  if (m.scroll_bottom != 0)
    seq += "\x1b[" + std::to_string(m.scroll_top + 1) + ";" + std::to_string(m.scroll_bottom) + "r";
  if (m.origin) seq += "\x1b[?6h";
  if (!m.autowrap) seq += "\x1b[?7l";
  if (m.insert) seq += "\x1b[4h";
  if (m.cursor_keys) seq += "\x1b[?1h";
  if (m.keypad) seq += "\x1b=";
  if (m.mouse_standard) seq += "\x1b[?1000h";
  if (m.mouse_button) seq += "\x1b[?1002h";
  if (m.mouse_any) seq += "\x1b[?1003h";
  if (m.focus) seq += "\x1b[?1004h";
  if (m.mouse_utf8) seq += "\x1b[?1005h";
  if (m.mouse_sgr) seq += "\x1b[?1006h";
  if (m.bracketed_paste) seq += "\x1b[?2004h";
  if (!p.cursor_visible) seq += "\x1b[?25l";
  int row = p.cursor_y, col = p.cursor_x;
  if (m.origin) row = std::max(0, row - m.scroll_top);
  bool phantom = p.phantom && m.autowrap && col + 1 >= p.cols - 1;
  if (phantom) {
    // Printing the last glyph again leaves libvterm waiting to wrap.
    bool wide = col + 2 == p.cols;
    seq += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
    seq += m.insert ? "\x1b[4l" : "";
    seq += wide ? "\xe4\xb8\x80" : "x";
    seq += m.insert ? "\x1b[4h" : "";
  } else {
    seq += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
  }
  seq += vterm_pen_sgr(p.pen);
  vterm_input_write(t->vt, seq.data(), seq.size());
  t->restoring = false;

  t->cell_width_px = p.cell_width_px;
  t->cell_height_px = p.cell_height_px;
  t->primary = std::move(p.primary);
  t->alt = std::move(p.alt);
  t->alt_active = p.alt_active;
  t->cursor_visible = p.cursor_visible;
  t->pen = p.pen;
  t->saved_valid = p.saved_valid;
  t->saved_x = p.saved_x;
  t->saved_y = p.saved_y;
  t->saved_pen = p.saved_pen;
  t->margin_glyph = phantom;
  t->glyph_row = p.cursor_y;
  t->glyph_col = p.cursor_x;
  t->history = std::move(p.history);
  t->history_bytes = 0;
  for (const HistoryLine& l : t->history) t->history_bytes += l.cost();
  t->history_row_limit = p.history_row_limit;
  t->history_byte_limit = p.history_byte_limit;
  t->trim_history();
  t->title = std::move(p.title);
  t->pwd = std::move(p.pwd);
  t->pwd_set = p.pwd_set;
  t->scanner.set_modes(p.modes);
  t->scanner.set_limit(p.recorded_limit);
  if (!t->scanner.restore_held(p.held, p.discard_state)) return INVALID_VALUE;
  t->full_dirty = true;
  *out = t.release();
  return SUCCESS;
}

}  // namespace vt
