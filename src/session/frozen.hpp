#pragma once
// A session as it travels frozen to the next daemon: its record, its
// descriptors, its sandbox and its socket.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/indirect.hpp"
#include "proto/fwd.hpp"

namespace zezozuzizovu {

using SessionInfo = ferrowlight_proto::SessionInfo;

// An exit reported by the child waiter; status absent when waiting failed.
struct PendingExit {
  std::optional<int32_t> status;
};

// One frozen session. Both descriptors belong to the record and are closed
// with it unless a restore takes them over.
struct CarriedSession {
  // Made and ended where the record is complete.
  CarriedSession();
  CarriedSession(CarriedSession&&) noexcept;
  CarriedSession& operator=(CarriedSession&&) noexcept;
  ~CarriedSession();

  base::Indirect<SessionInfo> info;
  std::optional<PendingExit> pending_exit;
  uint64_t id = 0;
  uint64_t output_offset = 0;
  uint32_t child_pid = 0;
  base::UniqueFd pty_fd;       // close-on-exec clear
  base::UniqueFd snapshot_fd;  // memfd "ferrowlight-session-{id}", at its end
  bool exit_announced = false;
  bool pty_closed = false;
};

// How a sandboxed session's sandbox was set up.
struct SandboxEntry {
  std::vector<std::pair<std::string, std::string>> env;
  std::string workspace;
  std::string workspace_inside;
  std::optional<std::string> profile;
  uint32_t init_pid = 0;
  bool owns_sandbox = false;
  // Opened when the init's id is reported; the only way it is signalled.
  std::shared_ptr<base::UniqueFd> init_pidfd;
};

// One session socket as a hand-over carries it.
struct CarriedSocket {
  uint64_t session_id = 0;
  base::UniqueFd fd;  // a plain duplicate of the listener, close-on-exec clear
  std::string path;
};

// The registry's content frozen for an upgrade, and what a restore takes
// back after one. Discarding it closes every descriptor it holds.
struct FrozenSessions {
  std::vector<CarriedSession> sessions;  // ascending id
  std::vector<std::pair<uint64_t, SandboxEntry>> sandboxes;
  std::vector<CarriedSocket> sockets;
  uint64_t next_session_id = 1;
};

}  // namespace zezozuzizovu
