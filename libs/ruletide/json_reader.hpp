#pragma once
// JSON from request bodies: nesting and time are bounded, errors are texts.
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "ruletide/budget.hpp"

namespace ruletide {

inline constexpr int max_json_depth = 128;

// The value, or the reader's message.
std::variant<nlohmann::json, std::string> read_json(std::string_view text, const Budget& budget);

}  // namespace ruletide
