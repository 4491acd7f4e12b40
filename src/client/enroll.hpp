#pragma once
// `enroll` (a certificate for a client machine's key, or the scp command of
// the relay flow) and `ssh-proxy` (the ProxyCommand of enrolled clients).
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/commands.hpp"
#include "core/state_home.hpp"

namespace zezozuzizovu {

boost::asio::awaitable<void> cmd_enroll(const StateHome& home, commands::Enroll cmd);
boost::asio::awaitable<void> cmd_ssh_proxy(std::string endpoint_id);

// What the scp flow prints around the daemon's command.
std::string scp_flow_text(std::string_view ttl, bool read_only, std::string_view command, std::string_view machine);

}  // namespace zezozuzizovu
