#pragma once
// The daemon-wide state every listener and client connection shares: the
// registry, the token key, the ticket minter, the upgrade channel and the
// lists an upgrade drains.
#include <utility>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/error.hpp"
#include "base/oneshot.hpp"
#include "base/watch.hpp"
#include "daemon/connection.hpp"
#include "session/fwd.hpp"

namespace p2p {
class Connection;
}

namespace zezozuzizovu {

class GithubManager;
class PendingApprovals;
struct TokenKey;
struct CarriedProxy;
struct ParkedConnection;
namespace ssh {
struct SshCa;
}

inline constexpr std::string_view daemon_version = "0.0.1";

// The candidate's version text, or the error that ended the upgrade.
using UpgradeAnswer = std::variant<std::string, base::Error>;

struct UpgradeRequest {
  std::string file_name;
  base::OneshotSender<UpgradeAnswer> reply;
  // After a started hand-over: why this daemon carries on after all, for
  // the client that waits for it. Dropped unsent when the exec succeeds.
  std::optional<base::OneshotSender<base::Error>> fell_back;
};

// What wakes the daemon's main loop. The upgrade channel and the loop's
// other events share one queue, so the loop waits on one thing.
namespace main_event {
struct Shutdown {};
// The endpoint of that generation closed; one replaced after a failed
// upgrade closes without ending the daemon.
struct EndpointClosed {
  uint64_t generation = 0;
};
}  // namespace main_event
using MainEvent = std::variant<main_event::Shutdown, main_event::EndpointClosed, UpgradeRequest>;
using MainEvents = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, MainEvent)>;
// Bounded: a sender waits while this many events are queued.
inline constexpr size_t main_event_slots = 64;

// Approved joins: (requesting session, target session).
using JoinPairs = std::set<std::pair<uint64_t, uint64_t>>;
using LiveConnections = std::vector<p2p::Connection>;

struct DaemonContext {
  // A fresh registry and approval table; the rest as initialised below.
  DaemonContext();
  ~DaemonContext();

  // The daemon's runtime, on which listeners start their tasks.
  boost::asio::any_io_executor runtime;
  std::string version;
  std::string hostname;
  // The state directory; no session may take it (or "/") as its workspace.
  std::filesystem::path home;
  // Always absent in this daemon; copied into what clients are told.
  std::optional<std::vector<std::string>> extra;
  // Never null; held by pointer so that the context's users need not see
  // the registry.
  std::unique_ptr<Registry> registry;
  std::shared_ptr<const TokenKey> token_key;
  // A MintTicket (core/tokens.hpp).
  std::function<std::string(AccessLevel, uint64_t)> ticket_minter;
  std::shared_ptr<MainEvents> upgrade_requests;
  // The client request server; every listener hands its connections to it.
  ServeConnection serve_connection;
  // Control mode, for a local client that asks for it; absent, it is not
  // served.
  ServeControlMode serve_control_mode;
  // The SSH authority (the identity key) and the server that serves SSH
  // connections; without the server they are refused.
  std::shared_ptr<const ssh::SshCa> ssh_ca;
  ServeSsh serve_ssh;
  // The program name client texts run (their ProxyCommand).
  std::string program;
  base::Watch<bool> upgrade_in_progress{false};
  // Only a daemon with sandboxed sessions has one.
  std::shared_ptr<GithubManager> github;
  // The part of a hand-over that other daemon parts carry (today the GitHub
  // proxy: its listener and the sessions' proxy passwords); whoever starts
  // such a part sets it. Called once the sessions are frozen.
  std::function<std::optional<CarriedProxy>()> carry_proxy;
  // Reads what a successor's start-up reads again (the GitHub policy, the
  // proxy CA) and throws what would stop it; an upgrade asks before it
  // freezes anything.
  std::function<void()> check_restart;

  // Join requests waiting for a person; not carried across a hand-over.
  std::shared_ptr<PendingApprovals> approvals;
  // Those that were pending when the hand-over state was written: each
  // carried client is told they were settled.
  std::vector<uint64_t> approvals_not_carried;
  // How long a join request waits for a decision (shorter in tests).
  std::chrono::milliseconds approval_limit = std::chrono::seconds(180);
  mutable std::mutex join_pairs_mu;
  JoinPairs join_pairs;
  mutable std::mutex live_connections_mu;
  LiveConnections live_connections;
  // Told when the upgrade flag rises: each local connection's way to park.
  mutable std::mutex upgrade_watchers_mu;
  std::vector<std::weak_ptr<std::function<void()>>> upgrade_watchers;
  mutable std::mutex parked_connections_mu;
  std::vector<ParkedConnection> parked_connections;
  std::atomic<uint64_t> active_local_connections{0};
  // Per Unix listener (the control socket, each session socket).
  size_t max_connections_per_socket = 256;
  // Control-socket slots past that cap, kept for the user's next commands.
  size_t reserved_local_connections = 8;

  // Queues an upgrade request for the main loop; waits while the queue is
  // full. Throws when the daemon is shutting down.
  boost::asio::awaitable<void> send_upgrade_request(UpgradeRequest request) const;

  // Removes every pair that names `session`, as requester or as target.
  void forget_join_pairs(uint64_t session);
  void add_live_connection(const p2p::Connection& conn);
  // Registers `wake` for the rise of the upgrade flag; it stays registered
  // as long as the returned handle lives.
  std::shared_ptr<std::function<void()>> watch_upgrade(std::function<void()> wake);
  // Raises the upgrade flag and wakes every watcher.
  void start_upgrade();
};

// The process-wide viewer ids, first id 1.
uint64_t take_viewer_id();
// The id the next connection gets.
uint64_t current_viewer_id();
// After a hand-over: ids continue from at least `next`.
void raise_viewer_ids(uint64_t next);

// Drops every entry of `live_connections` that is this same connection.
void forget_connection(DaemonContext& context, const p2p::Connection& conn);

}  // namespace zezozuzizovu
