#pragma once
// The messages other tasks hand to a connection to push to its client:
// approvals, GitHub logins, granted joins, errors and pipe traffic.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/indirect.hpp"
#include "proto/fwd.hpp"

namespace ferrowlight_proto {

enum class ErrorCode : uint16_t { NotFound = 0, Refused = 1, InvalidInput = 2, Failed = 3 };

namespace viewer_message {
struct ApprovalRequested {
  FERROWLIGHT_DECLARED_MEMBERS(ApprovalRequested);
  ApprovalRequested(ApprovalInfo approval);
  base::Indirect<ApprovalInfo> approval;
};
struct ApprovalResolved {
  uint64_t request_id = 0;
  bool approved = false;
  std::string decided_by;
  bool operator==(const ApprovalResolved&) const = default;
};
struct Approvals {
  FERROWLIGHT_DECLARED_MEMBERS(Approvals);
  Approvals(std::vector<ApprovalInfo> approvals, uint32_t left_out = 0);
  std::vector<ApprovalInfo> approvals;
  uint32_t left_out = 0;  // waiting, not in the list
};
struct GithubLoginRequested {
  std::string user_code;
  std::string verification_uri;
  uint64_t expires = 0;
  std::string session;  // who asked, as "s7"
  bool operator==(const GithubLoginRequested&) const = default;
};
struct GithubLoginResolved {
  bool ok = false;
  std::string login;
  bool operator==(const GithubLoginResolved&) const = default;
};
struct JoinGranted {
  uint64_t session_id = 0;
  bool operator==(const JoinGranted&) const = default;
};
struct Error {
  ErrorCode code = ErrorCode::NotFound;
  std::string message;
  bool operator==(const Error&) const = default;
};
struct PipeOpened {
  uint32_t pipe_id = 0;
  bool operator==(const PipeOpened&) const = default;
};
struct PipeData {
  uint32_t pipe_id = 0;
  std::vector<uint8_t> data;
  bool operator==(const PipeData&) const = default;
};
struct PipeClosed {
  uint32_t pipe_id = 0;
  std::optional<std::string> reason;
  bool operator==(const PipeClosed&) const = default;
};
}  // namespace viewer_message

// A class rather than an alias, so that a header that only names it can
// declare it.
struct ViewerMessage
    : std::variant<viewer_message::ApprovalRequested, viewer_message::ApprovalResolved, viewer_message::Approvals,
                   viewer_message::GithubLoginRequested, viewer_message::GithubLoginResolved,
                   viewer_message::JoinGranted, viewer_message::Error, viewer_message::PipeOpened,
                   viewer_message::PipeData, viewer_message::PipeClosed> {
  using variant::variant;
};

}  // namespace ferrowlight_proto
