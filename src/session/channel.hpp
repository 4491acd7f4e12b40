#pragma once
// What the rest of the daemon knows of a session: its description, its
// events, the messages its thread receives, the viewer queues it fills and
// the record a freeze hands to an upgrade.
#include <utility>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async_signal.hpp"
#include "base/broadcast.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/oneshot.hpp"
#include "base/watch.hpp"
#include "proto/fwd.hpp"
#include "session/fwd.hpp"

namespace zezozuzizovu {

class QueryFilter;

using SessionInfo = ferrowlight_proto::SessionInfo;

using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

struct WindowSize {
  uint16_t cols = 0;
  uint16_t rows = 0;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
  bool operator==(const WindowSize&) const = default;
};

// The carried session comes by pointer, so that the channel's users need
// not see what a hand-over carries.
using FreezeReply = std::variant<std::shared_ptr<CarriedSession>, base::Error>;

// ---------------------------------------------------------------- viewers

namespace viewer_item {
struct Output {
  uint64_t offset = 0;
  Bytes data;
  // When the session had it: how far behind a consumer that keeps every
  // byte is (unset: just now).
  std::chrono::steady_clock::time_point at{};
};
struct Frame {
  Bytes frame;
  // The client must hold its terminal to act on it (a resize, the end).
  bool needs_terminal = false;
};
struct Snapshot {
  uint64_t offset = 0;
  Bytes snapshot;
  std::string text;
  bool painted = false;
};
}  // namespace viewer_item

using ViewerItem = std::variant<viewer_item::Output, viewer_item::Frame, viewer_item::Snapshot>;

inline constexpr uint64_t viewer_budget_bytes = 4194304;
inline constexpr uint64_t frame_charge = 64;

// What the consumer subtracts from `queued` once it has written `item`.
uint64_t charge_of(const ViewerItem& item);
// Appends a snapshot's frames (start, chunks, end), whoever writes them.
void append_snapshot_frames(std::vector<uint8_t>& out, const viewer_item::Snapshot& snapshot);

namespace detail {
struct ViewerQueueState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ViewerItem> items;
  bool sender_gone = false;
  bool receiver_gone = false;
  base::detail::Wakeup* waiter = nullptr;  // an awaiting consumer's wake-up
  // While the consumer waits with nothing queued and nothing of its own
  // unwritten: its connection's descriptor, which the producer may write a
  // whole frame to itself (-1 otherwise).
  int direct_fd = -1;
  // What the kernel did not take of a frame written that way; the consumer
  // writes it before anything else.
  std::vector<uint8_t> tail;
  // The same for a viewer whose terminal the daemon holds: the terminal,
  // which the producer writes output to itself, and then the tail is
  // terminal bytes. `filter` is set for as long as the terminal is held;
  // whoever may write touches it (the producer only while it is offered).
  int terminal_fd = -1;
  std::unique_ptr<QueryFilter> filter;
  // The consumer is wanted elsewhere: its next wait returns empty at once.
  bool interrupted = false;
};
}  // namespace detail

// Wakes a viewer queue's consumer from its wait without an item, so it
// looks at what else it serves; a wake while it is busy is kept for its
// next wait.
class ViewerWaker {
 public:
  ViewerWaker() = default;
  void wake() const;

 private:
  friend class ViewerStream;
  explicit ViewerWaker(std::shared_ptr<detail::ViewerQueueState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ViewerQueueState> state_;
};

// The producer side of a viewer's queue, held by the session thread in the
// viewer's record. Dropping it closes the queue after what was queued.
class ViewerSink {
 public:
  ViewerSink(ViewerSink&&) noexcept = default;
  ViewerSink& operator=(ViewerSink&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
      queued_ = std::move(o.queued_);
      lagging_ = std::move(o.lagging_);
    }
    return *this;
  }
  ViewerSink(const ViewerSink&) = delete;
  ~ViewerSink() { close(); }

