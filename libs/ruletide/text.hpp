#pragma once
// Small text helpers of the component.
#include <string>
#include <string_view>

namespace ruletide {

// `s` with A-Z lowered and every other byte kept.
std::string ascii_lower(std::string_view s);

}  // namespace ruletide
