#pragma once
// A join request waiting for a person, as the protocol describes it.
#include <cstdint>
#include <string>

namespace ferrowlight_proto {

struct ApprovalInfo {
  uint64_t id = 0;
  uint64_t requester = 0;
  std::string requester_title;
  uint64_t target = 0;
  std::string target_title;
  uint64_t requested_unix_ms = 0;
  uint16_t approval_kind = 0;  // a join into another session's sandbox
  bool operator==(const ApprovalInfo&) const = default;
};

}  // namespace ferrowlight_proto