  // False when the consumer has gone; the item is dropped.
  bool push(ViewerItem item);
  bool consumer_gone() const;
  // Whether the consumer waits for items on a descriptor of its own now.
  bool direct_possible() const;
  // Writes a whole frame to the consumer's connection, without waking it,
  // when it waits with nothing queued; the kernel's leftover goes to the
  // consumer. False, nothing written: queue the item instead.
  bool write_direct(std::span<const uint8_t> frame);
  // Writes output to the viewer's terminal, filtered, when the consumer
  // waits with it offered and nothing queued. False, nothing written: queue
  // the item instead.
  bool write_terminal(std::span<const uint8_t> output);
  std::atomic<uint64_t>& queued() const { return *queued_; }
  std::atomic<bool>& lagging() const { return *lagging_; }

 private:
  friend std::pair<ViewerSink, ViewerStream> make_viewer_queue();
  ViewerSink() = default;
  void close();

  std::shared_ptr<detail::ViewerQueueState> state_;
  std::shared_ptr<std::atomic<uint64_t>> queued_;
  std::shared_ptr<std::atomic<bool>> lagging_;
};

// The consumer side: whoever writes the items to a client.
class ViewerStream {
 public:
  ViewerStream(ViewerStream&&) noexcept = default;
  ViewerStream& operator=(ViewerStream&&) noexcept = default;
  ViewerStream(const ViewerStream&) = delete;
  ~ViewerStream();

  // The next item, or nullopt once the session dropped the viewer and
  // everything queued has been taken.
  std::optional<ViewerItem> wait();
  std::optional<std::optional<ViewerItem>> wait_for(std::chrono::milliseconds timeout);
  // What wait() would return, without waiting: nullopt when nothing is
  // there yet.
  std::optional<std::optional<ViewerItem>> try_take();
  boost::asio::awaitable<std::optional<ViewerItem>> recv();
  // The same, offering `fd` for direct writes while it waits (the viewer's
  // terminal, for its output, when `terminal`); nullopt when it woke only
  // for the rest of a directly written frame or for a waker. Call
  // take_tail() after it, however it ended.
  boost::asio::awaitable<std::optional<std::optional<ViewerItem>>> recv(int fd, bool terminal = false);
  // The rest of a frame written directly, to be written first.
  std::vector<uint8_t> take_tail();
  // Output for a terminal held by the daemon goes through one filter,
  // whichever side writes it; set for the time the terminal is held.
  ViewerWaker waker() const { return ViewerWaker(state_); }
  void hold_terminal(ferrowlight_proto::TerminalState state);
  void filter(std::vector<uint8_t>& output);
  ferrowlight_proto::TerminalState release_terminal();

  // Call after an item is written: takes its charge back.
  void written(const ViewerItem& item) { queued_->fetch_sub(charge_of(item)); }
  uint64_t queued() const { return queued_->load(); }
  // The counter itself, for a consumer that charges what it holds beyond the queue.
  const std::shared_ptr<std::atomic<uint64_t>>& shared_queued() const { return queued_; }
  // The session dropped this viewer for falling behind.
  bool lagging() const { return lagging_->load(); }

 private:
  friend std::pair<ViewerSink, ViewerStream> make_viewer_queue();
  ViewerStream() = default;
  std::optional<ViewerItem> take_locked(bool& done);

  std::shared_ptr<detail::ViewerQueueState> state_;
  std::shared_ptr<std::atomic<uint64_t>> queued_;
  std::shared_ptr<std::atomic<bool>> lagging_;
};

std::pair<ViewerSink, ViewerStream> make_viewer_queue();

struct ViewerRecord {
  std::string name;
  ViewerSink sink;
  uint64_t viewer = 0;
  uint32_t stream_tag = 0;
  bool writable = false;
  std::optional<WindowSize> pending_size;
  // The viewer paints only the screen: its snapshot leaves the history out,
  // so attaching costs the same however long the history is.
  bool screen_only = false;
  // Its snapshots are the bytes that paint the screen on its terminal, made
  // from the session's own terminal, so the client decodes nothing.
  bool painted = false;
  // Set by a connection that can type straight into the PTY (session/pty.hpp).
  std::shared_ptr<InputGate> input_gate{};
  // Its client keeps every byte (control mode): past the budget the
  // session stops reading its PTY until the client has taken half of it,
  // instead of dropping the viewer.
  bool waited_for = false;
  // Carried across an upgrade with every byte up to the hand-over: while
  // the session still keeps them, it gets the screen as it was then and
  // all output since, rather than today's screen.
  bool since_hand_over = false;
};

