#include "screen/query_filter.hpp"

#include <cstring>
#include <string_view>

namespace zezozuzizovu {

namespace {

constexpr uint8_t kEsc = 0x1b;
constexpr uint8_t kBel = 0x07;

// Colour (4, 5, 10-19) and clipboard (52) requests carry "?" as a parameter.
bool osc_query(std::string_view body) {
  size_t semi = body.find(';');
  if (semi == std::string_view::npos || semi == 0 || semi > 2) return false;
  int number = 0;
  for (char c : body.substr(0, semi)) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  if (!(number == 4 || number == 5 || (number >= 10 && number <= 19) || number == 52)) return false;
  for (size_t at = semi; at != std::string_view::npos;) {
    size_t next = body.find(';', at + 1);
    if (body.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1) == "?")
      return true;
    at = next;
  }
  return false;
}

}  // namespace

void QueryFilter::reset() {
  held_.clear();
  passing_string_ = false;
}

QueryFilter::Kind QueryFilter::classify_csi(const uint8_t* p, const uint8_t* end, size_t& length) {
  const uint8_t* q = p + 2;
  uint8_t leader = 0;
  if (q < end && *q >= '<' && *q <= '?') leader = *q++;
  int first = -1;
  int value = -1;
  bool first_done = false;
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
      if (!first_done) first = value, first_done = true;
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
  if (!first_done) first = value;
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
    case 't':  // the window reports
      query = !inter && !leader &&
              (first == 11 || first == 13 || first == 14 || first == 15 || first == 16 || first == 18 ||
               first == 19 || first == 20 || first == 21);
      break;
    case 'x': query = !inter && !leader; break;       // DECREQTPARM
    case 'u': query = !inter && leader == '?'; break;  // keyboard protocol flags
    default: break;
  }
  return query ? Kind::query : Kind::plain;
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
  if (q == end) {
    length = static_cast<size_t>(end - p);
    if (length < query_hold_limit) return Kind::partial;
    passing_string_ = true;
    return Kind::plain;
  }
  length = static_cast<size_t>(q - p) + terminator;
  if (length > query_hold_limit || terminator == 0) return Kind::plain;
  std::string_view text(reinterpret_cast<const char*>(body), static_cast<size_t>(q - body));
  bool query = osc ? osc_query(text) : text.starts_with("$q") || text.starts_with("+q");  // DECRQSS, XTGETTCAP
  return query ? Kind::query : Kind::plain;
}

QueryFilter::Kind QueryFilter::classify(const uint8_t* p, const uint8_t* end, size_t& length) {
  if (end - p < 2) {
    length = 1;
    return Kind::partial;
  }
  switch (p[1]) {
    case '[': return classify_csi(p, end, length);
    case ']':
    case 'P': return classify_string(p, end, length);
    case 'Z':  // DECID
      length = 2;
      return Kind::query;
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
  if (passing_string_) {
    size_t at = 0;
    while (at < n && base[at] != kBel && base[at] != kEsc) ++at;
    if (at == n) return;
    passing_string_ = false;
    if (base[at] == kBel) ++at;
    keep(0, at);
    r = at;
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
