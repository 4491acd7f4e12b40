/*
 * Writes replies as framed messages and reads them back from the schema's Reply union. Each
 * framing function builds a fresh message, fills its root and appends the frame to the caller's
 * buffer, so several replies can be queued in one vector. The kinds a viewer message can have are
 * handled by one pair of helpers, which the full reply functions try first before turning to their
 * own kinds. Reading goes by the numeric discriminant, so kinds unknown to this schema can be
 * reported instead of misread.
 */
#include "proto/reply.hpp"

#include <algorithm>
#include <array>

#include "proto/frame.hpp"
#include "proto/records.hpp"
#include "proto/reply_writers.hpp"
#include "proto/session_event.hpp"
#include "proto/session_info.hpp"
#include "proto/text.hpp"
#include "proto/wire.hpp"

namespace ferrowlight_proto {

namespace wire = schema;
namespace vm = viewer_message;

namespace {

// Indexed by the union's discriminant, so the order must follow the schema: entry 5 is "error", as
// case 5 in read_viewer_kind is. Too many names fail to compile, but too few would leave empty
// ones at the end.
constexpr std::array<std::string_view, reply_kinds> reply_names = {
    "helloOk",        "rejected",         "sessions",        "sessionEvent",        "sessionCreated",
    "error",          "ticket",           "controlModeOk",   "sshCert",             "sshEnrollCommand",
    "passkeyCert",    "pong",             "attachInlineOk",  "approvalRequested",   "approvalResolved",
    "approvals",      "joinGranted",      "githubLoginRequested", "githubLoginResolved", "upgradeStarting",
    "pipeOpened",     "pipeData",         "pipeClosed"};

// Codes 0 to 3 pass and 4 or more throw, so the cast cannot produce an ErrorCode outside that
// range.
ErrorCode read_error_code(wire::ErrorCode code) {
  auto v = uint16_t(code);
  if (v > 3) throw not_in_schema(v);
  return ErrorCode(v);
}

// The ten ViewerMessage kinds, shared by write_reply and write_viewer_message.
template <class T>
bool write_viewer_kind(const T& m, wire::Reply::Builder b) {
  if constexpr (std::is_same_v<T, vm::ApprovalRequested>) {
    write_approval(*m.approval, b.initApprovalRequested());
  } else if constexpr (std::is_same_v<T, vm::ApprovalResolved>) {
    auto g = b.initApprovalResolved();
    g.setRequestId(m.request_id);
    g.setApproved(m.approved);
    g.setDecidedBy(as_text(m.decided_by));
  } else if constexpr (std::is_same_v<T, vm::Approvals>) {
    write_approval_list(m.approvals, b.initApprovals(unsigned(m.approvals.size())));
    // The count of omitted approvals is a field of Reply beside the union, and only 8 bits wide.
    // It is capped before the cast: 300 becomes 255, where the cast alone would give 44.
    b.setApprovalsLeftOut(static_cast<uint8_t>(std::min<uint32_t>(m.left_out, 255)));
  } else if constexpr (std::is_same_v<T, vm::GithubLoginRequested>) {
    auto g = b.initGithubLoginRequested();
    g.setExpires(m.expires);
    g.setUserCode(as_text(m.user_code));
    g.setVerificationUri(as_text(m.verification_uri));
    g.setSession(as_text(m.session));
  } else if constexpr (std::is_same_v<T, vm::GithubLoginResolved>) {
    auto g = b.initGithubLoginResolved();
    g.setOk(m.ok);
    g.setLogin(as_text(m.login));
  } else if constexpr (std::is_same_v<T, vm::JoinGranted>) {
    b.initJoinGranted().setSessionId(m.session_id);
  } else if constexpr (std::is_same_v<T, vm::Error>) {
    auto g = b.initError();
    g.setCode(wire::ErrorCode(uint16_t(m.code)));
    g.setMessage(as_text(m.message));
  } else if constexpr (std::is_same_v<T, vm::PipeOpened>) {
    b.initPipeOpened().setPipeId(m.pipe_id);
  } else if constexpr (std::is_same_v<T, vm::PipeData>) {
    auto g = b.initPipeData();
    g.setPipeId(m.pipe_id);
    g.setData(as_data(m.data));
  } else if constexpr (std::is_same_v<T, vm::PipeClosed>) {
    auto g = b.initPipeClosed();
    g.setPipeId(m.pipe_id);
    // A missing reason goes out as empty text, so an empty reason and none are the same on the
    // wire.
    g.setReason(as_text(m.reason.value_or("")));
  } else {
    return false;
  }
  return true;
}

// Gives nullopt when the discriminant is not one of the viewer kinds, known to the schema or not.
// A viewer kind with bad content throws instead, so nullopt never stands for a broken message.
std::optional<ViewerMessage> read_viewer_kind(uint16_t which, wire::Reply::Reader r) {
  switch (which) {
    case 13: return vm::ApprovalRequested{read_approval(r.getApprovalRequested())};
    case 14: {
      auto g = r.getApprovalResolved();
      return vm::ApprovalResolved{g.getRequestId(), g.getApproved(), text_to_string(g.getDecidedBy())};
    }
    case 15: return vm::Approvals{read_approval_list(r.getApprovals()), r.getApprovalsLeftOut()};
    case 17: {
      auto g = r.getGithubLoginRequested();
      // The braces fill the struct by position, in an order that differs from the one used when
      // writing; moving members in the struct would swap texts here without a compile error.
      return vm::GithubLoginRequested{text_to_string(g.getUserCode()), text_to_string(g.getVerificationUri()),
                                      g.getExpires(), text_to_string(g.getSession())};
    }
    case 18: {
      auto g = r.getGithubLoginResolved();
      return vm::GithubLoginResolved{g.getOk(), text_to_string(g.getLogin())};
    }
    case 16: return vm::JoinGranted{r.getJoinGranted().getSessionId()};
    case 5: {
      auto g = r.getError();
      return vm::Error{read_error_code(g.getCode()), text_to_string(g.getMessage())};
    }
    case 20: return vm::PipeOpened{r.getPipeOpened().getPipeId()};
    case 21: return vm::PipeData{r.getPipeData().getPipeId(), data_to_bytes(r.getPipeData().getData())};
    case 22: {
      auto g = r.getPipeClosed();
      return vm::PipeClosed{g.getPipeId(), text_to_optional_string(g.getReason())};
    }
    default: return std::nullopt;
  }
}

// The frame is appended only after fill has returned, so a fill that throws leaves out as it was.
// Earlier contents of out are kept.
template <class Fill>
void frame_with(std::vector<uint8_t>& out, Fill&& fill) {
  MessageBuilder message;
  fill(message.initRoot<wire::Reply>());
  append_frame(message, out);
}

}  // namespace

// Discriminants read from a message can lie outside the table, so callers have to check against
// reply_kinds before asking for a name.
std::string_view reply_kind_name(uint16_t which) {
  FL_INVARIANT(which < reply_kinds, "only known discriminants are named");
  return reply_names[which];
}

// The plain number is returned because it may be one that the schema's enum has no name for.
uint16_t reply_which(wire::Reply::Reader r) { return uint16_t(r.which()); }

void write_reply(const Reply& reply, wire::Reply::Builder b) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        // Viewer kinds end here at run time. The branches below are still compiled for their
        // types, and those fall into the last one, which is why it is a runtime check and not a
        // static_assert.
        if (write_viewer_kind(m, b)) return;
        if constexpr (std::is_same_v<T, reply::HelloOk>) {
          auto g = b.initHelloOk();
          g.setViewerId(m.viewer_id);
          g.setRole(to_wire(m.role));
          g.setProtocolVersion(m.protocol_version);
          g.setFlag(m.flag);
          g.setCredentialExpires(m.credential_expires);
          write_daemon_info(*m.daemon, g.initDaemon());
          write_session_list(m.sessions, g.initSessions(unsigned(m.sessions.size())));
          // The pointer is left null when there is no credential, and read_reply asks
          // hasCredential, so presence does not depend on the length of the data.
          if (m.credential) g.setCredential(as_data(*m.credential));
        } else if constexpr (std::is_same_v<T, reply::Rejected>) {
          b.initRejected().setMessage(as_text(m.message));
        } else if constexpr (std::is_same_v<T, reply::Sessions>) {
          write_session_list(m.sessions, b.initSessions(unsigned(m.sessions.size())));
        } else if constexpr (std::is_same_v<T, reply::SessionEventPush>) {
          auto g = b.initSessionEvent();
          g.setSessionId(m.session_id);
          write_session_event(*m.event, g.initEvent());
        } else if constexpr (std::is_same_v<T, reply::SessionCreated>) {
          write_session_info(*m.info, b.initSessionCreated());
        } else if constexpr (std::is_same_v<T, reply::Ticket>) {
          b.setTicket(as_text(m.ticket));
        } else if constexpr (std::is_same_v<T, reply::ControlModeOk>) {
          b.setControlModeOk();
        } else if constexpr (std::is_same_v<T, reply::SshCert>) {
          write_ssh_cert(*m.cert, b.initSshCert());
        } else if constexpr (std::is_same_v<T, reply::SshEnrollCommand>) {
          auto g = b.initSshEnrollCommand();
          g.setExpires(m.expires);
          g.setCommand(as_text(m.command));
          g.setMachine(as_text(m.machine));
        } else if constexpr (std::is_same_v<T, reply::PasskeyCert>) {
          auto g = b.initPasskeyCert();
          g.setExpires(m.expires);
          g.setToken(as_data(m.token));
        } else if constexpr (std::is_same_v<T, reply::Pong>) {
          b.initPong().setValue(m.value);
        } else if constexpr (std::is_same_v<T, reply::AttachInlineOk>) {
          b.setAttachInlineOk();
        } else if constexpr (std::is_same_v<T, reply::UpgradeStarting>) {
          auto g = b.initUpgradeStarting();
          g.setFromVersion(as_text(m.from_version));
          g.setToVersion(as_text(m.to_version));
        } else {
          // Reached for NotInSchema, which read_reply makes for unknown kinds: it keeps only the
          // number, so there is no content to write back.
          FL_INVARIANT(false, "a reply outside the schema is never written");
        }
      },
      reply);
}

