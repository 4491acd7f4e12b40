#pragma once
// Bringing carried sessions back after a hand-over: their snapshots decoded
// into screens, and a session rebuilt around its screen.
#include <vector>

#include "session/events.hpp"
#include "session/fwd.hpp"
#include "vt/handles.hpp"

namespace zezozuzizovu {

// Reads and decodes every carried snapshot, side by side; the first
// failure, in carried order, is "session {}'s snapshot" over its cause.
// Changes nothing, so a failure still lets the upgrade fall back.
std::vector<vt::TerminalPtr> decode_carried_snapshots(const std::vector<CarriedSession>& sessions);

// Rebuilds one frozen session around its carried PTY master and snapshot,
// with fresh threads; it keeps its id and does not announce Created.
SessionHandle restore_session(CarriedSession carried, vt::TerminalPtr screen, const SessionEvents& events);

}  // namespace zezozuzizovu
