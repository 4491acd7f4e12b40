#pragma once
// What the registry tells its watchers about sessions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/broadcast.hpp"
#include "proto/session_event.hpp"

namespace zezozuzizovu {

using SessionEvent = ferrowlight_proto::SessionEvent;
namespace session_event = ferrowlight_proto::session_event;

// The debug form of an event: its variant name and payload.
std::string event_debug(const SessionEvent& event);

// (session id, event) as the registry broadcasts it.
using SessionEventItem = std::pair<uint64_t, SessionEvent>;
// A class rather than an alias, so that a header that only names the
// broadcast can declare it.
class SessionEvents : public base::Broadcast<SessionEventItem> {
 public:
  using base::Broadcast<SessionEventItem>::Broadcast;
};
inline constexpr size_t session_event_slots = 1024;

}  // namespace zezozuzizovu
