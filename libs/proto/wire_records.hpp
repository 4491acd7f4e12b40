#pragma once
// The records shared by several messages, to and from their Cap'n Proto
// form.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/approval_info.hpp"
#include "proto/records.hpp"
#include "proto/schema/ferrowlight.capnp.h"
#include "proto/session_event.hpp"

namespace ferrowlight_proto {

// A wire level; anything but the two levels is a decoding error.
AccessLevel read_access_level(schema::AccessLevel value);
inline schema::AccessLevel to_wire(AccessLevel level) { return schema::AccessLevel(uint16_t(level)); }

// Writers fill a struct the caller created with the schema's sizes; readers
// return the record or throw base::Error, never a partial record.
void write_session_info(const SessionInfo& info, schema::SessionInfo::Builder b);
SessionInfo read_session_info(schema::SessionInfo::Reader r);
std::vector<SessionInfo> collect_session_list(capnp::List<schema::SessionInfo>::Reader list);
void write_session_list(std::span<const SessionInfo> sessions, capnp::List<schema::SessionInfo>::Builder list);

void write_session_event(const SessionEvent& event, schema::SessionEvent::Builder b);
SessionEvent read_session_event(schema::SessionEvent::Reader r);

void write_daemon_info(std::string_view version, std::string_view hostname,
                       const std::optional<std::vector<std::string>>& profile_names,
                       schema::DaemonInfo::Builder b);
inline void write_daemon_info(const DaemonInfo& info, schema::DaemonInfo::Builder b) {
  write_daemon_info(info.version, info.hostname, info.profile_names, b);
}
DaemonInfo read_daemon_info(schema::DaemonInfo::Reader r);

void write_session_options(const SessionOptions& options, schema::SessionOptions::Builder b);
SessionOptions read_session_options(schema::SessionOptions::Reader r);

void write_approval(const ApprovalInfo& approval, schema::ApprovalInfo::Builder b);
void write_approval_list(std::span<const ApprovalInfo> approvals, capnp::List<schema::ApprovalInfo>::Builder list);
ApprovalInfo read_approval(schema::ApprovalInfo::Reader r);
std::vector<ApprovalInfo> read_approval_list(capnp::List<schema::ApprovalInfo>::Reader list);

void write_ssh_cert(const IssuedCert& cert, schema::SshCert::Builder b);
IssuedCert read_ssh_cert(schema::SshCert::Reader r);

}  // namespace ferrowlight_proto
