// The request loop: one task per connection; requests are answered in the
// order they arrive, session events are pushed between replies.
#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/text.hpp"
#include "daemon/byte_stream.hpp"
#include "daemon/control_mode.hpp"
#include "proto/access_level.hpp"
#include "proto/records.hpp"
#include "proto/reply.hpp"
#include "proto/reply_writers.hpp"
#include "proto/request.hpp"
#include "proto/session_info.hpp"
#include "proto/text.hpp"
#include "proto/ticket.hpp"
#include "proto/wire_request.hpp"
#include "core/tokens.hpp"
#include "server/join_requests.hpp"
#include "server/carry.hpp"
#include "server/pipes.hpp"
#include "server/stream.hpp"
#include "server/viewer.hpp"
#include "session/events.hpp"
#include "session/registry.hpp"
#include "version.hpp"
#include "github/manager.hpp"
#include "ssh/ca.hpp"
#include "ssh/enroll.hpp"
#include "core/log_targets.hpp"
#include "session/limits.hpp"
#include "daemon/context.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;
namespace rq = ferrowlight_proto::request;
using proto::ErrorCode;
using Which = proto::schema::Request::Which;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto upgrade_answer_wait = std::chrono::seconds(60);
constexpr size_t loop_slots = 8;

struct FrameResult {
  std::optional<proto::FrameMessage> message;
  std::exception_ptr error;
};
using EventResult = base::RecvResult<SessionEventItem>;
struct UpgradeRaised {};
// A GitHub login notice for the client.
struct GithubNotice {
  proto::ViewerMessage message;
};
using ApprovalEvent = base::RecvResult<proto::ViewerMessage>;
using LoopItem = std::variant<FrameResult, EventResult, PipePush, UpgradeRaised, GithubNotice, ApprovalEvent>;
using LoopChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, LoopItem)>;


// The forwarders: each moves what one source gives into the loop's channel
// until the source or the channel ends.
asio::awaitable<void> forward_session_events(std::shared_ptr<LoopChannel> ch, SessionEventReceiver rx) {
  for (;;) {
    auto r = co_await rx.recv();
    const bool closed = r.closed();
    auto [ec] = co_await ch->async_send(boost::system::error_code{}, LoopItem(std::move(r)),
                                        asio::as_tuple(asio::use_awaitable));
    if (ec || closed) co_return;
  }
}

