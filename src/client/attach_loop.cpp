#include "client/attach_loop.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "core/helpers.hpp"
#include "proto/session_info.hpp"
#include "proto/text.hpp"
#include "proto/wire_stream.hpp"
#include "screen/paint.hpp"
#include "vt/vt.hpp"
#include "core/log_targets.hpp"

namespace zezozuzizovu::attach_detail {

namespace sm = proto::stream_message;
namespace si = proto::stream_input;

namespace {

uint16_t clamp_dim(uint16_t v) { return std::clamp<uint16_t>(v, 1, max_terminal_dimension); }

}  // namespace

asio::awaitable<AttachEnd> AttachedLoop::run() {
  generation_ = ++hub_->generation;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, read_connection(hub_, conns_.session_connection, generation_, true), asio::detached);
  if (conns_.event_connection)
    asio::co_spawn(ex, read_connection(hub_, conns_.event_connection, generation_, false), asio::detached);
  std::optional<AttachEnd> end;
  std::exception_ptr failure;
  try {
    while (!end) {
      LoopEvent event = co_await hub_->pop();
      end = co_await handle(std::move(event));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A daemon that is gone has nothing to give back.
  if (!end || std::holds_alternative<attach_end::Lost>(*end)) term_ = Term::relay;
  co_await leave();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*end);
}

asio::awaitable<void> AttachedLoop::leave() {
  co_await take_terminal_back();
  ++hub_->generation;
  stop_overlay();
  if (auto& c = conns_.session_connection) {
    try {
      co_await flush_connection(*c);
    } catch (const base::Error&) {
    }
    boost::system::error_code ec;
    c->socket().shutdown(asio::socket_base::shutdown_send, ec);
    c->socket().close(ec);
  }
  if (auto& c = conns_.event_connection) {
    boost::system::error_code ec;
    c->socket().close(ec);
  }
}

void AttachedLoop::stop_overlay() {
  overlay_.reset();
  route_ = RouteDirect{};
}

asio::awaitable<std::optional<AttachEnd>> AttachedLoop::handle(LoopEvent event) {
  if (auto* s = std::get_if<StdinRead>(&event)) co_return co_await on_stdin(std::move(*s));
  if (std::holds_alternative<Winch>(event)) co_return co_await on_winch();
  if (auto* t = std::get_if<TermSignal>(&event)) co_return AttachEnd(attach_end::Signalled{t->signo});
  if (auto* f = std::get_if<SessionFrame>(&event)) {
    if (f->generation != generation_) co_return std::nullopt;
    if (!f->message) co_return AttachEnd(attach_end::Lost{});
    co_return co_await on_session(*f->message);
  }
  if (auto* f = std::get_if<EventFrame>(&event)) {
    if (f->generation != generation_) co_return std::nullopt;
    co_return co_await on_event(f->message);
  }
  // A paint still queued from an overlay that has gone would land over
  // the screen painted since.
  if (auto* c = std::get_if<OverlayChunk>(&event)) {
    if (!overlay_ || c->overlay != overlay_id_) co_return std::nullopt;
    write_terminal(io_.out_fd, c->data);
    // A mirror kept for another size, or for a prompt, that has neither
    // any more goes, and the session's own screen is painted again.
    if (!modal_content(modal_) && !size_differs()) co_return co_await update_overlay();
  }
  co_return std::nullopt;
}

// A steady screen painted at the terminal's own size, with nothing drawn
// over it: the daemon can take the terminal from here.
bool AttachedLoop::ready_to_hand() const {
  if (term_ != Term::relay || hand_refused_ || !can_hand_ || overlay_ || exit_status_) return false;
  if (!std::holds_alternative<RouteDirect>(route_) || modal_content(modal_)) return false;
  return painted_size_ && painted_size_ == session_size_ && local_matches_session();
}

// Asks for the terminal back; the answer comes as terminalReturned.
asio::awaitable<bool> AttachedLoop::ask_terminal_back() {
  if (term_ == Term::handed) {
    const proto::StreamInput back = si::ReturnTerminal{};
    if (!co_await send_input(*conns_.session_connection, back)) co_return false;
    term_ = Term::returning;
  } else if (term_ == Term::handing) {
    want_terminal_ = true;  // asked for as soon as it is taken
  }
  co_return true;
}

// On the way out the terminal comes back, or the daemon has had its
// chance: the terminal is restored either way.
asio::awaitable<void> AttachedLoop::take_terminal_back() {
  // Offered but not yet ready: the daemon does not touch the terminal
  // before the client says so, and never will once it has gone.
  if (term_ == Term::relay || term_ == Term::handing) {
    term_ = Term::relay;
    stdin_->resume();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  if (term_ == Term::handed) (void)co_await ask_terminal_back();
  auto timer = std::make_shared<asio::steady_timer>(ex, terminal_return_wait);
  asio::co_spawn(
      ex,
      [timer, hub = hub_, generation = generation_]() -> asio::awaitable<void> {
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (!ec) hub->push(TerminalWaitOver{generation});
      },
      asio::detached);
  try {
    while (term_ != Term::relay) {
      LoopEvent event = co_await hub_->pop();
      if (auto* w = std::get_if<TerminalWaitOver>(&event); w && w->generation == generation_) break;
      auto* f = std::get_if<SessionFrame>(&event);
      if (!f || f->generation != generation_) continue;
      if (!f->message) break;
      proto::StreamMessage message = proto::decoding(
          [&] { return proto::read_stream_message(f->message->root<proto::schema::StreamMessage>()); });
      if (auto* r = std::get_if<sm::TerminalReturned>(&message)) {
        filter_.set_state(std::move(r->state));
        break;
      }
    }
  } catch (const base::Error& e) {
    base::log::debug(log_target::cli, "taking the terminal back: {}", e.one_line());
  }
  timer->cancel();
  term_ = Term::relay;
  stdin_->resume();
}

asio::awaitable<std::optional<AttachEnd>> AttachedLoop::on_terminal_taken() {
  if (term_ != Term::handing) co_return std::nullopt;
  // Everything before this message is on the terminal now.
  const proto::StreamInput ready = si::TerminalReady{filter_.state()};
  if (!co_await send_input(*conns_.session_connection, ready)) co_return AttachEnd(attach_end::Lost{});
  stdin_->pause();
  term_ = Term::handed;
  if (want_terminal_) {
    want_terminal_ = false;
    if (!co_await ask_terminal_back()) co_return AttachEnd(attach_end::Lost{});
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<AttachEnd>> AttachedLoop::on_terminal_returned(proto::TerminalState state) {
  const bool refused = term_ == Term::handing;
  if (refused) hand_refused_ = true;  // this daemon will not take it
  else if (term_ != Term::relay) filter_.set_state(state);
  term_ = Term::relay;
  want_terminal_ = false;
  stdin_->resume();
  if (state.detached && !refused) co_return ended("detached");
  // Taken back for a prompt: draw it now.
  co_return co_await update_overlay();
}

asio::awaitable<std::optional<AttachEnd>> AttachedLoop::on_stdin(StdinRead read) {
  if (read.error) throw base::os_error("reading standard input", read.error);
  if (read.data.empty()) co_return ended("stdin closed");
  auto& data = read.data;
  if (!modal_.joins.empty() && overlay_) co_return co_await answer_prompt(data);
  auto key = std::find(data.begin(), data.end(), proto::detach_key);
  // Typing takes control, and the session takes this terminal's size: it
  // is asked for first, so that taking control applies it.
  if (key != data.begin() && size_differs()) {
    if (auto local = terminal_size(io_.out_fd)) {
      const proto::StreamInput resize = si::Resize{local->first, local->second, 0, 0};
      if (!co_await send_input(*conns_.session_connection, resize)) co_return AttachEnd(attach_end::Lost{});
    }
  }
  if (key != data.begin()) {
    si::Input input{std::vector<uint8_t>(data.begin(), key)};
    if (!co_await send_input(*conns_.session_connection, input)) co_return AttachEnd(attach_end::Lost{});
  }
  if (key != data.end()) co_return ended("detached");
  co_return std::nullopt;
}

asio::awaitable<std::optional<AttachEnd>> AttachedLoop::on_winch() {
  auto size = terminal_size(io_.out_fd);
  if (!size) co_return std::nullopt;
  local_size_ = size;
  // A new size is asked for: the last refusal no longer holds.
  modal_.notice.reset();
  const proto::StreamInput resize = si::Resize{size->first, size->second, 0, 0};
  (void)co_await send_input(*conns_.session_connection, resize);
  if (!(session_size_ && *session_size_ == *size)) {
    const proto::StreamInput take = si::TakeControl{};
    if (!co_await send_input(*conns_.session_connection, take)) co_return AttachEnd(attach_end::Lost{});
  }
  // A mirror shown for another client's size goes once the sizes agree;
  // one is not started here, as the session is about to take this size.
  if (overlay_ && !modal_content(modal_)) {
    if (auto gone = co_await update_overlay()) co_return gone;
  }
  // The terminal may only now have the size the screen was painted at.
  co_await hand_if_ready();
  co_return std::nullopt;
}

asio::awaitable<std::optional<AttachEnd>> AttachedLoop::on_session(proto::FrameMessage& frame) {
  proto::StreamMessage message =
      proto::decoding([&] { return proto::read_stream_message(frame.root<proto::schema::StreamMessage>()); });
  if (auto* a = std::get_if<sm::Attached>(&message)) {
    session_size_ = std::make_pair(clamp_dim(a->info->cols), clamp_dim(a->info->rows));
    if (a->info->exited) exit_status_ = a->info->exited;
  } else if (auto* b = std::get_if<sm::SnapshotStart>(&message)) {
    snapshot_.emplace();
    snapshot_kind_ = SnapshotKind{b->painted};
    if (session_size_) std::tie(snapshot_kind_.cols, snapshot_kind_.rows) = *session_size_;
    // The announced length is the peer's word: reserve within reason and grow as chunks come.
    snapshot_->reserve(static_cast<size_t>(std::min<uint64_t>(b->body_length, snapshot_reserve_limit)));
  } else if (auto* c = std::get_if<sm::SnapshotChunk>(&message)) {
    if (snapshot_) {
      if (snapshot_->size() + c->data.size() > vt::default_snapshot_limit) {
        base::log::warn(log_target::cli, "session {}: snapshot beyond {} bytes dropped", session_id_,
                        vt::default_snapshot_limit);
        snapshot_.reset();
      } else {
        snapshot_->insert(snapshot_->end(), c->data.begin(), c->data.end());
      }
    }
  } else if (std::holds_alternative<sm::TerminalTaken>(message)) {
    co_return co_await on_terminal_taken();
  } else if (auto* tr = std::get_if<sm::TerminalReturned>(&message)) {
    co_return co_await on_terminal_returned(std::move(tr->state));
  } else if (auto* rr = std::get_if<sm::ResizeRefused>(&message)) {
    co_return co_await show_resize_refused(rr->reason);
  } else if (auto* e = std::get_if<sm::SnapshotEnd>(&message)) {
    if (snapshot_) {
      auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(*snapshot_));
      snapshot_.reset();
      if (auto out = repaint_under_modal(route_, bytes, e->data, snapshot_kind_)) {
        // The palette entries an earlier screen set go back to the
        // user's first; the repaint sets the session's own again.
        std::vector<uint8_t> reset{0x18};
        filter_.write_palette_reset(reset);
        // The repaint starts the stream afresh; its own mode changes are
        // followed like the program's, and its trailing output is filtered.
        filter_.reset();
        filter_.filter(*out);
        if (reset.size() > 1) out->insert(out->begin(), reset.begin(), reset.end());
        write_terminal(io_.out_fd, *out);
      }
      painted_size_ = session_size_;
    }
    if (exit_status_) co_return ended(session_exited_message(session_id_, exit_status_));
    co_await hand_if_ready();
  } else if (auto* o = std::get_if<sm::Output>(&message)) {
    // The session's emulator has answered every request already.
    filter_.filter(o->data);
    if (o->data.empty()) co_return std::nullopt;
    if (auto out = overlay_output(route_, std::move(o->data))) write_terminal(io_.out_fd, *out);
  } else if (auto* rs = std::get_if<sm::Resync>(&message)) {
    if (std::holds_alternative<RouteDirect>(route_)) route_ = RouteRepaintPending{};
    // No request survives a hand-over: a box left up would answer
    // whatever the next daemon numbers alike.
    if (rs->reason == proto::resync_upgraded && !modal_.joins.empty()) {
      modal_.joins.clear();
      front_request_.reset();
      co_return co_await update_overlay();
    }
  } else if (auto* ev = std::get_if<sm::Event>(&message)) {
    auto end = on_session_event(*ev->event);
    if (end) co_return end;
    // A screen painted at another size is wrong at this one (it scrolled
    // or was cut): once the session has the terminal's size, fetch a
    // fresh snapshot and paint it whole.
    if (painted_size_ && session_size_ && *painted_size_ != *session_size_ && local_matches_session()) {
      painted_size_.reset();
      if (std::holds_alternative<RouteDirect>(route_)) route_ = RouteRepaintPending{};
      const proto::StreamInput refresh = si::Refresh{};
      if (!co_await send_input(*conns_.session_connection, refresh)) co_return AttachEnd(attach_end::Lost{});
      refresh_asked_ = true;
    }
    if (std::holds_alternative<proto::session_event::Resized>(*ev->event)) {
      auto gone = co_await update_overlay();
      refresh_asked_ = false;
      if (gone) co_return gone;
    }
    refresh_asked_ = false;
    // Given back for an event that needed no new screen: hand it again.
    co_await hand_if_ready();
  }
  co_return std::nullopt;
}

asio::awaitable<void> AttachedLoop::hand_if_ready() {
  if (!ready_to_hand()) co_return;
  const bool sent = co_await send_terminal(*conns_.session_connection, io_.in_fd);
  if (sent) term_ = Term::handing;
}

// The session has a size and it is not this terminal's.
bool AttachedLoop::size_differs() const {
  auto local = terminal_size(io_.out_fd);
  return local && session_size_ && *local != *session_size_;
}

bool AttachedLoop::local_matches_session() const {
  auto local = terminal_size(io_.out_fd);
  return local && session_size_ && *local == *session_size_;
}

std::optional<AttachEnd> AttachedLoop::on_session_event(const proto::SessionEvent& event) {
  namespace se = proto::session_event;
  if (auto* r = std::get_if<se::Resized>(&event)) {
    modal_.notice.reset();
    std::pair<uint16_t, uint16_t> size{clamp_dim(r->cols), clamp_dim(r->rows)};
    session_size_ = size;
    overlay_resize(overlay_, size.first, size.second);
    auto local = terminal_size(io_.out_fd);
    if (!(local && *local == size)) write_terminal(io_.out_fd, fmt::format("\x1b[8;{};{}t", size.second, size.first));
  } else if (auto* x = std::get_if<se::Exited>(&event)) {
    return ended(session_exited_message(session_id_, x->status));
  } else if (std::holds_alternative<se::Removed>(event)) {
    return ended("session removed");
  }
  return std::nullopt;
}

}  // namespace zezozuzizovu::attach_detail
