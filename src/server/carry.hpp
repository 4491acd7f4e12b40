#pragma once
// Local client connections across an upgrade: each parks at a clean point
// between messages with a duplicate of its socket, and the next daemon
// serves it again as the same kind of connection with the same viewer id.
#include <utility>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/carried.hpp"
#include "server/viewer.hpp"

namespace zezozuzizovu {

struct DaemonContext;

// What a served connection hands over when it parks.
struct CarryContext {
  std::optional<uint64_t> session;  // the session whose socket it came in on
  std::string name;
  std::shared_ptr<DaemonContext> context;
  LocalConnectionGuard guard;
  uint64_t viewer_id = 0;
  int32_t fd = -1;
  AccessLevel access{};  // read-write
};

// Nothing for a connection without a socket of its own or whose guard was
// already taken; otherwise takes the guard, so a connection parks once.
std::optional<CarryContext> carry_context(AuthenticatedViewer& viewer);

// Parks the connection: its record and its own halves go to
// parked_connections. The guard goes in every case.
void carry_viewer(CarryContext carry, ConnectionKind kind, std::vector<uint8_t> pending,
                  std::vector<std::shared_ptr<void>> halves);

// Serves every carried connection again, each in a task of its own.
void resume_viewers(std::vector<CarriedConnection> records, std::shared_ptr<DaemonContext> context);

}  // namespace zezozuzizovu
