#include "daemon/approval_table.hpp"

#include <chrono>

namespace zezozuzizovu {

namespace vm = ferrowlight_proto::viewer_message;

namespace {

uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

std::pair<ApprovalInfo, base::OneshotReceiver<bool>> PendingApprovals::register_request(
    uint64_t requester, std::string requester_title, uint64_t target, std::string target_title) {
  auto [tx, rx] = base::oneshot<bool>();
  ApprovalInfo info;
  info.requester = requester;
  info.requester_title = std::move(requester_title);
  info.target = target;
  info.target_title = std::move(target_title);
  info.approval_kind = 0;
  {
    std::lock_guard lk(mu_);
    info.id = next_id_++;
    info.requested_unix_ms = now_unix_ms();
    pending_.emplace(info.id, Entry{info, std::move(tx)});
  }
  events_.send(vm::ApprovalRequested{info});
  return {std::move(info), std::move(rx)};
}

std::vector<ApprovalInfo> PendingApprovals::list() const {
  std::lock_guard lk(mu_);
  std::vector<ApprovalInfo> out;
  out.reserve(pending_.size());
  for (const auto& [id, e] : pending_) out.push_back(e.info);
  return out;
}

bool PendingApprovals::resolve(uint64_t id, bool allow, std::string_view reason) {
  std::optional<Entry> entry;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    entry.emplace(std::move(it->second));
    pending_.erase(it);
  }
  (void)entry->decision.send(allow);
  events_.send(vm::ApprovalResolved{id, allow, std::string(reason)});
  return true;
}

void PendingApprovals::forget_session(uint64_t session) {
  std::vector<uint64_t> ids;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, e] : pending_)
      if (e.info.requester == session) ids.push_back(id);
  }
  for (uint64_t id : ids) resolve(id, false, reason_requester_gone);
}

void PendingApprovals::withdraw(uint64_t id, std::string_view reason) {
  std::optional<Entry> entry;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    entry.emplace(std::move(it->second));
    pending_.erase(it);
  }
  entry.reset();  // the decision sender closes unused
  events_.send(vm::ApprovalResolved{id, false, std::string(reason)});
}

}  // namespace zezozuzizovu
