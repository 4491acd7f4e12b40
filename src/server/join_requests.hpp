#pragma once
// Join requests from inside a session: the task that waits for a person's
// decision and then joins, and what a session-socket connection may see.
#include <utility>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/approval_table.hpp"
#include "daemon/connection.hpp"
#include "proto/approval_info.hpp"
#include "proto/fwd.hpp"

namespace zezozuzizovu {

class PushQueue;

struct DaemonContext;
using SessionInfo = ferrowlight_proto::SessionInfo;

inline constexpr auto approval_time_limit = std::chrono::seconds(180);

struct JoinRequest {
  std::string requester_title;
  std::string target_title;
  std::vector<std::string> command;
  std::shared_ptr<DaemonContext> context;
  std::shared_ptr<PushQueue> pushes;
  uint64_t requester = 0;
  uint64_t target = 0;
  uint16_t cols = 0;
  uint16_t rows = 0;
  // The connection that asked: the screen is booked in its share.
  uint64_t booker = 0;
  // Shorter in tests.
  std::chrono::milliseconds limit = approval_time_limit;
  // Registered already by the request loop (which refuses one too many at
  // once); absent: the task registers it.
  std::optional<std::pair<ApprovalInfo, base::OneshotReceiver<bool>>> registered;
};

// Registers the request, waits for the decision or the limit, joins when
// allowed, and reports to the requester through `pushes`.
boost::asio::awaitable<void> request_approval(JoinRequest request);

// A session-socket connection sees its own session and those granted to it.
bool session_visible(const DaemonContext& context, uint64_t own, uint64_t id);
std::vector<SessionInfo> visible_sessions(const DaemonContext& context, const ConnectionOrigin& origin);

}  // namespace zezozuzizovu
