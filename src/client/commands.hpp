#pragma once
// The client side of every subcommand but `start`: one connection, one
// request, the answer on standard output; `attach` and `run` stay on the
// terminal.
#include <utility>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/commands.hpp"
#include "proto/fwd.hpp"
#include "proto/records.hpp"
#include "core/state_home.hpp"

namespace zezozuzizovu {

struct RunRequest {
  std::vector<std::string> session_command;
  ferrowlight_proto::SessionOptions session_options;
  std::optional<std::string> cwd;
  std::optional<uint64_t> in_session;
  StateHome home;
  bool sandboxed = false;
};

// The `ls` table: a header line, then one line per session.
std::string format_session_table(const std::vector<ferrowlight_proto::SessionInfo>& sessions);
std::string format_approvals(const std::vector<ferrowlight_proto::ApprovalInfo>& approvals, uint32_t left_out = 0);

// `ticket`'s link: the base without trailing "#", "#t=" and the ticket,
// then "&ai=" and the percent-encoded proxy URL when one is given.
std::string default_web_client_url(const std::optional<std::string>& url);
std::string ai_proxy_param(const std::optional<std::string>& ai_proxy);
std::string ticket_link(std::string_view base, std::string_view ticket, const std::optional<std::string>& ai_proxy);
// A new ticket from the running daemon, as that link.
boost::asio::awaitable<std::string> mint_ticket_link(const StateHome& home, bool read_only, uint64_t ttl,
                                                     const std::optional<std::string>& url,
                                                     const std::optional<std::string>& ai_proxy);

// The three lines `rotate-key` prints after rotating.
std::string rotation_report(std::string_view new_id, std::string_view old_id, bool daemon_running,
                            std::string_view program);

// The current directory as text (bytes that are not UTF-8 replaced), or
// none when it cannot be read.
std::optional<std::string> current_dir_text();

boost::asio::awaitable<void> run_session(RunRequest request);
boost::asio::awaitable<void> cli_main(StateHome home, Commands command, bool launcher);

// Runs `main` on a runtime of its own until it finishes; what is left
// running then (a blocked read of standard input) is abandoned.
void block_on(std::function<boost::asio::awaitable<void>()> main);

}  // namespace zezozuzizovu
