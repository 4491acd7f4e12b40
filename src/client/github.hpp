#pragma once
// `github login`, `github logout` and `github status`: host-only commands
// of the command line around the token file.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/state_home.hpp"

namespace zezozuzizovu {

// The refusal of every `github` command inside a sandboxed session.
std::string github_host_only_text();

boost::asio::awaitable<void> github_login(const StateHome& home, bool dangerous);
void github_logout(const StateHome& home);
boost::asio::awaitable<void> cmd_github_status(const StateHome& home);

// The status line for a stored login at `now` (Unix seconds).
std::string describe_token_file(const struct TokenFile& file, uint64_t now);
// The line for a login that waits in the daemon.
std::string describe_waiting_login(const std::string& uri, const std::string& code, uint64_t expires, uint64_t now);

}  // namespace zezozuzizovu