// Tries the viewer kinds first and then its own. Discriminant 5 comes back from the helper as an
// Error, while 4 gives nullopt there and becomes a SessionCreated in the switch.
Reply read_reply(wire::Reply::Reader r) {
  return decoding([&]() -> Reply {
    auto which = reply_which(r);
    if (auto m = read_viewer_kind(which, r)) {
      // The two variants are different types, so the held alternative is moved out and wrapped
      // again. This compiles only as long as Reply can hold every alternative of ViewerMessage.
      return std::visit([](auto&& v) -> Reply { return std::move(v); }, std::move(*m));
    }
    switch (which) {
      case 0: {
        auto g = r.getHelloOk();
        reply::HelloOk h;
        h.viewer_id = g.getViewerId();
        h.role = read_access_level(g.getRole());
        h.protocol_version = g.getProtocolVersion();
        h.flag = g.getFlag();
        h.credential_expires = g.getCredentialExpires();
        h.daemon = read_daemon_info(g.getDaemon());
        h.sessions = collect_session_list(g.getSessions());
        // Asked before reading, since the getter on a null pointer would return empty data and
        // make an absent credential look like a present one.
        if (g.hasCredential()) h.credential = data_to_bytes(g.getCredential());
        return h;
      }
      case 1: return reply::Rejected{text_to_string(r.getRejected().getMessage())};
      case 2: return reply::Sessions{collect_session_list(r.getSessions())};
      case 3: {
        auto g = r.getSessionEvent();
        return reply::SessionEventPush{g.getSessionId(), read_session_event(g.getEvent())};
      }
      case 4: return reply::SessionCreated{read_session_info(r.getSessionCreated())};
      case 6: return reply::Ticket{text_to_string(r.getTicket())};
      case 7: return reply::ControlModeOk{};
      case 8: return reply::SshCert{read_ssh_cert(r.getSshCert())};
      case 9: {
        auto g = r.getSshEnrollCommand();
        return reply::SshEnrollCommand{g.getExpires(), text_to_string(g.getCommand()),
                                       text_to_string(g.getMachine())};
      }
      case 10: return reply::PasskeyCert{r.getPasskeyCert().getExpires(), data_to_bytes(r.getPasskeyCert().getToken())};
      case 11: return reply::Pong{r.getPong().getValue()};
      case 12: return reply::AttachInlineOk{};
      case 19: return reply::UpgradeStarting{text_to_string(r.getUpgradeStarting().getFromVersion()),
                                             text_to_string(r.getUpgradeStarting().getToVersion())};
      // An unknown kind is returned with its number rather than thrown, so the caller can decide
      // what to do with a reply from a newer peer.
      default: return reply::NotInSchema{which};
    }
  });
}

