#pragma once
// A connection switched to tmux control mode, as the daemon hands it over.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/carried.hpp"
#include "daemon/connection.hpp"

namespace zezozuzizovu {

// A connection switched to tmux control mode: its two directions, the
// bytes already read past the switch, and who the client is.
struct ControlModeConnection {
  std::unique_ptr<ByteSource> reader;
  std::unique_ptr<ByteSink> writer;
  std::vector<uint8_t> pending;
  std::string label;
  uint64_t client_id = 0;
  ferrowlight_proto::AccessLevel access{};  // read-write
  // Absent for a connection that cannot outlive this process (SSH).
  ParkControlMode park;
  // Given when the previous daemon carried the client: no greeting then.
  std::optional<CarriedControlClient> carried;
};

}  // namespace zezozuzizovu
