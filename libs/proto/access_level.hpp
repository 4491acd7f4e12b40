#pragma once
// What a viewer may do: read and write, or only read.
#include <cstdint>
#include <optional>
#include <string_view>

namespace ferrowlight_proto {

enum class AccessLevel : uint16_t { ReadWrite = 0, ReadOnly = 1 };
// Headers that only hold a level declare the enum opaquely and leave it
// value-initialised.
static_assert(AccessLevel{} == AccessLevel::ReadWrite);

// nullopt for a value outside the two levels.
std::optional<AccessLevel> access_level_from(uint16_t value);
// "ReadWrite" or "ReadOnly".
std::string_view access_level_name(AccessLevel level);

}  // namespace ferrowlight_proto
