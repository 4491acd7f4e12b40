/*
 * Repairs, decodes, trims and validates UTF-8 text. The lossy functions share valid_sequence,
 * which judges one sequence and says how many bytes to replace if it is broken;
 * incomplete_utf8_tail uses the same answer to tell a sequence cut off by the end of the input
 * from an invalid one. Trimming uses the lenient decoder char_at, while valid_utf8 has its own
 * strict loop and repairs nothing.
 */
#include "core/text.hpp"

#include "base/text.hpp"

namespace zezozuzizovu {

namespace {

// U+FFFD, the replacement character, encoded as UTF-8.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `b`, or 0 when it is
// not one; `bad` gets the length of the maximal invalid prefix to replace.
size_t valid_sequence(std::span<const uint8_t> b, size_t& bad) {
  // The span must not be empty.
  const uint8_t c = b[0];
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    // The second byte's range is narrowed for some leads: after E0 and F0 it excludes overlong
    // forms, after ED the surrogates, and after F4 code points above U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < need; ++i) {
    if (i >= b.size()) {
      // The input ended early, so `bad` is the whole remaining length. incomplete_utf8_tail relies
      // on this.
      bad = i;
      return 0;
    }
    const uint8_t lower = i == 1 ? lo : 0x80;
    const uint8_t upper = i == 1 ? hi : 0xBF;
    if (b[i] < lower || b[i] > upper) {
      // The offending byte is not part of the prefix and is looked at again: in E2 82 41 `bad` is
      // 2, which gives one replacement followed by "A".
      bad = i;
      return 0;
    }
  }
  return need;
}

}  // namespace

void append_lossy_utf8(std::span<const uint8_t> bytes, std::string& out) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII are the common case and are copied whole.
    size_t j = i;
    while (j < bytes.size() && bytes[j] < 0x80) ++j;
    if (j > i) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
      i = j;
      continue;
    }
    size_t bad = 1;
    const size_t n = valid_sequence(bytes.subspan(i), bad);
    if (n) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
    } else {
      out.append(replacement);
      i += bad;
    }
  }
}

// Returns how many bytes at the end begin a sequence that later input could still complete. For a
// text ending in E2 82, the loop skips 82, finds the lead E2 at `back` 2, and valid_sequence
// reports 2 bad bytes, so the result is 2.
size_t incomplete_utf8_tail(std::span<const uint8_t> bytes) {
  // A sequence is at most four bytes: its lead is among the last three.
  const size_t n = bytes.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const uint8_t c = bytes[n - back];
    if (c < 0x80) return 0;
    if (c < 0xC0) continue;
    size_t bad = 1;
    // Valid so far and cut short by the end: only more bytes can tell.
    if (valid_sequence(bytes.subspan(n - back), bad) == 0 && bad == back) return back;
    return 0;
  }
  return 0;
}

std::string lossy_utf8(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_lossy_utf8(bytes, out);
  return out;
}

// Decodes without checking the continuation bytes. `pos` must be inside the text, and `len` is cut
// so that it does not reach past the end.
char32_t char_at(std::string_view s, size_t pos, size_t& len) {
  const auto c = static_cast<uint8_t>(s[pos]);
  if (c < 0x80 || pos + 1 >= s.size()) {
    len = 1;
    return c;
  }
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (pos + n > s.size()) n = s.size() - pos;
  len = n;
  if (n == 1) return c;
  // The shift leaves the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. C2 A0 gives 2, then (2 << 6) | 0x20 = 0xA0.
  char32_t v = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) v = (v << 6) | (static_cast<uint8_t>(s[pos + i]) & 0x3F);
  return v;
}

// The zero-width space U+200B and the byte order mark U+FEFF are not in this set, so trimming
// keeps them.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Returns a view into `s`, which must outlive it. The second loop goes forward and moves `end`
// only past characters that are not spaces: "  a b " gives start 2 and end 5, so "a b". Text of
// spaces alone gives an empty view.
std::string_view trim_unicode(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len = 1;
    if (!is_unicode_space(char_at(s, start, len))) break;
    start += len;
  }
  size_t end = start;
  size_t pos = start;
  while (pos < s.size()) {
    size_t len = 1;
    const bool space = is_unicode_space(char_at(s, pos, len));
    pos += len;
    if (!space) end = pos;
  }
  return s.substr(start, end - start);
}

std::string clean_value(std::string_view s) { return base::printable_text(s); }

}  // namespace zezozuzizovu

namespace zezozuzizovu::cli {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // Counts the continuation bytes only, unlike `need` in valid_sequence, which includes the
    // lead.
    size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    // i + n is the index of the sequence's last byte, so a text cut off within a sequence is
    // invalid.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;  // overlong
    // Beyond Unicode's last code point, or a surrogate, which UTF-8 may not encode.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace zezozuzizovu::cli
