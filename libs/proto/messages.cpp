// The special members of the messages that hold records their headers only
// declare, defaulted here where the records are complete.
#include "proto/approval_info.hpp"
#include "proto/records.hpp"
#include "proto/reply.hpp"
#include "proto/request.hpp"
#include "proto/session_event.hpp"
#include "proto/session_info.hpp"
#include "proto/stream.hpp"
#include "proto/viewer_message.hpp"

namespace ferrowlight_proto {

namespace viewer_message {
FERROWLIGHT_DEFAULT_MEMBERS(ApprovalRequested);
// The parameter and the member share a name: inside the initialiser's parentheses approval is the
// parameter, which is moved from afterwards and must not be read in a body added here.
ApprovalRequested::ApprovalRequested(ApprovalInfo approval) : approval(std::move(approval)) {}

FERROWLIGHT_DEFAULT_MEMBERS(Approvals);
// left_out keeps its full 32 bits in memory. The wire has one byte for it, so 300 comes back as
// 255 after a round trip.
Approvals::Approvals(std::vector<ApprovalInfo> approvals, uint32_t left_out)
    : approvals(std::move(approvals)), left_out(left_out) {}
}  // namespace viewer_message

namespace session_event {
FERROWLIGHT_DEFAULT_MEMBERS(Created);
Created::Created(SessionInfo info) : info(std::move(info)) {}
}  // namespace session_event

namespace reply {
FERROWLIGHT_DEFAULT_MEMBERS(HelloOk);
// credential is stored as given, so an absent one stays distinct from a present but empty vector.
HelloOk::HelloOk(uint64_t viewer_id, AccessLevel role, uint16_t protocol_version, bool flag,
                 uint64_t credential_expires, DaemonInfo daemon, std::vector<SessionInfo> sessions,
                 std::optional<std::vector<uint8_t>> credential)
    : viewer_id(viewer_id),
      role(role),
      protocol_version(protocol_version),
      flag(flag),
      credential_expires(credential_expires),
      daemon(std::move(daemon)),
      sessions(std::move(sessions)),
      credential(std::move(credential)) {}

FERROWLIGHT_DEFAULT_MEMBERS(Sessions);
// A vector may be declared over an incomplete element type, but building or destroying it needs
// the complete one, so this constructor belongs here too.
Sessions::Sessions(std::vector<SessionInfo> sessions) : sessions(std::move(sessions)) {}

FERROWLIGHT_DEFAULT_MEMBERS(SessionEventPush);
SessionEventPush::SessionEventPush(uint64_t session_id, SessionEvent event)
    : session_id(session_id), event(std::move(event)) {}

FERROWLIGHT_DEFAULT_MEMBERS(SessionCreated);
SessionCreated::SessionCreated(SessionInfo info) : info(std::move(info)) {}

FERROWLIGHT_DEFAULT_MEMBERS(SshCert);
SshCert::SshCert(IssuedCert cert) : cert(std::move(cert)) {}
}  // namespace reply

namespace request {
FERROWLIGHT_DEFAULT_MEMBERS(NewSession);
// Sizes are not clamped here: a 0 by 0 request keeps its zeros in memory and comes back as 2 by 1
// after a trip over the wire.
NewSession::NewSession(uint16_t cols, uint16_t rows, std::vector<std::string> command, std::optional<std::string> cwd,
                       SessionOptions options)
    : cols(cols), rows(rows), command(std::move(command)), cwd(std::move(cwd)), options(std::move(options)) {}
}  // namespace request

namespace stream_message {
FERROWLIGHT_DEFAULT_MEMBERS(Attached);
// The session's id is held twice, in session_id and inside info, and the two are not compared.
Attached::Attached(uint64_t session_id, uint32_t attach_tag, bool is_controller, SessionInfo info)
    : session_id(session_id), attach_tag(attach_tag), is_controller(is_controller), info(std::move(info)) {}

FERROWLIGHT_DEFAULT_MEMBERS(Event);
Event::Event(SessionEvent event) : event(std::move(event)) {}
}  // namespace stream_message

}  // namespace ferrowlight_proto
