#pragma once
// Join requests waiting for a person: one table per daemon, kept in memory
// only (a hand-over starts a new daemon with none and ids from 1).
#include <utility>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/broadcast.hpp"
#include "base/oneshot.hpp"
#include "proto/records.hpp"
#include "proto/reply.hpp"

namespace zezozuzizovu {

using ApprovalInfo = ferrowlight_proto::ApprovalInfo;
using ApprovalEvents = base::Broadcast<ferrowlight_proto::ViewerMessage>;

inline constexpr size_t approval_event_slots = 64;
inline constexpr std::string_view reason_requester_gone = "requester gone";
inline constexpr std::string_view reason_timeout = "timeout";

class PendingApprovals {
 public:
  PendingApprovals() : events_(approval_event_slots) {}

  // Takes the next id, stamps the time and inserts the request; the
  // receiver gets the decision. Announces approvalRequested.
  std::pair<ApprovalInfo, base::OneshotReceiver<bool>> register_request(uint64_t requester,
                                                                         std::string requester_title,
                                                                         uint64_t target, std::string target_title);
  // Ascending id.
  std::vector<ApprovalInfo> list() const;
  // False when the id is not pending; whoever removes it settles it.
  bool resolve(uint64_t id, bool allow, std::string_view reason);
  // Refuses every request that `session` made ("requester gone").
  void forget_session(uint64_t session);
  // Removes the request unsettled; announces it refused with `reason`.
  void withdraw(uint64_t id, std::string_view reason);

  ApprovalEvents::Receiver subscribe() const { return events_.subscribe(); }

 private:
  struct Entry {
    ApprovalInfo info;
    base::OneshotSender<bool> decision;
  };
  mutable std::mutex mu_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Entry> pending_;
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
