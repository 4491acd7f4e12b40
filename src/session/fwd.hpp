#pragma once
// The session folder's types for headers that only name them: a header that
// holds a pointer, a reference or a `std::shared_ptr` of one includes this,
// and only the files that use one include its own header.

namespace zezozuzizovu {

// session/frozen.hpp: a session carried over an upgrade, the hand-over's set.
struct CarriedSession;
struct FrozenSessions;
struct SandboxEntry;
// session/pane_state.hpp: a pane's state, asked of its session.
struct PaneStateReply;
// session/registry.hpp, session/events.hpp: the sessions and their events.
class Registry;
class SessionEvents;
// session/proxy_setup.hpp: a session's GitHub proxy.
struct SessionProxySetup;
struct SessionProxyHooks;
// session/pty.hpp: the connection's own road to a PTY.
class InputGate;
// session/channel.hpp: a session's channel and what travels on it.
struct SessionHandle;
class SessionReceiver;
class ViewerSink;
class ViewerStream;

}  // namespace zezozuzizovu
