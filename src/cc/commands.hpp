#pragma once
// Pieces of the command interpreter that stand on their own.
#include <string>
#include <string_view>

namespace zezozuzizovu {

// The formats of list and new-window replies when the client gives none.
inline constexpr std::string_view list_sessions_format = "#{session_name}: #{session_windows} windows";
inline constexpr std::string_view list_windows_format =
    "#{window_index}: #{window_name} (#{window_panes} panes) [#{window_width}x#{window_height}] [layout "
    "#{window_layout}] #{window_id}#{?window_active, (active),}";
inline constexpr std::string_view list_panes_format =
    "#{pane_index}: [#{pane_width}x#{pane_height}] #{pane_id}#{?pane_active, (active),}";
inline constexpr std::string_view list_clients_format = "#{client_name}: $0";
inline constexpr std::string_view new_window_format = "#{session_name}:#{window_index}";

// The bytes a tmux key word stands for ("Enter", "C-c", "M-x", or itself).
std::string key_name_bytes(std::string_view word);
// The text without its ESC [ sequences.
std::string strip_csi(std::string_view text);

}  // namespace zezozuzizovu
