#include "client/attach.hpp"

#include <signal.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/socket.hpp"
#include "base/syscall.hpp"
#include "base/text.hpp"
#include "core/helpers.hpp"
#include "core/identity.hpp"
#include "core/replies.hpp"
#include "proto/reply.hpp"
#include "proto/session_event.hpp"
#include "proto/session_info.hpp"
#include "screen/query_filter.hpp"
#include "screen/modal_reply.hpp"
#include "screen/overlay.hpp"
#include "screen/paint.hpp"
#include "proto/stream.hpp"
#include "proto/text.hpp"
#include "proto/wire_stream.hpp"
#include "vt/vt.hpp"
#include "core/log_targets.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;
namespace sm = proto::stream_message;
namespace si = proto::stream_input;

namespace {

// Keys typed this soon after a join request is shown do not answer it.
constexpr auto prompt_grace = std::chrono::milliseconds(500);
// The most of a daemon's text a notice box shows.
constexpr size_t max_notice_bytes = 512;
constexpr size_t kStdinBuffer = 8192;
// Frames read ahead of the loop; the readers wait beyond this.
constexpr size_t kQueuedFrames = 64;

// The daemon no longer has the session: attaching again cannot help.
struct SessionNotFound : base::Error {
  using base::Error::Error;
};

uint16_t clamp_dim(uint16_t v) { return std::clamp<uint16_t>(v, 1, max_terminal_dimension); }

// Everything the loop waits for arrives here, from its own tasks and from
// the standard-input and overlay threads.
struct StdinRead {
  std::vector<uint8_t> data;
  int error = 0;  // errno of a failed read; no data and no error is the end
};
struct Winch {};
struct TermSignal {
  int signo = 0;
};
struct SessionFrame {
  uint64_t generation = 0;
  std::optional<proto::FrameMessage> message;  // none: the connection is lost
};
struct EventFrame {
  uint64_t generation = 0;
  std::optional<proto::FrameMessage> message;  // none: it closed
};
struct OverlayChunk {
  uint64_t overlay = 0;  // which of the attachment's overlays painted it
  std::vector<uint8_t> data;
};
// The daemon kept the terminal too long after it was asked for it.
struct TerminalWaitOver {
  uint64_t generation = 0;
};
using LoopEvent = std::variant<StdinRead, Winch, TermSignal, SessionFrame, EventFrame, OverlayChunk, TerminalWaitOver>;

// How long the end of an attachment waits for the daemon to give the
// terminal back before it restores the terminal anyway.
constexpr auto terminal_return_wait = std::chrono::seconds(2);

class Hub {
 public:
  explicit Hub(const asio::any_io_executor& ex) : wake_(ex, 1), space_(ex), nap_(ex) {}

