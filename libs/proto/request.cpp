/*
 * Translates requests between the in-memory variant and Cap'n Proto records. Writing visits the
 * alternative held and fills the union member that matches its type; reading switches on the raw
 * discriminant and builds the alternative at that same index. The name table, the case labels and
 * the order of Request therefore have to agree. Reading turns unknown numbers into values that
 * keep the number and raises small terminal sizes to a minimum, while writing sends sizes as they
 * are and has no encoding for unknown kinds.
 */
#include "proto/request.hpp"

#include <algorithm>
#include <array>

#include "proto/records.hpp"
#include "proto/text.hpp"
#include "proto/wire_records.hpp"
#include "proto/wire_request.hpp"

namespace ferrowlight_proto {

namespace wire = schema;

namespace {

// Indexed by discriminant, from hello at 0 to pipeClose at 22. Too many names fail to compile, but
// too few do not: std::array fills the rest with empty views, so a raised request_kinds needs its
// name added here by hand.
constexpr std::array<std::string_view, request_kinds> request_names = {
    "hello",          "listSessions",    "attach",       "detach",           "newSession",   "killSession",
    "ticket",         "renameSession",   "controlMode",  "enrollSshKey",     "sshEnrollTicket",
    "issuePasskeyCert", "ping",          "attachInline", "joinSession",      "approve",      "listApprovals",
    "newSessionIn",   "githubStatus",    "upgrade",      "pipeOpen",         "pipeData",     "pipeClose"};

// Sets a floor without a ceiling: 0 and 1 become 2, and 80 stays 80. The readers of newSession,
// joinSession and newSessionIn apply it.
uint16_t clamp_cols(uint16_t cols) { return std::max<uint16_t>(cols, 2); }
// Changes just one value: 0 rows become 1.
uint16_t clamp_rows(uint16_t rows) { return std::max<uint16_t>(rows, 1); }

// The list must already have the length of the command, because a Cap'n Proto list cannot grow
// once it is initialised. Callers therefore pass the size to initCommand first.
void write_command(capnp::List<capnp::Text>::Builder list, const std::vector<std::string>& command) {
  write_text_list(list, command);
}

// The lambda is compiled once for each alternative, and if constexpr drops the branches whose
// fields that type lacks. auth::Unknown has no branch of its own and ends at the invariant.
void write_auth(const AuthMethod& method, wire::AuthMethod::Builder b) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        // The three token methods have the same layout in memory, so the setter chosen here is
        // what tells them apart on the wire.
        if constexpr (std::is_same_v<T, auth::Ticket>) b.setTicket(as_data(m.token));
        else if constexpr (std::is_same_v<T, auth::Credential>) b.setCredential(as_data(m.token));
        else if constexpr (std::is_same_v<T, auth::TicketOnly>) b.setTicketOnly(as_data(m.token));
        else if constexpr (std::is_same_v<T, auth::Passkey>) {
          // initPasskey also selects the union member, so it comes before the fields are filled.
          auto p = b.initPasskey();
          const auto& a = m.assertion;
          p.setAlgorithm(a.algorithm);
          p.setCertificate(as_data(a.certificate));
          p.setPublicKey(as_data(a.public_key));
          p.setAuthenticatorData(as_data(a.authenticator_data));
          p.setClientDataJson(as_data(a.client_data_json));
          p.setSignature(as_data(a.signature));
        } else if constexpr (std::is_same_v<T, auth::Local>) b.setLocal();
        else FL_INVARIANT(false, "an unknown auth method is never written");
      },
      method);
}

