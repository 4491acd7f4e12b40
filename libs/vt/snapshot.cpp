// The snapshot codec: a versioned little-endian image of a terminal.
//
// Layout of version 3 (every integer little-endian; "str" is a u32 length
// and that many bytes; "line" is below):
//   u32 version (3), u32 magic "FLVT"
//   u16 cols, u16 rows, u32 cell width px, u32 cell height px, u8 alternate active
//   u16 links x str (id 1 onwards; an empty one is a free id), before any pen
//   cursor, u8 saved valid, saved cursor, u8 1049-saved valid, 1049-saved cursor
//   u32 mode bits (Modes order), u8 cursor visible, u8 cursor style
//   u16 top, u16 bottom, u16 left, u16 right (end exclusive)
//   (cols + 7) / 8 bytes of tab stops, bit c%8 of byte c/8
//   u16 palette changes x (u8 index, u8 r, u8 g, u8 b), ascending
//   u32 last printed character, u8 its width
//   u64 history row limit, u64 history byte limit, u64 recorded-output limit
//   str title, u8 pwd set, str pwd, str held bytes, u8 skipping state
//   rows x line (primary), rows x line (alternate), u32 history count, lines
// cursor: u16 x, u16 y, u8 pending wrap, u8 origin, pen, u8 g0..g3, u8 gl, u8 single shift
// pen: u8 flags, u8 underline, colour fg, colour bg, colour underline, u16 link
// colour: u8 kind, u8 x3
// line: u16 cols, u16 cells, u8 wrapped, str text, u16 runs x (u16 count, pen),
//   u8 layout (0 none, 1 one, 2 none with written spaces), then cells bytes
//   of layout when it has one
//
// Version 2, still decoded, is version 3 without the cursor-blink mode bit.
//
// Version 1, still decoded: after the sizes, u8 alternate active, u8 cursor
// visible, u8 pending wrap, u16 cursor x, u16 cursor y, pen, u8 saved valid,
// u16 saved x, u16 saved y, saved pen, u32 mode bits (12), u16 scroll top,
// u16 scroll bottom (0: whole screen), then from the limits on as version 2;
// its pens have no underline colour and no link, its lines no layout kind 2.
#include <bit>
#include <cstring>
#include <new>

#include "vt/terminal.hpp"

namespace vt {

using detail::Color;
using detail::LineView;
using detail::Pen;
using detail::Row;
using detail::StyleRun;

namespace {

constexpr uint32_t snapshot_version = 3;
constexpr uint32_t snapshot_magic = 0x54564c46;  // "FLVT"

// Runs are copied as they lie in memory where that is their wire form.
constexpr bool runs_as_bytes = std::endian::native == std::endian::little;
constexpr size_t wire_pen = 16, wire_pen_v1 = 10;

// Hands the snapshot over in pieces as it is written, so that a big history
// never needs a buffer of the whole snapshot's size.
class Writer {
 public:
  static constexpr size_t piece_bytes = 64 * 1024;
  Writer(SnapshotWriteFn fn, void* userdata) : fn_(fn), userdata_(userdata) { out.reserve(2 * piece_bytes); }
  // Passes on what is written so far once it makes a piece; false once the
  // callback has refused one.
  bool flush(bool all = false) {
    if (!failed_ && !out.empty() && (all || out.size() >= piece_bytes)) {
      failed_ = fn_(userdata_, reinterpret_cast<const uint8_t*>(out.data()), out.size()) != 0;
      out.clear();
    }
    return !failed_;
  }

