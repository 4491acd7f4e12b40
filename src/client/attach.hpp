#pragma once
// The attached terminal: the user's terminal put onto one session through
// the inline attach of the control connection, in raw mode, with the
// modal prompts painted over it while join requests or a GitHub login wait.
#include <utility>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "client/client.hpp"
#include "core/state_home.hpp"

namespace zezozuzizovu {

struct InlineAttach {
  std::shared_ptr<DaemonConnection> session_connection;
  std::shared_ptr<DaemonConnection> event_connection;  // host only; may be null
};

namespace attach_end {
struct Ended {
  std::string reason;
};
struct Lost {};
// A terminating signal arrived; the terminal is restored, then it is raised again.
struct Signalled {
  int signo = 0;
};
}  // namespace attach_end
using AttachEnd = std::variant<attach_end::Ended, attach_end::Lost, attach_end::Signalled>;

// Larger sizes from the daemon are taken as this; nothing real is wider.
inline constexpr uint16_t max_terminal_dimension = 4096;
// What a snapshot announcement may reserve up front; more is appended as it comes.
inline constexpr size_t snapshot_reserve_limit = size_t{4} << 20;

std::string session_exited_message(uint64_t session_id, std::optional<int32_t> status);

// The reading and painting ends of the user's terminal.
struct TerminalIo {
  int in_fd = 0;
  int out_fd = 1;
};

boost::asio::awaitable<InlineAttach> open_inline_attach(const StateHome& home, uint64_t session_id,
                                                        TerminalIo io = {});

// Attaches this terminal until it detaches or the session ends; restores
// the terminal and writes the final line before it returns.
boost::asio::awaitable<void> attach_session(const StateHome& home, uint64_t session_id, TerminalIo io = {});

}  // namespace zezozuzizovu
