/*
 * Copies Cap'n Proto texts, lists and byte ranges into owned standard containers, and string lists
 * back into a message, so that what is read no longer depends on the received frame. The list and
 * optional readers both go through text_to_string, so its UTF-8 check covers them too. The last
 * two functions build base::Error values and leave the throwing to their caller.
 */
#include "proto/text.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace ferrowlight_proto {

std::string text_to_string(capnp::Text::Reader text) {
  std::string_view view(text.begin(), text.size());
  if (!base::valid_utf8(view)) throw base::Error("text is not valid UTF-8");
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
  // Passing pointer and length keeps an item with an embedded zero byte whole.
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
