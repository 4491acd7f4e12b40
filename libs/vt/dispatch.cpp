// What the parser's sequences do: controls, ESC, CSI, SGR, modes, OSC and
// the answers to queries.
#include <algorithm>
#include <cstdio>
#include <cwchar>

#include "base/decimal.hpp"
#include "base/text.hpp"
#include "version.hpp"
#include "vt/terminal.hpp"

namespace vt {

using detail::Csi;
using detail::Pen;

namespace {

// DEC special graphics for 0x5f..0x7e.
constexpr char32_t dec_special[32] = {
    0x00a0, 0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0, 0x00b1, 0x2424, 0x240b,
    0x2518, 0x2510, 0x250c, 0x2514, 0x253c, 0x23ba, 0x23bb, 0x2500, 0x23bc, 0x23bd, 0x251c,
    0x2524, 0x2534, 0x252c, 0x2502, 0x2264, 0x2265, 0x03c0, 0x2260, 0x00a3, 0x00b7,
};

void set_flag(Pen& pen, uint8_t flag, bool on) {
  pen.flags = on ? (pen.flags | flag) : (pen.flags & ~flag);
}

// A colour after 38/48/58: "5;n" or "2;r;g;b" with ';', or the same with
// ':' (where "2" may carry a colour space first). Returns the parameters used.
int parse_colour(const Csi& c, int i, detail::Color& out) {
  // The kind's own separator decides the form: is_sub at i + 1 tells whether it was joined to the
  // 38, 48 or 58 by a colon.
  bool colon = c.is_sub(i + 1);
  int kind = c.at(i + 1, -1);
  if (kind == 5) {
    int v = c.at(i + 2, -1);
    // An index outside 0..255 leaves `out` as it was, yet both parameters still count as used, so
    // the bad index is not read as an attribute of its own.
    if (v >= 0 && v < 256) out = {detail::Color::INDEXED, static_cast<uint8_t>(v), 0, 0};
    return 2;
  }
  if (kind == 2) {
    int first = i + 2;
    if (colon) {
      // Counts the values behind the "2". 38:2:10:20:30 has three, so red is at i + 2;
      // 38:2::10:20:30 has four, the first being the colour space, so red is at i + 3.
      int subs = 0;
      while (c.is_sub(i + 2 + subs)) ++subs;
      if (subs >= 4) first = i + 3;  // 2:colourspace:r:g:b
    }
    // A missing component reads as 0 and one above 255 becomes 255, so a short or oversized colour
    // is still set.
    auto ch = [&](int k) { return static_cast<uint8_t>(std::clamp(c.at(first + k, 0), 0, 255)); };
    out = {detail::Color::RGB, ch(0), ch(1), ch(2)};
    // For 38;2;10;20;30 `first` is i + 2 and the result is 4: sgr steps onto the blue value and
    // its loop then moves past it.
    return first + 2 - i;
  }
  // Unknown or missing kind: the colour stays and only the kind is used up, so whatever follows is
  // read as ordinary attributes.
  return 1;
}

// Replies carry 16 bits per channel. Repeating the byte scales it exactly: 0xcd becomes "cdcd",
// and ff becomes the full ffff.
std::string hex16(uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x%02x", v, v);
  return buf;
}

// "rgb:r/g/b" (1 to 4 hex digits each) or "#rrggbb".
bool parse_color_spec(std::string_view s, ColorRgb& out) {
  // Gathered here first, so that `out` changes only when the whole spec parses.
  uint8_t v[3];
  if (s.substr(0, 4) == "rgb:") {
    s.remove_prefix(4);
    for (int k = 0; k < 3; ++k) {
      // The last component takes all that is left, so a trailing slash or extra text fails the
      // length or digit check instead of being ignored.
      size_t end = k < 2 ? s.find('/') : s.size();
      if (end == std::string_view::npos || end == 0 || end > 4) return false;
      unsigned x = 0;
      for (size_t j = 0; j < end; ++j) {
        int h = base::hex_digit(s[j]);
        if (h < 0) return false;
        x = x * 16 + h;
      }
      // The largest value this many digits can hold, so each length spans the full range: "f"
      // gives 15 * 255 / 15 = 255, "80" gives 128, and "8000" gives 32768 * 255 / 65535 = 127,
      // rounded down.
      unsigned max = (1u << (4 * end)) - 1;
      v[k] = static_cast<uint8_t>(x * 255 / max);
      s.remove_prefix(k < 2 ? end + 1 : end);
    }
  } else if (s.size() == 7 && s[0] == '#') {
    for (int k = 0; k < 3; ++k) {
      int hi = base::hex_digit(s[1 + 2 * k]), lo = base::hex_digit(s[2 + 2 * k]);
      if (hi < 0 || lo < 0) return false;
      v[k] = static_cast<uint8_t>(hi * 16 + lo);
    }
  } else {
    return false;
  }
  out = {v[0], v[1], v[2]};
  return true;
}

// Decimal digits only, no sign. Five digits at most keep the result within 99999, so the int
// cannot overflow. On a bad character `out` may already hold the digits before it; use it only
// when this returns true.
bool parse_uint(std::string_view s, int& out) {
  if (s.empty() || s.size() > 5) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

std::string decode_file_url(std::string_view url, bool& ok) {
  constexpr std::string_view scheme = "file://";
  ok = url.substr(0, scheme.size()) == scheme;
  if (!ok) return {};
  url.remove_prefix(scheme.size());
  size_t slash = url.find('/');
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
  std::string decoded;
  decoded.reserve(path.size());
  for (size_t k = 0; k < path.size(); ++k) {
    // Both digits must lie inside the path. "/a%20b" becomes "/a b", while a cut or malformed
    // escape such as "%2" at the end or "%zz" is kept as written.
    if (path[k] == '%' && k + 2 < path.size()) {
      int hi = base::hex_digit(path[k + 1]), lo = base::hex_digit(path[k + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        k += 2;
        continue;
      }
    }
    decoded.push_back(path[k]);
  }
  return decoded;
}

}  // namespace

namespace detail {

// Colour `i` of the 256: 16 fixed ones, a 6x6x6 cube from 16 and a grey ramp from 232. `i` must be
// 0..255, since nothing checks it here.
ColorRgb default_palette(int i) {
  static constexpr ColorRgb base[16] = {
      {0, 0, 0},     {205, 0, 0},   {0, 205, 0},   {205, 205, 0}, {0, 0, 238},   {205, 0, 205},
      {0, 205, 205}, {229, 229, 229}, {127, 127, 127}, {255, 0, 0}, {0, 255, 0},   {255, 255, 0},
      {92, 92, 255}, {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
  };
  if (i < 16) return base[i];
  if (i < 232) {
    static constexpr uint8_t level[6] = {0, 95, 135, 175, 215, 255};
    // The cube index is red * 36 + green * 6 + blue. For i = 110, k is 94: red 94 / 36 = 2, green
    // 15 % 6 = 3, blue 94 % 6 = 4, which gives 135, 175, 215.
    int k = i - 16;
    return {level[k / 36], level[(k / 6) % 6], level[k % 6]};
  }
  // Runs from 8 at 232 to 238 at 255, so the ramp has neither pure black nor pure white; those are
  // in the cube.
  auto g = static_cast<uint8_t>(8 + 10 * (i - 232));
  return {g, g, g};
}

}  // namespace detail

// ---------------------------------------------------------------- text

void Terminal::print_ascii(const uint8_t* text, size_t len) {
  // The fast path stores the bytes as they are and overwrites in place. A mapped charset or insert
  // mode needs the work per character that print does.
  if (!cur.charsets.plain() || modes.insert) {
    for (size_t i = 0; i < len; ++i) print(text[i]);
    return;
  }
  while (len > 0) {
    // A wrap is put off until another character arrives, so text that exactly fills a line leaves
    // the cursor on it. It must be settled before the edge and the row are read, as wrapping moves
    // the cursor.
    if (cur.pending_wrap) {
      if (modes.autowrap)
        wrap_line();
      else
        cur.pending_wrap = false;
    }
    int edge = right_edge();
    detail::Row& row = screen()[cur.y];
    // Relies on the cursor being left of `edge`: the difference is unsigned, and at least one cell
    // of room is what makes each round advance.
    size_t room = static_cast<size_t>(edge - cur.x);
    size_t k = std::min(len, room);
    int x = cur.x;
    // The non-const data() gives a row without storage its own cells, so the pointer can be
    // written through.
    detail::GridCell* const line = row.cells.data();
    // The halves of wide characters at both ends of the run.
    if (line[x].width == detail::CELL_SPACER && x > 0) line[x - 1] = erased_cell(line[x - 1].pen);
    int end = x + static_cast<int>(k);
    // Checked before the stores below, which overwrite the width it looks at. If the run ends on
    // the first half of a wide character, the spacer behind it would be left without its owner, so
    // it is erased too.
    if (line[end - 1].width == detail::CELL_WIDE && end < cols)
      line[end] = erased_cell(line[end].pen);
    // Three stores a cell: its characters (one vector), its pen, its width
    // with the padding behind it. A whole cell built on the stack and copied
    // costs a stalled reload per character; field by field, nine stores.
    const detail::Pen pen = cur.pen;
    uint64_t pen_words[2];
    std::memcpy(pen_words, &pen, sizeof pen_words);
    auto* cells = reinterpret_cast<unsigned char*>(line + x);
    using Chars = uint32_t __attribute__((vector_size(sizeof(detail::GridCell::ch))));
    for (size_t i = 0; i < k; ++i, cells += sizeof(detail::GridCell)) {
      // The three zeros also clear any combining characters the old cell held.
      const Chars chars = {text[i], 0, 0, 0};
      // CELL_NARROW is 0, so the whole word is zero and the byte order of the machine does not
      // matter.
      const uint32_t tail = detail::CELL_NARROW;
      std::memcpy(cells + offsetof(detail::GridCell, ch), &chars, sizeof chars);
      std::memcpy(cells + offsetof(detail::GridCell, pen), pen_words, sizeof pen_words);
      std::memcpy(cells + offsetof(detail::GridCell, width), &tail, sizeof tail);
    }
    // pack_row and Row::clear look no further than `used`; without this the new cells could be
    // missing from the history or survive a clear.
    row.touch(static_cast<size_t>(end));
    mark_dirty(cur.y);
    text += k;
    len -= k;
    // `text` has moved on by k, which is at least 1, so this is the last byte just written. CSI b
    // repeats it.
    last_char = text[-1];
    last_width = 1;
    // The cursor stays on the last column rather than past it; pending_wrap records that the
    // column is already filled.
    if (end >= edge) {
      cur.x = static_cast<uint16_t>(edge - 1);
      cur.pending_wrap = modes.autowrap;
      if (!modes.autowrap && len > 0) {
        // Without autowrap everything further lands on the last column.
        detail::GridCell c;
        c.pen = pen;
        // Of the remaining text only the last byte would stay visible. With 5 columns left,
        // "abcdefg" first stores "abcde", then "g" replaces the "e".
        c.ch[0] = text[len - 1];
        line[edge - 1] = c;
        last_char = c.ch[0];
        len = 0;
      }
    } else {
      cur.x = static_cast<uint16_t>(end);
    }
  }
}

// Widths as the C library's UTF-8 locale gives them, which is what tmux
// uses; the calling thread's locale is left alone (see terminal_vt_write).
int Terminal::char_width(char32_t cp) {
  // Answers the common Latin range without the table or the library call: controls and DEL are -1,
  // the rest are 1.
  if (cp < 0x300) return cp >= 0xa0 || (cp >= 0x20 && cp < 0x7f) ? 1 : -1;
  // A small cache indexed by the low byte; a slot holds the code point above two bits of width +
  // 1. U+4E00 with width 2 is stored as 0x13803. U+4F00 shares its slot and simply replaces it. A
  // zero slot matches nothing, since code points here start at 0x300.
  uint32_t& slot = widths[cp & 0xff];
  if (slot >> 2 == cp) return static_cast<int>(slot & 3) - 1;
  int w = ::wcwidth(static_cast<wchar_t>(cp));
  // Capped so that width + 1 is at most 3 and fits the two bits.
  w = w > 2 ? 2 : w;
  // Never below -1, the code point at most 21 bits: both fit the slot.
  slot = static_cast<uint32_t>(cp) << 2 | static_cast<uint32_t>(w + 1);
  return w;
}

void Terminal::print(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7f) {
    // A single shift outranks the locked set for one character. 0 means no shift is pending, which
    // works because only sets 2 and 3 can be shifted to this way.
    uint8_t set = cur.charsets.single ? cur.charsets.g[cur.charsets.single] : cur.charsets.g[cur.charsets.gl];
    cur.charsets.single = 0;
    // The table starts at 0x5f: 'q' is 0x71, entry 18, the horizontal line U+2500. The outer check
    // excludes 0x7f, so the index stays within 0..31.
    if (set == CHARSET_DEC_SPECIAL && cp >= 0x5f)
      cp = dec_special[cp - 0x5f];
    else if (set == CHARSET_UK && cp == '#')
      cp = 0xa3;
    put_char(cp, 1);
    return;
  }
  // A character outside ASCII uses up the single shift too, though no charset maps it.
  cur.charsets.single = 0;
  int w = char_width(cp);
  if (w < 0) return;  // not printable: dropped, as tmux does
  // Width 0 is passed on as well; only negative widths are dropped above.
  put_char(cp, w);
}

void Terminal::execute(uint8_t c) {
  switch (c) {
    case 0x07:
      if (on_bell) on_bell(this, userdata);
      break;
    case 0x08:
      // With a wrap pending the cursor counts as past the last column, so a backspace only takes
      // that back and stays on the column.
      if (cur.pending_wrap) {
        cur.pending_wrap = false;
      } else if (cur.x > left_edge()) {
        --cur.x;
      }
      break;
    case 0x09: tab_forward(1); break;
    case 0x0a:
    case 0x0b:
    case 0x0c:
      // Line feed, vertical tab and form feed all act the same; the column is kept unless newline
      // mode is on.
      index();
      if (modes.newline) carriage_return();
      break;
    case 0x0d: carriage_return(); break;
    case 0x0e: cur.charsets.gl = 1; break;
    case 0x0f: cur.charsets.gl = 0; break;
    default: break;
  }
}

void Terminal::esc_dispatch(uint8_t inter, uint8_t final) {
  if (inter == 0) {
    switch (final) {
      case '7': save_cursor(); break;
      case '8': restore_cursor(); break;
      case 'D': index(); break;
      case 'E':
        index();
        carriage_return();
        break;
      case 'H': tabs[cur.x] = 1; break;
      case 'M': reverse_index(); break;
      case 'N': cur.charsets.single = 2; break;
      case 'O': cur.charsets.single = 3; break;
      case 'n': cur.charsets.gl = 2; break;
      case 'o': cur.charsets.gl = 3; break;
      case 'c': full_reset(); break;
      case '=': modes.keypad = true; break;
      case '>': modes.keypad = false; break;
      case 'Z': reply("\x1b[?62;22c"); break;
      default: break;
    }
    return;
  }
  if (inter >= '(' && inter <= '+') {
    // Any other set falls back to ASCII, so an unsupported designation still ends a previous
    // line-drawing one.
    uint8_t set = final == '0' ? CHARSET_DEC_SPECIAL : final == 'A' ? CHARSET_UK : CHARSET_ASCII;
    // '(' to '+' are consecutive and pick G0 to G3: ESC ) 0 puts line drawing in g[1].
    cur.charsets.g[inter - '('] = set;
  } else if (inter == '#' && final == '8') {
    screen_alignment();
  }
}

// ---------------------------------------------------------------- CSI

void Terminal::csi_dispatch(const Csi& c) {
  int y = cur.y, x = cur.x;
  if (c.leader == '?') {
    switch (c.final) {
      case 'h':
      case 'l':
        if (c.inter) return;
        for (int i = 0; i < c.n; ++i)
          if (c.p[i] >= 0) set_mode(c.p[i], true, c.final == 'h');
        return;
      case 'n':
        if (c.at(0, 0) == 6) {
          // In origin mode positions are counted from the region's corner: with top 4 and the
          // cursor on row 6 the report says row 3.
          int row = cur.origin ? y - top : y, col = cur.origin ? x - left : x;
          reply("\x1b[?" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "R");
        }
        return;
      case 'p':
        if (c.inter == '$') {
          bool v = false;
          int m = c.at(0, 0);
          // The answer is 1 for set, 2 for reset and 0 for a mode not known here. The bound keeps
          // a large number from being cut by the cast and answered as another mode.
          int state = m < 0x8000 && mode(static_cast<uint16_t>(m), &v) ? (v ? 1 : 2) : 0;
          reply("\x1b[?" + std::to_string(m) + ";" + std::to_string(state) + "$y");
        }
        return;
      default: return;
    }
  }
  if (c.leader == '>') {
    if (c.final == 'c' && c.at(0, 0) == 0) reply("\x1b[>70;1;0c");
    if (c.final == 'q' && c.at(0, 0) == 0) reply("\x1bP>|ferrowlight(" FERROWLIGHT_VERSION ")\x1b\\");
    return;
  }
  if (c.leader == '=') {
    if (c.final == 'c' && c.at(0, 0) == 0) reply("\x1bP!|464C5754\x1b\\");
    return;
  }
  // Sequences with any other leader are private ones; they must not run as the plain command with
  // the same final byte.
  if (c.leader) return;
  if (c.inter == ' ') {
    if (c.final == 'q' && c.at(0, 0) <= 6) cursor_style = static_cast<uint8_t>(c.at(0, 0));
    return;
  }
  if (c.inter == '!') {
    if (c.final == 'p') soft_reset();
    return;
  }
  if (c.inter == '$') {
    if (c.final == 'p') {
      bool v = false;
      int m = c.at(0, 0);
      // Same answer as for the private modes; the flag makes mode() look the number up among the
      // ANSI ones.
      int state = m < 0x8000 && mode(static_cast<uint16_t>(m | mode_ansi_flag), &v) ? (v ? 1 : 2) : 0;
      reply("\x1b[" + std::to_string(m) + ";" + std::to_string(state) + "$y");
    }
    return;
  }
  if (c.inter) return;
  int n = c.count(0);
  switch (c.final) {
    case '@': insert_chars(n); break;
    // The region's top stops the cursor only if it starts at or below it. With top 5, going up 10
    // from row 7 ends on row 5, but from row 3 it ends on row 0.
    case 'A': move_to(x, std::max(y - n, y >= top ? static_cast<int>(top) : 0)); break;
    case 'B':
    // `bottom` is one past the region's last row, hence the - 1. A cursor already below the region
    // stops at the screen's last row instead.
    case 'e': move_to(x, std::min(y + n, y < bottom ? bottom - 1 : rows - 1)); break;
    case 'C':
    case 'a': move_to(std::min(x + n, x < right ? right - 1 : cols - 1), y); break;
    case 'D':
      // From the pending wrap tmux counts from past the last column.
      move_to(std::max(x + (cur.pending_wrap ? 1 : 0) - n, x >= left ? static_cast<int>(left) : 0), y);
      break;
    case 'E':
      move_to(x, std::min(y + n, y < bottom ? bottom - 1 : rows - 1));
      carriage_return();
      break;
    case 'F':
      move_to(x, std::max(y - n, y >= top ? static_cast<int>(top) : 0));
      carriage_return();
      break;
    case 'G':
    case '`': move_to((cur.origin ? left : 0) + n - 1, y); break;
    case 'H':
    // The sequence gives the row first and move_origin takes the column first: CSI 3;5H becomes
    // move_origin(4, 2).
    case 'f': move_origin(c.count(1) - 1, n - 1); break;
    case 'I': tab_forward(n); break;
    case 'J': erase_display(c.at(0, 0)); break;
    case 'K': erase_line(c.at(0, 0)); break;
    case 'L': insert_lines(n); break;
    case 'M': delete_lines(n); break;
    case 'P': delete_chars(n); break;
    case 'S': scroll_up(n); break;
    case 'T':
      // With more parameters this is xterm's mouse highlight tracking, not a scroll.
      if (c.n <= 1) scroll_down(n);
      break;
    case 'X': erase_chars(n); break;
    case 'Z': tab_backward(n); break;
    case 'b':
      if (last_char) {
        // Capped at one screenful, so a huge count cannot keep the terminal busy. put_char is
        // called directly, so the charset mapping in print is not applied to the character again.
        int times = std::min(n, cols * rows);
        for (int k = 0; k < times; ++k) put_char(last_char, last_width);
      }
      break;
    case 'c':
      if (c.at(0, 0) == 0) reply("\x1b[?62;22c");
      break;
    case 'd': move_to(x, (cur.origin ? top : 0) + n - 1); break;
    case 'g':
      if (c.at(0, 0) == 0)
        tabs[x] = 0;
      else if (c.at(0, 0) == 3)
        std::fill(tabs.begin(), tabs.end(), 0);
      break;
    case 'h':
    case 'l':
      for (int i = 0; i < c.n; ++i)
        if (c.p[i] >= 0) set_mode(c.p[i], false, c.final == 'h');
      break;
    case 'm': sgr(c); break;
    case 'n':
      if (c.at(0, 0) == 5) {
        reply("\x1b[0n");
      } else if (c.at(0, 0) == 6) {
        int row = cur.origin ? y - top : y, col = cur.origin ? x - left : x;
        reply("\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "R");
      }
      break;
    // Only the first value is shifted to count from 0; the second stays as the exclusive end. CSI
    // 2;10r covers rows 1 to 9 counted from 0.
    case 'r': set_region(c.count(0) - 1, c.count(1, rows)); break;
    case 's':
      // The same final byte means two things: margins while their mode is on, otherwise saving the
      // cursor, and that only without parameters.
      if (modes.lr_margins)
        set_margins(c.count(0) - 1, c.count(1, cols));
      else if (c.n == 0)
        save_cursor();
      break;
    case 'u':
      if (c.n == 0) restore_cursor();
      break;
    default: break;
  }
}

void Terminal::sgr(const Csi& c) {
  Pen& pen = cur.pen;
  if (c.n == 0) {
    // The link lives in the pen but is set and ended by OSC 8, so a reset of the attributes must
    // carry it over.
    uint16_t link = pen.link;
    pen = Pen{};
    pen.link = link;
    return;
  }
  for (int i = 0; i < c.n; ++i) {
    int v = c.at(i, 0);
    // Counts the colon values attached to this parameter. They are skipped at the end of the
    // round, so that the 3 in 4:3 is not taken for italic.
    int subs = 0;
    while (c.is_sub(i + 1 + subs)) ++subs;
    switch (v) {
      case 0: {
        uint16_t link = pen.link;
        pen = Pen{};
        pen.link = link;
        break;
      }
      case 1: set_flag(pen, detail::PEN_BOLD, true); break;
      case 2: set_flag(pen, detail::PEN_FAINT, true); break;
      case 3: set_flag(pen, detail::PEN_ITALIC, true); break;
      case 4:
        if (subs > 0) {
          // 4:0 removes the underline and 4:3 makes it curly; a style above max_underline leaves
          // the pen as it is.
          int u = c.at(i + 1, 1);
          if (u <= detail::max_underline) pen.underline = static_cast<uint8_t>(u);
        } else {
          pen.underline = 1;
        }
        break;
      case 5:
      case 6: set_flag(pen, detail::PEN_BLINK, true); break;
      case 7: set_flag(pen, detail::PEN_INVERSE, true); break;
      case 8: set_flag(pen, detail::PEN_INVISIBLE, true); break;
      case 9: set_flag(pen, detail::PEN_STRIKE, true); break;
      case 21: pen.underline = 2; break;
      // One code ends both bold and faint; there is no separate one for either.
      case 22: pen.flags &= ~(detail::PEN_BOLD | detail::PEN_FAINT); break;
      case 23: set_flag(pen, detail::PEN_ITALIC, false); break;
      case 24: pen.underline = 0; break;
      case 25: set_flag(pen, detail::PEN_BLINK, false); break;
      case 27: set_flag(pen, detail::PEN_INVERSE, false); break;
      case 28: set_flag(pen, detail::PEN_INVISIBLE, false); break;
      case 29: set_flag(pen, detail::PEN_STRIKE, false); break;
      case 38:
      case 48:
      case 58: {
        detail::Color& slot = v == 38 ? pen.fg : v == 48 ? pen.bg : pen.ul;
        int used = parse_colour(c, i, slot);
        // Colon forms are exactly their sub-parameters.
        i += subs > 0 ? subs : used;
        // Already stepped over above, so they must not be added again below. In 38;5;208;1 two
        // parameters are used and the loop goes on with the 1, bold.
        subs = 0;
        break;
      }
      case 39: pen.fg = {}; break;
      case 49: pen.bg = {}; break;
      case 53: set_flag(pen, detail::PEN_OVERLINE, true); break;
      case 55: set_flag(pen, detail::PEN_OVERLINE, false); break;
      case 59: pen.ul = {}; break;
      // The eight basic colours and their bright forms are stored as palette indices: 32 is index
      // 2 and 92 is 92 - 90 + 8 = 10.
      default:
        if (v >= 30 && v <= 37) pen.fg = {detail::Color::INDEXED, static_cast<uint8_t>(v - 30), 0, 0};
        else if (v >= 40 && v <= 47) pen.bg = {detail::Color::INDEXED, static_cast<uint8_t>(v - 40), 0, 0};
        else if (v >= 90 && v <= 97) pen.fg = {detail::Color::INDEXED, static_cast<uint8_t>(v - 90 + 8), 0, 0};
        else if (v >= 100 && v <= 107) pen.bg = {detail::Color::INDEXED, static_cast<uint8_t>(v - 100 + 8), 0, 0};
        break;
    }
    i += subs;
  }
}

// Numbers not listed are ignored. mode() answers queries from the same fields, so a mode added
// here needs its line there as well.
void Terminal::set_mode(int n, bool dec, bool on) {
  if (!dec) {
    if (n == 4) modes.insert = on;
    if (n == 20) modes.newline = on;
    return;
  }
  switch (n) {
    case 1: modes.cursor_keys = on; break;
    case 6:
      cur.origin = on;
      // Changing origin mode in either direction sends the cursor home, and it must follow the
      // assignment so that home is taken under the new mode.
      move_origin(0, 0);
      break;
    case 7:
      modes.autowrap = on;
      // A wrap left pending would otherwise outlive the mode that asked for it.
      if (!on) cur.pending_wrap = false;
      break;
    case 12: modes.cursor_blink = on; break;
    case 25: modes.cursor_visible = on; break;
    case 47:
    case 1047:
      on ? enter_alt(false) : leave_alt(false);
      break;
    case 1049:
      on ? enter_alt(true) : leave_alt(true);
      break;
    case 66: modes.keypad = on; break;
    case 69:
      modes.lr_margins = on;
      if (!on) {
        // Back to the full width, so that old margins do not go on limiting cursor moves once the
        // mode is off.
        left = 0;
        right = cols;
      }
      break;
    case 1000:
    case 1002:
    case 1003:
      // One tracking mode at a time, as xterm and tmux keep them.
      if (on) modes.mouse_standard = modes.mouse_button = modes.mouse_any = false;
      (n == 1000 ? modes.mouse_standard : n == 1002 ? modes.mouse_button : modes.mouse_any) = on;
      break;
    case 1004: modes.focus = on; break;
    case 1005: modes.mouse_utf8 = on; break;
    case 1006: modes.mouse_sgr = on; break;
    case 1015: modes.mouse_urxvt = on; break;
    case 2004: modes.bracketed_paste = on; break;
    default: break;
  }
}

// False means the number is unknown, and `*value` is then left untouched.
bool Terminal::mode(uint16_t number, bool* value) const {
  if (number & mode_ansi_flag) {
    switch (number & ~mode_ansi_flag) {
      case 4: *value = modes.insert; return true;
      case 20: *value = modes.newline; return true;
      default: return false;
    }
  }
  switch (number) {
    case 1: *value = modes.cursor_keys; return true;
    case 6: *value = cur.origin; return true;
    case 7: *value = modes.autowrap; return true;
    case 12: *value = modes.cursor_blink; return true;
    case 25: *value = modes.cursor_visible; return true;
    case 47:
    case 1047:
    case 1049: *value = alt_active; return true;
    case 66: *value = modes.keypad; return true;
    case 69: *value = modes.lr_margins; return true;
    case 1000: *value = modes.mouse_standard; return true;
    case 1002: *value = modes.mouse_button; return true;
    case 1003: *value = modes.mouse_any; return true;
    case 1004: *value = modes.focus; return true;
    case 1005: *value = modes.mouse_utf8; return true;
    case 1006: *value = modes.mouse_sgr; return true;
    case 1015: *value = modes.mouse_urxvt; return true;
    case 2004: *value = modes.bracketed_paste; return true;
    default: return false;
  }
}

void Terminal::reply(std::string_view bytes) {
  // Without a callback the answer is dropped. The bytes often belong to a temporary string of the
  // caller, so the callback must use or copy them before it returns.
  if (on_write_pty) on_write_pty(this, userdata, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// ---------------------------------------------------------------- strings

namespace {
// What a stored link takes besides its bytes: its string, its shared owner
// and its index entry.
constexpr uint64_t link_overhead = 96;
// Below this many live links no sweep is worth its walk over the screens.
constexpr size_t first_link_sweep = 256;
}  // namespace

void Terminal::store_link(uint16_t id, std::string link) {
  // The hash and the size are taken before the string is moved away below. `id` must be a freed
  // slot or exactly links.size().
  const size_t hash = std::hash<std::string_view>{}(link);
  link_bytes += link.size() + link_overhead;
  ++links_live;
  auto stored = std::make_shared<const std::string>(std::move(link));
  if (id == links.size())
    links.push_back(std::move(stored));
  else
    links[id] = std::move(stored);
  link_ids.emplace(hash, id);
}

// Frees the links that no pen refers to: it marks the ids found in both screens, the history and
// the cursor pens, then releases the rest. Any new place that keeps a pen must be marked here too,
// or its id could be given to a different link while still in use.
void Terminal::sweep_links() {
  std::vector<uint8_t> used(links.size());
  auto mark = [&](const Pen& p) { used[p.link] = 1; };
  for (auto* scr : {&primary, &alt})
    for (const auto& row : *scr)
      if (row.cells.owned())
        for (const auto& cell : row.cells) mark(cell.pen);
  for (size_t i = 0; i < history.size(); ++i) {
    const detail::LineView line = history[i];
    for (size_t r = 0; r < line.nruns; ++r) {
      detail::StyleRun run;
      std::memcpy(&run, &line.runs[r], sizeof run);
      mark(run.pen);
    }
  }
  // A link can be open or saved with the cursor before any cell carries it.
  mark(cur.pen);
  mark(saved.c.pen);
  mark(alt_saved.c.pen);
  // Id 0 stands for no link and is never freed.
  for (size_t id = 1; id < links.size(); ++id) {
    if (used[id] || !links[id]) continue;
    const size_t hash = std::hash<std::string_view>{}(*links[id]);
    // Different links can share a hash, so the entry is matched by id. The loop ends right after
    // the erase, which makes the iterator invalid.
    for (auto [it, last] = link_ids.equal_range(hash); it != last; ++it)
      if (it->second == id) {
        link_ids.erase(it);
        break;
      }
    link_bytes -= links[id]->size() + link_overhead;
    --links_live;
    links[id].reset();
    free_links.push_back(static_cast<uint16_t>(id));
  }
  // Ids freed at the end shrink the table, so a render state copies less.
  while (links.size() > 1 && !links.back()) links.pop_back();
  // Ids past the new end must leave the free list, or store_link would write outside the table. If
  // ids 3 and 5 of a table of six are freed, the table shrinks to five and only 3 stays free.
  std::erase_if(free_links, [&](uint16_t id) { return id >= links.size(); });
  // The next sweep waits until the live links have doubled, so its walk over the whole history is
  // spread over many new links: 1000 survivors set it at 2000, 100 at the minimum of 256.
  links_sweep_at = std::max(first_link_sweep, 2 * links_live);
  count_texts(text_bytes(), true);
  ++links_version;
}

// Gives equal links the same id. It returns 0, no link, when the link is too long, the ids have
// run out or the budget refuses it; the text is then printed without a link.
uint16_t Terminal::intern_link(std::string_view link) {
  // Terminals keep links of a few KiB at most; a longer one is dropped.
  if (link.size() > max_link_bytes) return 0;
  const size_t hash = std::hash<std::string_view>{}(link);
  for (auto [it, last] = link_ids.equal_range(hash); it != last; ++it)
    if (*links[it->second] == link) return it->second;
  // Sweeps either because enough links have gathered or because no id is left. Slot 0 is taken by
  // "no link", hence the > in the size check.
  if (links_live >= std::max(first_link_sweep, links_sweep_at) || (free_links.empty() && links.size() > max_links))
    sweep_links();
  if (free_links.empty() && links.size() > max_links) return 0;
  // Counted before it is kept: past the budget, unused links go first.
  const uint64_t need = link.size() + link_overhead;
  if (!count_texts(text_bytes() + need, false)) {
    sweep_links();
    if (!count_texts(text_bytes() + need, false)) return 0;
  }
  // Chosen only after the sweeps, as either may free ids or shrink the table.
  uint16_t id;
  if (!free_links.empty()) {
    id = free_links.back();
    free_links.pop_back();
  } else {
    id = static_cast<uint16_t>(links.size());
  }
  store_link(id, std::string(link));
  ++links_version;
  return id;
}

void Terminal::osc_dispatch(std::string_view body, bool bel) {
  size_t semi = body.find(';');
  int number;
  // Without a semicolon the whole body is taken as the number; a body that does not start with one
  // is ignored.
  if (!parse_uint(body.substr(0, semi), number)) return;
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : body.substr(semi + 1);
  switch (number) {
    case 0:
    case 2:
      title = base::cut_utf8(rest, max_text_bytes);
      count_texts(text_bytes(), true);
      if (on_title) on_title(this, userdata);
      break;
    case 4: {
      // Pairs of index and colour; "?" asks for the colour.
      while (!rest.empty()) {
        size_t a = rest.find(';');
        if (a == std::string_view::npos) break;
        size_t b = rest.find(';', a + 1);
        // The spec ends at the next semicolon or at the end of the body, so "1;?;2;#ff0000" asks
        // for colour 1 and then sets colour 2.
        std::string_view spec = rest.substr(a + 1, b == std::string_view::npos ? b : b - a - 1);
        int idx;
        // A bad index or spec skips only its own pair; the ones after it still apply.
        if (parse_uint(rest.substr(0, a), idx) && idx < 256) {
          ColorRgb rgb;
          if (spec == "?") {
            const ColorRgb& p = palette[idx];
            // The answer ends the way the query did, with BEL or with ESC and a backslash.
            reply("\x1b]4;" + std::to_string(idx) + ";rgb:" + hex16(p.r) + "/" + hex16(p.g) + "/" + hex16(p.b) +
                  (bel ? "\x07" : "\x1b\\"));
          } else if (parse_color_spec(spec, rgb)) {
            palette[idx] = rgb;
            palette_changed[idx] = true;
            mark_all_dirty();
          }
        }
        if (b == std::string_view::npos) break;
        rest.remove_prefix(b + 1);
      }
      break;
    }
    case 104:
      if (rest.empty()) {
        for (int i = 0; i < 256; ++i) palette[i] = detail::default_palette(i);
        palette_changed.fill(false);
      } else {
        while (true) {
          size_t a = rest.find(';');
          int idx;
          // For the last index find gives npos and substr takes all that is left, so it is handled
          // before the loop ends.
          if (parse_uint(rest.substr(0, a), idx) && idx < 256) {
            palette[idx] = detail::default_palette(idx);
            palette_changed[idx] = false;
          }
          if (a == std::string_view::npos) break;
          rest.remove_prefix(a + 1);
        }
      }
      mark_all_dirty();
      break;
    case 7: {
      bool ok;
      std::string path = decode_file_url(rest, ok);
      // A cut folder would name another one: a longer one is ignored.
      if (!ok || path.size() > max_text_bytes) break;
      pwd = std::move(path);
      pwd_set = true;
      count_texts(text_bytes(), true);
      if (on_pwd) on_pwd(this, userdata);
      break;
    }
    case 8: {
      size_t p = rest.find(';');
      if (p == std::string_view::npos) break;
      // An empty URI closes the link. Otherwise the parameters are kept with the URI, so the same
      // URI under "id=1" and "id=2" makes two separate links.
      cur.pen.link = p + 1 == rest.size() ? 0 : intern_link(rest);
      break;
    }
    default: break;
  }
}

void Terminal::dcs_dispatch(const Csi&, std::string_view) {
  // No device control string changes the screen; they are dropped whole.
}

}  // namespace vt
