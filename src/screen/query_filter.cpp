#include "screen/query_filter.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

#include "base/text.hpp"
#include "vt/cell.hpp"

namespace zezozuzizovu {

namespace {

using vt::detail::Csi;

constexpr uint8_t esc = 0x1b;
// A held sequence that starts with NUL carries a parser skipping one too
// long to hold: its discard state follows.
constexpr uint8_t discard_mark = 0x00;

// The number an OSC starts with, or -1.
int osc_number(std::string_view body) {
  size_t end = body.find(';');
  if (end == std::string_view::npos) end = body.size();
  if (end == 0 || end > 4) return -1;
  int number = 0;
  for (char c : body.substr(0, end)) {
    if (c < '0' || c > '9') return -1;
    number = number * 10 + (c - '0');
  }
  return number;
}

// A parameter that is only "?" asks for a value.
bool osc_query(std::string_view body) {
  for (size_t at = body.find(';'); at != std::string_view::npos;) {
    size_t next = body.find(';', at + 1);
    if (body.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1) == "?")
      return true;
    at = next;
  }
  return false;
}

bool parse_index(std::string_view text, int& out) {
  if (text.empty() || text.size() > 3) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return out < 256;
}

}  // namespace

bool terminal_string_safe(std::string_view body) {
  for (size_t pos = 0; pos < body.size();) {
    const auto b = static_cast<uint8_t>(body[pos]);
    if (b >= 0x20 && b < 0x7f) {
      ++pos;
      continue;
    }
    const auto c = b < 0x80 ? std::nullopt : base::utf8_next(body, pos);
    if (!c || c->first < 0xa0) return false;
    pos += c->second;
  }
  return true;
}

namespace {

// The controls that draw: bell, backspace, tabs and line feeds, carriage
// return and the two shifts; and CAN, which ends nothing here (no sequence
// reaches the terminal unfinished) but may begin a repaint. ENQ asks for
// the answerback and goes.
constexpr bool passed_control(uint8_t c) { return (c >= 0x07 && c <= 0x0f) || c == 0x18; }

// The length of the UTF-8 character at `p` when it is one and no C1
// control, else 0 (also when it is cut off by the end).
inline size_t text_char_length(const uint8_t* p, size_t n) {
  const auto c = base::utf8_next(std::string_view(reinterpret_cast<const char*>(p), n), 0);
  // U+0080..U+009F are the C1 controls; ASCII is the caller's.
  if (!c || c->first < 0xa0) return 0;
  return c->second;
}

// Whether the emulator keeps DEC private mode `n`: only those go to the
// terminal, as a repaint gives them back and a detach takes them away.
bool kept_dec_mode(int n) {
  switch (n) {
    case 1: case 6: case 7: case 12: case 25: case 47: case 66: case 69:
    case 1000: case 1002: case 1003: case 1004: case 1005: case 1006: case 1015:
    case 1047: case 1049: case 2004:
      return true;
    default:
      return false;
  }
}

// The CSI finals without leader or intermediate that draw whatever their
// parameters: moves, erases, inserts and deletes, scrolling, tabs, SGR, the
// region and margins, the saved cursor.
constexpr bool drawing_final(uint8_t final) {
  switch (final) {
    case '@': case 'A': case 'B': case 'C': case 'D': case 'E': case 'F': case 'G':
    case 'H': case 'I': case 'J': case 'K': case 'L': case 'M': case 'P': case 'S':
    case 'X': case 'Z': case '`': case 'a': case 'b': case 'd': case 'e': case 'f':
    case 'g': case 'm': case 'r': case 's':
      return true;
    default:
      return false;
  }
}

constexpr auto drawing_finals = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = drawing_final(static_cast<uint8_t>(b));
  return table;
}();

bool drawing_csi(const Csi& c) {
  if (c.final == 'T') return c.n <= 1;  // more parameters start a mouse highlight
  if (c.final == 'u') return c.n == 0;  // with parameters: a keyboard protocol
  return drawing_finals[c.final];
}

