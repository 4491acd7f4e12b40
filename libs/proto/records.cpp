/*
 * Converts the records nested in protocol messages between their in-memory structs and their Cap'n
 * Proto form. Writers fill a builder that the caller has already placed in a message; readers run
 * inside decoding and build the struct field by field, so a failure leaves no half-read record
 * behind. Larger records reuse the smaller ones: lists and events go through the session
 * functions, and certificates through the access level check. Numbers that stand for a kind are
 * compared raw, and one outside the known range is thrown as not_in_schema.
 */
#include "proto/records.hpp"
#include "base/text.hpp"
#include "proto/access_level.hpp"
#include "proto/approval_info.hpp"
#include "proto/session_event.hpp"

#include "proto/session_info.hpp"
#include "proto/text.hpp"
#include "proto/wire_records.hpp"

namespace ferrowlight_proto {

namespace wire = schema;

// Maps a raw number to a level: 0 and 1 pass, while 2 and above give nullopt instead of an enum
// value without a name.
std::optional<AccessLevel> access_level_from(uint16_t value) {
  if (value > 1) return std::nullopt;
  return AccessLevel(value);
}

// Whatever is not ReadOnly is named ReadWrite, so the level must have been range-checked before it
// gets here.
std::string_view access_level_name(AccessLevel level) {
  return level == AccessLevel::ReadOnly ? "ReadOnly" : "ReadWrite";
}

// A Cap'n Proto enum read from a message can hold a number the schema does not list, for instance
// from a newer peer, so the raw value is checked before it becomes an AccessLevel.
AccessLevel read_access_level(wire::AccessLevel value) {
  auto level = access_level_from(uint16_t(value));
  if (!level) throw not_in_schema(uint16_t(value));
  return *level;
}

// Optional fields have no presence flag here: an absent id is written as 0 and an absent text as
// empty. An id of 0 or an empty text therefore cannot be told from an absent one on the wire.
void write_session_info(const SessionInfo& info, wire::SessionInfo::Builder b) {
  b.setId(info.id);
  b.setTitle(as_text(info.title));
  b.setCommand(as_text(info.command));
  b.setCwd(as_text(info.cwd.value_or("")));
  b.setCols(info.cols);
  b.setRows(info.rows);
  b.setCreatedUnixMs(info.created_unix_ms);
  b.setController(info.controller.value_or(0));
  b.setControllerName(as_text(info.controller_name.value_or("")));
  // The exit code sits in a union with a "none" member, because 0 is a valid code and could not
  // also mean that the session has not exited.
  if (info.exited) b.getExited().setCode(*info.exited);
  else b.getExited().setNone();
  b.setSandbox(info.sandbox.value_or(0));
  b.setProfile(as_text(info.profile.value_or("")));
}

namespace {
// Undoes the writers' value_or(0): 0 becomes nullopt, and 7 stays 7.
std::optional<uint64_t> id_or_none(uint64_t v) {
  if (v == 0) return std::nullopt;
  return v;
}
}  // namespace

SessionInfo read_session_info(wire::SessionInfo::Reader r) {
  return decoding([&] {
    SessionInfo info;
    info.id = r.getId();
    info.title = text_to_string(r.getTitle());
    info.command = text_to_string(r.getCommand());
    info.cwd = text_to_optional_string(r.getCwd());
    info.cols = r.getCols();
    info.rows = r.getRows();
    info.created_unix_ms = r.getCreatedUnixMs();
    info.controller = id_or_none(r.getController());
    info.controller_name = text_to_optional_string(r.getControllerName());
    auto exited = r.getExited();
    // The discriminant is switched on as a number so that one the schema lacks reaches the default
    // and is refused, rather than passing as a session without an exit code.
    switch (uint16_t(exited.which())) {
      case 0: break;
      case 1: info.exited = exited.getCode(); break;
      default: throw not_in_schema(uint16_t(exited.which()));
    }
    info.sandbox = id_or_none(r.getSandbox());
    info.profile = text_to_optional_string(r.getProfile());
    return info;
  });
}

// Keeps the order of the list. One unreadable session fails the whole list; none is skipped.
std::vector<SessionInfo> collect_session_list(capnp::List<wire::SessionInfo>::Reader list) {
  return decoding([&] {
    std::vector<SessionInfo> out;
    out.reserve(list.size());
    for (auto r : list) out.push_back(read_session_info(r));
    return out;
  });
}

void write_session_list(std::span<const SessionInfo> sessions, capnp::List<wire::SessionInfo>::Builder list) {
  // A Cap'n Proto list has a fixed size once created, so the caller must size it to the span; a
  // longer span would index past its end.
  FL_INVARIANT(list.size() == sessions.size(), "the list was created with one element per session");
  for (size_t i = 0; i < sessions.size(); ++i) write_session_info(sessions[i], list[i]);
}

// Picks the union member from the type of the event held. Absent values follow the same rule as in
// write_session_info: 0 for an id, empty for a text.
void write_session_event(const SessionEvent& event, wire::SessionEvent::Builder b) {
  namespace ev = session_event;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::Created>) {
          write_session_info(*e.info, b.initCreated());
        } else if constexpr (std::is_same_v<T, ev::Resized>) {
          auto g = b.initResized();
          g.setCols(e.cols);
          g.setRows(e.rows);
        } else if constexpr (std::is_same_v<T, ev::TitleChanged>) {
          b.setTitleChanged(as_text(e.title));
        } else if constexpr (std::is_same_v<T, ev::CwdChanged>) {
          b.setCwdChanged(as_text(e.cwd.value_or("")));
        } else if constexpr (std::is_same_v<T, ev::ControllerChanged>) {
          auto g = b.initControllerChanged();
          g.setController(e.controller.value_or(0));
          g.setControllerName(as_text(e.controller_name.value_or("")));
        } else if constexpr (std::is_same_v<T, ev::Bell>) {
          b.setBell();
        } else if constexpr (std::is_same_v<T, ev::Exited>) {
          auto x = b.initExited();
          // A session can end without a known status, which goes out as "none" and reads back as
          // an Exited with no status.
          if (e.status) x.setCode(*e.status);
          else x.setNone();
        } else {
          // The last branch takes whatever the ones above did not, so a new event type needs a
          // branch of its own before this one.
          b.setRemoved();
        }
      },
      event);
}

