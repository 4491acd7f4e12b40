/*
 * Decodes the text one UTF-8 character at a time, escapes what would end the quotes or break the
 * line, and copies the rest unchanged.
 */
#include "ruletide/quote.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace ruletide {

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto next = base::utf8_next(s, i);
    if (!next) {
      // Only one byte is consumed, so decoding resumes right after it; a lone 0xff becomes \xff.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    auto [cp, len] = *next;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0))
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
        else
          out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace ruletide
