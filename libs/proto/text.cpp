#include "proto/text.hpp"

#include <fmt/format.h>

namespace ferrowlight_proto {

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return false;
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string text_to_string(capnp::Text::Reader text) {
  std::string_view view(text.begin(), text.size());
  if (!is_utf8(view)) throw base::Error("text is not valid UTF-8");
  return std::string(view);
}

std::optional<std::string> text_to_optional_string(capnp::Text::Reader text) {
  auto s = text_to_string(text);
  if (s.empty()) return std::nullopt;
  return s;
}

std::vector<std::string> read_text_list(capnp::List<capnp::Text>::Reader list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (auto text : list) out.push_back(text_to_string(text));
  return out;
}

void write_text_list(capnp::List<capnp::Text>::Builder list, std::span<const std::string> items) {
  FL_INVARIANT(list.size() == items.size(), "the list was created with one element per item");
  for (size_t i = 0; i < items.size(); ++i) list.set(i, capnp::Text::Reader(items[i].data(), items[i].size()));
}

std::vector<uint8_t> data_to_bytes(capnp::Data::Reader data) { return {data.begin(), data.end()}; }

std::vector<uint8_t> copy_bytes(std::span<const uint8_t> frame) { return {frame.begin(), frame.end()}; }

base::Error not_in_schema(uint16_t value) {
  return base::errorf("enum value or union discriminant {} was not present in the schema", value);
}

base::Error capnp_error(const kj::Exception& e) {
  return base::Error(fmt::format("capnp: {}", e.getDescription().cStr()));
}

}  // namespace ferrowlight_proto