// ---------------------------------------------------------------- commands

// The lines a capture takes, as tmux numbers them: 0 is the screen's top
// row, -n the n-th line of history above it. No `first` is the oldest line,
// no `last` the screen's last row; each is clamped to the lines there are,
// and a range given backwards is turned round.
struct CaptureRange {
  std::optional<int64_t> first = 0;
  std::optional<int64_t> last;
};

namespace command {
struct AttachViewer {
  ViewerRecord record;
};
struct DetachViewer {
  uint64_t viewer = 0;
};
// The gate of the connection that sent it, told once it has been handled.
struct Input {
  std::vector<uint8_t> bytes;
  uint64_t viewer = 0;
  std::shared_ptr<InputGate> gate{};
};
struct Resize {
  uint64_t viewer = 0;
  WindowSize size;
  std::shared_ptr<InputGate> gate{};
  // Told why the size was refused, or "" once it is taken or kept.
  std::optional<base::OneshotSender<std::string>> answer{};
};
struct TakeControl {
  uint64_t viewer = 0;
  std::shared_ptr<InputGate> gate{};
};
struct SetTitle {
  std::string title;
};
struct Capture {
  CaptureRange range;
  bool alternate = false;
  base::OneshotSender<std::vector<uint8_t>> reply;
};
// By pointer, like a freeze's answer: the channel's users need not see
// the modes a pane's screen uses.
struct PaneState {
  base::OneshotSender<std::shared_ptr<PaneStateReply>> reply;
};
struct Freeze {
  base::OneshotSender<FreezeReply> reply;
};
struct Resume {};
struct KillChild {};
// A viewer's terminal, held by the daemon: the session thread reads its keys
// as that viewer's input, and stops at the detach key or when the terminal
// goes (`stopped(true)` for the key). The descriptor is the session's own.
struct WatchTerminal {
  uint64_t viewer = 0;
  base::UniqueFd fd;
  std::function<void(bool detached)> stopped;
};
// No more keys are read from it once `done` is told.
struct UnwatchTerminal {
  uint64_t viewer = 0;
  base::OneshotSender<bool> done;
};
}  // namespace command

using SessionCommand =
    std::variant<command::AttachViewer, command::DetachViewer, command::Input, command::Resize,
                 command::TakeControl, command::SetTitle, command::Capture, command::PaneState,
                 command::Freeze, command::Resume, command::KillChild, command::WatchTerminal,
                 command::UnwatchTerminal>;

// ---------------------------------------------------------------- messages

// Messages from a PTY reader carry the reader's generation, so a session
// can tell its current reader from one it has given up on.
namespace message {
struct PtyData {
  uint64_t reader = 0;
  std::vector<uint8_t> bytes;  // 1 to 32768 bytes
};
struct PtyClosed {
  uint64_t reader = 0;
};
struct PtyReaderStopped {
  uint64_t reader = 0;
};
struct ChildExited {
  std::optional<int32_t> status;
};
struct Command {
  SessionCommand command;
};
}  // namespace message

using SessionMessage = std::variant<message::PtyData, message::PtyClosed, message::PtyReaderStopped,
                                    message::ChildExited, message::Command>;

// Bytes of PTY output that may wait for the session thread at once; beyond
// it the reader stops reading and the child is slowed by the PTY itself.
inline constexpr uint64_t pty_bytes_in_flight = 2u << 20;