// The length of a CSI at `p` that passes as read whatever is in it: no
// leader or intermediate, a drawing final, and parameters too short to
// reach the emulator's caps (SGR and cursor moves: most sequences), so no
// longer than a held sequence may be. 0 for any other, which quick_form and
// the parser read in full.
inline size_t drawing_csi_length(const uint8_t* p, size_t n) {
  if (n < 3 || p[1] != '[') return 0;
  size_t k = 2, digits = 0, params = 1;
  for (; k < n; ++k) {
    const uint8_t b = p[k];
    if (b >= '0' && b <= '9') {
      if (++digits == 5) return 0;  // may be past the largest value
    } else if (b == ';' || b == ':') {
      digits = 0;
      if (++params == Csi::max_params) return 0;
    } else {
      break;
    }
  }
  return k < n && drawing_finals[p[k]] ? k + 1 : 0;
}

void append_params(const Csi& c, std::vector<uint8_t>& out) {
  char text[8];
  for (int i = 0; i < c.n; ++i) {
    if (i > 0) out.push_back(c.is_sub(i) ? ':' : ';');
    if (c.p[i] < 0) continue;
    const auto end = std::to_chars(text, text + sizeof text, c.p[i]).ptr;
    out.insert(out.end(), text, end);
  }
}

}  // namespace

QueryFilter::QueryFilter() { parser_.set_limit(query_hold_limit); }

QueryFilter::State QueryFilter::state() const {
  State s{{}, false, alternate_, origin_, false, false, {}};
  if (const uint8_t discard = parser_.discard_state()) {
    s.held = {discard_mark, discard};
  } else {
    const std::string_view held = parser_.held();
    s.held.assign(held.begin(), held.end());
  }
  if (palette_.any()) {
    s.palette.assign(32, 0);
    for (size_t i = 0; i < 256; ++i)
      if (palette_[i]) s.palette[i / 8] = static_cast<uint8_t>(s.palette[i / 8] | (1u << (i % 8)));
  }
  return s;
}

void QueryFilter::set_state(State s) {
  parser_.reset();
  std::string_view held(reinterpret_cast<const char*>(s.held.data()), s.held.size());
  if (held.size() == 2 && s.held[0] == discard_mark) {
    parser_.restore({}, s.held[1]);
  } else if (!held.empty() && held.size() < query_hold_limit) {
    (void)parser_.restore(held, 0);  // anything but one unfinished sequence starts afresh
  } else if (s.passing_string || s.dropping_string) {
    // From a filter that streamed long strings: the rest of it goes.
    parser_.restore({}, s.passing_string ? 0x05 : 0x25);
  }
  alternate_ = s.alternate_screen;
  origin_ = s.origin_mode;
  palette_.reset();
  for (size_t i = 0; i < 256 && i / 8 < s.palette.size(); ++i)
    if (s.palette[i / 8] & (1u << (i % 8))) palette_.set(i);
}

