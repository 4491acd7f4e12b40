/*
 * Lowers ASCII letters by byte range, whatever the locale, so UTF-8 sequences survive.
 */
#include "ruletide/text.hpp"

namespace ruletide {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace ruletide