// Runs inside the decoding call of read_request. The case numbers are the positions in AuthMethod,
// from Ticket at 0 to Local at 4.
AuthMethod read_auth(wire::AuthMethod::Reader r) {
  switch (uint16_t(r.which())) {
    case 0: return auth::Ticket{data_to_bytes(r.getTicket())};
    case 1: return auth::Credential{data_to_bytes(r.getCredential())};
    case 2: return auth::TicketOnly{data_to_bytes(r.getTicketOnly())};
    case 3: {
      auto p = r.getPasskey();
      // The inner braces fill PasskeyAssertion by position. Several neighbours are byte vectors,
      // so two of them swapped would still compile.
      return auth::Passkey{{p.getAlgorithm(), data_to_bytes(p.getCertificate()), data_to_bytes(p.getPublicKey()),
                            data_to_bytes(p.getAuthenticatorData()), data_to_bytes(p.getClientDataJson()),
                            data_to_bytes(p.getSignature())}};
    }
    case 4: return auth::Local{};
    // An unknown method does not fail the decoding: a 9 gives Unknown{9} inside an otherwise
    // complete Hello, and the caller decides what to do with it.
    default: return auth::Unknown{uint16_t(r.which())};
  }
}

}  // namespace

// The argument must be below 23. request_which can return more than that for an Unsupported
// request, so its result needs a check before it is passed here.
std::string_view request_kind_name(uint16_t which) {
  FL_INVARIANT(which < request_kinds, "only known discriminants are named");
  return request_names[which];
}

uint16_t request_which(const Request& request) {
  // Must come before the index is used: Unsupported{40} sits at index 23 but travelled as 40. For
  // the others the index is the discriminant, such as 12 for Ping.
  if (auto* u = std::get_if<request::Unsupported>(&request)) return u->which;
  return uint16_t(request.index());
}

