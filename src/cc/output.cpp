#include "cc/output.hpp"

#include <array>

#include <fmt/format.h>

#include "core/text.hpp"

namespace zezozuzizovu {

namespace {

// What each byte costs in the escaped text: 4 for an escape, 1 for a
// byte copied as it is, 0 for a byte of a multi-byte character.
constexpr std::array<uint8_t, 256> escaped_width = [] {
  std::array<uint8_t, 256> w{};
  for (size_t b = 0; b < 256; ++b) w[b] = b < 0x20 || b == 0x5C ? 4 : b < 0x80 ? 1 : 0;
  return w;
}();

void write_escape(char* w, uint8_t b) {
  w[0] = '\\';
  w[1] = char('0' + (b >> 6));
  w[2] = char('0' + ((b >> 3) & 7));
  w[3] = char('0' + (b & 7));
}

}  // namespace

void escape_output(std::span<const uint8_t> bytes, std::string& out) {
  // Most output is ASCII: its escaped size is known in one pass, and the
  // text is written in place at that size.
  size_t size = 0, other = 0;
  for (const uint8_t b : bytes) {
    size += escaped_width[b];
    other += b >> 7;
  }
  if (other == 0) {
    const size_t base = out.size();
    out.resize(base + size);
    char* w = out.data() + base;
    for (const uint8_t b : bytes) {
      if (escaped_width[b] == 1) {
        *w++ = char(b);
        continue;
      }
      write_escape(w, b);
      w += 4;
    }
    return;
  }
  // Escapes are plain ASCII, so only the stretches between them can hold
  // invalid UTF-8; each stretch is decoded as it stands. Valid text keeps
  // its size.
  out.reserve(out.size() + size + other);
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t b = bytes[i];
    if (escaped_width[b] != 4) continue;
    if (i > start) append_lossy_utf8(bytes.subspan(start, i - start), out);
    char esc[4];
    write_escape(esc, b);
    out.append(esc, 4);
    start = i + 1;
  }
  if (start < bytes.size()) append_lossy_utf8(bytes.subspan(start), out);
}

std::string window_layout(uint16_t cols, uint16_t rows, uint64_t pane) {
  const std::string body = fmt::format("{}x{},0,0,{}", cols, rows, pane);
  uint16_t sum = 0;
  for (unsigned char c : body) {
    sum = uint16_t((sum >> 1) | ((sum & 1) << 15));
    sum = uint16_t(sum + c);
  }
  return fmt::format("{:04x},{}", sum, body);
}

}  // namespace zezozuzizovu
