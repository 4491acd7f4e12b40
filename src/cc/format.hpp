#pragma once
// tmux formats: `##`, `#{name}`, `#{?cond,a,b}`, `T:`/`E:` and option
// names, over the variables of a control-mode client and one of its windows.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cc/control.hpp"
#include "session/fwd.hpp"

namespace zezozuzizovu {

struct FormatContext {
  const ControlClient* client = nullptr;
  std::optional<uint64_t> window;
  // Only when the command fetched it (format_needs_pane_state).
  const PaneStateReply* pane_state = nullptr;
  // The bytes the reply may still take, shared by the expansions of one
  // reply; without it each expansion has the whole reply budget.
  uint64_t* room = nullptr;
};

// An expansion that would pass the reply budget: it stops there, and the
// command answers with this as its error.
struct FormatOverBudget : std::runtime_error {
  FormatOverBudget();
};

// Throws FormatOverBudget rather than grow past the reply budget.
std::string expand_format(std::string_view format, const FormatContext& ctx);
// Whether the format names a variable of the pane's terminal state.
bool format_needs_pane_state(std::string_view format);
inline std::string digit_string(bool b) { return b ? "1" : "0"; }

}  // namespace zezozuzizovu
