/*
 * Each function formats one line from its arguments and keeps no state; session names, titles and
 * messages pass through clean_value first, and pane bytes through escape_output.
 */
#include "cc/notify.hpp"

#include <fmt/format.h>

#include "cc/output.hpp"
#include "core/text.hpp"

namespace zezozuzizovu {

std::string notify_session_changed(std::string_view session_name) {
  return fmt::format("%session-changed $0 {}", clean_value(session_name));
}

std::string notify_window_add(uint64_t window) { return fmt::format("%window-add @{}", window); }

std::string notify_window_close(uint64_t window) { return fmt::format("%window-close @{}", window); }

std::string notify_window_renamed(uint64_t window, std::string_view title) {
  // The name is the line's last word, so its backslashes are doubled.
  std::string name;
  // Cleaning comes before doubling, so a\b, if cleaning leaves it alone, is sent as a\\b.
  for (char ch : clean_value(title)) {
    name += ch;
    if (ch == '\\') name += '\\';
  }
  return fmt::format("%window-renamed @{} {}", window, name);
}

std::string notify_layout_change(uint64_t window, uint16_t cols, uint16_t rows, bool current) {
  // The window's number also serves as its pane's: window 5 at 80x24 gives b262,80x24,0,0,5, sent
  // in both layout fields. When not current, the line ends in a space.
  const std::string layout = window_layout(cols, rows, window);
  return fmt::format("%layout-change @{} {} {} {}", window, layout, layout, current ? "*" : "");
}

std::string notify_pause(uint64_t pane) { return fmt::format("%pause %{}", pane); }

std::string notify_continue(uint64_t pane) { return fmt::format("%continue %{}", pane); }

std::string notify_message(std::string_view text) { return fmt::format("%message {}", clean_value(text)); }

std::string notify_exit(std::string_view reason) { return fmt::format("%exit {}", reason); }

std::string output_line(uint64_t pane, std::span<const uint8_t> chunk, bool extended) {
  // The prefix goes in first and escape_output appends after it, so a line feed from pane 3 gives
  // %output %3 \012.
  std::string line = extended ? fmt::format("%extended-output %{} 0 : ", pane) : fmt::format("%output %{} ", pane);
  escape_output(chunk, line);
  return line;
}

}  // namespace zezozuzizovu
