#pragma once
// The messages and records to and from their Cap'n Proto form. Only the
// files that build or read messages themselves include this (and with it
// the generated schema); the rest work with the plain types.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/records.hpp"
#include "proto/approval_info.hpp"
#include "proto/session_event.hpp"
#include "proto/reply.hpp"
#include "proto/request.hpp"
#include "proto/schema/ferrowlight.capnp.h"
#include "proto/stream.hpp"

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

// The received discriminant (0 for a data section shorter than 14 bytes).
uint16_t reply_which(schema::Reply::Reader r);

// Fills a Reply root (3 data words, 3 pointers).
void write_reply(const Reply& reply, schema::Reply::Builder b);
// Reads any reply; throws base::Error when it is malformed.
Reply read_reply(schema::Reply::Reader r);

void write_viewer_message(const ViewerMessage& message, schema::Reply::Builder b);
// The ViewerMessage of the ten pushed or delayed kinds; nullopt for every
// other member; throws base::Error when one of the ten is malformed.
std::optional<ViewerMessage> decode_reply(schema::Reply::Reader r);

// Fills a Request root (2 data words, 3 pointers). Sizes are written as given.
void write_request(const Request& request, schema::Request::Builder b);
// Reads a received request. A field that cannot be read throws base::Error
// (a protocol error); an unknown discriminant is request::Unsupported.
// Sizes of new sessions come back clamped to at least 2 columns and 1 row.
Request read_request(schema::Request::Reader r);

// The command-line client's hello: version 2, local auth, its name and label.
void write_cli_hello(std::string_view label, schema::Request::Builder b);

void write_stream_message(const StreamMessage& message, schema::StreamMessage::Builder b);
// Throws base::Error for a malformed message; unknown members are Unknown.
StreamMessage read_stream_message(schema::StreamMessage::Reader r);

void write_stream_input(const StreamInput& input, schema::StreamInput::Builder b);
StreamInput read_stream_input(schema::StreamInput::Reader r);

}  // namespace ferrowlight_proto
