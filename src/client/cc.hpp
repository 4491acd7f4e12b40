#pragma once
// `cc`: the control connection switched to tmux control mode, with
// standard input and output joined to it.
#include <boost/asio/awaitable.hpp>

#include "cli/commands.hpp"
#include "core/state_home.hpp"

namespace zezozuzizovu {

boost::asio::awaitable<void> cmd_cc(const StateHome& home, commands::Cc cmd);

// Copies `in` to the socket and the socket to `out` until the daemon ends
// the stream. The end of `in` only ends the sending side, so replies to
// what was sent still arrive.
void pump_control_mode(int socket_fd, int in_fd, int out_fd);

}  // namespace zezozuzizovu
