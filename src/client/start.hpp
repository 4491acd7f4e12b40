#pragma once
// Starting the daemon in the background when none answers, and the check
// whether one does.
#include <utility>

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/state_home.hpp"

namespace zezozuzizovu {

enum class Agent { claude, codex, gemini, opencode };

// The exact, case-sensitive command name of an agent; none for anything else.
std::optional<Agent> parse_agent(std::optional<std::string_view> name);
std::string_view agent_name(Agent agent);

// True when a Unix stream connection to the answer path is accepted; no
// hello is exchanged.
boost::asio::awaitable<bool> daemon_is_running(const StateHome& home);

// Starts `start` of this executable in a session of its own with both
// output streams appended to <home>/daemon.log, and waits until it accepts
// connections. Does nothing when a daemon already answers.
boost::asio::awaitable<void> start_daemon(const StateHome& home, bool sandboxed, bool kvm);

// A path as text, each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string path_text_lossy(const std::string& raw);

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string describe_wait_status(int status);

// The last `count` lines of `text` joined by "\n" (a "\r" before a line end
// is dropped).
std::string log_tail(std::string_view text, size_t count);

}  // namespace zezozuzizovu
