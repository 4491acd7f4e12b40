/*
 * Parses JSON with a callback that counts events and watches depth, so both limits act during the
 * parse and not after it.
 */
#include "ruletide/json_reader.hpp"

#include <fmt/format.h>

namespace ruletide {

namespace {
struct json_too_deep {};
}  // namespace

std::variant<nlohmann::json, std::string> read_json(std::string_view text, const Budget& budget) {
  using nlohmann::json;
  size_t events = 0;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json&) {
    // The depth given at a start event counts the enclosing containers, so 128 nested arrays pass
    // and the 129th throws.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= max_json_depth)
      throw json_too_deep{};
    if (++events % 4096 == 0) budget.check();
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), cb);
  } catch (const json_too_deep&) {
    return fmt::format("nesting deeper than {} levels", max_json_depth);
  } catch (const json::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace ruletide
