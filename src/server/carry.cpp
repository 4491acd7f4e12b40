/*
 * Moves live local client connections from one daemon process to its successor. On the old side,
 * carry_context takes what identifies a connection out of its viewer, and carry_viewer later
 * duplicates the socket and files a record in the context's parked_connections under
 * parked_connections_mu. On the new side, resume_viewers wraps each record's descriptor in a
 * socket again, rebuilds the viewer around it and starts the task that suits the connection kind.
 * The resumed viewer gets a fresh guard and its own descriptor number, so it can be carried again
 * at the next upgrade.
 */
#include "server/carry.hpp"

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.hpp"
#include "base/socket.hpp"
#include "daemon/byte_stream.hpp"
#include "daemon/control_mode.hpp"
#include "daemon/local.hpp"
#include "core/log_targets.hpp"
#include "daemon/context.hpp"
#include "server/stream.hpp"
#include "session/events.hpp"
#include "session/registry.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;

// The descriptor is handed on as a bare number, not a duplicate, so it is good only while the
// viewer's reader and writer keep the socket open. Apart from the guard, the viewer stays usable:
// name, context and access are copied.
std::optional<CarryContext> carry_context(AuthenticatedViewer& v) {
  if (!v.carry_fd || !v.guard) return std::nullopt;
  std::optional<uint64_t> session;
  // A viewer of some other origin leaves the session empty, and resume_viewers turns an empty
  // session back into a local origin.
  if (auto* s = std::get_if<origin::Session>(&v.origin)) session = s->id;
  CarryContext c{session, v.display_name, v.context, std::move(*v.guard), v.viewer_id, *v.carry_fd, v.access};
  // Moving from the optional's content leaves the optional itself engaged. Without the reset a
  // second call would pass the check at the top and hand out a moved-from guard.
  v.guard.reset();
  return c;
}

// The caller must still hold the socket open here, since the number in carry.fd is duplicated
// first. The halves are kept beside the record, so the old ends stay alive for as long as the
// parked entry does.
void carry_viewer(CarryContext carry, ConnectionKind kind, std::vector<uint8_t> pending,
                  std::vector<std::shared_ptr<void>> halves) {
  // Close-on-exec until the upgrade takes the record into its state: a
  // connection that parks after that is not carried, and its copy must not
  // reach the successor, where nothing would serve or close it.
  const int copy = ::fcntl(carry.fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    const base::Error e = base::os_error(fmt::format("dup of fd {}", carry.fd));
    base::log::warn(log_target::viewer, "viewer {}: not carried: {}", carry.viewer_id, e.one_line());
    return;  // the halves go with this frame: the connection ends
  }
  ParkedConnection parked;
  parked.record.fd.reset(copy);
  parked.record.access = carry.access;
  parked.record.viewer_id = carry.viewer_id;
  parked.record.origin_session = carry.session;
  parked.record.pending_input = std::move(pending);
  parked.record.client = carry.name;
  parked.record.kind = std::move(kind);
  parked.keep_alive = std::move(halves);
  // The record is complete before the lock is taken, so whoever drains the list under this mutex
  // sees whole entries, and the lock covers just the push.
  std::lock_guard lk(carry.context->parked_connections_mu);
  carry.context->parked_connections.push_back(std::move(parked));
}

namespace {

// The co_return after the throw makes this a coroutine. The error therefore appears when the
// opener's result is awaited, as with a real failed open, and not while the opener is being
// called.
asio::awaitable<ByteStream> refuse_resumed() {
  throw base::Error("the local socket carries control only");
  co_return ByteStream{};
}

// Runs detached, so nobody would receive an exception from it. Both handlers end in a log line,
// and the viewer passed by value goes away with the coroutine.
asio::awaitable<void> resumed_viewer_task(AuthenticatedViewer viewer) {
  try {
    // The list is sent again once the loop has subscribed.
    SessionEventReceiver events = viewer.context->registry->session_events().subscribe();
    // The subscription above reads viewer.context, so it has to come before the viewer is moved
    // into the loop.
    co_await viewer_loop(std::move(viewer), std::move(events), true);
  } catch (const base::Error& e) {
    base::log::info(log_target::viewer, "resumed viewer closed: {}", e.one_line());
  } catch (const std::exception& e) {
    base::log::info(log_target::viewer, "resumed viewer closed: {}", e.what());
  }
}

}  // namespace