asio::awaitable<void> forward_approvals(std::shared_ptr<LoopChannel> ch, base::Broadcast<proto::ViewerMessage>::Receiver rx) {
  for (;;) {
    auto r = co_await rx.recv();
    if (r.closed()) co_return;
    if (r.lagged()) continue;  // the client asks for the list again when it needs all
    auto [ec] = co_await ch->async_send(boost::system::error_code{}, LoopItem(ApprovalEvent(std::move(r))),
                                        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> forward_github_notices(std::shared_ptr<LoopChannel> ch,
                                             base::Broadcast<proto::ViewerMessage>::Receiver rx) {
  for (;;) {
    auto r = co_await rx.recv();
    if (r.closed()) co_return;
    auto* message = r.value();
    if (!message) continue;  // lagged: older notices are stale anyway
    GithubNotice notice{std::move(*message)};
    auto [ec] = co_await ch->async_send(boost::system::error_code{}, LoopItem(std::move(notice)),
                                        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> forward_pipe_pushes(std::shared_ptr<LoopChannel> ch, std::shared_ptr<PushQueue> pushes) {
  for (;;) {
    auto item = co_await pushes->next();
    if (!item) co_return;
    auto [ec] = co_await ch->async_send(boost::system::error_code{}, LoopItem(std::move(*item)),
                                        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// Starts a forwarder on the loop's strand; the signal returned ends it. The
// handler keeps the signal alive as long as the task: its slot is touched on
// every resume.
std::shared_ptr<asio::cancellation_signal> spawn_forwarder(const asio::strand<asio::any_io_executor>& strand,
                                                           asio::awaitable<void> task) {
  auto stop = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));
  return stop;
}

struct InlineAttach {
  uint64_t session = 0;
  uint32_t tag = 0;
  bool painted = false;
};

class Loop {
 public:
  Loop(AuthenticatedViewer v)
      : v_(std::move(v)), ctx_(*v_.context), pushes_(std::make_shared<PushQueue>()), pipes_(std::in_place, pushes_, v_.peer_label) {}
  ~Loop() {
    // Waiting join requests end with the connection: their guards withdraw them.
    for (auto& task : join_tasks_) asio::post(task.strand, [s = task.stop] { s->emit(asio::cancellation_type::terminal); });
    pushes_->close();
  }

  asio::awaitable<void> run(SessionEventReceiver events, bool resend_list);
  // After run: the connection, switched to control mode, served to its end.
  asio::awaitable<void> serve_control_mode_if_asked();

 private:
  std::vector<uint8_t>& out() { return v_.writer->out(); }
  void error(ErrorCode code, std::string_view text) { proto::write_error_reply(out(), code, text); }
  bool read_only() const { return v_.access == AccessLevel::ReadOnly; }
  bool is_remote() const { return std::holds_alternative<origin::Peer>(v_.origin); }
  bool is_local() const { return std::holds_alternative<origin::Local>(v_.origin); }
  const origin::Session* restricted() const { return std::get_if<origin::Session>(&v_.origin); }

  void start_read(const asio::any_io_executor& ex);
  // Parks the connection for the hand-over once any read in flight is
  // over; false when it cannot be carried after all.
  asio::awaitable<bool> park(const asio::any_io_executor& ex);
  asio::awaitable<bool> flush();
  asio::awaitable<std::optional<InlineAttach>> dispatch(proto::FrameMessage& message);
  void handle_session_event(EventResult& r);
  std::vector<SessionInfo> sessions() const { return visible_sessions(ctx_, v_.origin); }
  void no_session(uint64_t id) { error(ErrorCode::NotFound, fmt::format("no session {}", id)); }

  // Who may send a request. Every request has its row, so none is served
  // without its check.
  enum class ReadOnly : uint8_t { Refused, Allowed };
  enum class Inside : uint8_t { Refused, Allowed, Only };
  struct Access {
    ReadOnly read_only;    // from a read-only viewer
    Inside inside;         // from a session's own socket
    std::string_view peer;  // the refusal over the peer-to-peer endpoint; empty: served there
  };
  struct Route {
    Which which;
    Access access;
    // One of the two: answered at once, or after a wait.
    void (Loop::*now)(proto::Request&) = nullptr;
    asio::awaitable<void> (Loop::*waits)(proto::Request&) = nullptr;
  };
  static const Route& route(uint16_t which);
  template <class F>
  struct Handler;
  template <class M>
  struct Handler<void (Loop::*)(M&)> {
    using Message = M;
  };
  template <class M>
  struct Handler<asio::awaitable<void> (Loop::*)(M&)> {
    using Message = M;
  };
  template <auto F>
  void call_now(proto::Request& r) {
    (this->*F)(std::get<typename Handler<decltype(F)>::Message>(r));
  }
  template <auto F>
  asio::awaitable<void> call_waits(proto::Request& r) {
    return (this->*F)(std::get<typename Handler<decltype(F)>::Message>(r));
  }
  // A row names its enumerator and its handler, which must take the
  // request that enumerator stands for.
  template <Which W, auto F>
  static constexpr Route row(Access access) {
    using M = typename Handler<decltype(F)>::Message;
    static_assert(std::is_same_v<std::variant_alternative_t<size_t(W), proto::Request>, M>,
                  "a row's handler takes its own request");
    Route r{W, access};
    if constexpr (std::is_same_v<decltype(F), void (Loop::*)(M&)>) r.now = &Loop::call_now<F>;
    else r.waits = &Loop::call_waits<F>;
    return r;
  }

  void list_sessions(rq::ListSessions&);
  asio::awaitable<void> attach(rq::Attach& m);
  void detach(rq::Detach& m);
  asio::awaitable<void> new_session(rq::NewSession& m);
  asio::awaitable<void> kill_session(rq::KillSession& m);
  void ticket(rq::Ticket& m);
  void rename_session(rq::RenameSession& m);
  void control_mode(rq::ControlMode& m);
  void enroll_ssh_key(rq::EnrollSshKey& m);
  void ssh_enroll_ticket(rq::SshEnrollTicket& m);
  void issue_passkey_cert(rq::IssuePasskeyCert& m);
  void ping(rq::Ping& m);
  void attach_inline(rq::AttachInline& m);
  asio::awaitable<void> join_session(rq::JoinSession& m);
  void approve(rq::Approve& m);
  void list_approvals(rq::ListApprovals&);
  asio::awaitable<void> new_session_in(rq::NewSessionIn& m);
  asio::awaitable<void> github_status(rq::GithubStatus&);
  asio::awaitable<void> upgrade(rq::Upgrade& m);
  asio::awaitable<void> pipe_open(rq::PipeOpen& m);
  void pipe_data(rq::PipeData& m);
  void pipe_close(rq::PipeClose& m);
  // Set by an inline attach that was accepted: the connection becomes its stream.
  std::optional<InlineAttach> inline_attach_;

  struct JoinTask {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> stop;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<JoinTask> join_tasks_;

  AuthenticatedViewer v_;
  DaemonContext& ctx_;
  std::shared_ptr<LoopChannel> channel_;
  bool upgrade_requested_ = false;
  bool read_in_flight_ = false;
  std::shared_ptr<asio::cancellation_signal> read_cancel_;
  std::shared_ptr<std::function<void()>> upgrade_watch_;
  std::optional<std::string> control_label_;
  std::shared_ptr<PushQueue> pushes_;
  // Declared last: dropped first, so every pipe is aborted while the loop's
  // state still stands.
  std::optional<PipeTable> pipes_;
};

// False when the client has closed its end: it has left, just as when its
// stream ends, and the loop ends the same way.
asio::awaitable<bool> Loop::flush() {
  try {
    co_await v_.writer->flush();
  } catch (const PeerClosed&) {
    co_return false;
  }
  co_return true;
}

// One frame at a time: the next read starts only after the last frame was
// served, so a connection handed on has no read in flight.
void Loop::start_read(const asio::any_io_executor& ex) {
  read_in_flight_ = true;
  read_cancel_ = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      ex,
      [ch = channel_, reader = v_.reader]() -> asio::awaitable<void> {
        FrameResult r;
        try {
          r.message = co_await reader->read_frame();
        } catch (...) {
          r.error = std::current_exception();
        }
        // A read cut short for an upgrade must still report back.
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        co_await ch->async_send(boost::system::error_code{}, LoopItem(std::move(r)),
                                asio::as_tuple(asio::use_awaitable));
      },
      asio::bind_cancellation_slot(read_cancel_->slot(), [c = read_cancel_](std::exception_ptr) {}));
}

asio::awaitable<bool> Loop::park(const asio::any_io_executor& ex) {
  if (upgrade_requested_ || !v_.carry_fd || !v_.guard) co_return false;
  // A read under way is cut short; a frame it completed first is served.
  while (read_in_flight_) {
    read_cancel_->emit(asio::cancellation_type::terminal);
    auto [ec, item] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    auto* frame = std::get_if<FrameResult>(&item);
    if (!frame) continue;
    read_in_flight_ = false;
    if (!frame->message) {
      if (frame->error) break;  // cancelled: nothing was consumed
      throw PeerClosed("the client left");
    }
    (void)co_await dispatch(*frame->message);
    if (!co_await flush()) throw PeerClosed("the client left");
    start_read(ex);
  }
  auto carry = carry_context(v_);
  if (!carry) co_return false;
  // Waiting requests are not carried: the requester is told to ask again.
  if (std::any_of(join_tasks_.begin(), join_tasks_.end(), [](const JoinTask& t) { return !t.done->load(); })) {
    error(ErrorCode::Failed, "the daemon was upgraded while the request was pending; ask again");
    if (!co_await flush()) throw PeerClosed("the client left");
  }
  // Pipes end with this process: each is told so, as a remote client's
  // connection is closed with the same reason.
  if (pipes_) {
    for (uint32_t id : pipes_->abort_all())
      proto::frame_reply(proto::viewer_message::PipeClosed{id, std::string(pipe_closed_upgrading)}, out());
    if (!co_await flush()) throw PeerClosed("the client left");
  }
  std::vector<uint8_t> pending = v_.reader->take_pending();
  std::vector<std::shared_ptr<void>> halves{v_.reader, std::shared_ptr<FrameSink>(std::move(v_.writer))};
  carry_viewer(std::move(*carry), connection_kind::Control{}, std::move(pending), std::move(halves));
  co_return true;
}

void Loop::handle_session_event(EventResult& r) {
  if (auto missed = r.lagged()) {
    base::log::warn(log_target::viewer, "viewer {}: missed {} events, resending list", v_.peer_label, *missed);
    proto::write_sessions_reply(out(), sessions());
    return;
  }
  const auto& [id, event] = std::get<SessionEventItem>(r.variant());
  if (auto* s = restricted(); s && !session_visible(ctx_, s->id, id)) return;
  proto::frame_reply(proto::reply::SessionEventPush{id, event}, out());
}

asio::awaitable<void> Loop::upgrade(rq::Upgrade& m) {
  if (!co_await flush()) throw PeerClosed("the client left");
  upgrade_requested_ = true;
  // This connection is not carried, so a hand-over must not wait for it.
  v_.guard.reset();
  auto [tx, rx] = base::oneshot<UpgradeAnswer>();
  auto [fell_tx, fell_rx] = base::oneshot<base::Error>();
  // Without a daemon loop to ask, the request is dropped at once.
  bool queued = false;
  if (ctx_.upgrade_requests) {
    try {
      UpgradeRequest request{m.file_name, std::move(tx), std::move(fell_tx)};
      co_await ctx_.send_upgrade_request(std::move(request));
      queued = true;
    } catch (const std::exception&) {
    }
  }
  if (!queued) {
    error(ErrorCode::Failed, "the daemon dropped the request");
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, upgrade_answer_wait);
  auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) {
    error(ErrorCode::Failed, "the daemon did not answer");
    co_return;
  }
  auto answer = std::get<0>(std::move(r));
  if (!answer) {
    error(ErrorCode::Failed, "the daemon dropped the request");
  } else if (auto* version = std::get_if<std::string>(&*answer)) {
    proto::frame_reply(proto::reply::UpgradeStarting{FERROWLIGHT_VERSION_TEXT, *version}, out());
    if (!co_await flush()) co_return;
    // The client waits for this connection to end with the exec; when the
    // exec fails it hears why at once instead.
    if (auto fell = co_await fell_rx.recv()) error(ErrorCode::Failed, fell->one_line());
  } else {
    error(ErrorCode::InvalidInput, std::get<base::Error>(*answer).one_line());
  }
}

asio::awaitable<void> Loop::join_session(rq::JoinSession& m) {
  auto* own = restricted();
  FL_INVARIANT(own, "join requests are routed from session sockets only");
  const auto infos = ctx_.registry->list_session_infos();
  const auto title = [&](uint64_t id) -> std::optional<std::string> {
    for (const auto& i : infos)
      if (i.id == id) return i.title;
    return std::nullopt;
  };
  auto own_title = title(own->id);
  auto target_title = title(m.session_id);
  if (!own_title || !target_title) {
    error(ErrorCode::NotFound, fmt::format("no session {}", m.session_id));
    co_return;
  }
  std::erase_if(join_tasks_, [](const JoinTask& t) { return t.done->load(); });
  std::string refusal;
  auto registered = ctx_.approvals->try_register(own->id, *own_title, m.session_id, *target_title, refusal);
  if (!registered) {
    error(ErrorCode::Refused, refusal);
    co_return;
  }
  JoinRequest r;
  r.registered = std::move(registered);
  r.requester_title = std::move(*own_title);
  r.target_title = std::move(*target_title);
  r.command = std::move(m.command);
  r.context = v_.context;
  r.pushes = pushes_;
  r.requester = own->id;
  r.target = m.session_id;
  r.cols = m.cols;
  r.rows = m.rows;
  r.booker = v_.viewer_id;
  r.limit = ctx_.approval_limit;
  auto ex = co_await asio::this_coro::executor;
  JoinTask task{asio::make_strand(ex), std::make_shared<asio::cancellation_signal>(),
                std::make_shared<std::atomic<bool>>(false)};
  asio::co_spawn(
      task.strand,
      [r = std::move(r)]() mutable -> asio::awaitable<void> { co_await request_approval(std::move(r)); },
      asio::bind_cancellation_slot(task.stop->slot(),
                                   [stop = task.stop, done = task.done](std::exception_ptr) { done->store(true); }));
  join_tasks_.push_back(std::move(task));
}

const Loop::Route& Loop::route(uint16_t which) {
  using enum Which;
  // Each row: the request, its handler, and who may send it (a read-only
  // viewer, a session's own socket, the peer-to-peer endpoint).
  static constexpr std::array routes{
      // A second hello: the connection ends, see dispatch.
      Route{HELLO, {ReadOnly::Refused, Inside::Refused, {}}},
      row<LIST_SESSIONS, &Loop::list_sessions>({ReadOnly::Allowed, Inside::Allowed, {}}),
      row<ATTACH, &Loop::attach>({ReadOnly::Allowed, Inside::Refused, {}}),
      row<DETACH, &Loop::detach>({ReadOnly::Allowed, Inside::Refused, {}}),
      row<NEW_SESSION, &Loop::new_session>({ReadOnly::Refused, Inside::Refused, {}}),
      row<KILL_SESSION, &Loop::kill_session>({ReadOnly::Refused, Inside::Refused, {}}),
      row<TICKET, &Loop::ticket>({ReadOnly::Allowed, Inside::Refused, "tickets are issued locally"}),
      row<RENAME_SESSION, &Loop::rename_session>({ReadOnly::Refused, Inside::Refused, {}}),
      row<CONTROL_MODE, &Loop::control_mode>(
          {ReadOnly::Allowed, Inside::Refused, "control mode is served locally (or over ssh)"}),
      row<ENROLL_SSH_KEY, &Loop::enroll_ssh_key>({ReadOnly::Refused, Inside::Refused, {}}),
      row<SSH_ENROLL_TICKET, &Loop::ssh_enroll_ticket>({ReadOnly::Refused, Inside::Refused, {}}),
      // Certified with the viewer's own access.
      row<ISSUE_PASSKEY_CERT, &Loop::issue_passkey_cert>({ReadOnly::Allowed, Inside::Refused, {}}),
      row<PING, &Loop::ping>({ReadOnly::Allowed, Inside::Allowed, {}}),
      // From a session socket only for a session granted to it.
      row<ATTACH_INLINE, &Loop::attach_inline>(
          {ReadOnly::Allowed, Inside::Allowed, "inline attach is served locally"}),
      row<JOIN_SESSION, &Loop::join_session>({ReadOnly::Allowed, Inside::Only, {}}),
      row<APPROVE, &Loop::approve>({ReadOnly::Refused, Inside::Refused, {}}),
      row<LIST_APPROVALS, &Loop::list_approvals>({ReadOnly::Refused, Inside::Refused, {}}),
      row<NEW_SESSION_IN, &Loop::new_session_in>({ReadOnly::Refused, Inside::Refused, {}}),
      row<GITHUB_STATUS, &Loop::github_status>({ReadOnly::Refused, Inside::Refused, {}}),
      row<UPGRADE, &Loop::upgrade>({ReadOnly::Allowed, Inside::Refused, "upgrades are started locally"}),
      // A read-only viewer's pipe is refused as a closed pipe.
      row<PIPE_OPEN, &Loop::pipe_open>({ReadOnly::Allowed, Inside::Refused, {}}),
      row<PIPE_DATA, &Loop::pipe_data>({ReadOnly::Allowed, Inside::Refused, {}}),
      row<PIPE_CLOSE, &Loop::pipe_close>({ReadOnly::Allowed, Inside::Refused, {}}),
  };
  static_assert(
      [] {
        for (size_t i = 0; i < routes.size(); ++i)
          if (size_t(routes[i].which) != i) return false;
        return routes.size() == proto::request_kinds;
      }(),
      "one row per request, in discriminant order");
  FL_INVARIANT(which < routes.size(), "dispatch routes known discriminants only");
  return routes[which];
}

asio::awaitable<std::optional<InlineAttach>> Loop::dispatch(proto::FrameMessage& message) {
  auto root = message.root<proto::schema::Request>();
  const uint16_t which = proto::decoding([&] { return uint16_t(root.which()); });
  if (which >= proto::request_kinds) {
    base::log::debug(log_target::viewer, "viewer {}: unsupported request {}", v_.peer_label, which);
    error(ErrorCode::InvalidInput, fmt::format("unsupported request {}", which));
    co_return std::nullopt;
  }
  const Route& r = route(which);
  if (auto* s = restricted(); s && r.access.inside == Inside::Refused) {
    base::log::debug(log_target::viewer, "session {}: refused {}", s->id, proto::request_kind_name(which));
    error(ErrorCode::Refused, "not available from inside a session");
    co_return std::nullopt;
  }
  // A second hello ends the connection before any of its fields is read.
  if (r.which == Which::HELLO) throw base::Error("duplicate hello");
  proto::Request request = proto::read_request(root);
  if (is_remote() && !r.access.peer.empty()) {
    error(ErrorCode::Refused, r.access.peer);
    co_return std::nullopt;
  }
  if (r.access.inside == Inside::Only && !restricted()) {
    error(ErrorCode::Refused, "join requests come from inside a session; use newSessionIn");
    co_return std::nullopt;
  }
  if (r.access.read_only == ReadOnly::Refused && read_only()) {
    error(ErrorCode::Refused, "read-only");
    co_return std::nullopt;
  }
  if (r.now) (this->*r.now)(request);
  else co_await (this->*r.waits)(request);
  co_return std::exchange(inline_attach_, std::nullopt);
}

void Loop::list_sessions(rq::ListSessions&) { proto::write_sessions_reply(out(), sessions()); }

asio::awaitable<void> Loop::attach(rq::Attach& m) {
  auto session = ctx_.registry->find_session(m.session_id);
  if (!session) {
    no_session(m.session_id);
    co_return;
  }
  // Not tied to this loop: the stream outlives the request connection.
  StreamArgs args{std::move(*session), v_.display_name, v_.viewer_id, m.attach_tag, v_.access, false, nullptr};
  asio::co_spawn(co_await asio::this_coro::executor, open_session_stream(std::move(args), v_.peer_label, v_.opener),
                 asio::detached);
}

void Loop::detach(rq::Detach& m) {
  if (auto session = ctx_.registry->find_session(m.session_id))
    (void)session->sender.send(command::DetachViewer{v_.viewer_id});
}

asio::awaitable<void> Loop::new_session(rq::NewSession& m) {
  try {
    auto info = co_await ctx_.registry->create_session_blocking(m.command, m.cols, m.rows, m.cwd, *m.options, v_.viewer_id);
    proto::write_session_created(out(), info);
  } catch (const std::exception& e) {
    error(ErrorCode::Failed, e.what());
  }
}

asio::awaitable<void> Loop::kill_session(rq::KillSession& m) {
  const uint64_t id = m.session_id;
  if (!co_await ctx_.registry->kill_session_blocking(id)) no_session(id);
}

void Loop::ticket(rq::Ticket& m) {
  try {
    proto::write_ticket_reply(out(), ctx_.ticket_minter(m.role, m.ttl_seconds));
  } catch (const std::exception& e) {
    error(ErrorCode::Failed, e.what());
  }
}

void Loop::rename_session(rq::RenameSession& m) {
  auto session = ctx_.registry->find_session(m.session_id);
  if (!session) no_session(m.session_id);
  else (void)session->sender.send(command::SetTitle{m.title});
}

void Loop::control_mode(rq::ControlMode& m) {
  if (!ctx_.serve_control_mode) {
    error(ErrorCode::Failed, "control mode is not served by this daemon");
    return;
  }
  proto::write_control_mode_ok(out());
  // The client's text: it reaches log lines and prompts.
  control_label_ = non_blank(m.label) ? base::printable_text(base::cut_utf8(m.label, max_session_text_bytes))
                                      : fmt::format("{} (cc)", v_.peer_label);
}

void Loop::enroll_ssh_key(rq::EnrollSshKey& m) {
  if (!ctx_.ssh_ca) {
    error(ErrorCode::InvalidInput, "ssh enrolment is not served by this daemon");
    return;
  }
  try {
    std::optional<std::string> relay;
    if (!m.relay.empty()) relay = m.relay;
    auto cert = ssh::issue_user_cert(*ctx_.ssh_ca, m.public_key, m.name, m.role == AccessLevel::ReadOnly,
                                     m.validity_days, relay);
    proto::write_ssh_cert_reply(out(), cert);
  } catch (const std::exception& e) {
    error(ErrorCode::InvalidInput, e.what());
  }
}

void Loop::ssh_enroll_ticket(rq::SshEnrollTicket& m) {
  const std::string relay = base::trim_white_space(m.relay).empty() ? std::string(ssh::default_relay) : m.relay;
  if (relay == "none") {
    error(ErrorCode::InvalidInput, "the scp flow needs a relay");
    return;
  }
  try {
    const std::string ticket = ctx_.ticket_minter(m.role, m.ttl_seconds);
    auto scp = ssh::scp_enroll_command(ticket, relay, ctx_.hostname);
    proto::write_ssh_enroll_command_reply(out(), scp.command, scp.machine, scp.expires);
  } catch (const std::exception& e) {
    error(ErrorCode::InvalidInput, e.what());
  }
}

void Loop::issue_passkey_cert(rq::IssuePasskeyCert& m) {
  const bool alg_ok = m.algorithm == -7 || m.algorithm == -8 || m.algorithm == -257;
  const bool len_ok = m.public_key.size() >= 40 && m.public_key.size() <= 1024;
  if (!alg_ok || !len_ok) {
    error(ErrorCode::InvalidInput, fmt::format("unsupported passkey (alg {})", m.algorithm));
    return;
  }
  auto cert = zezozuzizovu::issue_passkey_cert(*ctx_.token_key, v_.access, m.public_key);
  base::log::info(log_target::viewer, "viewer {}: passkey certified as {} ({})", v_.peer_label,
                  proto::access_level_name(v_.access), v_.display_name);
  proto::write_passkey_cert_reply(out(), cert.bytes, cert.expires);
}

void Loop::ping(rq::Ping& m) { proto::write_pong(out(), m.value); }

void Loop::attach_inline(rq::AttachInline& m) {
  if (auto* s = restricted()) {
    bool granted;
    {
      std::lock_guard lk(ctx_.join_pairs_mu);
      granted = ctx_.join_pairs.contains({s->id, m.session_id});
    }
    if (!granted) {
      error(ErrorCode::Refused, fmt::format("session {} was not granted to you", m.session_id));
      return;
    }
  }
  if (!ctx_.registry->find_session(m.session_id)) {
    no_session(m.session_id);
    return;
  }
  proto::write_attach_inline_ok(out());
  inline_attach_ = InlineAttach{m.session_id, m.attach_tag, m.painted};
}

void Loop::approve(rq::Approve& m) {
  if (!ctx_.approvals->resolve(m.request_id, m.allow, v_.display_name))
    error(ErrorCode::NotFound, fmt::format("approval {} is not pending", m.request_id));
}

void Loop::list_approvals(rq::ListApprovals&) {
  proto::frame_reply(ctx_.approvals->listing(), out());
}

// A person on the host asks for it: no approval is waited for.
asio::awaitable<void> Loop::new_session_in(rq::NewSessionIn& m) {
  try {
    auto info = co_await ctx_.registry->join_sandbox_blocking(m.session_id, m.command, std::max<uint16_t>(m.cols, 2),
                                                             std::max<uint16_t>(m.rows, 1), v_.viewer_id);
    proto::write_session_created(out(), info);
  } catch (const std::exception& e) {
    error(ErrorCode::Failed, e.what());
  }
}

asio::awaitable<void> Loop::github_status(rq::GithubStatus&) {
  if (!ctx_.github) {
    proto::frame_reply(proto::viewer_message::GithubLoginResolved{false, ""}, out());
  } else if (auto pending = co_await ctx_.github->pending_login()) {
    proto::viewer_message::GithubLoginRequested waiting{pending->user_code, pending->verification_uri,
                                                        pending->expires_at, pending->session};
    proto::frame_reply(waiting, out());
  } else {
    const auto login = ctx_.github->current_login();
    proto::frame_reply(proto::viewer_message::GithubLoginResolved{login.has_value(), login.value_or("")}, out());
  }
}

asio::awaitable<void> Loop::pipe_open(rq::PipeOpen& m) {
  auto ex = co_await asio::this_coro::executor;
  if (auto refusal = pipes_->open(ex, m.pipe_id, m.host, m.port, read_only()))
    proto::frame_reply(proto::viewer_message::PipeClosed{m.pipe_id, std::move(*refusal)}, out());
}

void Loop::pipe_data(rq::PipeData& m) { pipes_->data(m.pipe_id, std::move(m.data)); }

void Loop::pipe_close(rq::PipeClose& m) { pipes_->close(m.pipe_id); }

asio::awaitable<void> Loop::run(SessionEventReceiver events, bool resend_list) {
  auto ex = co_await asio::this_coro::executor;
  channel_ = std::make_shared<LoopChannel>(ex, loop_slots);
  if (resend_list) {
    proto::write_sessions_reply(out(), sessions());
    if (!co_await flush()) co_return;
  }

  // Session events, approvals, pipe messages and GitHub notices reach the
  // loop through the same channel as frames, so the loop waits on one thing
  // and nothing is lost between two waits.
  auto strand = asio::make_strand(ex);
  std::vector<std::shared_ptr<asio::cancellation_signal>> stops;
  stops.push_back(spawn_forwarder(strand, forward_session_events(channel_, std::move(events))));
  // Approval events go to read-write clients outside the sessions only.
  if (!read_only() && !restricted())
    stops.push_back(spawn_forwarder(strand, forward_approvals(channel_, ctx_.approvals->subscribe())));
  // GitHub login notices reach every client while its request loop runs.
  if (ctx_.github) stops.push_back(spawn_forwarder(strand, forward_github_notices(channel_, ctx_.github->subscribe())));
  // The pipe queue is closed when the loop ends, which ends its forwarder too.
  asio::co_spawn(strand, forward_pipe_pushes(channel_, pushes_), asio::detached);
  struct StopForwarders {
    asio::strand<asio::any_io_executor> strand;
    std::vector<std::shared_ptr<asio::cancellation_signal>> stops;
    std::shared_ptr<LoopChannel> channel;
    ~StopForwarders() {
      channel->close();
      asio::post(strand, [s = std::move(stops)] {
        for (const auto& stop : s) stop->emit(asio::cancellation_type::terminal);
      });
    }
  } stopper{strand, std::move(stops), channel_};
  // A carried client may show boxes of requests that did not survive the
  // hand-over: each is settled for it.
  if (resend_list && !read_only() && !restricted() && !ctx_.approvals_not_carried.empty()) {
    for (uint64_t id : ctx_.approvals_not_carried) {
      const proto::ViewerMessage settled = proto::viewer_message::ApprovalResolved{id, false, std::string(reason_not_carried)};
      proto::frame_viewer_message(out(), settled);
    }
    if (!co_await flush()) co_return;
  }

  // A local connection parks when an upgrade starts.
  if (v_.carry_fd && v_.guard) {
    std::weak_ptr<LoopChannel> weak = channel_;
    auto raise = [weak] {
      if (auto ch = weak.lock()) ch->try_send(boost::system::error_code{}, LoopItem(UpgradeRaised{}));
    };
    upgrade_watch_ = ctx_.watch_upgrade(raise);
    if (ctx_.upgrade_in_progress.get()) raise();
  }

  start_read(ex);
  for (;;) {
    // Looked at on every turn: a full channel may have missed the signal.
    if (upgrade_watch_ && !upgrade_requested_ && v_.guard && ctx_.upgrade_in_progress.get()) {
      if (co_await park(ex)) co_return;
    }
    auto [ec, item] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (std::holds_alternative<UpgradeRaised>(item)) continue;
    if (auto* notice = std::get_if<GithubNotice>(&item)) {
      proto::frame_viewer_message(out(), notice->message);
      if (!co_await flush()) co_return;
      continue;
    }
    if (auto* approval = std::get_if<ApprovalEvent>(&item)) {
      if (auto* message = approval->value()) {
        proto::frame_viewer_message(out(), *message);
        if (!co_await flush()) co_return;
      }
      continue;
    }
    if (auto* push = std::get_if<PipePush>(&item)) {
      proto::frame_viewer_message(out(), push->message);
      if (!co_await flush()) co_return;
      push->written();
      continue;
    }
    if (auto* ev = std::get_if<EventResult>(&item)) {
      if (ev->closed()) co_return;
      handle_session_event(*ev);
      if (!co_await flush()) co_return;
      continue;
    }
    auto& frame = std::get<FrameResult>(item);
    read_in_flight_ = false;
    if (frame.error) std::rethrow_exception(frame.error);
    if (!frame.message) co_return;  // the client closed the connection
    std::optional<InlineAttach> attach;
    try {
      attach = co_await dispatch(*frame.message);
    } catch (const PeerClosed&) {
      co_return;
    }
    if (!co_await flush()) co_return;
    if (control_label_) co_return;
    if (!attach) {
      start_read(ex);
      continue;
    }
    // The request loop ends here: its pipes end with it.
    pipes_.reset();
    pushes_->close();
    auto session = ctx_.registry->find_session(attach->session);
    if (!session) co_return;
    base::log::debug(log_target::viewer, "viewer {}: inline attach to session {}", v_.peer_label, attach->session);
    StreamArgs args{std::move(*session), v_.display_name, v_.viewer_id, attach->tag, v_.access, false, nullptr, true,
                    attach->painted};
    upgrade_watch_.reset();
    if (!upgrade_requested_) {
      if (auto carry = carry_context(v_)) args.carry = std::make_shared<CarryContext>(std::move(*carry));
    }
    co_await stream_session(std::move(args), std::move(v_.reader), std::move(v_.writer));
    co_return;
  }
}

asio::awaitable<void> Loop::serve_control_mode_if_asked() {
  if (!control_label_) co_return;
  base::log::info(log_target::viewer, "viewer {}: switching to tmux control mode as {}", v_.peer_label, *control_label_);
  auto [source, unread] = v_.reader->release();
  ControlModeConnection conn{std::move(source), v_.writer->release(), std::move(unread), *control_label_,
                             v_.viewer_id, v_.access, {}, std::nullopt};
  upgrade_watch_.reset();
  if (auto carry = upgrade_requested_ ? std::nullopt : carry_context(v_)) {
    // The next daemon serves it under the same label.
    carry->name = *control_label_;
    conn.park = [c = std::make_shared<CarryContext>(std::move(*carry))](
                    CarriedControlClient state, std::vector<uint8_t> pending, std::vector<std::shared_ptr<void>> halves) {
      carry_viewer(std::move(*c), std::move(state), std::move(pending), std::move(halves));
    };
  }
  co_await ctx_.serve_control_mode(std::move(conn), v_.context);
}

}  // namespace

asio::awaitable<void> viewer_loop(AuthenticatedViewer viewer, SessionEventReceiver events, bool resend_list) {
  Loop loop(std::move(viewer));
  co_await loop.run(std::move(events), resend_list);
  co_await loop.serve_control_mode_if_asked();
}

}  // namespace zezozuzizovu