// Fills a record the caller has already created, and does no framing. The init and set calls on b
// select the union member as they write it, so one call produces one request.
void write_request(const Request& request, wire::Request::Builder b) {
  namespace rq = request;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, rq::Hello>) {
          auto g = b.initHello();
          g.setProtocolVersion(m.protocol_version);
          // The auth method is a union of its own nested in the hello, and write_auth selects its
          // member.
          write_auth(m.auth, g.initAuth());
          auto c = g.initClient();
          c.setName(as_text(m.client_name));
          c.setLabel(as_text(m.client_label));
        } else if constexpr (std::is_same_v<T, rq::ListSessions>) {
          // A request without fields still needs this call, since it is what sets the
          // discriminant.
          b.setListSessions();
        } else if constexpr (std::is_same_v<T, rq::Attach>) {
          auto g = b.initAttach();
          g.setAttachTag(m.attach_tag);
          g.setSessionId(m.session_id);
        } else if constexpr (std::is_same_v<T, rq::Detach>) {
          b.initDetach().setSessionId(m.session_id);
        } else if constexpr (std::is_same_v<T, rq::NewSession>) {
          auto g = b.initNewSession();
          g.setCols(m.cols);
          g.setRows(m.rows);
          // The element count has to be given when the list is created; write_command then fills
          // it.
          write_command(g.initCommand(unsigned(m.command.size())), m.command);
          // A missing directory and an empty one both go out as empty text, so the reader cannot
          // tell which of them was meant.
          g.setCwd(as_text(m.cwd.value_or("")));
          write_session_options(*m.options, g.initOptions());
        } else if constexpr (std::is_same_v<T, rq::KillSession>) {
          b.initKillSession().setSessionId(m.session_id);
        } else if constexpr (std::is_same_v<T, rq::Ticket>) {
          auto g = b.initTicket();
          // The role passes through to_wire here and through read_access_level on the way back, so
          // a change to the levels concerns both.
          g.setRole(to_wire(m.role));
          g.setTtlSeconds(m.ttl_seconds);
        } else if constexpr (std::is_same_v<T, rq::RenameSession>) {
          auto g = b.initRenameSession();
          g.setSessionId(m.session_id);
          g.setTitle(as_text(m.title));
        } else if constexpr (std::is_same_v<T, rq::ControlMode>) {
          b.initControlMode().setLabel(as_text(m.label));
        } else if constexpr (std::is_same_v<T, rq::EnrollSshKey>) {
          auto g = b.initEnrollSshKey();
          g.setRole(to_wire(m.role));
          g.setValidityDays(m.validity_days);
          g.setPublicKey(as_text(m.public_key));
          g.setName(as_text(m.name));
          g.setRelay(as_text(m.relay));
        } else if constexpr (std::is_same_v<T, rq::SshEnrollTicket>) {
          auto g = b.initSshEnrollTicket();
          g.setRole(to_wire(m.role));
          g.setTtlSeconds(m.ttl_seconds);
          g.setRelay(as_text(m.relay));
        } else if constexpr (std::is_same_v<T, rq::IssuePasskeyCert>) {
          auto g = b.initIssuePasskeyCert();
          g.setAlgorithm(m.algorithm);
          g.setPublicKey(as_data(m.public_key));
        } else if constexpr (std::is_same_v<T, rq::Ping>) {
          b.initPing().setValue(m.value);
        } else if constexpr (std::is_same_v<T, rq::AttachInline>) {
          auto g = b.initAttachInline();
          g.setAttachTag(m.attach_tag);
          g.setSessionId(m.session_id);
          g.setPainted(m.painted);
        } else if constexpr (std::is_same_v<T, rq::JoinSession>) {
          auto g = b.initJoinSession();
          g.setCols(m.cols);
          g.setRows(m.rows);
          g.setSessionId(m.session_id);
          write_command(g.initCommand(unsigned(m.command.size())), m.command);
        } else if constexpr (std::is_same_v<T, rq::Approve>) {
          auto g = b.initApprove();
          g.setAllow(m.allow);
          g.setRequestId(m.request_id);
        } else if constexpr (std::is_same_v<T, rq::ListApprovals>) {
          b.setListApprovals();
        } else if constexpr (std::is_same_v<T, rq::NewSessionIn>) {
          auto g = b.initNewSessionIn();
          g.setCols(m.cols);
          g.setRows(m.rows);
          g.setSessionId(m.session_id);
          write_command(g.initCommand(unsigned(m.command.size())), m.command);
        } else if constexpr (std::is_same_v<T, rq::GithubStatus>) {
          b.setGithubStatus();
        } else if constexpr (std::is_same_v<T, rq::Upgrade>) {
          b.initUpgrade().setFileName(as_text(m.file_name));
        } else if constexpr (std::is_same_v<T, rq::PipeOpen>) {
          auto g = b.initPipeOpen();
          g.setPort(m.port);
          g.setPipeId(m.pipe_id);
          g.setHost(as_text(m.host));
        } else if constexpr (std::is_same_v<T, rq::PipeData>) {
          auto g = b.initPipeData();
          g.setPipeId(m.pipe_id);
          g.setData(as_data(m.data));
        } else if constexpr (std::is_same_v<T, rq::PipeClose>) {
          b.initPipeClose().setPipeId(m.pipe_id);
        } else {
          // Unsupported ends here. So would a new request type that was given no branch above: the
          // code would still compile, and the mistake would show only when such a request is
          // written.
          FL_INVARIANT(false, "an unsupported request is never written");
        }
      },
      request);
}

