#include "daemon/context.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zezozuzizovu {

boost::asio::awaitable<void> DaemonContext::send_upgrade_request(UpgradeRequest request) const {
  boost::system::error_code ec;
  co_await upgrade_requests->async_send(boost::system::error_code{}, MainEvent(std::move(request)),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) throw base::Error("the daemon is shutting down");
}

void DaemonContext::forget_join_pairs(uint64_t session) {
  std::lock_guard lk(join_pairs_mu);
  std::erase_if(join_pairs, [&](const auto& p) { return p.first == session || p.second == session; });
}

void DaemonContext::add_live_connection(const p2p::Connection& conn) {
  std::lock_guard lk(live_connections_mu);
  live_connections.push_back(conn);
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
