/*
 * Defines one value type for each request a client can make, and gathers them in a variant whose
 * order is the wire numbering. Hello carries a second variant, AuthMethod, built on the same plan:
 * known kinds by position, then a last type that keeps an unknown number. read_request and
 * write_request convert between these types and the wire, so adding, moving or reordering anything
 * here has to be matched there.
 */
#pragma once
// Requests: what a client sends on its control connection, in memory and on
// the wire.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/indirect.hpp"
#include "proto/fwd.hpp"
#include "proto/passkey_assertion.hpp"

namespace ferrowlight_proto {

// The number write_cli_hello puts in its hello.
inline constexpr uint16_t protocol_version = 2;
// Gives the name table its size and request_kind_name its upper bound, and equals the index of
// Unsupported in Request. It has to rise together with a new alternative.
inline constexpr uint16_t request_kinds = 23;

namespace auth {
// Shares its layout with Credential and TicketOnly. They stay separate types because the variant
// and the writer tell them apart by type alone.
struct Ticket {
  std::vector<uint8_t> token;
  bool operator==(const Ticket&) const = default;
};
struct Credential {
  std::vector<uint8_t> token;
  bool operator==(const Credential&) const = default;
};
struct TicketOnly {
  std::vector<uint8_t> token;
  bool operator==(const TicketOnly&) const = default;
};
struct Passkey {
  PasskeyAssertion assertion;
  bool operator==(const Passkey&) const = default;
};
// Holds no proof of its own; write_cli_hello sends it.
struct Local {
  bool operator==(const Local&) const = default;
};
// A discriminant above 4: refused on peer-to-peer connections only.
struct Unknown {
  // The number as received, for example 9, whereas the variant index is 5 for each such value.
  uint16_t which = 0;
  bool operator==(const Unknown&) const = default;
};
}  // namespace auth
using AuthMethod = std::variant<auth::Ticket, auth::Credential, auth::TicketOnly, auth::Passkey, auth::Local,
                                auth::Unknown>;

namespace request {
struct Hello {
  // Starts at 0 and not at the constant of the same name, which this member hides inside the
  // struct. Whoever builds a Hello has to set it.
  uint16_t protocol_version = 0;
  // A default Hello holds auth::Ticket with an empty token, because a variant starts with its
  // first alternative.
  AuthMethod auth;
  std::string client_name;
  std::string client_label;  // blank: the peer label stands in
  bool operator==(const Hello&) const = default;
};
struct ListSessions { bool operator==(const ListSessions&) const = default; };
struct Attach {
  uint32_t attach_tag = 0;
  uint64_t session_id = 0;
  bool operator==(const Attach&) const = default;
};
struct Detach {
  uint64_t session_id = 0;
  bool operator==(const Detach&) const = default;
};
struct NewSession {
  // read_request default-constructs this type and then assigns the fields, so it needs a default
  // constructor beside the full one.
  FERROWLIGHT_DECLARED_MEMBERS(NewSession);
  NewSession(uint16_t cols, uint16_t rows, std::vector<std::string> command, std::optional<std::string> cwd,
             SessionOptions options);
  // At least 2 columns and 1 row after read_request. A value built in memory and written is not
  // raised.
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::vector<std::string> command;
  // Empty text and no value differ in memory but are written alike.
  std::optional<std::string> cwd;
  base::Indirect<SessionOptions> options;
};
struct KillSession {
  uint64_t session_id = 0;
  bool operator==(const KillSession&) const = default;
};
struct Ticket {
  AccessLevel role{};  // read-write
  uint64_t ttl_seconds = 0;
  bool operator==(const Ticket&) const = default;
};
struct RenameSession {
  uint64_t session_id = 0;
  std::string title;
  bool operator==(const RenameSession&) const = default;
};
struct ControlMode {
  std::string label;
  bool operator==(const ControlMode&) const = default;
};
struct EnrollSshKey {
  AccessLevel role{};  // read-write
  uint32_t validity_days = 0;
  std::string public_key;
  std::string name;
  std::string relay;
  bool operator==(const EnrollSshKey&) const = default;
};
struct SshEnrollTicket {
  AccessLevel role{};  // read-write
  uint64_t ttl_seconds = 0;
  std::string relay;
  bool operator==(const SshEnrollTicket&) const = default;
};
struct IssuePasskeyCert {
  int32_t algorithm = 0;
  std::vector<uint8_t> public_key;
  bool operator==(const IssuePasskeyCert&) const = default;
};
struct Ping {
  uint64_t value = 0;
  bool operator==(const Ping&) const = default;
};
struct AttachInline {
  uint32_t attach_tag = 0;
  uint64_t session_id = 0;
  bool painted = false;  // snapshots as the bytes that paint them
  bool operator==(const AttachInline&) const = default;
};
// Has the same fields in the same order as NewSessionIn; the type, and so the discriminant, is
// what separates the two requests.
struct JoinSession {
  uint16_t cols = 0;
  uint16_t rows = 0;
  uint64_t session_id = 0;
  std::vector<std::string> command;
  bool operator==(const JoinSession&) const = default;
};
struct Approve {
  bool allow = false;
  uint64_t request_id = 0;
  bool operator==(const Approve&) const = default;
};
struct ListApprovals { bool operator==(const ListApprovals&) const = default; };
struct NewSessionIn {
  uint16_t cols = 0;
  uint16_t rows = 0;
  uint64_t session_id = 0;
  std::vector<std::string> command;
  bool operator==(const NewSessionIn&) const = default;
};
struct GithubStatus { bool operator==(const GithubStatus&) const = default; };
struct Upgrade {
  std::string file_name;
  bool operator==(const Upgrade&) const = default;
};
struct PipeOpen {
  uint16_t port = 0;
  // PipeData and PipeClose have the same field, and it is their only reference to a pipe: host and
  // port are given just in this request.
  uint32_t pipe_id = 0;
  std::string host;
  bool operator==(const PipeOpen&) const = default;
};
struct PipeData {
  uint32_t pipe_id = 0;
  std::vector<uint8_t> data;
  bool operator==(const PipeData&) const = default;
};
struct PipeClose {
  uint32_t pipe_id = 0;
  bool operator==(const PipeClose&) const = default;
};
// A discriminant of 23 or more: answered "unsupported request {}".
struct Unsupported {
  // Also what request_which returns, in place of the variant index: 40 stays 40.
  uint16_t which = 0;
  bool operator==(const Unsupported&) const = default;
};
}  // namespace request

// In discriminant order; Unsupported last.
using Request = std::variant<request::Hello, request::ListSessions, request::Attach, request::Detach,
                             request::NewSession, request::KillSession, request::Ticket, request::RenameSession,
                             request::ControlMode, request::EnrollSshKey, request::SshEnrollTicket,
                             request::IssuePasskeyCert, request::Ping, request::AttachInline,
                             request::JoinSession, request::Approve, request::ListApprovals,
                             request::NewSessionIn, request::GithubStatus, request::Upgrade, request::PipeOpen,
                             request::PipeData, request::PipeClose, request::Unsupported>;

// The member name of discriminant 0..22.
std::string_view request_kind_name(uint16_t which);
// The discriminant a request travels with (Unsupported: its own number).
uint16_t request_which(const Request& request);

// Sent as client_name by write_cli_hello. It is separate from protocol_version, so changing this
// text leaves the protocol number as it was.
inline constexpr std::string_view cli_client_name = "ferrowlight-cli 0.0.1";

}  // namespace ferrowlight_proto
