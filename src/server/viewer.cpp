/*
 * Takes a connection from its first frame to an authenticated viewer and reports how it ended.
 * serve_viewer wraps viewer_hello, which reads the hello, checks the protocol version and admits
 * the client by its origin: peer-to-peer clients must pass admit_remote, others get the default
 * Admission. An admitted client is subscribed to session events, answered with HelloOk and moved
 * into an AuthenticatedViewer for viewer_loop. Failures travel as exceptions up to serve_viewer,
 * which logs them and returns a text only for a rejection.
 */
#include "server/viewer.hpp"
#include "proto/reply_writers.hpp"
#include "proto/session_info.hpp"
#include "server/frames.hpp"
#include "daemon/byte_stream.hpp"
#include "proto/records.hpp"
#include "proto/schema/ferrowlight.capnp.h"
#include "proto/access_level.hpp"
#include "server/join_requests.hpp"

#include "sandbox/session_sandbox.hpp"


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/sleep.hpp"
#include "base/text.hpp"
#include "proto/reply.hpp"
#include "proto/request.hpp"
#include "proto/text.hpp"
#include "core/tokens.hpp"
#include "server/webauthn.hpp"
#include "core/log_targets.hpp"
#include "session/events.hpp"
#include "session/limits.hpp"
#include "daemon/context.hpp"
#include "session/registry.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Accepted passkey assertions, daemon-wide, so one captured hello cannot be
// used twice.
PasskeyReplayGuard& replay_guard() {
  // Built on first use, which the language makes thread-safe, and shared by the connections that
  // log in with a passkey.
  static PasskeyReplayGuard guard;
  return guard;
}

// The hello's raw reject: the text goes to the client, the connection ends.
struct Rejection {
  std::string text;
};

// The defaults are what a Unix-socket client is admitted with: read-write, no expiry and no
// credential.
struct Admission {
  AccessLevel access = AccessLevel::ReadWrite;
  uint64_t credential_expiry = 0;
  // Set only when this hello issued a new credential, for a ticket or a passkey. A client that
  // came with a credential gets none back.
  std::optional<std::vector<uint8_t>> credential;
};


// What a peer-to-peer client's auth member admits, or the rejection.
std::variant<Admission, Rejection> admit_remote(const DaemonContext& ctx, const std::string& peer_label,
                                                const std::string& display_name,
                                                proto::schema::AuthMethod::Reader a) {
  // Dereferenced without a check, so the context must have its key before a peer-to-peer
  // connection is served.
  const TokenKey& key = *ctx.token_key;
  // Turns the verifier's exception into a Rejection for both ticket members. The text reaches the
  // client as it is, without a prefix such as the credential and passkey cases add.
  auto verify_ticket = [&](const std::vector<uint8_t>& token) -> std::variant<AccessLevel, Rejection> {
    try {
      return verify_ticket_token(key, token);
    } catch (const std::exception& e) {
      return Rejection{e.what()};
    }
  };
  // Kept as a plain number so that a member this schema does not know still reaches the default
  // case, which names the number to the client.
  const auto which = uint16_t(a.which());
  // The member's bytes are read before any check: a malformed one ends the
  // connection without a reply.
  switch (which) {
    case 0: {
      auto token = proto::decoding([&] { return proto::data_to_bytes(a.getTicket()); });
      auto role = verify_ticket(token);
      if (auto* r = std::get_if<Rejection>(&role)) return std::move(*r);
      base::log::info(log_target::viewer, "viewer {}: ticket exchanged for a credential ({})", peer_label, display_name);
      // The credential carries the ticket's own access level, so a read-only ticket cannot turn
      // into a read-write credential.
      auto issued = issue_credential(key, std::get<AccessLevel>(role));
      return Admission{std::get<AccessLevel>(role), issued.expires, std::move(issued.bytes)};
    }
    case 1: {
      auto token = proto::decoding([&] { return proto::data_to_bytes(a.getCredential()); });
      try {
        auto v = verify_credential(key, token);
        // The expiry is the one already in the credential: logging in with it does not extend it.
        return Admission{v.role, v.expires, std::nullopt};
      } catch (const std::exception& e) {
        return Rejection{"credential rejected: " + std::string(e.what())};
      }
    }
    case 2: {
      auto token = proto::decoding([&] { return proto::data_to_bytes(a.getTicketOnly()); });
      auto role = verify_ticket(token);
      if (auto* r = std::get_if<Rejection>(&role)) return std::move(*r);
      base::log::info(log_target::viewer, "viewer {}: ticket used once ({})", peer_label, display_name);
      // Expiry 0 goes with no credential: the client gets nothing from this login to reconnect
      // with.
      return Admission{std::get<AccessLevel>(role), 0, std::nullopt};
    }
    case 3: {
      auto assertion = proto::decoding([&] {
        auto p = a.getPasskey();
        return proto::PasskeyAssertion{p.getAlgorithm(),
                                       proto::data_to_bytes(p.getCertificate()),
                                       proto::data_to_bytes(p.getPublicKey()),
                                       proto::data_to_bytes(p.getAuthenticatorData()),
                                       proto::data_to_bytes(p.getClientDataJson()),
                                       proto::data_to_bytes(p.getSignature())};
      });
      // The starting value is never used: the check either assigns a role or throws, and a throw
      // returns a rejection.
      AccessLevel role = AccessLevel::ReadWrite;
      try {
        role = check_passkey_login(key, assertion, replay_guard());
      } catch (const std::exception& e) {
        return Rejection{"passkey rejected: " + std::string(e.what())};
      }
      base::log::info(log_target::viewer, "viewer {}: passkey verified, credential refreshed ({})", peer_label,
                      display_name);
      // A new credential is issued at each passkey login, with the access level the check
      // returned.
      auto issued = issue_credential(key, role);
      return Admission{role, issued.expires, std::move(issued.bytes)};
    }
    // Only peer-to-peer connections get here, so this member is always refused. For a Unix-socket
    // client the choice of auth member is not looked at.
    case 4:
      return Rejection{"local auth is only valid on the local socket"};
    default:
      return Rejection{fmt::format("unknown auth method {}", which)};
  }
}