// One bad record is logged and skipped, and the rest are still served. Descriptors that no socket
// has taken over stay owned by their records and go with the vector.
void resume_viewers(std::vector<CarriedConnection> records, std::shared_ptr<DaemonContext> context) {
  for (auto& r : records) {
    const uint64_t id = r.viewer_id;
    if (!r.fd.valid()) {
      base::log::warn(log_target::viewer, "viewer {}: not resumed: no descriptor", id);
      continue;
    }
    try {
      // The descriptor came through the exec with close-on-exec cleared. Setting it again keeps
      // programs that this daemon executes from inheriting the client's socket.
      base::set_cloexec(r.fd.get(), true);
    } catch (const base::Error& e) {
      base::log::warn(log_target::viewer, "viewer {}: not resumed: {}", id, e.one_line());
      (void)r.fd.release();
      continue;
    }
    // One strand for each connection keeps its handlers from running at the same time, even when
    // several threads drive the runtime.
    auto ex = asio::make_strand(context->runtime);
    std::optional<base::UnixSocket> socket;
    try {
      const int raw = r.fd.get();
      socket.emplace(ex);
      // Ownership changes hands here. If assign throws, the record still owns the descriptor; once
      // it succeeds the record must release it, or both would close the same number. A failure of
      // the later non_blocking call is covered by the socket's own destructor.
      socket->assign(asio::local::stream_protocol(), raw);
      (void)r.fd.release();
      socket->non_blocking(true);
    } catch (const std::exception& e) {
      base::log::warn(log_target::viewer, "viewer {}: not resumed: {}", id, e.what());
      continue;
    }
    // Read before the socket is moved into its two halves. The number becomes the viewer's
    // carry_fd, from which a later park makes its duplicate.
    const int raw = socket->native_handle();
    auto [source, sink] = split_unix_socket(std::move(*socket));
    // An origin session of 7 gives origin::Session{7} and the label "session 7"; an empty one
    // gives origin::Local and "local".
    ConnectionOrigin origin = r.origin_session ? ConnectionOrigin(origin::Session{*r.origin_session})
                                               : ConnectionOrigin(origin::Local{});
    std::string label = r.origin_session ? fmt::format("session {}", *r.origin_session) : std::string("local");
    // Input that had been read but not handled before the park is no longer in the socket, so it
    // is given to the FrameSource together with the source. The guard is built in place from the
    // context, as the old one ended with the old connection.
    AuthenticatedViewer v{std::move(origin),
                          std::move(label),
                          r.client,
                          raw,
                          id,
                          std::optional<LocalConnectionGuard>(std::in_place, context),
                          r.access,
                          std::make_shared<FrameSource>(std::move(source), std::move(r.pending_input)),
                          std::make_unique<FrameSink>(std::move(sink)),
                          std::make_shared<StreamOpener>([] { return refuse_resumed(); }),
                          context};
    base::log::info(log_target::viewer, "viewer {} resumed ({})", id, connection_kind_name(r.kind));
    if (std::holds_alternative<connection_kind::Control>(r.kind)) {
      // The viewer goes in whole, guard and descriptor included, so carry_context is not called on
      // this path.
      asio::co_spawn(ex, resumed_viewer_task(std::move(v)), asio::detached);
    } else if (auto* a = std::get_if<connection_kind::Attach>(&r.kind)) {
      auto session = context->registry->find_session(a->session);
      if (!session) continue;  // dropping the connection closes it
      // Must precede the moves of reader and writer below, while the viewer is still complete.
      auto carry = carry_context(v);
      StreamArgs args{std::move(*session), v.display_name, id, a->stream_tag, v.access, true, nullptr, true, a->painted};
      if (carry) args.carry = std::make_shared<CarryContext>(std::move(*carry));
      asio::co_spawn(ex, stream_session(std::move(args), std::move(v.reader), std::move(v.writer)), asio::detached);
    } else if (context->serve_control_mode) {
      auto carry = carry_context(v);
      // Control mode works on the raw stream, so the frame layer gives back its source together
      // with the bytes it holds unread. Dropping those bytes would lose input the client has
      // already sent.
      auto [source, unread] = v.reader->release();
      ControlModeConnection conn{std::move(source), v.writer->release(), std::move(unread), r.client, id, v.access, {}, std::nullopt};
      conn.carried = std::get<CarriedControlClient>(std::move(r.kind));
      if (carry)
        conn.park = [c = std::make_shared<CarryContext>(std::move(*carry))](
                        CarriedControlClient state, std::vector<uint8_t> pending,
                        std::vector<std::shared_ptr<void>> halves) {
          carry_viewer(std::move(*c), std::move(state), std::move(pending), std::move(halves));
        };
      asio::co_spawn(ex, context->serve_control_mode(std::move(conn), context), asio::detached);
    } else {
      // No control-mode server in this daemon to continue the client with.
      base::log::warn(log_target::viewer, "viewer {}: not resumed: control mode is not served by this daemon", id);
    }
  }
}

}  // namespace zezozuzizovu
