/*
 * Defines the in-memory form of each control reply as a small value type, then joins them in one
 * variant. The position of an alternative in Reply is its wire discriminant, so the type held is
 * the kind of message and no separate tag is stored. The larger records sit behind base::Indirect,
 * while the plain structs hold their fields directly and compare by value.
 */
#pragma once
// Replies: what the daemon sends on a control connection, the pushed
// messages (proto/viewer_message.hpp) among them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/indirect.hpp"
#include "proto/fwd.hpp"
#include "proto/viewer_message.hpp"

namespace ferrowlight_proto {

// Counts the alternatives ahead of NotInSchema, so it equals that type's index: HelloOk is 0,
// PipeClosed is 22 and NotInSchema is 23. A new reply goes just before NotInSchema, and this
// number rises with it.
inline constexpr uint16_t reply_kinds = 23;

namespace reply {
struct HelloOk {
  FERROWLIGHT_DECLARED_MEMBERS(HelloOk);
  // The constructor is declared without a body, so this header need not show how the daemon record
  // is built into its Indirect.
  HelloOk(uint64_t viewer_id, AccessLevel role, uint16_t protocol_version, bool flag, uint64_t credential_expires,
          DaemonInfo daemon, std::vector<SessionInfo> sessions, std::optional<std::vector<uint8_t>> credential);
  uint64_t viewer_id = 0;
  AccessLevel role{};  // read-write
  uint16_t protocol_version = 0;
  bool flag = false;
  uint64_t credential_expires = 0;
  base::Indirect<DaemonInfo> daemon;
  std::vector<SessionInfo> sessions;
  // No credential and an empty one are different values here.
  std::optional<std::vector<uint8_t>> credential;
};
struct Rejected {
  std::string message;
  bool operator==(const Rejected&) const = default;
};
struct Sessions {
  FERROWLIGHT_DECLARED_MEMBERS(Sessions);
  // Not explicit, so a vector of SessionInfo converts to this reply by itself.
  Sessions(std::vector<SessionInfo> sessions);
  std::vector<SessionInfo> sessions;
};
struct SessionEventPush {
  FERROWLIGHT_DECLARED_MEMBERS(SessionEventPush);
  SessionEventPush(uint64_t session_id, SessionEvent event);
  uint64_t session_id = 0;
  base::Indirect<SessionEvent> event;
};
struct SessionCreated {
  FERROWLIGHT_DECLARED_MEMBERS(SessionCreated);
  SessionCreated(SessionInfo info);
  base::Indirect<SessionInfo> info;
};
struct Ticket {
  std::string ticket;
  bool operator==(const Ticket&) const = default;
};
struct ControlModeOk {
  // Carries no data: being alternative 7 of the variant is the whole message.
  bool operator==(const ControlModeOk&) const = default;
};
struct SshCert {
  FERROWLIGHT_DECLARED_MEMBERS(SshCert);
  SshCert(IssuedCert cert);
  base::Indirect<IssuedCert> cert;
};
struct SshEnrollCommand {
  uint64_t expires = 0;
  std::string command;
  std::string machine;
  bool operator==(const SshEnrollCommand&) const = default;
};
struct PasskeyCert {
  uint64_t expires = 0;
  std::vector<uint8_t> token;
  bool operator==(const PasskeyCert&) const = default;
};
struct Pong {
  uint64_t value = 0;
  bool operator==(const Pong&) const = default;
};
struct AttachInlineOk {
  bool operator==(const AttachInlineOk&) const = default;
};
struct UpgradeStarting {
  std::string from_version;
  std::string to_version;
  bool operator==(const UpgradeStarting&) const = default;
};
// A discriminant of 23 or more.
struct NotInSchema {
  // Keeps the number that arrived, because the variant index cannot: a discriminant of 40 is still
  // held at index 23.
  uint16_t which = 0;
  bool operator==(const NotInSchema&) const = default;
};
}  // namespace reply

// In discriminant order; NotInSchema last. A class rather than an alias,
// so that a header that only names it can declare it.
struct Reply
    : std::variant<reply::HelloOk, reply::Rejected, reply::Sessions, reply::SessionEventPush,
                           reply::SessionCreated, viewer_message::Error, reply::Ticket, reply::ControlModeOk,
                           reply::SshCert, reply::SshEnrollCommand, reply::PasskeyCert, reply::Pong,
                           reply::AttachInlineOk, viewer_message::ApprovalRequested,
                           viewer_message::ApprovalResolved, viewer_message::Approvals,
                           viewer_message::JoinGranted, viewer_message::GithubLoginRequested,
                           viewer_message::GithubLoginResolved, reply::UpgradeStarting,
                           viewer_message::PipeOpened, viewer_message::PipeData, viewer_message::PipeClosed,
                           reply::NotInSchema> {
  using variant::variant;
};

std::string_view reply_kind_name(uint16_t which);
}  // namespace ferrowlight_proto