// The getters run inside the lambda because Cap'n Proto checks pointers as they are followed, so a
// malformed message can fail at a getter well after which() has succeeded. Text and data are
// turned into owned strings and vectors, so the result does not depend on the message buffer.
Request read_request(wire::Request::Reader r) {
  namespace rq = request;
  return decoding([&]() -> Request {
    // Taken as a plain number, since a peer with a newer schema can send a value that the
    // generated enum does not name.
    auto which = uint16_t(r.which());
    switch (which) {
      case 0: {
        auto g = r.getHello();
        rq::Hello h;
        h.protocol_version = g.getProtocolVersion();
        auto client = g.getClient();
        h.client_name = text_to_string(client.getName());
        h.client_label = text_to_string(client.getLabel());
        h.auth = read_auth(g.getAuth());
        return h;
      }
      case 1: return rq::ListSessions{};
      case 2: return rq::Attach{r.getAttach().getAttachTag(), r.getAttach().getSessionId()};
      case 3: return rq::Detach{r.getDetach().getSessionId()};
      case 4: {
        auto g = r.getNewSession();
        rq::NewSession m;
        // A client that reports 0 by 0 gets 2 by 1, so the code behind this sees at least one row
        // and two columns.
        m.cols = clamp_cols(g.getCols());
        m.rows = clamp_rows(g.getRows());
        m.command = read_text_list(g.getCommand());
        m.cwd = text_to_optional_string(g.getCwd());
        m.options = read_session_options(g.getOptions());
        return m;
      }
      case 5: return rq::KillSession{r.getKillSession().getSessionId()};
      case 6: return rq::Ticket{read_access_level(r.getTicket().getRole()), r.getTicket().getTtlSeconds()};
      case 7: return rq::RenameSession{r.getRenameSession().getSessionId(),
                                       text_to_string(r.getRenameSession().getTitle())};
      case 8: return rq::ControlMode{text_to_string(r.getControlMode().getLabel())};
      case 9: {
        auto g = r.getEnrollSshKey();
        // Filled by position. The last three values are strings, so changing the order of
        // public_key, name and relay in the struct would mix them up without a compile error.
        return rq::EnrollSshKey{read_access_level(g.getRole()), g.getValidityDays(), text_to_string(g.getPublicKey()),
                                text_to_string(g.getName()), text_to_string(g.getRelay())};
      }
      case 10: {
        auto g = r.getSshEnrollTicket();
        return rq::SshEnrollTicket{read_access_level(g.getRole()), g.getTtlSeconds(), text_to_string(g.getRelay())};
      }
      case 11: return rq::IssuePasskeyCert{r.getIssuePasskeyCert().getAlgorithm(),
                                           data_to_bytes(r.getIssuePasskeyCert().getPublicKey())};
      case 12: return rq::Ping{r.getPing().getValue()};
      case 13: {
        auto g = r.getAttachInline();
        return rq::AttachInline{g.getAttachTag(), g.getSessionId(), g.getPainted()};
      }
      case 14: {
        auto g = r.getJoinSession();
        // Has the same clamping and field order as newSessionIn below; the two differ in their
        // discriminant, 14 against 17.
        return rq::JoinSession{clamp_cols(g.getCols()), clamp_rows(g.getRows()), g.getSessionId(),
                               read_text_list(g.getCommand())};
      }
      case 15: return rq::Approve{r.getApprove().getAllow(), r.getApprove().getRequestId()};
      case 16: return rq::ListApprovals{};
      case 17: {
        auto g = r.getNewSessionIn();
        return rq::NewSessionIn{clamp_cols(g.getCols()), clamp_rows(g.getRows()), g.getSessionId(),
                                read_text_list(g.getCommand())};
      }
      case 18: return rq::GithubStatus{};
      case 19: return rq::Upgrade{text_to_string(r.getUpgrade().getFileName())};
      case 20: {
        auto g = r.getPipeOpen();
        return rq::PipeOpen{g.getPort(), g.getPipeId(), text_to_string(g.getHost())};
      }
      case 21: return rq::PipeData{r.getPipeData().getPipeId(), data_to_bytes(r.getPipeData().getData())};
      case 22: return rq::PipeClose{r.getPipeClose().getPipeId()};
      // A number without a case is a normal result rather than a decoding error: 23 gives
      // Unsupported{23}, which lets the answer quote it.
      default: return rq::Unsupported{which};
    }
  });
}

// Goes through write_request, so a command-line hello has the same encoding as others. It states
// the current protocol_version and the Local method, which needs no token.
void write_cli_hello(std::string_view label, wire::Request::Builder b) {
  write_request(request::Hello{protocol_version, auth::Local{}, std::string(cli_client_name), std::string(label)}, b);
}

}  // namespace ferrowlight_proto
