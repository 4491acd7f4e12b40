#include "screen/query_filter.hpp"

#include <cstring>
#include <string_view>

namespace zezozuzizovu {

namespace {

constexpr uint8_t kEsc = 0x1b;
constexpr uint8_t kBel = 0x07;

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

// What of the OSCs draws the session's screen: palette changes and their
// resets, and hyperlinks. Titles, the clipboard, the working directory,
// notifications, the terminal's own colours and fonts stay in the session.
bool osc_passes(int number) { return number == 4 || number == 104 || number == 8; }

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

QueryFilter::State QueryFilter::state() const {
  State s{held_, string_ == Str::pass, alternate_, origin_, false, string_ == Str::drop, {}};
  if (palette_.any()) {
    s.palette.assign(32, 0);
    for (size_t i = 0; i < 256; ++i)
      if (palette_[i]) s.palette[i / 8] = static_cast<uint8_t>(s.palette[i / 8] | (1u << (i % 8)));
  }
  return s;
}

void QueryFilter::set_state(State s) {
  held_ = std::move(s.held);
  if (held_.size() >= query_hold_limit) held_.clear();  // never more than a request
  string_ = s.dropping_string ? Str::drop : s.passing_string ? Str::pass : Str::none;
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
  out.push_back(kEsc);
  out.push_back('\\');
  palette_.reset();
}

void QueryFilter::reset() {
  held_.clear();
  string_ = Str::none;
}

QueryFilter::Kind QueryFilter::classify_csi(const uint8_t* p, const uint8_t* end, size_t& length) {
  const uint8_t* q = p + 2;
  uint8_t leader = 0;
  if (q < end && *q >= '<' && *q <= '?') leader = *q++;
  int value = -1;
  // Parameters of a mode change, for the two modes followed here.
  int alternate = -1, origin = -1;
  uint8_t inter = 0;
  int modes[16];
  int nmodes = 0;
  for (; q < end && *q >= 0x30 && *q <= 0x3f; ++q) {
    if (*q >= '0' && *q <= '9') {
      value = (value < 0 ? 0 : value) * 10 + (*q - '0');
      if (value > 99999) value = 99999;
    } else if (*q == ';') {
      if (nmodes < 16) modes[nmodes++] = value;
      value = -1;
    }
  }
  for (; q < end && *q >= 0x20 && *q <= 0x2f; ++q) inter = *q;
  if (q == end) {
    length = static_cast<size_t>(end - p);
    return length < query_hold_limit ? Kind::partial : Kind::plain;
  }
  length = static_cast<size_t>(q - p);
  if (*q < 0x40 || *q > 0x7e) return Kind::plain;  // not a CSI the terminal finishes
  ++length;
  if (nmodes < 16) modes[nmodes++] = value;
  const uint8_t final = *q;
  if (leader == '?' && !inter && (final == 'h' || final == 'l')) {
    const bool on = final == 'h';
    for (int i = 0; i < nmodes; ++i) {
      if (modes[i] == 6) origin = on;
      if (modes[i] == 47 || modes[i] == 1047 || modes[i] == 1049) alternate = on;
    }
    if (origin >= 0) origin_ = origin;
    if (alternate >= 0) alternate_ = alternate;
    return Kind::plain;
  }
  bool query = false;
  switch (final) {
    case 'c': query = !inter && (leader == 0 || leader == '>' || leader == '='); break;  // DA1-3
    case 'n': query = !inter && (leader == 0 || leader == '?'); break;                  // DSR, CPR
    case 'p': query = inter == '$'; break;                                              // DECRQM
    case 'q': query = !inter && leader == '>'; break;                                   // XTVERSION
    case 't':  // window operations, reports and the title stack: the user's window is not the session's
      query = !inter;
      break;
    case 'x': query = !inter && !leader; break;       // DECREQTPARM
    case 'u': query = !inter && leader == '?'; break;  // keyboard protocol flags
    default: break;
  }
  return query ? Kind::removed : Kind::plain;
}

QueryFilter::Kind QueryFilter::classify_string(const uint8_t* p, const uint8_t* end, size_t& length) {
  const bool osc = p[1] == ']';
  const uint8_t* body = p + 2;
  const uint8_t* q = body;
  size_t terminator = 0;
  for (; q < end; ++q) {
    if (*q == kBel && osc) {
      terminator = 1;
      break;
    }
    if (*q == 0x18 || *q == 0x1a) break;  // CAN, SUB: abandoned
    if (*q == kEsc) {
      if (q + 1 == end) {
        q = end;
        break;
      }
      if (q[1] == '\\') terminator = 2;
      break;
    }
  }
  std::string_view text(reinterpret_cast<const char*>(body), static_cast<size_t>(q - body));
  // Only an OSC that draws passes; device control and application strings
  // never do (a DCS may even carry sequences for a terminal further out).
  const bool passes = osc && osc_passes(osc_number(text));
  if (q == end) {
    length = static_cast<size_t>(end - p);
    if (length < query_hold_limit) return Kind::partial;
    string_ = passes ? Str::pass : Str::drop;
    return passes ? Kind::plain : Kind::removed;
  }
  length = static_cast<size_t>(q - p) + terminator;
  if (!passes || osc_query(text)) return Kind::removed;
  if (terminator != 0 && osc_number(text) != 8) note_palette(text);
  return Kind::plain;
}

QueryFilter::Kind QueryFilter::classify(const uint8_t* p, const uint8_t* end, size_t& length) {
  if (end - p < 2) {
    length = 1;
    return Kind::partial;
  }
  switch (p[1]) {
    case '[': return classify_csi(p, end, length);
    case ']':
    case 'P':
    case 'X':
    case '^':
    case '_': return classify_string(p, end, length);
    case 'Z':  // DECID
      length = 2;
      return Kind::removed;
    case 'c':  // RIS
      alternate_ = origin_ = false;
      length = 2;
      return Kind::plain;
    default:
      length = 1;
      return Kind::plain;
  }
}

void QueryFilter::filter(std::vector<uint8_t>& data) {
  if (!held_.empty()) {
    data.insert(data.begin(), held_.begin(), held_.end());
    held_.clear();
  }
  uint8_t* base = data.data();
  const size_t n = data.size();
  size_t r = 0, w = 0;
  auto keep = [&](size_t from, size_t len) {
    if (w != from) std::memmove(base + w, base + from, len);
    w += len;
  };
  if (string_ != Str::none) {
    size_t at = 0;
    while (at < n && base[at] != kBel && base[at] != kEsc && base[at] != 0x18 && base[at] != 0x1a) ++at;
    const bool drop = string_ == Str::drop;
    if (at == n) {
      if (drop) data.clear();
      return;
    }
    string_ = Str::none;
    if (base[at] == kBel) ++at;
    if (!drop) keep(0, at);
    r = at;
    // The terminator of a dropped string goes with it.
    if (drop && r + 1 < n && base[r] == kEsc && base[r + 1] == '\\') r += 2;
  }
  while (r < n) {
    const void* found = std::memchr(base + r, kEsc, n - r);
    if (!found) {
      keep(r, n - r);
      r = n;
      break;
    }
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(found) - base);
    keep(r, at - r);
    size_t len = 0;
    const Kind kind = classify(base + at, base + n, len);
    if (kind == Kind::partial) {
      held_.assign(base + at, base + n);
      r = n;
      break;
    }
    if (kind == Kind::plain) keep(at, len);
    r = at + len;
  }
  data.resize(w);
}

}  // namespace zezozuzizovu