  void u8(uint8_t v) { out.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) {
    char b[2] = {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
    out.append(b, 2);
  }
  void u32(uint32_t v) {
    char b[4];
    for (int k = 0; k < 4; ++k) b[k] = static_cast<char>(v >> (8 * k));
    out.append(b, 4);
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
    color(p.ul);
    u16(p.link);
  }
  void cursor(const detail::Cursor& c) {
    u16(c.x);
    u16(c.y);
    u8(c.pending_wrap);
    u8(c.origin);
    pen(c.pen);
    for (uint8_t g : c.charsets.g) u8(g);
    u8(c.charsets.gl);
    u8(c.charsets.single);
  }
  void line(const LineView& l) {
    char head[9];
    auto put16 = [&](int at, uint16_t v) {
      head[at] = static_cast<char>(v & 0xff);
      head[at + 1] = static_cast<char>(v >> 8);
    };
    put16(0, l.cols);
    put16(2, l.ncells);
    head[4] = l.wrapped;
    auto n = static_cast<uint32_t>(l.text.size());
    for (int k = 0; k < 4; ++k) head[5 + k] = static_cast<char>(n >> (8 * k));
    out.append(head, sizeof head);
    out.append(l.text);
    u16(l.nruns);
    if constexpr (runs_as_bytes) {
      out.append(reinterpret_cast<const char*>(l.runs), l.nruns * sizeof(StyleRun));
    } else {
      for (size_t i = 0; i < l.nruns; ++i) {
        StyleRun r;
        std::memcpy(&r, &l.runs[i], sizeof r);
        u16(r.count);
        pen(r.pen);
      }
    }
    u8(l.layout ? 1 : l.written_spaces ? 2 : 0);
    if (l.layout) out.append(reinterpret_cast<const char*>(l.layout), l.ncells);
  }
  // A screen row, packed first as the history would keep it.
  void row(const Row& r) {
    scratch_.resize(detail::pack_bound(r.cells.size()));
    detail::pack_row(r, scratch_.data());
    line(LineView::at(scratch_.data()));
  }

 private:
  std::string out;
  std::vector<uint8_t> scratch_;
  SnapshotWriteFn fn_;
  void* userdata_;
  bool failed_ = false;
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
    return color_ok(c) || fail(INVALID_VALUE);
  }
  bool pen(Pen& p) {
    p = Pen{};
    if (!u8(p.flags) || !u8(p.underline) || !color(p.fg) || !color(p.bg)) return false;
    if (version == 1) return p.underline <= 3 || fail(INVALID_VALUE);
    if (!color(p.ul) || !u16(p.link)) return false;
    return pen_ok(p) || fail(INVALID_VALUE);
  }
  static bool color_ok(const Color& c) {
    if (c.kind > Color::RGB) return false;
    if (c.kind == Color::DEFAULT && (c.a || c.b || c.c)) return false;
    if (c.kind == Color::INDEXED && (c.b || c.c)) return false;
    return true;
  }
  // What pen() checks of a pen of version 2 on, for pens copied whole.
  bool pen_ok(const Pen& p) const {
    if (!color_ok(p.fg) || !color_ok(p.bg) || !color_ok(p.ul)) return false;
    if (p.underline > detail::max_underline) return false;
    // A link names a live entry of the table read before any pen.
    return p.link == 0 || (p.link < links->size() && (*links)[p.link]);
  }
  bool cursor(detail::Cursor& c, uint16_t cols, uint16_t rows) {
    if (!u16(c.x) || !u16(c.y) || !flag(c.pending_wrap) || !flag(c.origin) || !pen(c.pen)) return false;
    for (uint8_t& g : c.charsets.g)
      if (!u8(g)) return false;
    if (!u8(c.charsets.gl) || !u8(c.charsets.single)) return false;
    for (uint8_t g : c.charsets.g)
      if (g > CHARSET_UK) return fail(INVALID_VALUE);
    if (c.x >= cols || c.y >= rows || c.charsets.gl > 3 || c.charsets.single == 1 || c.charsets.single > 3)
      return fail(INVALID_VALUE);
    return true;
  }
  // A line as it lies in the input, checked for its size and charged.
  struct WireLine {
    uint16_t cols, ncells, nruns;
    bool wrapped;
    uint8_t kind;
    std::string_view text;
    const uint8_t* runs;
    const uint8_t* layout;

