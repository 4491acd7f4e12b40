#pragma once
// The registry's shared table, for the files that implement the registry.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "session/channel.hpp"
#include "session/proxy_setup.hpp"
#include "session/registry.hpp"

namespace zezozuzizovu {

struct Registry::State {
  explicit State() : events(session_event_slots) {}
  mutable std::mutex table;
  std::map<uint64_t, SessionHandle> sessions;
  std::map<uint64_t, SandboxEntry> sandboxes;
  std::map<uint64_t, SocketEntry> sockets;
  uint64_t next_session_id = 1;
  // From the start of a freeze until the resume, creations are refused;
  // a freeze first waits for the ones already under way.
  bool upgrading = false;
  int creating = 0;
  std::condition_variable creations_done;
  SessionEvents events;
  mutable std::mutex handler_mu;  // always taken before `table`
  std::optional<SessionSocketHandler> socket_handler;
  std::shared_ptr<const SessionProxyHooks> proxy_hooks;  // under handler_mu
  std::optional<JoinSettings> join;
  std::shared_ptr<const ferrowlight_sandbox::SandboxContext> sandbox_context;
};
// Ends a counted creation when it goes out of scope, waking a freeze
// that waits for it.
struct Registry::CreationDone {
  State& s;
  explicit CreationDone(State& state) : s(state) {}
  CreationDone(const CreationDone&) = delete;
  CreationDone& operator=(const CreationDone&) = delete;
  ~CreationDone() {
    std::lock_guard lk(s.table);
    --s.creating;
    s.creations_done.notify_all();
  }
};

}  // namespace zezozuzizovu
