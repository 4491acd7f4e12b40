#pragma once
// The hand-over state: everything a daemon passes to the executable that
// replaces it in the same process, encoded into an in-memory file whose
// descriptor survives the exec, together with every descriptor it names.
#include <utility>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "daemon/carried.hpp"
#include "session/frozen.hpp"

namespace capnp {
class MessageReader;
}

namespace zezozuzizovu {

inline constexpr uint32_t handoff_format = 2;
inline constexpr std::string_view handoff_fd_env = "FERROWLIGHT_HANDOFF_FD";
inline constexpr std::string_view handoff_fallback_env = "FERROWLIGHT_HANDOFF_FALLBACK";

// The whole state. Every descriptor in it belongs to it and is closed with
// it, unless the part that restores an item takes the descriptor over.
struct HandoffState {
  uint32_t format = handoff_format;
  std::string executable;  // the writer's image, raw path bytes
  std::string version;
  std::vector<std::string> args;  // without the program name
  FrozenSessions frozen;          // sessions, sandboxes, session sockets, next session id
  std::optional<CarriedProxy> proxy;
  std::vector<std::pair<uint64_t, uint64_t>> join_pairs;
  std::vector<CarriedConnection> connections;
  uint64_t next_viewer_id = 1;
  base::UniqueFd control_socket_fd;
  // 0 from a writer that did not carry it.
  uint64_t next_approval_id = 0;
  std::vector<uint64_t> pending_approval_ids;
};

// A state read back, with the in-memory file it came from; that descriptor
// stays open (close-on-exec) while the state is held, so a fall-back can
// hand the same file to the previous executable.
struct ReadHandoff {
  HandoffState state;
  base::UniqueFd memfd;
};

// Encodes `state` into a new in-memory file "ferrowlight-handoff"; the
// returned descriptor has close-on-exec clear.
base::UniqueFd write_handoff_state(const HandoffState& state);

// Absent when FERROWLIGHT_HANDOFF_FD is not set; removes it from the
// environment. Throws base::Error for a state that cannot be read.
std::optional<ReadHandoff> read_handoff_state();

// The root of a read message as the in-memory record. On failure nothing
// it named is closed: the descriptors still belong to the hand-over.
HandoffState decode_handoff_state(capnp::MessageReader& message);

// What is left of a state that could not be read: enough to go back to
// the executable that wrote it.
struct SalvagedHandoff {
  std::string executable;
  std::vector<std::string> args;
};

// Thrown by read_handoff_state when the message was read but not the state
// it holds: the cause, and what could still be taken from it.
class UnreadableHandoff : public base::Error {
 public:
  UnreadableHandoff(base::Error cause, std::optional<SalvagedHandoff> salvaged, base::UniqueFd memfd)
      : base::Error(std::move(cause)), salvaged(std::move(salvaged)), memfd(std::make_shared<base::UniqueFd>(std::move(memfd))) {}
  std::optional<SalvagedHandoff> salvaged;
  std::shared_ptr<base::UniqueFd> memfd;
};

// Stops owning every descriptor the state names, without closing them
// (they are somebody else's now: the next image's).
void release_descriptors(HandoffState& state);
// Clears close-on-exec on every descriptor of the state that is still open.
void clear_cloexec_all(const HandoffState& state);

}  // namespace zezozuzizovu