// The case numbers are the union's discriminants in the schema and must stay in step with it. An
// unknown kind throws here, which also fails the reply around it, whereas read_reply lets an
// unknown reply kind through.
SessionEvent read_session_event(wire::SessionEvent::Reader r) {
  namespace ev = session_event;
  return decoding([&]() -> SessionEvent {
    auto which = uint16_t(r.which());
    switch (which) {
      case 0: return ev::Created{read_session_info(r.getCreated())};
      case 1: return ev::Resized{r.getResized().getCols(), r.getResized().getRows()};
      case 2: return ev::TitleChanged{text_to_string(r.getTitleChanged())};
      case 3: return ev::CwdChanged{text_to_optional_string(r.getCwdChanged())};
      case 4: {
        auto g = r.getControllerChanged();
        return ev::ControllerChanged{id_or_none(g.getController()), text_to_optional_string(g.getControllerName())};
      }
      case 5: return ev::Bell{};
      case 6: {
        auto x = r.getExited();
        // This is a second union inside the event: 0 means ended without a status, 1 carries the
        // code.
        switch (uint16_t(x.which())) {
          case 0: return ev::Exited{};
          case 1: return ev::Exited{x.getCode()};
          default: throw not_in_schema(uint16_t(x.which()));
        }
      }
      case 7: return ev::Removed{};
      default: throw not_in_schema(which);
    }
  });
}

void write_daemon_info(std::string_view version, std::string_view hostname,
                       const std::optional<std::vector<std::string>>& profile_names, wire::DaemonInfo::Builder b) {
  // The temporary string lives until the end of the statement, by which time the setter has copied
  // the text into the message.
  b.setVersion(as_text(std::string(version)));
  b.setHostname(as_text(std::string(hostname)));
  // The separate flag keeps "no list given" apart from "an empty list"; the list alone would look
  // the same in both cases.
  if (profile_names) {
    b.setHasProfileNames(true);
    write_text_list(b.initProfileNames(unsigned(profile_names->size())), *profile_names);
  }
}

DaemonInfo read_daemon_info(wire::DaemonInfo::Reader r) {
  return decoding([&] {
    DaemonInfo info;
    info.version = text_to_string(r.getVersion());
    info.hostname = text_to_string(r.getHostname());
    // The list is read only when the flag is set, so without it profile_names stays nullopt even
    // if the message carries names.
    if (r.getHasProfileNames()) info.profile_names = read_text_list(r.getProfileNames());
    return info;
  });
}

