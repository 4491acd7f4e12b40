/*
 * Decodes, validates, trims, cuts and escapes UTF-8 held in byte strings that may be malformed.
 * utf8_next() is the strict decoder under most of it: callers step by the length it returns and
 * decide for themselves what to do with a byte it refuses. Lossy decoding has its own scanner,
 * because it must know how long an invalid part is, which a plain refusal does not tell. The
 * functions share no state, and those returning a string_view point into the caller's bytes, which
 * must outlive the result.
 */
#include "base/text.hpp"

#include <fmt/format.h>

namespace base {

// Requires i < s.size(), as the lead byte is read unchecked. The lead gives the length and top
// bits, and each continuation byte adds six more: E2 9C 93 starts with 2, becomes 0x9C, then
// 0x2713, with length 3.
std::optional<std::pair<char32_t, size_t>> utf8_next(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return std::pair{char32_t(c), size_t(1)};
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
  else return std::nullopt;
  if (i + len > s.size()) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // `min` is the smallest value that needs this length, so overlong forms fail: C0 AF decodes to
  // 0x2F, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

std::optional<std::pair<char32_t, size_t>> utf8_prev(std::string_view s, size_t end) {
  if (end == 0) return std::nullopt;
  // Steps back over at most three continuation bytes to a possible lead, then decodes forward from
  // there.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto cp = utf8_next(s, start);
  // The character must end exactly at `end`. For "a\x80" the walk reaches 'a', whose length 1
  // stops short of `end`, so the stray byte is refused.
  if (!cp || start + cp->second != end) return std::nullopt;
  return cp;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto cp = utf8_next(s, i);
    if (!cp) return false;
    i += cp->second;
  }
  return true;
}

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid sequence at s[i], or 0; `bad` gets the length of the
// maximal invalid subpart to replace.
size_t valid_sequence(std::string_view s, size_t i, size_t& bad) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  // A byte that can start no sequence is replaced alone.
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  // Bounds for the second byte only. Narrowing them after E0 and F0 excludes overlong forms, after
  // ED surrogates, and after F4 values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < need; ++k) {
    const unsigned char lower = k == 1 ? lo : 0x80;
    const unsigned char upper = k == 1 ? hi : 0xBF;
    if (i + k >= s.size() || b(k) < lower || b(k) > upper) {
      // The k bytes before the mismatch were a valid prefix and share one replacement: E2 9C 'x'
      // gives 2, while E0 80 gives 1, since 80 is already out of range.
      bad = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

void append_lossy_utf8(std::string_view s, std::string& out) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII are the common case and are copied whole.
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    if (j > i) {
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    size_t bad = 1;
    const size_t n = valid_sequence(s, i, bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append(replacement);
      // `bad` is at least 1, so the loop always advances; the byte that broke the sequence is
      // examined again as a possible lead.
      i += bad;
    }
  }
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_lossy_utf8(s, out);
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    auto cp = utf8_next(s, begin);
    if (!cp || !is_white_space(cp->first)) break;
    begin += cp->second;
  }
  while (end > begin) {
    auto cp = utf8_prev(s, end);
    // utf8_prev() sees all of `s`, so this check keeps the end from moving past `begin`.
    if (!cp || end - cp->second < begin || !is_white_space(cp->first)) break;
    end -= cp->second;
  }
  return s.substr(begin, end - begin);
}

std::string_view trim_ascii_space(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Broken bytes are replaced one by one, unlike in lossy_utf8(): a truncated E2 9C becomes two
// U+FFFD here and one there.
std::string quoted_literal(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto cp = utf8_next(s, i);
    if (!cp) {
      out += replacement;
      ++i;
      continue;
    }
    switch (const char32_t c = cp->first) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        else out.append(s.substr(i, cp->second));
    }
    i += cp->second;
  }
  return out + "\"";
}

size_t utf8_cut_length(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s.size();
  // s[end] is the first byte left out, and it exists because s is longer than max_bytes. For "ab",
  // E2 9C 93, "c" and a limit of 4, it is 93; the loop goes back to E2 and returns 2.
  size_t end = max_bytes;
  // Back to the first byte of the character that would be split.
  while (end > 0 && utf8_continuation(s[end])) --end;
  return end;
}

std::string cut_utf8(std::string_view s, size_t max_bytes) { return std::string(s.substr(0, utf8_cut_length(s, max_bytes))); }

namespace {

// Marks and overrides that change the order in which the rest of a line is
// shown (a name that reads backwards), and the separators that end a line.
bool reorders_text(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string printable_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto cp = utf8_next(s, i);
    if (!cp) {
      out += replacement;
      ++i;
      continue;
    }
    const char32_t c = cp->first;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || reorders_text(c)) out += replacement;
    else out.append(s.substr(i, cp->second));
    i += cp->second;
  }
  return out;
}

size_t incomplete_utf8_tail(std::string_view s) {
  // A sequence is at most four bytes: its lead is among the last three.
  const size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto lead = static_cast<uint8_t>(s[n - back]);
    if (lead < 0x80) return 0;
    // A continuation byte: the lead is further back. Three of them in a row end the loop with 0,
    // as after a whole four-byte character.
    if (lead < 0xC0) continue;
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (need <= back) return 0;
    // Cut short and valid so far: completed with the smallest continuation
    // its lead allows, it is a whole character.
    std::string whole(s.substr(n - back));
    // With only the lead present the second byte must suit it: E0 80 and F0 80 would be overlong
    // and hide a valid start.
    if (back == 1) whole += lead == 0xE0 ? '\xA0' : lead == 0xF0 ? '\x90' : '\x80';
    whole.resize(need, '\x80');
    // After E2 9C the padded E2 9C 80 decodes, so 2 is returned; ED A0 pads to a surrogate and
    // gives 0.
    return utf8_next(whole, 0) ? back : 0;
  }
  return 0;
}

}  // namespace base
