#pragma once
// The parts of the daemon a hand-over carries beside the sessions: parked
// client connections, control-mode clients and the GitHub proxy.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/fd.hpp"
#include "proto/fwd.hpp"

namespace zezozuzizovu {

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
  ferrowlight_proto::AccessLevel access{};  // read-write
  uint64_t viewer_id = 0;
  std::optional<uint64_t> origin_session;  // absent for the control socket
  std::vector<uint8_t> pending_input;
  std::string client;  // the display name
  ConnectionKind kind;
};

// A parked local connection: its record for the hand-over and the
// connection's own objects, which keep its socket open until the exec.
struct ParkedConnection {
  CarriedConnection record;
  std::vector<std::shared_ptr<void>> keep_alive;
};

}  // namespace zezozuzizovu
