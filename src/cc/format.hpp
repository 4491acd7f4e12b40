#pragma once
// tmux formats: `##`, `#{name}` and `#{?cond,a,b}` over the variables of a
// control-mode client and one of its windows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cc/control.hpp"

namespace zezozuzizovu {

struct FormatContext {
  const ControlClient* client = nullptr;
  std::optional<uint64_t> window;
};

std::string expand_format(std::string_view format, const FormatContext& ctx);

}  // namespace zezozuzizovu
