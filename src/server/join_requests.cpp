/*
 * Takes one join request from a session to its outcome, and filters which sessions a requester may
 * see. request_approval registers the request unless the caller already has, waits for a decision
 * or the limit, then runs the join and answers through the push queue. A successful join adds the
 * pair (requester, new session) to join_pairs under its mutex; session_visible looks pairs up in
 * that same set, and visible_sessions filters the registry's list with it.
 */
#include "server/join_requests.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "proto/session_info.hpp"
#include "server/pipes.hpp"
#include "server/viewer.hpp"
#include "core/log_targets.hpp"
#include "daemon/context.hpp"
#include "session/registry.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
namespace vm = ferrowlight_proto::viewer_message;
using ferrowlight_proto::ErrorCode;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

void push(const std::shared_ptr<PushQueue>& pushes, ferrowlight_proto::ViewerMessage message) {
  // A requester that has gone is not told.
  (void)pushes->push(PipePush{std::move(message), nullptr, 0});
}


}  // namespace

asio::awaitable<void> request_approval(JoinRequest r) {
  auto approvals = r.context->approvals;
  if (!r.registered) {
    std::string refusal;
    r.registered = approvals->try_register(r.requester, r.requester_title, r.target, r.target_title, refusal);
    if (!r.registered) {
      push(r.pushes, vm::Error{ErrorCode::Refused, refusal});
      co_return;
    }
  }
  auto [info, decision] = std::move(*r.registered);
  bool allowed = false;
  {
    // Leaving this block undecided withdraws the request, so it cannot stay pending after the task
    // ends.
    ApprovalGuard guard(approvals, info.id);
    asio::steady_timer timer(co_await asio::this_coro::executor, r.limit);
    auto got = co_await (decision.recv() || timer.async_wait(asio::use_awaitable));
    // Cancelled with its connection: the guard says "requester gone".
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    // Index 0 is the decision; an empty one is handled like the timer and ends in refusal.
    if (got.index() == 0 && std::get<0>(got)) allowed = *std::get<0>(got);
    else guard.timed_out();
  }
  if (!allowed) {
    push(r.pushes, vm::Error{ErrorCode::Refused, "the join was not approved"});
    co_return;
  }
  // A request for 0 by 0 becomes 2 columns by 1 row.
  const uint16_t cols = std::max<uint16_t>(r.cols, 2);
  const uint16_t rows = std::max<uint16_t>(r.rows, 1);
  std::optional<SessionInfo> joined;
  std::string failure;
  try {
    joined = co_await r.context->registry->join_sandbox_blocking(r.target, r.command, cols, rows, r.booker);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!joined) {
    push(r.pushes, vm::Error{ErrorCode::Failed, failure});
    co_return;
  }
  {
    std::lock_guard lk(r.context->join_pairs_mu);
    // Insert before the push: a requester acting on JoinGranted at once must already pass
    // session_visible.
    r.context->join_pairs.insert({r.requester, joined->id});
  }
  push(r.pushes, vm::JoinGranted{joined->id});
}

bool session_visible(const DaemonContext& context, uint64_t own, uint64_t id) {
  if (id == own) return true;
  std::lock_guard lk(context.join_pairs_mu);
  return context.join_pairs.contains({own, id});
}

std::vector<SessionInfo> visible_sessions(const DaemonContext& context, const ConnectionOrigin& origin) {
  auto all = context.registry->list_session_infos();
  // An origin other than a session gets the unfiltered list.
  if (auto* s = std::get_if<origin::Session>(&origin))
    std::erase_if(all, [&](const SessionInfo& info) { return !session_visible(context, s->id, info.id); });
  return all;
}

}  // namespace zezozuzizovu
