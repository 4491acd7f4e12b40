#pragma once
#include <string>
#include <string_view>

namespace ruletide {

// `s` in double quotes with backslash escapes (\" \\ \n \r \t \0, other control
// characters as \u{..}), the form refusal texts quote outside input in. Bytes
// that are not UTF-8 are written as \x.. escapes.
std::string debug_quoted(std::string_view s);

}  // namespace ruletide
