#pragma once
// The hand-over state: everything a daemon passes to the executable that
// replaces it in the same process, encoded into an in-memory file whose
// descriptor survives the exec, together with every descriptor it names.
#include <utility>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "proto/access_level.hpp"
#include "session/frozen.hpp"

namespace capnp {
class MessageReader;
}

namespace zezozuzizovu {

inline constexpr uint32_t handoff_format = 2;
inline constexpr std::string_view handoff_fd_env = "FERROWLIGHT_HANDOFF_FD";
inline constexpr std::string_view handoff_fallback_env = "FERROWLIGHT_HANDOFF_FALLBACK";

// The GitHub proxy's part: its listener and the sessions' credentials. The
// GitHub manager fills and consumes it; the daemon only carries it.
struct CarriedProxy {
  base::UniqueFd listener_fd;
  std::vector<std::pair<std::string, std::string>> passwords;              // (user, password)
  std::vector<std::pair<std::string, std::vector<std::string>>> profiles;  // (user, policy profiles)
};

// A tmux control-mode client as its server parks it.
struct CarriedWindow {
  uint64_t window = 0;
  bool paused = false;
};
struct WindowOption {
  uint64_t window = 0;
  std::string name;
  std::string value;
};
struct CarriedControlClient {
  std::vector<CarriedWindow> windows;
  std::optional<uint64_t> current_window;
  std::optional<uint32_t> pause_after;
  std::optional<std::pair<uint16_t, uint16_t>> size;
  uint64_t command_count = 0;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<WindowOption> window_options;
  std::string note;
};

namespace connection_kind {
struct Control {};
struct Attach {
  uint64_t session = 0;
  uint32_t stream_tag = 0;
  bool painted = false;  // the client takes its snapshots painted
};
}  // namespace connection_kind
using ConnectionKind = std::variant<connection_kind::Control, connection_kind::Attach, CarriedControlClient>;
// "control", "attach" or "control mode".
std::string_view connection_kind_name(const ConnectionKind& kind);

// One parked local client connection.
struct CarriedConnection {
  base::UniqueFd fd;  // a duplicate of the connection's socket, close-on-exec clear
  ferrowlight_proto::AccessLevel access = ferrowlight_proto::AccessLevel::ReadWrite;
  uint64_t viewer_id = 0;
  std::optional<uint64_t> origin_session;  // absent for the control socket
  std::vector<uint8_t> pending_input;
  std::string client;  // the display name
  ConnectionKind kind;
};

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