  // The loop's wake-up is a channel of this thread, not a timer, so a key
  // costs no timer re-arming in the kernel on its way.
  void push(LoopEvent event) {
    const bool last = is_last(event);
    events_.push_back(std::move(event));
    (void)wake_.try_send(boost::system::error_code{});
    if (last) nap_.cancel();
  }
  // Between attachments: waits `d`, or less once a signal or the end of
  // standard input comes. Everything queued stays for the next attachment.
  asio::awaitable<void> nap(std::chrono::milliseconds d) {
    if (pending_last()) co_return;
    nap_.expires_after(d);
    co_await nap_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // The queued signal or end of standard input, if one is queued.
  const LoopEvent* pending_last() const {
    for (const auto& e : events_)
      if (is_last(e)) return &e;
    return nullptr;
  }
  static bool is_last(const LoopEvent& e) {
    if (std::holds_alternative<TermSignal>(e)) return true;
    const auto* read = std::get_if<StdinRead>(&e);
    return read && (read->error != 0 || read->data.empty());
  }
  asio::awaitable<LoopEvent> pop() {
    while (events_.empty()) co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
    LoopEvent e = std::move(events_.front());
    events_.pop_front();
    space_.cancel();
    co_return e;
  }
  asio::awaitable<void> wait_space() {
    while (events_.size() >= kQueuedFrames) {
      space_.expires_at(asio::steady_timer::time_point::max());
      co_await space_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  uint64_t generation = 0;

 private:
  std::deque<LoopEvent> events_;
  asio::experimental::channel<void(boost::system::error_code)> wake_;
  asio::steady_timer space_;
  asio::steady_timer nap_;
};

// How threads reach the hub: posts onto the loop's executor for as long as
// the attachment lasts, nothing afterwards.
struct PostBox {
  std::mutex mutex;
  bool open = true;
  asio::any_io_executor executor;
  std::weak_ptr<Hub> hub;

  bool post(LoopEvent event) {
    std::lock_guard lk(mutex);
    if (!open) return false;
    asio::post(executor, [hub = hub, e = std::move(event)]() mutable {
      if (auto h = hub.lock()) h->push(std::move(e));
    });
    return true;
  }
  void close() {
    std::lock_guard lk(mutex);
    open = false;
  }
};

// Standard input is read in the loop itself, through an epoll descriptor
// that holds it: the loop waits on that descriptor, so the terminal's file
// flags, shared with the shell that started us, are never changed, and no
// thread has to hand each key over. Only what the terminal holds is read,
// so a read never waits.
class StdinWatch {
 public:
  StdinWatch(const asio::any_io_executor& ex, int fd) : fd_(fd), epoll_(ex), resume_(ex) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) throw base::os_error("watching standard input");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
      const int e = errno;
      ::close(ep);
      throw base::os_error("watching standard input", e);
    }
    epoll_.assign(ep);
  }
  void close() {
    boost::system::error_code ec;
    epoll_.close(ec);
    resume_.cancel();
  }
  // While the daemon reads the terminal itself, nothing is read here.
  // Out of the epoll set meanwhile: a key that arrives must not wake this
  // process at all.
  void pause() {
    if (paused_ || !epoll_.is_open()) return;
    paused_ = true;
    ::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_DEL, fd_, nullptr);
    boost::system::error_code ec;
    epoll_.cancel(ec);
  }
  void resume() {
    if (!paused_) return;
    paused_ = false;
    if (epoll_.is_open()) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd_;
      ::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_ADD, fd_, &ev);
    }
    resume_.cancel();
  }

  // The next read of standard input; nullopt once the watch is closed.
  asio::awaitable<std::optional<StdinRead>> next() {
    for (;;) {
      if (!epoll_.is_open()) co_return std::nullopt;
      if (paused_) {
        resume_.expires_at(asio::steady_timer::time_point::max());
        co_await resume_.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      auto [ec] = co_await epoll_.async_wait(asio::posix::descriptor_base::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
      if (paused_) continue;
      if (ec || !epoll_.is_open()) co_return std::nullopt;
      epoll_event ev{};
      const int ready = ::epoll_wait(epoll_.native_handle(), &ev, 1, 0);
      if (ready <= 0) continue;  // taken by someone else meanwhile
      int held = 0;
      if (::ioctl(fd_, FIONREAD, &held) != 0) held = 0;
      // Nothing held and no hang-up: the bytes went to another reader.
      if (held <= 0 && !(ev.events & (EPOLLHUP | EPOLLERR))) continue;
      buf_.resize(std::clamp<size_t>(static_cast<size_t>(std::max(held, 1)), 1, kStdinBuffer));
      ssize_t n = base::retry_eintr([&] { return ::read(fd_, buf_.data(), buf_.size()); });
      StdinRead r;
      if (n < 0) r.error = errno;
      else r.data.assign(buf_.begin(), buf_.begin() + n);
      co_return r;
    }
  }

 private:
  int fd_;
  asio::posix::stream_descriptor epoll_;
  asio::steady_timer resume_;
  bool paused_ = false;
  std::vector<uint8_t> buf_;
};

asio::awaitable<void> read_stdin(std::shared_ptr<Hub> hub, std::shared_ptr<StdinWatch> watch) {
  for (;;) {
    co_await hub->wait_space();
    std::optional<StdinRead> r = co_await watch->next();
    if (!r) co_return;
    const bool last = r->error || r->data.empty();
    hub->push(std::move(*r));
    if (last) co_return;
  }
}

void write_terminal(int fd, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = base::retry_eintr([&] { return ::write(fd, data.data() + done, data.size() - done); });
    if (n <= 0) throw base::os_error("writing to the terminal", n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
}
void write_terminal(int fd, std::string_view text) {
  write_terminal(fd, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

asio::awaitable<void> read_connection(std::shared_ptr<Hub> hub, std::shared_ptr<DaemonConnection> conn,
                                      uint64_t generation, bool session) {
  for (;;) {
    co_await hub->wait_space();
    if (hub->generation != generation) co_return;
    std::optional<proto::FrameMessage> message;
    try {
      message.emplace(co_await read_daemon_message(*conn));
    } catch (const std::exception& e) {
      base::log::debug(log_target::cli, "{} connection ended: {}", session ? "session" : "event", e.what());
    }
    bool ended = !message;
    if (session) hub->push(SessionFrame{generation, std::move(message)});
    else hub->push(EventFrame{generation, std::move(message)});
    if (ended) co_return;
  }
}

asio::awaitable<void> watch_signals(std::shared_ptr<Hub> hub, std::shared_ptr<asio::signal_set> set, bool winch) {
  for (;;) {
    auto [ec, signo] = co_await set->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (winch) hub->push(Winch{});
    else hub->push(TermSignal{signo});
  }
}

// Frames for the daemon are written before the loop waits again.
asio::awaitable<bool> send_input(DaemonConnection& conn, const proto::StreamInput& input) {
  try {
    proto::frame_stream_input(conn.write_buf(), input);
    co_await flush_connection(conn);
    co_return true;
  } catch (const base::Error& e) {
    base::log::debug(log_target::cli, "session write failed: {}", e.one_line());
    co_return false;
  }
}

// The terminal goes to the daemon beside the frame that says so.
asio::awaitable<bool> send_terminal(DaemonConnection& conn, int terminal_fd) {
  try {
    co_await flush_connection(conn);
    std::vector<uint8_t> frame;
    proto::frame_stream_input(frame, si::HandTerminal{});
    for (;;) {
      const ssize_t n = base::send_with_fd(conn.socket().native_handle(), frame, terminal_fd);
      if (n >= 0) {
        conn.write_buf().assign(frame.begin() + n, frame.end());
        co_await flush_connection(conn);
        co_return true;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw base::os_error("writing to the daemon");
      auto [ec] = co_await conn.socket().async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec) throw base::os_error("writing to the daemon", ec.value());
    }
  } catch (const base::Error& e) {
    base::log::debug(log_target::cli, "handing the terminal failed: {}", e.one_line());
    co_return false;
  }
}

// Whether the daemon can be given the terminal: standard input and output
// are the same terminal, so one descriptor stands for both.
bool one_terminal(TerminalIo io) {
  struct stat in {}, out {};
  if (!::isatty(io.in_fd) || !::isatty(io.out_fd)) return false;
  if (::fstat(io.in_fd, &in) != 0 || ::fstat(io.out_fd, &out) != 0) return false;
  return in.st_rdev == out.st_rdev;
}

// Hands each painted chunk of the overlay thread to the loop.
OverlaySink overlay_output_sink(std::shared_ptr<PostBox> box, uint64_t overlay) {
  return [box, overlay](std::vector<uint8_t> chunk) { return box->post(OverlayChunk{overlay, std::move(chunk)}); };
}

class AttachedLoop {
 public:
  AttachedLoop(InlineAttach conns, uint64_t session_id, std::shared_ptr<Hub> hub, std::shared_ptr<PostBox> box,
               TerminalIo io, QueryFilter& filter, std::shared_ptr<StdinWatch> stdin_watch)
      : filter_(filter),
        conns_(std::move(conns)),
        session_id_(session_id),
        hub_(std::move(hub)),
        box_(std::move(box)),
        io_(io),
        stdin_(std::move(stdin_watch)),
        can_hand_(one_terminal(io)) {}

  asio::awaitable<AttachEnd> run() {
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

 private:
  static AttachEnd ended(std::string reason) { return attach_end::Ended{std::move(reason)}; }

  asio::awaitable<void> leave() {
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

  void stop_overlay() {
    overlay_.reset();
    route_ = RouteDirect{};
  }

  asio::awaitable<std::optional<AttachEnd>> handle(LoopEvent event) {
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

  // Where the terminal is. Keys and output skip this process while the
  // daemon holds it; whatever has to draw on it takes it back first.
  enum class Term { relay, handing, handed, returning };

  // A steady screen painted at the terminal's own size, with nothing drawn
  // over it: the daemon can take the terminal from here.
  bool ready_to_hand() const {
    if (term_ != Term::relay || hand_refused_ || !can_hand_ || overlay_ || exit_status_) return false;
    if (!std::holds_alternative<RouteDirect>(route_) || modal_content(modal_)) return false;
    return painted_size_ && painted_size_ == session_size_ && local_matches_session();
  }

  // Asks for the terminal back; the answer comes as terminalReturned.
  asio::awaitable<bool> ask_terminal_back() {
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
  asio::awaitable<void> take_terminal_back() {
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

  asio::awaitable<std::optional<AttachEnd>> on_terminal_taken() {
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

  asio::awaitable<std::optional<AttachEnd>> on_terminal_returned(proto::TerminalState state) {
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

  asio::awaitable<std::optional<AttachEnd>> on_stdin(StdinRead read) {
    if (read.error) throw base::os_error("reading standard input", read.error);
    if (read.data.empty()) co_return ended("stdin closed");
    auto& data = read.data;
    if (!modal_.joins.empty() && overlay_) {
      // The detach key leaves whatever is shown.
      if (std::find(data.begin(), data.end(), proto::detach_key) != data.end()) co_return ended("detached");
      // The keys answer the request the box shows; none reaches the session.
      // Only a key typed on its own counts, and not while the box is new:
      // typing that was meant for the session must not grant a sandbox.
      const bool settled = std::chrono::steady_clock::now() - prompt_since_ >= prompt_grace;
      const bool shown = shown_request_ && *shown_request_ == modal_.joins.front().request_id;
      for (uint8_t b : data) {
        if (!settled || !shown || data.size() != 1) break;
        if (b == 'y' || b == 'Y' || b == 'n' || b == 'N') {
          if (conns_.event_connection) {
            try {
              const proto::Request approve = proto::request::Approve{b == 'y' || b == 'Y', *shown_request_};
              co_await send_request(*conns_.event_connection, approve);
            } catch (const base::Error& e) {
              base::log::debug(log_target::cli, "approve write failed: {}", e.one_line());
            }
          }
          break;
        }
      }
      co_return std::nullopt;
    }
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

  asio::awaitable<std::optional<AttachEnd>> on_winch() {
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

  asio::awaitable<std::optional<AttachEnd>> on_session(proto::FrameMessage& frame) {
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
        if (snapshot_->size() + c->data.size() > vt::DEFAULT_SNAPSHOT_LIMIT) {
          base::log::warn(log_target::cli, "session {}: snapshot beyond {} bytes dropped", session_id_,
                          vt::DEFAULT_SNAPSHOT_LIMIT);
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
      // The daemon's word, cut and cleaned as any text it sends for a box.
      std::string why = base::printable_text(base::cut_utf8(rr->reason, max_notice_bytes));
      modal_.notice = session_size_ ? fmt::format("The session keeps {}x{}: {}", session_size_->first,
                                                  session_size_->second, why)
                                    : fmt::format("The size was refused: {}", why);
      co_return co_await update_overlay();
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

  asio::awaitable<void> hand_if_ready() {
    if (!ready_to_hand()) co_return;
    const bool sent = co_await send_terminal(*conns_.session_connection, io_.in_fd);
    if (sent) term_ = Term::handing;
  }

  // The session has a size and it is not this terminal's.
  bool size_differs() const {
    auto local = terminal_size(io_.out_fd);
    return local && session_size_ && *local != *session_size_;
  }

  bool local_matches_session() const {
    auto local = terminal_size(io_.out_fd);
    return local && session_size_ && *local == *session_size_;
  }

  std::optional<AttachEnd> on_session_event(const proto::SessionEvent& event) {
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

  asio::awaitable<std::optional<AttachEnd>> on_event(std::optional<proto::FrameMessage>& frame) {
    if (frame) {
      try {
        proto::Reply reply = decode_daemon_reply(*frame);
        update_modal_state(modal_, reply);
        // A new request in front starts its own grace period.
        std::optional<uint64_t> front;
        if (!modal_.joins.empty()) front = modal_.joins.front().request_id;
        if (front && front != front_request_) prompt_since_ = std::chrono::steady_clock::now();
        front_request_ = front;
      } catch (const base::Error& e) {
        base::log::debug(log_target::cli, "event connection: {}", e.one_line());
        frame.reset();
      }
    }
    if (!frame && conns_.event_connection) {
      boost::system::error_code ec;
      conns_.event_connection->socket().close(ec);
      conns_.event_connection.reset();
    }
    co_return co_await update_overlay();
  }

  // The prompt box follows the requests; drawing it needs the terminal.
  asio::awaitable<std::optional<AttachEnd>> update_overlay() {
    std::optional<ModalContent> content = modal_content(modal_);
    // The session has another client's size: its screen is painted from a
    // mirror at that size, the rest of this terminal kept clear, as the
    // output written for the other size would not land right here.
    if (!content && size_differs()) content = ModalContent{};
    auto& session = *conns_.session_connection;
    if (content && term_ != Term::relay) {
      if (!co_await ask_terminal_back()) co_return AttachEnd(attach_end::Lost{});
      co_return std::nullopt;
    }
    shown_request_.reset();
    if (!modal_.joins.empty()) shown_request_ = modal_.joins.front().request_id;
    if (content && !overlay_) {
      overlay_ = spawn_overlay_thread(overlay_output_sink(box_, ++overlay_id_), std::string(program_name()), *content);
      shown_ = content;
      route_ = RouteOverlay{overlay_->sender};
      const proto::StreamInput refresh = si::Refresh{};
      if (!co_await send_input(session, refresh)) co_return AttachEnd(attach_end::Lost{});
    } else if (content && overlay_) {
      if (content != shown_) {
        shown_ = content;
        (void)overlay_->sender.send(OverlayModal{*content});
      }
    } else if (!content && overlay_) {
      auto modes = overlay_modes(*overlay_);
      overlay_.reset();
      shown_.reset();
      route_ = RouteRepaintPending{modes};
      // One fresh screen serves both: the size came back with this event.
      const proto::StreamInput refresh = si::Refresh{};
      if (!refresh_asked_ && !co_await send_input(session, refresh)) co_return AttachEnd(attach_end::Lost{});
    }
    co_return std::nullopt;
  }

  QueryFilter& filter_;
  // A refresh was asked for the event being handled.
  bool refresh_asked_ = false;
  InlineAttach conns_;
  uint64_t session_id_;
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<PostBox> box_;
  TerminalIo io_;
  std::shared_ptr<StdinWatch> stdin_;
  bool can_hand_ = false;
  Term term_ = Term::relay;
  bool hand_refused_ = false;
  bool want_terminal_ = false;
  uint64_t generation_ = 0;

  std::optional<std::pair<uint16_t, uint16_t>> session_size_;
  std::optional<std::pair<uint16_t, uint16_t>> local_size_;
  // The session's size when its last snapshot was painted.
  std::optional<std::pair<uint16_t, uint16_t>> painted_size_;
  std::optional<int32_t> exit_status_;
  std::optional<std::vector<uint8_t>> snapshot_;
  SnapshotKind snapshot_kind_;
  ModalState modal_;
  std::optional<uint64_t> front_request_;
  std::chrono::steady_clock::time_point prompt_since_{};
  std::optional<ModalContent> shown_;
  // The request whose box was last handed to the overlay: a key answers it only.
  std::optional<uint64_t> shown_request_;
  std::optional<OverlayHandle> overlay_;
  uint64_t overlay_id_ = 0;
  // Each run starts with a repaint pending, so its first snapshot is painted.
  OverlayRoute route_ = RouteRepaintPending{};
};

// The saved attributes come back however the attachment ends.
class SavedTerminal {
 public:
  explicit SavedTerminal(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) throw base::Error("stdin is not a terminal");
    termios raw = saved_;
    ::cfmakeraw(&raw);
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) throw base::Error("cannot put the terminal into raw mode");
  }
  SavedTerminal(const SavedTerminal&) = delete;
  SavedTerminal& operator=(const SavedTerminal&) = delete;
  ~SavedTerminal() { restore(); }
  void restore() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
    active_ = false;
  }

 private:
  int fd_;
  termios saved_{};
  bool active_ = true;
};

constexpr std::string_view daemon_went_away = "the daemon went away";

// Writes `before` and asks the terminal where its cursor is (zero-based
// column and row); none when it does not answer within a second. Keys read
// meanwhile are dropped: the user is leaving.
std::optional<std::pair<uint16_t, uint16_t>> ask_cursor(TerminalIo io, const std::vector<uint8_t>& before) {
  std::vector<uint8_t> ask = before;
  static constexpr std::string_view cpr = "\x1b[6n";
  ask.insert(ask.end(), cpr.begin(), cpr.end());
  write_terminal(io.out_fd, ask);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::string got;
  while (got.size() < 4096) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{io.in_fd, POLLIN, 0};
    const int ready = base::retry_eintr([&] { return ::poll(&p, 1, static_cast<int>(left)); });
    if (ready <= 0 || !(p.revents & POLLIN)) break;
    char buf[256];
    const ssize_t n = base::retry_eintr([&] { return ::read(io.in_fd, buf, sizeof buf); });
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    // ESC [ row ; col R
    for (size_t at = got.find("\x1b["); at != std::string::npos; at = got.find("\x1b[", at + 1)) {
      unsigned row = 0, col = 0;
      size_t i = at + 2;
      bool semi = false, digits = false;
      for (; i < got.size() && i < at + 16; ++i) {
        const char c = got[i];
        if (c >= '0' && c <= '9') {
          unsigned& v = semi ? col : row;
          v = v * 10 + static_cast<unsigned>(c - '0');
          digits = true;
        } else if (c == ';' && !semi) {
          semi = true;
        } else {
          break;
        }
      }
      if (i < got.size() && got[i] == 'R' && semi && digits && row >= 1 && col >= 1 && row <= 65535 && col <= 65535)
        return std::make_pair(static_cast<uint16_t>(col - 1), static_cast<uint16_t>(row - 1));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string session_exited_message(uint64_t session_id, std::optional<int32_t> status) {
  if (!status) return "session ended";
  if (*status == 0) return "session exited";
  auto name = program_name();
  return fmt::format("session {} exited with status {}; `{} attach {}` shows its last screen, `{} ls` its state",
                     session_id, *status, name, session_id, name);
}

asio::awaitable<InlineAttach> open_inline_attach(const StateHome& home, uint64_t session_id, TerminalIo io) {
  InlineAttach result;
  // The attach rides behind the hello, and the prompts' connection is
  // opened and asked for its state before either hello is answered, so the
  // first screen costs one round trip to the daemon.
  // Painted by the daemon: the client has no screen to decode before the first paint.
  const proto::Request attach = proto::request::AttachInline{1, session_id, true};
  result.session_connection =
      std::make_shared<DaemonConnection>(co_await open_daemon_connection(home, std::span(&attach, 1)));
  auto& conn = *result.session_connection;
  if (!home.session_socket) {
    try {
      const proto::Request asks[] = {proto::request::ListApprovals{}, proto::request::GithubStatus{}};
      // Its hello's answer is read by the loop, which passes it over; a
      // refusal simply closes it.
      result.event_connection = std::make_shared<DaemonConnection>(co_await open_daemon_connection(home, asks));
    } catch (const base::Error& e) {
      base::log::debug(log_target::cli, "no prompts for this attachment: {}", e.one_line());
    }
  }
  co_await expect_hello_answer(conn);
  {
    ReceivedMessage reply = co_await next_reply_within(conn);
    if (received_reply_kind(reply) != ferrowlight_proto::schema::Reply::ATTACH_INLINE_OK) {
      proto::Reply answer = decode_daemon_reply(reply);
      const auto* refused = std::get_if<proto::viewer_message::Error>(&answer);
      if (refused && refused->code == proto::ErrorCode::NotFound) throw SessionNotFound(refused->message);
      throw reply_to_error(std::move(answer));
    }
  }
  auto size = terminal_size(io.out_fd).value_or(std::make_pair<uint16_t, uint16_t>(80, 24));
  proto::frame_stream_input(conn.write_buf(), si::TakeControl{});
  proto::frame_stream_input(conn.write_buf(), si::Resize{size.first, size.second, 0, 0});
  co_await flush_connection(conn);
  co_return result;
}

asio::awaitable<void> attach_session(const StateHome& home, uint64_t session_id, TerminalIo io) {
  if (!terminal_size(io.out_fd)) throw base::Error("`attach` needs a terminal");
  InlineAttach conns = co_await open_inline_attach(home, session_id, io);

  std::optional<AttachEnd> end;
  std::exception_ptr failure;
  {
    SavedTerminal terminal(io.in_fd);
    auto ex = co_await asio::this_coro::executor;
    auto hub = std::make_shared<Hub>(ex);
    auto box = std::make_shared<PostBox>();
    box->executor = ex;
    box->hub = hub;
    auto stdin_watch = std::make_shared<StdinWatch>(ex, io.in_fd);
    struct Close {
      std::shared_ptr<PostBox> box;
      std::shared_ptr<StdinWatch> watch;
      ~Close() {
        box->close();
        watch->close();
      }
    } close{box, stdin_watch};

    auto winch = std::make_shared<asio::signal_set>(ex);
    auto term = std::make_shared<asio::signal_set>(ex);
    try {
      winch->add(SIGWINCH);
      term->add(SIGTERM);
      term->add(SIGHUP);
      term->add(SIGINT);
    } catch (const boost::system::system_error& e) {
      throw base::os_error("watching window-size changes", e.code().value());
    }
    asio::co_spawn(ex, watch_signals(hub, winch, true), asio::detached);
    asio::co_spawn(ex, watch_signals(hub, term, false), asio::detached);
    asio::co_spawn(ex, read_stdin(hub, stdin_watch), asio::detached);

    // Lives across re-attachments: it knows what the terminal was last told.
    QueryFilter filter;
    try {
      for (;;) {
        AttachedLoop loop(std::move(conns), session_id, hub, box, io, filter, stdin_watch);
        AttachEnd r = co_await loop.run();
        if (!std::holds_alternative<attach_end::Lost>(r)) {
          end = std::move(r);
          break;
        }
        // Attach again every 250 ms for up to 30 s: a restarted daemon keeps
        // the session. A hang-up, a kill or the end of input ends the waiting.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool again = false;
        while (!again) {
          co_await hub->nap(std::chrono::milliseconds(250));
          if (const LoopEvent* last = hub->pending_last()) {
            if (const auto* t = std::get_if<TermSignal>(last)) end = attach_end::Signalled{t->signo};
            else end = attach_end::Ended{"stdin closed"};
            break;
          }
          try {
            conns = co_await open_inline_attach(home, session_id, io);
            again = true;
          } catch (const SessionNotFound&) {
            break;
          } catch (const base::Error&) {
            if (std::chrono::steady_clock::now() >= deadline) break;
          }
        }
        if (end) break;
        if (!again) {
          end = attach_end::Ended{std::string(daemon_went_away)};
          break;
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
    boost::system::error_code ec;
    winch->cancel(ec);
    term->cancel(ec);
    try {
      // Every way out gives the user's terminal back clean.
      auto size = terminal_size(io.out_fd).value_or(std::make_pair<uint16_t, uint16_t>(80, 24));
      std::vector<uint8_t> restore;
      write_terminal_restore_start(filter.alternate_screen(), filter.origin_mode(), restore);
      // The cursor's place, to come back to after the resets that move it.
      std::optional<std::pair<uint16_t, uint16_t>> cursor;
      const bool hung_up = end && std::holds_alternative<attach_end::Signalled>(*end);
      if (!filter.origin_mode() && !hung_up) {
        cursor = ask_cursor(io, restore);
        restore.clear();
      }
      filter.write_palette_reset(restore);
      write_terminal_restore(false, filter.origin_mode(), size.first, size.second, cursor, restore);
      write_terminal(io.out_fd, restore);
    } catch (const base::Error&) {
    }
    terminal.restore();
  }
  if (failure) std::rethrow_exception(failure);
  if (auto* s = std::get_if<attach_end::Signalled>(&*end)) {
    // The terminal is ours again; now let the signal do what it came for.
    std::fflush(nullptr);
    ::signal(s->signo, SIG_DFL);
    ::raise(s->signo);
    co_return;
  }
  const auto& reason = std::get<attach_end::Ended>(*end).reason;
  if (reason == daemon_went_away) {
    // Not a way the user chose to leave: the command fails with it.
    std::fwrite("\r\n", 1, 2, stderr);
    std::fflush(stderr);
    throw base::Error(reason);
  }
  std::string line = fmt::format("\r\n[{}: {}]\n", program_name(), reason);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zezozuzizovu
