/*
 * Upgrade requests from any task go into the main loop's bounded queue, and viewer ids come from
 * one process-wide atomic counter. Joined pairs, live connections and upgrade watchers are
 * separate lists, each changed here under its own mutex. Callbacks run, and removed connection
 * handles die, only after the lock is released.
 */
#include "daemon/context.hpp"
#include "daemon/approval_table.hpp"
#include "daemon/carried.hpp"
#include "p2p/endpoint.hpp"
#include "session/registry.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zezozuzizovu {

DaemonContext::DaemonContext()
    : registry(std::make_unique<Registry>()), approvals(std::make_shared<PendingApprovals>()) {}
DaemonContext::~DaemonContext() = default;

boost::asio::awaitable<void> DaemonContext::send_upgrade_request(UpgradeRequest request) const {
  boost::system::error_code ec;
  // Closing the queue at shutdown fails the send with an error code, which becomes the exception
  // below.
  co_await upgrade_requests->async_send(boost::system::error_code{}, MainEvent(std::move(request)),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) throw base::Error("the daemon is shutting down");
}

namespace {
std::atomic<uint64_t> next_viewer_id{1};
}  // namespace

uint64_t take_viewer_id() { return next_viewer_id.fetch_add(1); }

uint64_t current_viewer_id() { return next_viewer_id.load(); }

void raise_viewer_ids(uint64_t next) {
  uint64_t cur = next_viewer_id.load();
  // A failed exchange reloads `cur`, so ids taken meanwhile count. The counter never drops: at 5,
  // `next` 9 gives 9 and `next` 3 leaves 5.
  while (cur < next && !next_viewer_id.compare_exchange_weak(cur, next)) {
  }
}

void DaemonContext::forget_join_pairs(uint64_t session) {
  std::lock_guard lk(join_pairs_mu);
  std::erase_if(join_pairs, [&](const auto& p) { return p.first == session || p.second == session; });
}

void DaemonContext::add_live_connection(const p2p::Connection& conn) {
  std::lock_guard lk(live_connections_mu);
  live_connections.push_back(conn);
}

std::shared_ptr<std::function<void()>> DaemonContext::watch_upgrade(std::function<void()> wake) {
  auto handle = std::make_shared<std::function<void()>>(std::move(wake));
  std::lock_guard lk(upgrade_watchers_mu);
  // Dropped handles leave their entries behind until the next registration sweeps them.
  std::erase_if(upgrade_watchers, [](const auto& w) { return w.expired(); });
  upgrade_watchers.push_back(handle);
  return handle;
}

void DaemonContext::start_upgrade() {
  // The flag rises before the list is copied: a watcher registered after the copy is not called,
  // but can already see the flag.
  upgrade_in_progress.set(true);
  std::vector<std::shared_ptr<std::function<void()>>> live;
  {
    std::lock_guard lk(upgrade_watchers_mu);
    for (auto& w : upgrade_watchers)
      if (auto f = w.lock()) live.push_back(std::move(f));
  }
  // The strong references keep each callback alive, even if its owner drops the handle meanwhile.
  // Without the lock, a callback may itself call `watch_upgrade`.
  for (auto& f : live) (*f)();
}

void forget_connection(DaemonContext& context, const p2p::Connection& conn) {
  LiveConnections gone;
  {
    std::lock_guard lk(context.live_connections_mu);
    auto it = std::stable_partition(context.live_connections.begin(), context.live_connections.end(),
                                    [&](const p2p::Connection& c) { return !(c == conn); });
    gone.assign(std::make_move_iterator(it), std::make_move_iterator(context.live_connections.end()));
    context.live_connections.erase(it, context.live_connections.end());
  }
  // The removed handles are dropped here, outside the lock.
}

}  // namespace zezozuzizovu
