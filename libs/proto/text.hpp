#pragma once
// Turning received texts and lists into owned values. Every protocol reader
// goes through these, so a text that is not UTF-8 never leaves this layer.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <capnp/blob.h>
#include <capnp/list.h>
#include <kj/exception.h>

#include "base/error.hpp"

namespace ferrowlight_proto {

std::string text_to_string(capnp::Text::Reader text);
// An empty text is an absent value.
std::optional<std::string> text_to_optional_string(capnp::Text::Reader text);
std::vector<std::string> read_text_list(capnp::List<capnp::Text>::Reader list);
void write_text_list(capnp::List<capnp::Text>::Builder list, std::span<const std::string> items);
inline capnp::Text::Reader as_text(const std::string& s) { return {s.c_str(), s.size()}; }
std::vector<uint8_t> data_to_bytes(capnp::Data::Reader data);
inline kj::ArrayPtr<const kj::byte> as_data(std::span<const uint8_t> bytes) {
  return {bytes.data(), bytes.size()};
}
// A received frame's bytes, owned by the caller.
std::vector<uint8_t> copy_bytes(std::span<const uint8_t> frame);

// The decoding error of a union or enumeration value outside the schema.
base::Error not_in_schema(uint16_t value);
// A Cap'n Proto reader failure as a decoding error.
base::Error capnp_error(const kj::Exception& e);

// Runs a reader; a failure of the Cap'n Proto library inside it becomes a
// base::Error with the library's description.
template <class F>
auto decoding(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const kj::Exception& e) {
    throw capnp_error(e);
  }
}

}  // namespace ferrowlight_proto