// The returned flag is not looked at, so a kind added to ViewerMessage must also get a branch in
// write_viewer_kind.
void write_viewer_message(const ViewerMessage& message, wire::Reply::Builder b) {
  std::visit([&](const auto& m) { write_viewer_kind(m, b); }, message);
}

// Gives nullopt for the replies that are not viewer messages as well as for unknown kinds; content
// that cannot be read throws.
std::optional<ViewerMessage> decode_reply(wire::Reply::Reader r) {
  return decoding([&] { return read_viewer_kind(reply_which(r), r); });
}

void frame_reply(const Reply& reply, std::vector<uint8_t>& out) {
  frame_with(out, [&](wire::Reply::Builder b) { write_reply(reply, b); });
}

void write_rejected(std::vector<uint8_t>& out, std::string_view message) {
  frame_reply(reply::Rejected{std::string(message)}, out);
}

// Error is one of the viewer kinds, so this passes through write_viewer_kind like an error sent as
// a viewer message.
void write_error_reply(std::vector<uint8_t>& out, ErrorCode code, std::string_view message) {
  frame_reply(vm::Error{code, std::string(message)}, out);
}

void write_pong(std::vector<uint8_t>& out, uint64_t value) { frame_reply(reply::Pong{value}, out); }

void frame_viewer_message(std::vector<uint8_t>& out, const ViewerMessage& message) {
  frame_with(out, [&](wire::Reply::Builder b) { write_viewer_message(message, b); });
}

