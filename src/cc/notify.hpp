#pragma once
// The notifications a control-mode client reads between replies, each as
// one line without its line feed: built here only, for the daemon's clients
// and for merged mode alike.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zezozuzizovu {

std::string notify_session_changed(std::string_view session_name);
std::string notify_window_add(uint64_t window);
std::string notify_window_close(uint64_t window);
std::string notify_window_renamed(uint64_t window, std::string_view title);
std::string notify_layout_change(uint64_t window, uint16_t cols, uint16_t rows, bool current);
std::string notify_pause(uint64_t pane);
std::string notify_continue(uint64_t pane);
std::string notify_message(std::string_view text);
std::string notify_exit(std::string_view reason);
// One output chunk as the line of its pane: `%extended-output` once the
// client asked for pausing.
std::string output_line(uint64_t pane, std::span<const uint8_t> chunk, bool extended);

}  // namespace zezozuzizovu