// The first frame, or the error that ended its read. `||` waits on past a
// branch that throws, so a malformed first frame would otherwise be held
// until the hello deadline instead of closing the connection at once.
asio::awaitable<std::optional<proto::FrameMessage>> read_first_frame(FrameSource& reader,
                                                                     std::exception_ptr& failure) {
  try {
    co_return co_await reader.read_frame();
  } catch (...) {
    // Storing the error lets this coroutine finish normally, which is what ends the race in
    // viewer_hello. The caller must look at `failure` before it takes an empty result for a closed
    // stream.
    failure = std::current_exception();
  }
  co_return std::nullopt;
}

}  // namespace

LocalConnectionGuard::LocalConnectionGuard(std::shared_ptr<DaemonContext> context) : context_(std::move(context)) {
  // Counts through the member, since the parameter was emptied by the move.
  context_->active_local_connections.fetch_add(1);
}

LocalConnectionGuard::~LocalConnectionGuard() {
  // A moved-from guard has a null context and must not count down, so one connection is subtracted
  // once however often its guard is moved.
  if (context_) context_->active_local_connections.fetch_sub(1);
}

std::optional<std::string> non_blank(std::optional<std::string> text) {
  // Trimming is only for the test: "  a " comes back with its spaces, while "   " gives nullopt.
  if (!text || base::trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

proto::DaemonInfo daemon_info(const DaemonContext& context) {
  // The context's own list is the fallback. When there is a sandbox context, the listing of its
  // state directory replaces it; the two are not merged.
  auto profiles = context.extra;
  // Read at every hello: a profile made since the last one is listed.
  if (auto sandbox = context.registry->sandbox_context()) profiles = ferrowlight_sandbox::list_profiles(sandbox->state_dir);
  return proto::DaemonInfo{std::string(daemon_version), context.hostname, std::move(profiles)};
}

asio::awaitable<void> viewer_hello(ViewerConnection conn) {
  std::optional<LocalConnectionGuard> guard;
  // Only a connection with a descriptor is counted. It is counted before the first wait, so one
  // still in its hello is included, and each throw below gives the count back.
  if (conn.descriptor) guard.emplace(conn.context);
  auto reader = std::make_shared<FrameSource>(std::move(conn.reader));
  auto writer = std::make_unique<FrameSink>(std::move(conn.writer));
  // Refers to the context itself, so it stays valid when conn.context is moved into the viewer
  // further down.
  const auto& ctx = *conn.context;

  std::optional<proto::FrameMessage> first;
  {
    asio::steady_timer timer(co_await asio::this_coro::executor, hello_timeout);
    std::exception_ptr failure;
    // The timer's cancellation comes back as a value, not as an exception
    // thrown on every connection's way in.
    auto r = co_await (read_first_frame(*reader, failure) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (failure) std::rethrow_exception(failure);
    if (r.index() == 1) throw base::Error(std::vector<std::string>{"hello timeout", "deadline has elapsed"});
    first = std::move(std::get<0>(r));
  }
  // An empty result without a stored error means the client closed before sending a whole frame.
  if (!first) throw base::Error("closed before hello");

  // `root`, and the readers taken from it below, point into the message, so `first` must outlive
  // them.
  auto root = first->root<proto::schema::Request>();
  const auto which = proto::decoding([&] { return uint16_t(root.which()); });
  // Two different errors: a number past the schema is reported as unknown, while a known request
  // such as ListSessions, number 1, fails the next check.
  if (which >= proto::request_kinds) throw proto::not_in_schema(which);
  if (which != 0) throw base::Error("first frame was not hello");

  auto hello = proto::decoding([&] { return root.getHello(); });
  std::string name, label;
  uint16_t protocol = 0;
  proto::decoding([&] {
    protocol = hello.getProtocolVersion();
    auto client = hello.getClient();
    name = proto::text_to_string(client.getName());
    label = proto::text_to_string(client.getLabel());
  });
  // Shown in lists and prompts and written to the log: no control
  // character of the client's may forge a line there.
  std::string display_name =
      base::printable_text(base::cut_utf8(non_blank(label).value_or(name), max_session_text_bytes));

  // Stays as it is for Unix-socket clients. One inside a session is read-write here too: its
  // limits come from its origin, which the request loop checks for each request.
  std::variant<Admission, Rejection> outcome = Admission{};
  // Checked before the auth member is read, so a client with the wrong version is told so without
  // its ticket or credential being verified.
  if (protocol != proto::protocol_version) {
    outcome = Rejection{fmt::format("protocol {} unsupported, want {}..={}", protocol, proto::protocol_version,
                                    proto::protocol_version)};
  } else {
    // Read whatever the origin, so a malformed auth member ends a local connection as well.
    auto a = proto::decoding([&] { return hello.getAuth(); });
    // Whoever reaches a Unix socket has passed the peer-uid check at accept.
    if (std::holds_alternative<origin::Peer>(conn.origin))
      outcome = admit_remote(ctx, conn.label, display_name, a);
  }

  if (auto* rej = std::get_if<Rejection>(&outcome)) {
    // The text is sent and the writer finished first. The wait then leaves the client time to read
    // it before the throw below drops both halves.
    proto::write_rejected(writer->out(), rej->text);
    co_await writer->finish();
    co_await base::sleep_for(rejection_linger);
    // serve_viewer recognises a rejection by this prefix, so the two must change together.
    throw base::Error("rejected: " + rej->text);
  }
  auto& admission = std::get<Admission>(outcome);

  // Taken only after admission, so rejected clients use up no ids.
  const uint64_t id = take_viewer_id();
  base::log::info(log_target::viewer, "viewer {} ({}) authenticated as {}, id {}", conn.label,
                  base::printable_text(base::cut_utf8(name, max_session_text_bytes)),
                  proto::access_level_name(admission.access), id);
  // Subscribed before the list is made: a change after it reaches the loop.
  SessionEventReceiver events = ctx.registry->session_events().subscribe();
  proto::reply::HelloOk ok;
  ok.viewer_id = id;
  ok.role = admission.access;
  ok.protocol_version = proto::protocol_version;
  ok.flag = true;
  ok.credential_expires = admission.credential_expiry;
  ok.daemon = daemon_info(ctx);
  // Filtered by origin, so a client inside a session may be given a shorter list than others.
  ok.sessions = visible_sessions(ctx, conn.origin);
  ok.credential = std::move(admission.credential);
  proto::frame_reply(ok, writer->out());
  // Sent before the loop starts, so HelloOk comes ahead of any pushed event. Events raised
  // meanwhile wait in the receiver.
  co_await writer->flush();

  // Filled by position, so the order must follow the struct's fields. The guard moves along, which
  // keeps the connection counted while the request loop holds the viewer.
  AuthenticatedViewer viewer{std::move(conn.origin),
                             std::move(conn.label),
                             std::move(display_name),
                             conn.descriptor,
                             id,
                             std::move(guard),
                             admission.access,
                             std::move(reader),
                             std::move(writer),
                             std::make_shared<StreamOpener>(std::move(conn.opener)),
                             std::move(conn.context)};
  // False because HelloOk has just carried the list of sessions; true would make the loop send it
  // again first.
  co_await viewer_loop(std::move(viewer), std::move(events), false);
}

asio::awaitable<std::optional<std::string>> serve_viewer(ViewerConnection conn) {
  // Copied because `conn` is moved away before the label is needed for the log.
  const std::string peer_label = conn.label;
  std::string failure;
  try {
    co_await viewer_hello(std::move(conn));
    base::log::debug(log_target::viewer, "viewer {}: closed", peer_label);
    co_return std::nullopt;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // An error may quote what the client sent.
  base::log::info(log_target::viewer, "viewer {}: closed: {}", peer_label, base::printable_text(failure));
  // "rejected: unknown auth method 9" loses these 10 characters and returns "unknown auth method
  // 9". Another error, such as "closed before hello", gives nullopt just like a normal close, and
  // only the log tells them apart.
  constexpr std::string_view prefix = "rejected: ";
  if (failure.starts_with(prefix)) co_return failure.substr(prefix.size());
  co_return std::nullopt;
}

}  // namespace zezozuzizovu
