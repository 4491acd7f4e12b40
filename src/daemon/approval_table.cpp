/*
 * Join requests sit in a map under mu_ until resolve or withdraw takes them out, and whichever
 * removes the entry settles it. Registering stores the sending half of a oneshot and returns the
 * receiving half to the waiting side. resolve sends the decision through it, while withdraw drops
 * it unused; both then announce the outcome on events_. Decisions, events and log lines go out
 * after the lock is released, so a receiver that calls back into the table does not meet a held
 * mutex.
 */
#include "daemon/approval_table.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/log_targets.hpp"
#include "proto/frame.hpp"
#include "proto/viewer_message.hpp"

namespace zezozuzizovu {

namespace vm = ferrowlight_proto::viewer_message;

namespace {

// At most `limit` bytes, cut at a character boundary.
void cut_text(std::string& text, size_t limit) { text.resize(base::utf8_cut_length(text, limit)); }

}  // namespace

PendingApprovals::PendingApprovals() : events_(approval_event_slots) {}
PendingApprovals::~PendingApprovals() = default;

ApprovalEvents::Receiver PendingApprovals::subscribe() const { return events_.subscribe(); }

std::pair<ApprovalInfo, base::OneshotReceiver<bool>> PendingApprovals::register_request(
    uint64_t requester, std::string requester_title, uint64_t target, std::string target_title) {
  std::string refusal;
  auto got = try_register(requester, std::move(requester_title), target, std::move(target_title), refusal);
  if (!got) throw base::Error(refusal);
  return std::move(*got);
}

// `refusal` must be empty on entry: an empty text after the limit checks is what marks the request
// as admitted, so leftover words from an earlier call would turn it away.
std::optional<std::pair<ApprovalInfo, base::OneshotReceiver<bool>>> PendingApprovals::try_register(
    uint64_t requester, std::string requester_title, uint64_t target, std::string target_title,
    std::string& refusal) {
  auto [tx, rx] = base::oneshot<bool>();
  ApprovalInfo info;
  info.requester = requester;
  info.requester_title = std::move(requester_title);
  info.target = target;
  info.target_title = std::move(target_title);
  info.approval_kind = 0;
  {
    // Counting and inserting happen under one lock, so two callers cannot both take the last free
    // place.
    std::lock_guard lk(mu_);
    size_t mine = 0;
    for (const auto& [id, e] : pending_)
      if (e.info.requester == requester) ++mine;
    // With 8 already waiting, a ninth from the same session is refused. This limit is tested
    // first, so its message wins when the table is full as well.
    if (mine >= max_pending_per_requester) {
      refusal = fmt::format("session {} already has {} join requests waiting for an answer; ask again after one is settled",
                            requester, max_pending_per_requester);
    } else if (pending_.size() >= max_pending_approvals) {
      refusal = fmt::format("{} join requests are already waiting for an answer; ask again after one is settled",
                            max_pending_approvals);
    }
    if (refusal.empty()) {
      // The id is taken only after admission, so refused requests use up none.
      info.id = next_id_++;
      info.requested_unix_ms = base::unix_millis();
      pending_.emplace(info.id, Entry{info, std::move(tx)});
    }
  }
  if (!refusal.empty()) {
    // The requester is part of the key, so one session asking in a loop does not use up the log
    // lines of another.
    if (refusals_.admit(log_target::viewer, fmt::format("join requests of session {}", requester)))
      base::log::info(log_target::viewer, "refused: session {} asked to join session {}'s sandbox: {}", requester,
                      target, refusal);
    return std::nullopt;
  }
  base::log::info(log_target::viewer, "session {} asks to join session {}'s sandbox", requester, target);
  // The event takes a copy of `info` before the next line moves it out. The entry is already in
  // the map, so a subscriber may answer before the caller has its receiver.
  events_.send(vm::ApprovalRequested{info});
  return std::make_pair(std::move(info), std::move(rx));
}

std::vector<ApprovalInfo> PendingApprovals::list() const {
  std::vector<ApprovalInfo> out;
  {
    // Only the copying needs the lock; the titles are cut afterwards on the copies, and the stored
    // ones stay whole.
    std::lock_guard lk(mu_);
    out.reserve(pending_.size());
    for (const auto& [id, e] : pending_) out.push_back(e.info);
  }
  if (out.empty()) return out;
  // The budget is shared evenly between two titles per request: 64 requests get 2048 bytes for
  // each title, a single one 131072. The return above keeps an empty list from dividing by zero.
  const size_t each = approval_list_text_budget / (2 * out.size());
  for (auto& info : out) {
    cut_text(info.requester_title, each);
    cut_text(info.target_title, each);
  }
  return out;
}

vm::Approvals PendingApprovals::listing() const {
  vm::Approvals out{list(), 0};
  // What each entry takes on the wire: the struct, and both titles padded
  // to words; half a frame leaves room for the rest of the message.
  auto cost = [](const ApprovalInfo& a) {
    // One byte is added for the terminating NUL, then the sum is rounded up to 8: a title of 5
    // bytes takes 8, one of 8 bytes takes 16.
    auto text = [](const std::string& t) { return (t.size() + 1 + 7) / 8 * 8; };
    return 56 + text(a.requester_title) + text(a.target_title);
  };
  size_t total = 0, kept = 0;
  // Entries are kept from the lowest id up, and the first that does not fit ends the list, even if
  // a later one would be small enough.
  while (kept < out.approvals.size() && total + cost(out.approvals[kept]) <= ferrowlight_proto::max_frame_bytes / 2)
    total += cost(out.approvals[kept++]);
  out.left_out = static_cast<uint32_t>(out.approvals.size() - kept);
  out.approvals.resize(kept);
  return out;
}

bool PendingApprovals::resolve(uint64_t id, bool allow, std::string_view reason) {
  std::optional<Entry> entry;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    // Moving the entry out under the lock gives it to one caller only; a second answer to the same
    // id finds nothing, returns false and announces nothing.
    entry.emplace(std::move(it->second));
    pending_.erase(it);
  }
  (void)entry->decision.send(allow);
  events_.send(vm::ApprovalResolved{id, allow, std::string(reason)});
  return true;
}

void PendingApprovals::forget_session(uint64_t session) {
  // The ids are gathered first because resolve takes mu_ itself and erases from the map. Calling
  // it inside the loop would lock the mutex twice and invalidate the iterator.
  std::vector<uint64_t> ids;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, e] : pending_)
      if (e.info.requester == session) ids.push_back(id);
  }
  // A request answered since the ids were gathered is no longer pending, and resolve then just
  // returns false.
  for (uint64_t id : ids) resolve(id, false, reason_requester_gone);
}

void PendingApprovals::withdraw(uint64_t id, std::string_view reason) {
  std::optional<Entry> entry;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    // An id already settled is passed over in silence, which lets ApprovalGuard call this whenever
    // it is destroyed, after an answer too.
    if (it == pending_.end()) return;
    entry.emplace(std::move(it->second));
    pending_.erase(it);
  }
  entry.reset();  // the decision sender closes unused
  events_.send(vm::ApprovalResolved{id, false, std::string(reason)});
}

uint64_t PendingApprovals::next_id() const {
  std::lock_guard lk(mu_);
  return next_id_;
}

void PendingApprovals::raise_next_id(uint64_t next) {
  std::lock_guard lk(mu_);
  // Taking the larger value keeps ids from being used twice: with the counter at 10, raising it to
  // 7 leaves 10.
  next_id_ = std::max(next_id_, next);
}

}  // namespace zezozuzizovu