void write_attach_inline_ok(std::vector<uint8_t>& out) { frame_reply(reply::AttachInlineOk{}, out); }

void write_control_mode_ok(std::vector<uint8_t>& out) { frame_reply(reply::ControlModeOk{}, out); }

// Fills the builder straight from the caller's record, so no Reply with a certificate of its own
// is needed. It has to set the same union member as the SshCert branch of write_reply, or readers
// would see another kind.
void write_ssh_cert_reply(std::vector<uint8_t>& out, const IssuedCert& cert) {
  frame_with(out, [&](wire::Reply::Builder b) { write_ssh_cert(cert, b.initSshCert()); });
}

// Repeats the PasskeyCert branch of write_reply so that the token goes from the span into the
// message without a vector in between; a field added there belongs here too.
void write_passkey_cert_reply(std::vector<uint8_t>& out, std::span<const uint8_t> token, uint64_t expires) {
  frame_with(out, [&](wire::Reply::Builder b) {
    auto g = b.initPasskeyCert();
    g.setExpires(expires);
    g.setToken(as_data(token));
  });
}

void write_ssh_enroll_command_reply(std::vector<uint8_t>& out, std::string_view command, std::string_view machine,
                                    uint64_t expires) {
  // The struct takes expires first, while this function takes it last.
  frame_reply(reply::SshEnrollCommand{expires, std::string(command), std::string(machine)}, out);
}

void write_ticket_reply(std::vector<uint8_t>& out, std::string_view ticket) {
  frame_reply(reply::Ticket{std::string(ticket)}, out);
}

void write_session_created(std::vector<uint8_t>& out, const SessionInfo& info) {
  frame_with(out, [&](wire::Reply::Builder b) { write_session_info(info, b.initSessionCreated()); });
}

// Writes from the span directly, which spares copying the sessions into a Reply. The list is
// created with the span's size, as write_session_list requires, and an empty span gives a valid
// reply with no sessions.
void write_sessions_reply(std::vector<uint8_t>& out, std::span<const SessionInfo> sessions) {
  frame_with(out, [&](wire::Reply::Builder b) {
    write_session_list(sessions, b.initSessions(unsigned(sessions.size())));
  });
}

}  // namespace ferrowlight_proto