void write_session_options(const SessionOptions& options, wire::SessionOptions::Builder b) {
  b.setPreserve(options.preserve);
  b.setAgentName(as_text(options.agent_name.value_or("")));
  b.setProfile(as_text(options.profile.value_or("")));
  // List sizes in Cap'n Proto are 32-bit, hence the cast. Unlike the profile names of a daemon, an
  // empty list here needs no flag, as the field is not optional.
  write_text_list(b.initGithubProfiles(unsigned(options.github_profiles.size())), options.github_profiles);
}

SessionOptions read_session_options(wire::SessionOptions::Reader r) {
  return decoding([&] {
    SessionOptions options;
    options.preserve = r.getPreserve();
    options.agent_name = text_to_optional_string(r.getAgentName());
    options.profile = text_to_optional_string(r.getProfile());
    options.github_profiles = read_text_list(r.getGithubProfiles());
    return options;
  });
}

void write_approval(const ApprovalInfo& a, wire::ApprovalInfo::Builder b) {
  b.setId(a.id);
  // ApprovalInfo holds no kind, so the writer puts in this one constant and read_approval accepts
  // one kind only. A second kind would need a field in the struct and changes on both sides.
  b.setApprovalKind(wire::ApprovalKind::JOIN_SANDBOX);
  b.setRequester(a.requester);
  b.setTarget(a.target);
  b.setRequestedUnixMs(a.requested_unix_ms);
  b.setRequesterTitle(as_text(a.requester_title));
  b.setTargetTitle(as_text(a.target_title));
}

void write_approval_list(std::span<const ApprovalInfo> approvals, capnp::List<wire::ApprovalInfo>::Builder list) {
  // Same rule as for sessions: the caller creates the list with exactly one slot per approval.
  FL_INVARIANT(list.size() == approvals.size(), "the list was created with one element per approval");
  for (size_t i = 0; i < approvals.size(); ++i) write_approval(approvals[i], list[i]);
}

ApprovalInfo read_approval(wire::ApprovalInfo::Reader r) {
  return decoding([&] {
    ApprovalInfo a;
    a.id = r.getId();
    auto kind = uint16_t(r.getApprovalKind());
    // Refusing other kinds keeps an approval for something else from being shown or decided as a
    // request to join a sandbox.
    if (kind != 0) throw not_in_schema(kind);
    a.requester = r.getRequester();
    a.target = r.getTarget();
    a.requested_unix_ms = r.getRequestedUnixMs();
    a.requester_title = text_to_string(r.getRequesterTitle());
    a.target_title = text_to_string(r.getTargetTitle());
    return a;
  });
}

// As with sessions, order is kept and one bad entry fails the whole list.
std::vector<ApprovalInfo> read_approval_list(capnp::List<wire::ApprovalInfo>::Reader list) {
  return decoding([&] {
    std::vector<ApprovalInfo> out;
    out.reserve(list.size());
    for (auto r : list) out.push_back(read_approval(r));
    return out;
  });
}

void write_ssh_cert(const IssuedCert& c, wire::SshCert::Builder b) {
  b.setSerial(c.serial);
  b.setRole(to_wire(c.role));
  b.setExpiresUnix(c.expires_unix);
  b.setEndpointId(as_text(c.endpoint_id));
  b.setHostname(as_text(c.hostname));
  b.setKeyId(as_text(c.key_id));
  b.setCertificate(as_text(c.certificate));
  b.setKnownHosts(as_text(c.known_hosts));
  b.setSshConfig(as_text(c.ssh_config));
}

// The role is the one field checked against a range here; the texts are taken over without a look
// at their content, so a certificate that does not parse still reads.
IssuedCert read_ssh_cert(wire::SshCert::Reader r) {
  return decoding([&] {
    IssuedCert c;
    c.endpoint_id = text_to_string(r.getEndpointId());
    c.hostname = text_to_string(r.getHostname());
    c.key_id = text_to_string(r.getKeyId());
    c.serial = r.getSerial();
    c.role = read_access_level(r.getRole());
    c.expires_unix = r.getExpiresUnix();
    c.certificate = text_to_string(r.getCertificate());
    c.known_hosts = text_to_string(r.getKnownHosts());
    c.ssh_config = text_to_string(r.getSshConfig());
    return c;
  });
}

// The whole host is compared, so a subdomain or a trailing dot does not match. Only the argument
// is lowered, which means the constant itself has to stay in lower case.
bool is_pipe_destination(std::string_view host, uint16_t port) {
  return port == pipe_destination_port && base::ascii_lower(host) == pipe_destination_host;
}

}  // namespace ferrowlight_proto