void QueryFilter::note_palette(std::string_view body) {
  const int number = osc_number(body);
  size_t semi = body.find(';');
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : body.substr(semi + 1);
  if (number == 104 && rest.empty()) {
    palette_.reset();
    return;
  }
  // 4: index;colour pairs; 104: indices.
  const bool set = number == 4;
  for (bool first = true; !rest.empty(); first = !first) {
    size_t end = rest.find(';');
    std::string_view item = rest.substr(0, end);
    int index = 0;
    if ((!set || first) && parse_index(item, index)) {
      if (set) palette_.set(static_cast<size_t>(index));
      else palette_.reset(static_cast<size_t>(index));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

void QueryFilter::write_palette_reset(std::vector<uint8_t>& out) {
  if (palette_.none()) return;
  static constexpr std::string_view start = "\x1b]104";
  out.insert(out.end(), start.begin(), start.end());
  for (size_t i = 0; i < 256; ++i) {
    if (!palette_[i]) continue;
    std::string number = ";" + std::to_string(i);
    out.insert(out.end(), number.begin(), number.end());
  }
  out.push_back(esc);
  out.push_back('\\');
  palette_.reset();
}

void QueryFilter::reset() { parser_.reset(); }

void QueryFilter::print_ascii(const uint8_t* text, size_t len) { out_.insert(out_.end(), text, text + len); }

void QueryFilter::print(char32_t cp) {
  utf8_.clear();
  base::append_utf8(cp, utf8_);
  append(utf8_);
}

void QueryFilter::append(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }

void QueryFilter::execute(uint8_t c0) {
  if (passed_control(c0)) out_.push_back(static_cast<uint8_t>(c0));
}

QueryFilter::Pass QueryFilter::esc_pass(uint8_t inter, uint8_t final) {
  if (inter == 0) {
    switch (final) {
      case 'c':  // RIS
        alternate_ = origin_ = false;
        return Pass::as_read;
      case '7': case '8': case 'D': case 'E': case 'H': case 'M':
      case 'N': case 'O': case 'n': case 'o': case '=': case '>':
        return Pass::as_read;
      default:
        return Pass::drop;  // DECID asks; the rest does nothing the emulator keeps
    }
  }
  if (inter >= '(' && inter <= '+') {
    // As the emulator reads it: anything but DEC graphics and UK is ASCII.
    return final == '0' || final == 'A' || final == 'B' ? Pass::as_read : Pass::rewritten;
  }
  return inter == '#' && final == '8' ? Pass::as_read : Pass::drop;
}

void QueryFilter::esc_dispatch(uint8_t inter, uint8_t final) {
  const Pass pass = esc_pass(inter, final);
  if (pass == Pass::drop) return;
  out_.push_back(esc);
  if (inter) out_.push_back(inter);
  out_.push_back(pass == Pass::rewritten ? 'B' : final);
}

void QueryFilter::mode_change(const Csi& c) {
  const bool dec = c.leader == '?';
  const bool on = c.final == 'h';
  Csi kept = c;
  kept.n = 0;
  kept.sub = 0;
  for (int i = 0; i < c.n; ++i) {
    const int m = c.p[i];
    if (m < 0 || (dec ? !kept_dec_mode(m) : m != 4 && m != 20)) continue;
    if (dec && m == 6) origin_ = on;
    if (dec && (m == 47 || m == 1047 || m == 1049)) alternate_ = on;
    kept.p[kept.n++] = m;
  }
  if (kept.n == 0) return;
  append(dec ? "\x1b[?" : "\x1b[");
  append_params(kept, out_);
  out_.push_back(c.final);
}

QueryFilter::Pass QueryFilter::csi_pass(const Csi& c) {
  // Only the modes the emulator keeps go.
  if ((c.final == 'h' || c.final == 'l') && !c.inter && (c.leader == 0 || c.leader == '?')) return Pass::rewritten;
  // Every other leader asks or sets what the emulator does not keep
  // (keyboard protocols among them); so do the intermediates but these two.
  bool passes = false;
  if (c.leader == 0 && c.inter == 0) passes = drawing_csi(c);
  else if (c.leader == 0 && c.inter == ' ') passes = c.final == 'q' && c.at(0, 0) <= 6;  // cursor style
  else if (c.leader == 0 && c.inter == '!') passes = c.final == 'p';  // soft reset
  if (!passes) return Pass::drop;
  if (c.inter == '!') origin_ = false;
  return Pass::as_read;
}

void QueryFilter::write_csi(const Csi& c) {
  append("\x1b[");
  append_params(c, out_);
  if (c.inter) out_.push_back(c.inter);
  out_.push_back(c.final);
}

void QueryFilter::csi_dispatch(const Csi& c) {
  const Pass pass = csi_pass(c);
  if (pass == Pass::rewritten) mode_change(c);
  else if (pass == Pass::as_read) write_csi(c);
}

void QueryFilter::osc_dispatch(std::string_view body, bool bel) {
  // What of the OSCs draws the session's screen: palette changes and their
  // resets, and hyperlinks. Titles, the clipboard, the working directory,
  // notifications, the terminal's own colours and fonts stay in the session.
  const int number = osc_number(body);
  if (number != 4 && number != 104 && number != 8) return;
  if (!terminal_string_safe(body) || (number != 8 && osc_query(body))) return;
  if (number != 8) note_palette(body);
  append("\x1b]");
  append(body);
  append(bel ? "\x07" : "\x1b\\");
}

// Device control strings never pass (one may even carry sequences for a
// terminal further out).
void QueryFilter::dcs_dispatch(const Csi&, std::string_view) {}

namespace {

// The plain forms most output is made of, read here as the parser reads
// them (same transitions, no state left behind): ESC with at most one
// intermediate and a final, and a CSI of a leader, parameters, at most one
// intermediate and a final with nothing else inside. The length of the one
// at `p` (an ESC), its parts in `c` and `csi` (false for an ESC form); 0
// for anything else, and for a sequence cut off by the end of the read:
// those are the parser's.
size_t quick_form(const uint8_t* p, size_t n, Csi& c, bool& csi) {
  if (n < 2) return 0;
  size_t k = 1;
  if (p[1] != '[') {
    if (p[k] >= 0x20 && p[k] <= 0x2f) c.inter = p[k++];
    if (k == n || p[k] < 0x30 || p[k] > 0x7e) return 0;
    c.final = p[k];
    if (!c.inter && (c.final == ']' || c.final == 'P' || c.final == 'X' || c.final == '^' || c.final == '_')) return 0;
    csi = false;
    return k + 1;
  }
  k = 2;
  if (k < n && p[k] >= 0x3c && p[k] <= 0x3f) c.leader = p[k++];
  const size_t limit = std::min(n, query_hold_limit);
  while (k < limit && c.param_byte(p[k])) ++k;
  if (k < limit && p[k] >= 0x20 && p[k] <= 0x2f) c.inter = p[k++];
  if (k >= limit || p[k] < 0x40 || p[k] > 0x7e) return 0;
  c.final = p[k];
  csi = true;
  return k + 1;
}

// A parameter past what the emulator reads: the sequence goes as the
// emulator read it.
bool capped(const Csi& c) {
  if (c.n >= Csi::max_params) return true;
  for (int i = 0; i < c.n; ++i)
    if (c.p[i] >= Csi::max_value) return true;
  return false;
}

}  // namespace

// What passes from `p` just as it is: text, the controls that draw and the
// plain forms that pass as read. Stops before anything else and before a
// character or sequence cut off at the end.
size_t QueryFilter::pass_run(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    if (b >= 0x20 && b < 0x7f) {
      i += vt::detail::printable_run(p + i, n - i);
    } else if (b == esc) {
      if (const size_t drawing = drawing_csi_length(p + i, n - i)) {
        i += drawing;
        continue;
      }
      Csi c;
      bool csi = false;
      const size_t length = quick_form(p + i, n - i, c, csi);
      if (length == 0 || (csi ? csi_pass(c) != Pass::as_read || capped(c) : esc_pass(c.inter, c.final) != Pass::as_read))
        break;
      i += length;
    } else if (b < 0x80) {
      if (!passed_control(b)) break;
      ++i;
    } else {
      const size_t len = text_char_length(p + i, n - i);
      if (len == 0) break;
      i += len;
    }
  }
  return i;
}

// A plain form at `p` that does not pass as read (see pass_run), dropped or
// written as it goes; false for one that is the parser's.
bool QueryFilter::quick_sequence(const uint8_t* p, size_t n, size_t& length) {
  Csi c;
  bool csi = false;
  length = quick_form(p, n, c, csi);
  if (length == 0) return false;
  if (!csi) {
    esc_dispatch(c.inter, c.final);
    return true;
  }
  const Pass pass = csi_pass(c);
  if (pass == Pass::rewritten) mode_change(c);
  else if (pass == Pass::as_read && capped(c)) write_csi(c);
  else if (pass == Pass::as_read) append({reinterpret_cast<const char*>(p), length});
  return true;
}

void QueryFilter::filter(std::vector<uint8_t>& data) {
  auto in_ground = [&] { return parser_.held().empty() && parser_.discard_state() == 0; };
  const uint8_t* p = data.data();
  const size_t n = data.size();
  bool ground = in_ground();
  size_t i = ground ? pass_run(p, n) : 0;
  if (i == n) return;
  // What passes goes into a buffer of its own, which then takes the place
  // of the output's (that one is kept for the next call).
  out_.assign(p, p + i);
  while (i < n) {
    size_t length = 0;
    if (ground && p[i] == esc && quick_sequence(p + i, n - i, length)) {
      i += length;
    } else {
      // The parser up to the next ESC, where a plain form may begin again.
      const void* next = i + 1 < n ? std::memchr(p + i + 1, esc, n - i - 1) : nullptr;
      const size_t to = next ? static_cast<size_t>(static_cast<const uint8_t*>(next) - p) : n;
      parser_.write(p + i, to - i);
      i = to;
      ground = in_ground();
      if (!ground) continue;
    }
    const size_t run = pass_run(p + i, n - i);
    out_.insert(out_.end(), p + i, p + i + run);
    i += run;
  }
  data.swap(out_);
}

}  // namespace zezozuzizovu
