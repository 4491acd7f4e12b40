// Reads policy text into policies. Refuses, with a message that says so, the
// parts of the language this engine leaves out: extension functions and
// methods, templates and entity tags.
#pragma once

#include <string>
#include <string_view>

#include "ruletide/cedar/ast.hpp"

namespace ruletide {

// Policies get the ids policy0, policy1, ... by position; annotations do
// not change them. Throws CedarError with the reason and its position.
PolicySet parse_policies(std::string_view text);

// Decodes UTF-8 into code points; throws CedarError on malformed input.
std::u32string decode_utf8(std::string_view s);

}  // namespace ruletide