// Answers a session's messages once its thread has ended: its child has
// exited and its PTY has given its last byte. The sender's own thread runs
// each one, under the answerer's lock; true once the session is gone (a
// kill), and then nothing more is taken.
class SessionAnswerer {
 public:
  virtual ~SessionAnswerer() = default;
  virtual bool answer(SessionMessage message) = 0;
};

namespace detail {
struct SessionChannelState {
  std::mutex mu;
  std::condition_variable cv;         // the receiver waits here
  std::condition_variable budget_cv;  // a reader waits here for room
  std::condition_variable gone_cv;    // a kill waits here for the session's end
  std::deque<SessionMessage> messages;
  size_t senders = 0;
  bool receiver_gone = false;
  uint64_t pty_bytes = 0;  // PtyData bytes sent and not yet released
  // While the receiver waits in poll() (recv_or_readable), senders wake it
  // through this eventfd instead of the condition variable.
  bool polling = false;
  base::UniqueFd wake;
  // Set when the session thread handed the session over; from then on
  // nothing is queued and nothing waits here.
  std::shared_ptr<SessionAnswerer> answerer;
};
}  // namespace detail

// A sending end of a session's channel. Sends never wait, except PTY output,
// which waits for room within pty_bytes_in_flight.
class SessionSender {
 public:
  SessionSender(const SessionSender& o);
  SessionSender(SessionSender&& o) noexcept : state_(std::move(o.state_)) {}
  SessionSender& operator=(SessionSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~SessionSender();

  // False when the session thread has ended.
  bool send(SessionMessage message) const;
  bool send(SessionCommand command) const { return send(message::Command{std::move(command)}); }
  // Waits while the bytes in flight would pass the bound; false when the
  // session thread has ended.
  bool send_pty_data(uint64_t reader, std::vector<uint8_t> bytes) const;
  // Waits until the session thread has ended; false at the deadline.
  bool wait_gone(std::chrono::steady_clock::time_point deadline) const;

 private:
  friend class SessionReceiver;
  friend std::pair<SessionSender, class SessionReceiver> make_session_channel();
  explicit SessionSender(std::shared_ptr<detail::SessionChannelState> s);
  std::shared_ptr<detail::SessionChannelState> state_;
};

struct ChannelTimedOut {};
struct ChannelClosed {};
struct FdReadable {
  size_t index = 0;  // of the descriptor that is readable
};

class SessionReceiver {
 public:
  SessionReceiver(SessionReceiver&&) noexcept = default;
  SessionReceiver(const SessionReceiver&) = delete;
  ~SessionReceiver();

  // The next message, or nullopt once every sender is gone.
  std::optional<SessionMessage> recv();
  std::variant<SessionMessage, ChannelTimedOut, ChannelClosed> recv_until(
      std::chrono::steady_clock::time_point deadline);
  // As recv() (or recv_until() with a deadline), but while no message waits
  // it also watches `fds`: FdReadable once one of them has input or has
  // hung up.
  std::variant<SessionMessage, ChannelTimedOut, ChannelClosed, FdReadable> recv_or_readable(
      std::span<const int> fds, std::optional<std::chrono::steady_clock::time_point> deadline);
  // A PtyData chunk of `n` bytes has been handled.
  void release_pty(uint64_t n);
  // A sender for the session itself (handed to a restarted reader).
  SessionSender sender() const { return SessionSender(state_); }
  // Gives the session to `answerer` and lets go of the channel, closing its
  // wake descriptor. Only when no message waits and a sender is left:
  // false, nothing changed, and the caller goes on receiving.
  bool hand_over(std::shared_ptr<SessionAnswerer> answerer);

 private:
  friend std::pair<SessionSender, SessionReceiver> make_session_channel();
  explicit SessionReceiver(std::shared_ptr<detail::SessionChannelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::SessionChannelState> state_;
};

std::pair<SessionSender, SessionReceiver> make_session_channel();

// What the registry keeps for one session; cheap to copy.
struct SessionHandle {
  SessionSender sender;
  base::WatchReceiver<SessionInfo> info;
  uint64_t id = 0;
};

}  // namespace zezozuzizovu
