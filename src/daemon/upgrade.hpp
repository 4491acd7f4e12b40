#pragma once
// The in-place upgrade: the candidate is checked and probed, every session
// frozen, the local connections parked, the state written, the client
// answered, and the launcher thread replaces the process image. Until that
// exec succeeds the daemon can always carry on with its own executable.
#include <utility>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/state_home.hpp"
#include "session/fwd.hpp"

namespace p2p {
class Endpoint;
}

namespace zezozuzizovu {

struct CarriedConnection;
struct HandoffState;

struct DaemonContext;
struct UpgradeRequest;

inline constexpr auto probe_time_limit = std::chrono::seconds(20);
inline constexpr auto parking_wait = std::chrono::seconds(3);
// Sessions wait for the parking: a connection that parks is seen at once.
inline constexpr auto parking_poll = std::chrono::milliseconds(1);
inline constexpr auto endpoint_close_wait = std::chrono::seconds(3);

// The hidden query a candidate answers with the hand-over format it reads.
inline constexpr std::string_view handoff_format_query = "--handoff-format";

// The candidate's version text: `path --version`, within `limit`, with a
// leading program name taken off.
std::string probe_version(const std::string& path, std::chrono::milliseconds limit = probe_time_limit);
// The hand-over format the candidate reads (`path --handoff-format`);
// fails for one that does not read ours.
void probe_handoff_format(const std::string& path, std::chrono::milliseconds limit = probe_time_limit);

// Freezes every session and gathers the rest of the state; on a failure
// after the freeze the sessions run again. The version is left empty and
// there are no connections yet.
HandoffState gather_handoff_state(const Registry& registry, DaemonContext& context, int control_socket);

// Takes every parked connection out of the context for the hand-over state:
// their records, copies made close-on-exec by the parking and cleared here,
// and (into `keep_alive`) what keeps each connection open until the exec.
std::vector<CarriedConnection> take_parked_connections(DaemonContext& context,
                                                       std::vector<std::shared_ptr<void>>& keep_alive);

// Serves one upgrade request; true only when the exec failed after the
// endpoint was closed (the caller binds a new one). Does not return when
// the successor runs.
boost::asio::awaitable<bool> serve_upgrade(UpgradeRequest request, StateHome home, Registry registry,
                                           std::shared_ptr<DaemonContext> context, p2p::Endpoint endpoint,
                                           int control_socket);

}  // namespace zezozuzizovu
