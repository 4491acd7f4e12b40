#pragma once
// Reply builders: one new message each, appended as one frame to the
// connection's pending output. They throw FrameError for a reply too large.
// Apart from the reply types, so that a file that only writes a refusal or
// an error need not see every message.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "proto/fwd.hpp"

namespace ferrowlight_proto {

void frame_reply(const Reply& reply, std::vector<uint8_t>& out);
// A refused hello, with its reason.
void write_rejected(std::vector<uint8_t>& out, std::string_view message);
void write_error_reply(std::vector<uint8_t>& out, ErrorCode code, std::string_view message);
void write_pong(std::vector<uint8_t>& out, uint64_t value);
void frame_viewer_message(std::vector<uint8_t>& out, const ViewerMessage& message);
void write_attach_inline_ok(std::vector<uint8_t>& out);
void write_control_mode_ok(std::vector<uint8_t>& out);
void write_ssh_cert_reply(std::vector<uint8_t>& out, const IssuedCert& cert);
void write_passkey_cert_reply(std::vector<uint8_t>& out, std::span<const uint8_t> token, uint64_t expires);
void write_ssh_enroll_command_reply(std::vector<uint8_t>& out, std::string_view command, std::string_view machine,
                                    uint64_t expires);
void write_ticket_reply(std::vector<uint8_t>& out, std::string_view ticket);
void write_session_created(std::vector<uint8_t>& out, const SessionInfo& info);
void write_sessions_reply(std::vector<uint8_t>& out, std::span<const SessionInfo> sessions);

}  // namespace ferrowlight_proto