    size_t packed_size() const {
      return detail::packed_size(text.size(), nruns, kind == 1 ? ncells : 0);
    }
  };
  bool wire_line(WireLine& l) {
    uint32_t n;
    const uint8_t* a;
    if (!u16(l.cols) || !u16(l.ncells) || !flag(l.wrapped) || !u32(n)) return false;
    if (n > budget) return fail(LIMIT_EXCEEDED);
    if (!take(n, &a) || !charge(n)) return false;
    l.text = std::string_view(reinterpret_cast<const char*>(a), n);
    if (!u16(l.nruns)) return false;
    if (l.cols == 0 || l.cols > max_cols || l.ncells > l.cols) return fail(INVALID_VALUE);
    if (!charge(size_t{l.nruns} * sizeof(StyleRun) + sizeof(detail::PackedHead) + sizeof(void*))) return false;
    if (!take(size_t{l.nruns} * (version == 1 ? 2 + wire_pen_v1 : 2 + wire_pen), &l.runs)) return false;
    if (!u8(l.kind)) return false;
    if (l.kind > (version == 1 ? 1 : 2)) return fail(INVALID_VALUE);
    l.layout = nullptr;
    if (l.kind == 1 && (!take(l.ncells, &l.layout) || !charge(l.ncells))) return false;
    return true;
  }
  // Packs a line read by wire_line into `out` (its packed_size() bytes),
  // checking every pen and the whole.
  bool pack(const WireLine& l, uint8_t* out) {
    detail::PackedHead head{};
    head.cols = l.cols;
    head.ncells = l.ncells;
    head.nruns = l.nruns;
    head.flags = static_cast<uint8_t>((l.wrapped ? detail::LINE_WRAPPED : 0) |
                                      (l.kind == 2 ? detail::LINE_WRITTEN_SPACES : 0) |
                                      (l.kind == 1 ? detail::LINE_LAYOUT : 0));
    head.text_len = static_cast<uint32_t>(l.text.size());
    std::memcpy(out, &head, sizeof head);
    std::memcpy(out + sizeof head, l.text.data(), l.text.size());
    uint8_t* runs = out + detail::runs_offset(l.text.size());
    if (version == 1) {
      for (size_t i = 0; i < l.nruns; ++i) {
        const uint8_t* w = l.runs + i * (2 + wire_pen_v1);
        StyleRun r{};
        r.count = static_cast<uint16_t>(w[0] | w[1] << 8);
        r.pen.flags = w[2];
        r.pen.underline = w[3];
        r.pen.fg = {w[4], w[5], w[6], w[7]};
        r.pen.bg = {w[8], w[9], w[10], w[11]};
        if (!color_ok(r.pen.fg) || !color_ok(r.pen.bg) || r.pen.underline > 3) return fail(INVALID_VALUE);
        std::memcpy(runs + i * sizeof r, &r, sizeof r);
      }
    } else {
      for (size_t i = 0; i < l.nruns; ++i) {
        const uint8_t* w = l.runs + i * (2 + wire_pen);
        StyleRun r;
        if constexpr (runs_as_bytes) {
          std::memcpy(&r, w, sizeof r);
        } else {
          r.count = static_cast<uint16_t>(w[0] | w[1] << 8);
          r.pen.flags = w[2];
          r.pen.underline = w[3];
          r.pen.fg = {w[4], w[5], w[6], w[7]};
          r.pen.bg = {w[8], w[9], w[10], w[11]};
          r.pen.ul = {w[12], w[13], w[14], w[15]};
          r.pen.link = static_cast<uint16_t>(w[16] | w[17] << 8);
        }
        if (!pen_ok(r.pen)) return fail(INVALID_VALUE);
        std::memcpy(runs + i * sizeof r, &r, sizeof r);
      }
    }
    if (l.layout) std::memcpy(runs + l.nruns * sizeof(StyleRun), l.layout, l.ncells);
    if (!detail::valid_line(LineView::at(out))) return fail(INVALID_VALUE);
    return true;
  }
  // One line of the history, packed straight into it.
  bool history_line(detail::History& h) {
    WireLine l;
    if (!wire_line(l)) return false;
    size_t n = l.packed_size();
    if (!pack(l, h.reserve(n))) return false;
    h.commit(n);
    return true;
  }
  // One row of a screen, through scratch space.
  bool screen_line(std::vector<uint8_t>& scratch, LineView& out) {
    WireLine l;
    if (!wire_line(l)) return false;
    scratch.resize(l.packed_size());
    if (!pack(l, scratch.data())) return false;
    out = LineView::at(scratch.data());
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
  uint32_t version = 0;
  const std::vector<std::shared_ptr<const std::string>>* links = nullptr;
};

// The cells were charged with the terminal.
bool read_screen(Reader& r, uint16_t cols, uint16_t rows, std::vector<Row>& out) {
  out.clear();
  out.reserve(rows);
  std::vector<uint8_t> scratch;
  for (uint16_t i = 0; i < rows; ++i) {
    LineView l;
    if (!r.screen_line(scratch, l)) return false;
    if (l.cols != cols) return r.fail(INVALID_VALUE);
    out.push_back(detail::expand_line(l, cols));
  }
  return true;
}

// Version 1's state from the sizes to the scroll region.
bool read_v1_state(Reader& r, Terminal& t) {
  uint8_t visible;
  bool phantom, saved_valid;
  uint16_t x, y, sx, sy, stop, sbottom;
  Pen pen, saved_pen;
  uint32_t bits;
  if (!(r.flag(t.alt_active) && r.u8(visible) && r.flag(phantom) && r.u16(x) && r.u16(y) && r.pen(pen) &&
        r.flag(saved_valid) && r.u16(sx) && r.u16(sy) && r.pen(saved_pen) && r.u32(bits) && r.u16(stop) &&
        r.u16(sbottom)))
    return false;
  if (visible > 1 || x >= t.cols || y >= t.rows || sx >= t.cols || sy >= t.rows || bits >> detail::mode_bits_v1)
    return r.fail(INVALID_VALUE);
  if (sbottom > t.rows || (sbottom == 0 && stop != 0) || (sbottom != 0 && stop >= sbottom))
    return r.fail(INVALID_VALUE);
  t.modes = detail::Modes::from_bits(bits, t.cur.origin);
  t.modes.cursor_visible = visible;
  t.cur.x = x;
  t.cur.y = y;
  t.cur.pen = pen;
  // The old engine waited at the last column (or on a wide glyph's first half).
  t.cur.pending_wrap = phantom && t.modes.autowrap && x + 2 >= t.cols;
  if (t.cur.pending_wrap) t.cur.x = static_cast<uint16_t>(t.cols - 1);
  if (saved_valid) {
    detail::Cursor c;
    c.x = sx;
    c.y = sy;
    c.pen = saved_pen;
    t.saved = {true, c};
    // Its one slot served DEC 1049 too.
    if (t.alt_active) t.alt_saved = t.saved;
  }
  if (sbottom != 0) {
    t.top = stop;
    t.bottom = sbottom;
  }
  return true;
}

bool read_v2_state(Reader& r, Terminal& t) {
  bool saved_valid, alt_saved_valid, visible;
  uint32_t bits;
  uint8_t style;
  if (!r.flag(t.alt_active)) return false;
  uint16_t nlinks;
  if (!r.u16(nlinks)) return false;
  if (nlinks == 0xffff) return r.fail(INVALID_VALUE);
  for (uint16_t k = 0; k < nlinks; ++k) {
    std::string link;
    if (!r.str(link)) return false;
    auto id = static_cast<uint16_t>(k + 1);
    if (link.empty()) {
      t.free_links.push_back(id);
      t.links.push_back(nullptr);
      continue;
    }
    const size_t hash = std::hash<std::string_view>{}(link);
    for (auto [it, last] = t.link_ids.equal_range(hash); it != last; ++it)
      if (*t.links[it->second] == link) return r.fail(INVALID_VALUE);
    t.store_link(id, std::move(link));
  }
  if (!(r.cursor(t.cur, t.cols, t.rows) && r.flag(saved_valid) &&
        r.cursor(t.saved.c, t.cols, t.rows) && r.flag(alt_saved_valid) && r.cursor(t.alt_saved.c, t.cols, t.rows) &&
        r.u32(bits) && r.flag(visible)))
    return false;
  t.saved.valid = saved_valid;
  t.alt_saved.valid = alt_saved_valid;
  if (bits >> (r.version == 2 ? detail::mode_bits_v2 : detail::mode_bits_v3)) return r.fail(INVALID_VALUE);
  bool origin_bit;
  t.modes = detail::Modes::from_bits(bits, origin_bit);
  t.modes.cursor_visible = visible;
  if (origin_bit != t.cur.origin) return r.fail(INVALID_VALUE);
  if (!(r.u8(style) && r.u16(t.top) && r.u16(t.bottom) && r.u16(t.left) && r.u16(t.right))) return false;
  if (style > 6 || t.top >= t.bottom || t.bottom > t.rows || t.left >= t.right || t.right > t.cols)
    return r.fail(INVALID_VALUE);
  if ((!t.modes.lr_margins && (t.left != 0 || t.right != t.cols)) || (t.cur.pending_wrap && !t.modes.autowrap))
    return r.fail(INVALID_VALUE);
  t.cursor_style = style;
  const uint8_t* tabs;
  size_t nbytes = (t.cols + 7u) / 8;
  if (!r.take(nbytes, &tabs)) return false;
  for (size_t c = 0; c < nbytes * 8; ++c) {
    bool on = (tabs[c / 8] >> (c % 8)) & 1;
    if (c >= t.cols && on) return r.fail(INVALID_VALUE);
    if (c < t.cols) t.tabs[c] = on;
  }
  uint16_t changes;
  if (!r.u16(changes)) return false;
  int last = -1;
  for (uint16_t k = 0; k < changes; ++k) {
    uint8_t idx;
    ColorRgb rgb;
    if (!(r.u8(idx) && r.u8(rgb.r) && r.u8(rgb.g) && r.u8(rgb.b))) return false;
    if (idx <= last) return r.fail(INVALID_VALUE);
    last = idx;
    t.palette[idx] = rgb;
    t.palette_changed[idx] = true;
  }
  uint32_t last_char;
  uint8_t last_width;
  if (!(r.u32(last_char) && r.u8(last_width))) return false;
  if (last_char > 0x10ffff || (last_char >= 0xd800 && last_char <= 0xdfff) || (last_char != 0 && last_char < 0x20) ||
      last_width < 1 || last_width > 2)
    return r.fail(INVALID_VALUE);
  t.last_char = last_char;
  t.last_width = last_width;
  return true;
}

int decode(const uint8_t* data, size_t len, size_t limit, Terminal** out) {
  Reader r(data, len, limit);
  uint32_t version, magic;
  uint16_t cols, rows;
  uint32_t cw, ch;
  if (!(r.u32(version) && r.u32(magic))) return r.error;
  if (version < 1 || version > snapshot_version || magic != snapshot_magic) return INVALID_VALUE;
  r.version = version;
  if (!(r.u16(cols) && r.u16(rows) && r.u32(cw) && r.u32(ch))) return r.error;
  if (cols == 0 || rows == 0 || cols > max_cols || rows > max_rows) return INVALID_VALUE;
  if (!r.charge(size_t{cols} * rows * sizeof(detail::GridCell) * 2)) return r.error;
  Terminal* raw = nullptr;
  // A session carried over an upgrade is never lost to the budget.
  int rc = detail::new_terminal(&raw, cols, rows, false);
  if (rc != SUCCESS) return rc;
  TerminalPtr t(raw);
  t->cell_width_px = cw;
  t->cell_height_px = ch;
  r.links = &t->links;
  if (!(version == 1 ? read_v1_state(r, *t) : read_v2_state(r, *t))) return r.error;
  uint64_t recorded;
  std::string held;
  uint8_t discard;
  if (!(r.u64(t->history_row_limit) && r.u64(t->history_byte_limit) && r.u64(recorded) && r.str(t->title) &&
        r.flag(t->pwd_set) && r.str(t->pwd) && r.str(held) && r.u8(discard)))
    return r.error;
  if (held.size() > recorded) return INVALID_VALUE;
  if (!read_screen(r, cols, rows, t->primary) || !read_screen(r, cols, rows, t->alt)) return r.error;
  uint32_t count;
  if (!r.u32(count)) return r.error;
  if (count > t->history_row_limit) return INVALID_VALUE;
  // Every line takes at least its head from the input: a count beyond that
  // is malformed, and not room to reserve.
  if (count > static_cast<size_t>(r.end - r.p) / 12) return INVALID_VALUE;
  // What is left of the input is about what the lines take packed.
  t->history.reserve_lines(count, static_cast<size_t>(r.end - r.p));
  for (uint32_t i = 0; i < count; ++i)
    if (!r.history_line(t->history)) return r.error;
  if (!r.done()) return INVALID_VALUE;
  t->open_budget();
  t->trim_history();
  t->settle_budget(false);
  t->count_texts(t->text_bytes(), true);
  t->parser.set_limit(recorded);
  if (!t->parser.restore(held, discard)) return INVALID_VALUE;
  t->full_dirty = true;
  *out = t.release();
  return SUCCESS;
}

}  // namespace

struct SnapshotDecoder {
  std::string owned;  // empty for a borrowing decoder
  const uint8_t* data = nullptr;
  size_t len = 0;
  size_t limit = 0;
};

namespace {

int write_snapshot(const Terminal* t, SnapshotWriteFn write, void* userdata, bool with_history) {
  if (!t || !write) return INVALID_VALUE;
  try {
    Writer w(write, userdata);
    w.u32(snapshot_version);
    w.u32(snapshot_magic);
    w.u16(t->cols);
    w.u16(t->rows);
    w.u32(t->cell_width_px);
    w.u32(t->cell_height_px);
    w.u8(t->alt_active);
    w.u16(static_cast<uint16_t>(t->links.size() - 1));
    for (size_t i = 1; i < t->links.size(); ++i) w.str(t->links[i] ? std::string_view(*t->links[i]) : std::string_view());
    w.cursor(t->cur);
    w.u8(t->saved.valid);
    w.cursor(t->saved.c);
    w.u8(t->alt_saved.valid);
    w.cursor(t->alt_saved.c);
    w.u32(t->modes.bits(t->cur.origin));
    w.u8(t->modes.cursor_visible);
    w.u8(t->cursor_style);
    w.u16(t->top);
    w.u16(t->bottom);
    w.u16(t->left);
    w.u16(t->right);
    for (size_t b = 0; b < (t->cols + 7u) / 8; ++b) {
      uint8_t byte = 0;
      for (size_t k = 0; k < 8 && b * 8 + k < t->cols; ++k) byte |= (t->tabs[b * 8 + k] ? 1 : 0) << k;
      w.u8(byte);
    }
    uint16_t changes = 0;
    for (bool c : t->palette_changed) changes += c;
    w.u16(changes);
    for (int i = 0; i < 256; ++i) {
      if (!t->palette_changed[i]) continue;
      w.u8(static_cast<uint8_t>(i));
      w.u8(t->palette[i].r);
      w.u8(t->palette[i].g);
      w.u8(t->palette[i].b);
    }
    w.u32(static_cast<uint32_t>(t->last_char));
    w.u8(static_cast<uint8_t>(t->last_width));
    w.u64(t->history_row_limit);
    w.u64(t->history_byte_limit);
    w.u64(t->parser.limit());
    w.str(t->title);
    w.u8(t->pwd_set);
    w.str(t->pwd);
    w.str(t->parser.held());
    w.u8(t->parser.discard_state());
    for (const auto* scr : {&t->primary, &t->alt})
      for (const Row& row : *scr) {
        w.row(row);
        if (!w.flush()) return CALLBACK_IO;
      }
    const size_t lines = with_history ? t->history.size() : 0;
    w.u32(static_cast<uint32_t>(lines));
    for (size_t i = 0; i < lines; ++i) {
      w.line(t->history[i]);
      if (!w.flush()) return CALLBACK_IO;
    }
    if (!w.flush(true)) return CALLBACK_IO;
  } catch (const std::bad_alloc&) {
    return OUT_OF_MEMORY;
  }
  return SUCCESS;
}

}  // namespace

int terminal_snapshot_write(const Terminal* t, SnapshotWriteFn write, void* userdata) {
  return write_snapshot(t, write, userdata, true);
}

int terminal_snapshot_write_screen(const Terminal* t, SnapshotWriteFn write, void* userdata) {
  return write_snapshot(t, write, userdata, false);
}

namespace {

// The copying and the borrowing decoder differ only in who keeps the bytes.
int make_decoder(SnapshotDecoder** out, const uint8_t* data, size_t len, size_t limit, bool copy) {
  if (!out) return INVALID_VALUE;
  *out = nullptr;
  if (!data && len) return INVALID_VALUE;
  if (limit == 0) limit = default_snapshot_limit;
  if (len > limit) return LIMIT_EXCEEDED;
  try {
    auto d = std::make_unique<SnapshotDecoder>();
    if (copy) {
      d->owned.assign(reinterpret_cast<const char*>(data), len);
      data = reinterpret_cast<const uint8_t*>(d->owned.data());
    }
    d->data = data;
    d->len = len;
    d->limit = limit;
    *out = d.release();
  } catch (const std::bad_alloc&) {
    return OUT_OF_MEMORY;
  }
  return SUCCESS;
}

}  // namespace

int snapshot_decoder_new(SnapshotDecoder** out, const uint8_t* data, size_t len, size_t limit) {
  return make_decoder(out, data, len, limit, true);
}

int snapshot_decoder_borrow(SnapshotDecoder** out, const uint8_t* data, size_t len, size_t limit) {
  return make_decoder(out, data, len, limit, false);
}

int snapshot_decode_terminal(SnapshotDecoder* decoder, Terminal** out) {
  if (!decoder || !out) return INVALID_VALUE;
  *out = nullptr;
  try {
    return decode(decoder->data, decoder->len, decoder->limit, out);
  } catch (const std::bad_alloc&) {
    return OUT_OF_MEMORY;
  }
}

void snapshot_decoder_free(SnapshotDecoder* decoder) { delete decoder; }

}  // namespace vt
