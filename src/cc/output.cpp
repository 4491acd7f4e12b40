#include "cc/output.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace zezozuzizovu {

void escape_output(std::span<const uint8_t> bytes, std::string& out) {
  // Escapes are plain ASCII, so only the stretches between them can hold
  // invalid UTF-8; each stretch is decoded as it stands.
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t b = bytes[i];
    if (b >= 0x20 && b != 0x5C) continue;
    if (i > start) append_lossy_utf8(bytes.subspan(start, i - start), out);
    const char esc[4] = {'\\', char('0' + (b >> 6)), char('0' + ((b >> 3) & 7)), char('0' + (b & 7))};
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
