#pragma once
// Join requests waiting for a person: one table per daemon, kept in memory
// only. A hand-over starts a new daemon with none, but its ids go on from
// the old counter: a box still on a screen never names a new request.
#include <utility>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/broadcast.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "proto/approval_info.hpp"
#include "proto/fwd.hpp"

namespace ferrowlight_proto {
namespace viewer_message {
struct Approvals;
}
}  // namespace ferrowlight_proto

namespace zezozuzizovu {

using ApprovalInfo = ferrowlight_proto::ApprovalInfo;
using ApprovalEvents = base::Broadcast<ferrowlight_proto::ViewerMessage>;

inline constexpr size_t approval_event_slots = 64;
inline constexpr std::string_view reason_requester_gone = "requester gone";
inline constexpr std::string_view reason_timeout = "timeout";
inline constexpr std::string_view reason_not_carried = "daemon upgraded";
// Join requests that may wait at once: from one session, and in all. One
// beyond is refused at once, so a session cannot grow the daemon's memory
// or the approvals list without bound.
inline constexpr size_t max_pending_per_requester = 8;
inline constexpr size_t max_pending_approvals = 64;
// What the titles of a listApprovals reply may take together.
inline constexpr size_t approval_list_text_budget = 256 * 1024;

class PendingApprovals {
 public:
  PendingApprovals();
  ~PendingApprovals();

  // Takes the next id, stamps the time and inserts the request; the
  // receiver gets the decision. Announces approvalRequested.
  // Throws base::Error with the refusal when too many are pending.
  std::pair<ApprovalInfo, base::OneshotReceiver<bool>> register_request(uint64_t requester,
                                                                         std::string requester_title,
                                                                         uint64_t target, std::string target_title);
  // The same; nothing, with `refusal` set, when the requester or the daemon
  // has as many pending as they may.
  std::optional<std::pair<ApprovalInfo, base::OneshotReceiver<bool>>> try_register(
      uint64_t requester, std::string requester_title, uint64_t target, std::string target_title,
      std::string& refusal);
  // Ascending id, the titles cut so that the list fits one reply frame.
  std::vector<ApprovalInfo> list() const;
  // The listApprovals reply: the list, less what would not fit one frame,
  // and the count of those left out.
  ferrowlight_proto::viewer_message::Approvals listing() const;
  // False when the id is not pending; whoever removes it settles it.
  bool resolve(uint64_t id, bool allow, std::string_view reason);
  // Refuses every request that `session` made ("requester gone").
  void forget_session(uint64_t session);
  // Removes the request unsettled; announces it refused with `reason`.
  void withdraw(uint64_t id, std::string_view reason);

  ApprovalEvents::Receiver subscribe() const;

  // The id the next request gets; raised, never lowered, to a carried one.
  uint64_t next_id() const;
  void raise_next_id(uint64_t next);

 private:
  struct Entry {
    ApprovalInfo info;
    base::OneshotSender<bool> decision;
  };
  mutable std::mutex mu_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Entry> pending_;
  // Refused requests come in bursts (a session that asks in a loop): a few
  // lines per requester a minute; the rest are counted, and the count is
  // written with the first refusal after that minute.
  base::log::Repeats refusals_;
  ApprovalEvents events_;
};

// Withdraws its request when dropped, whether the waiting task finished or
// was cancelled; the reason says why nobody decided.
class ApprovalGuard {
 public:
  ApprovalGuard(std::shared_ptr<PendingApprovals> approvals, uint64_t id)
      : approvals_(std::move(approvals)), id_(id) {}
  ApprovalGuard(const ApprovalGuard&) = delete;
  ApprovalGuard& operator=(const ApprovalGuard&) = delete;
  ~ApprovalGuard() { approvals_->withdraw(id_, reason_); }
  void timed_out() { reason_ = reason_timeout; }

 private:
  std::shared_ptr<PendingApprovals> approvals_;
  uint64_t id_;
  std::string reason_{reason_requester_gone};
};

}  // namespace zezozuzizovu
