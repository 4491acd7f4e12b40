#pragma once
// tmux options as a control-mode client sees them: a fixed table of server
// options (the daemon has none of its own to change) and the client's own
// `@` options, per session and per pane.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cc/control.hpp"

namespace zezozuzizovu {

std::optional<std::string> cc_option_value(std::string_view name);

CommandResult cc_show_options(ControlClient& client, const std::vector<std::string>& words);
CommandResult cc_set_option(ControlClient& client, const std::vector<std::string>& words);

}  // namespace zezozuzizovu
