#pragma once
// tmux control mode on one byte stream: the daemon shows itself as one
// tmux session `$0` whose windows `@N` (each with the single pane `%N`) are
// the daemon's sessions. One connection task owns the client's state; a
// reader, a writer and one output task per pane move the bytes.
#include <utility>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <span>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/broadcast.hpp"
#include "base/indirect.hpp"
#include "proto/fwd.hpp"
#include "session/channel.hpp"
#include "screen/modal.hpp"

namespace zezozuzizovu {

struct CarriedControlClient;
struct ControlModeConnection;
struct DaemonContext;

// A longer input line is dropped with an error; the reader never holds more.
inline constexpr size_t cc_max_line_bytes = size_t{1} << 20;
inline constexpr size_t cc_read_bytes = 8192;
// Replies and notifications waiting for a client that does not read count
// against this; past it the client's next command waits until they drain,
// and a client that stays past it this long is closed as tmux closes one.
inline constexpr uint64_t cc_reply_budget = uint64_t{4} << 20;
inline constexpr auto cc_lag_limit = std::chrono::seconds(300);
// Keys typed this soon after a join request is shown do not answer it.
inline constexpr auto cc_prompt_grace = std::chrono::milliseconds(500);

// The queue of protocol lines towards the client, on the connection's
// strand. A line of pane output carries its pane's queued-byte counter: its
// bytes count against the pane's budget until the writer has written them,
// so a client that stops reading makes the pane lag instead of growing
// this queue.
// The lines one pane has queued: their bytes, also charged to its budget.
struct PaneLines {
  std::shared_ptr<std::atomic<uint64_t>> budget;
  uint64_t pending = 0;
  // When the session had the output of each line queued, oldest first:
  // how far behind the client is on this pane.
  std::deque<std::chrono::steady_clock::time_point> stamps;
  uint64_t id = 0;  // the pane's
};

class LineQueue {
 public:
  explicit LineQueue(const boost::asio::any_io_executor& ex) : wake_(ex), drained_(ex), progress_(ex) {
    progress_.expires_at(boost::asio::steady_timer::time_point::max());
  }

  // False when the queue is closed (the line is dropped).
  bool push(std::string line);
  bool push_charged(std::string line, const std::shared_ptr<PaneLines>& pane,
                    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
  // Drops the panes' output not yet taken by the writer (a client that
  // leaves for being too far behind is told so at once), or only one
  // pane's (a paused pane gets nothing more, as from tmux).
  void discard_panes(std::optional<uint64_t> only = std::nullopt);
  bool closed() const { return closed_ || ending_; }
  // The writer is gone: what is queued is dropped.
  void close();
  // No more lines: the writer writes what is queued, then ends.
  void end();

  // Writer side: the next batch of whole lines, each followed by "\n", of
  // about `limit` bytes; empty once the queue is closed and drained.
  boost::asio::awaitable<std::string> next_batch(size_t limit);
  // The charges of the batch last taken, returned once it is written.
  void batch_written();
  void writer_ended();
  bool writer_running() const { return !writer_ended_; }
  // Bytes of lines not charged to a pane that are queued or being written.
  uint64_t reply_bytes() const { return reply_bytes_; }
  // Waits until those are at most `budget`, or the queue closed (true), or
  // until `deadline` (false).
  boost::asio::awaitable<bool> wait_reply_room(uint64_t budget, std::chrono::steady_clock::time_point deadline);
  // Waits until the writer has written a batch, or the queue closed or
  // ended; any number of tasks may wait at once.
  boost::asio::awaitable<void> wait_progress();
  // Waits until the writer has ended, at most `limit`; true when it has.
  boost::asio::awaitable<bool> wait_writer(std::chrono::milliseconds limit);

 private:
  struct Line {
    std::string text;
    std::shared_ptr<PaneLines> pane;
  };
  static void give_back(PaneLines& pane, uint64_t n);
  std::deque<Line> lines_;
  std::vector<std::pair<std::shared_ptr<PaneLines>, uint64_t>> taken_;
  uint64_t reply_bytes_ = 0;
  uint64_t taken_reply_ = 0;
  boost::asio::steady_timer wake_;
  boost::asio::steady_timer drained_;
  // Never expires: cancelled when a batch was written, to wake waiters.
  boost::asio::steady_timer progress_;
  bool closed_ = false;
  bool ending_ = false;
  bool writer_ended_ = false;
};

namespace control_input {
struct Line {
  std::string text;
  // What it counts in the inbox's bytes (InboxBytes).
  uint64_t charged = 0;
};
struct Closed {};
struct PaneBehind {
  uint64_t pane = 0;
};
// An input line passed the length limit; its bytes are being dropped.
struct TooLong {};
// The daemon's upgrade flag rose.
struct Upgrade {};
}  // namespace control_input
using ControlInput = std::variant<control_input::Line, control_input::Closed, control_input::PaneBehind,
                                  control_input::TooLong, control_input::Upgrade>;

// The registry's events (session/events.hpp), prompts and input lines.
using ControlItem = std::variant<ControlInput, base::RecvResult<std::pair<uint64_t, ferrowlight_proto::SessionEvent>>,
                                 base::RecvResult<ferrowlight_proto::ViewerMessage>>;
using ControlInbox = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ControlItem)>;

// The bytes of input lines waiting in the inbox. The reader waits while
// they would pass cc_max_line_bytes, so a client that sends faster than its
// commands run parks about one long line, however many short ones.
struct InboxBytes {
  explicit InboxBytes(const boost::asio::any_io_executor& ex) : room(ex) {
    room.expires_at(boost::asio::steady_timer::time_point::max());
  }
  bool full(uint64_t more) const { return queued > 0 && queued + more > cc_max_line_bytes; }
  void taken(uint64_t n) {
    queued -= std::min(n, queued);
    room.cancel();
  }
  uint64_t queued = 0;
  boost::asio::steady_timer room;
};

// Fired (or dropped) to end a pane output task.
struct PaneStop {
  explicit PaneStop(const boost::asio::any_io_executor& ex) : timer(ex) {}
  void fire() {
    fired = true;
    timer.cancel();
    waker.wake();
  }
  // Before a carry: the task writes what its session queued, then ends.
  void drain() {
    draining = true;
    timer.cancel();
    waker.wake();
  }
  bool fired = false;
  bool draining = false;
  // Set by the task when it has ended, drained or not.
  bool ended = false;
  boost::asio::steady_timer timer;
  // Wakes the task's wait for its session's output.
  ViewerWaker waker;
};

struct ControlWindow {
  // Made and ended where the session record is complete.
  ControlWindow(SessionInfo info, std::shared_ptr<PaneStop> stop, SessionHandle session, std::string program_name,
                bool paused = false, std::optional<OverlayHandle> overlay = std::nullopt,
                std::optional<ModalContent> modal = std::nullopt);
  ControlWindow(ControlWindow&&) noexcept;
  ControlWindow& operator=(ControlWindow&&) noexcept;
  ~ControlWindow();

  base::Indirect<SessionInfo> info;
  std::shared_ptr<PaneStop> stop;
  SessionHandle session;
  std::string program_name;
  bool paused = false;
  // The prompt painter of the one window that shows a prompt, and what it
  // paints.
  std::optional<OverlayHandle> overlay;
  std::optional<ModalContent> modal;
};

struct ControlClient {
  std::optional<uint64_t> current;
  std::string label;
  std::string session_name;
  std::optional<std::string> exit_reason;
  std::optional<uint32_t> pause_after;
  // Whether pane output goes out as %extended-output: follows `pause_after`
  // at once for every pane, as tmux does (read by prompt painters too).
  std::shared_ptr<std::atomic<bool>> extended_output = std::make_shared<std::atomic<bool>>(false);
  // `pause_after` in seconds (0: unset), read by the pane output tasks.
  std::shared_ptr<std::atomic<uint32_t>> pause_age = std::make_shared<std::atomic<uint32_t>>(0);
  std::shared_ptr<DaemonContext> context;
  std::shared_ptr<LineQueue> lines;
  std::shared_ptr<ControlInbox> input;
  std::shared_ptr<InboxBytes> inbox_bytes;
  uint64_t client_id = 0;
  std::map<uint64_t, ControlWindow> windows;
  uint64_t counter = 1;
  bool read_only = false;
  std::optional<std::pair<uint16_t, uint16_t>> size;
  bool detaching = false;
  // The prompts waiting for this client's user, and the window showing them.
  ModalState modal;
  std::optional<uint64_t> modal_window;
  // The join request in front of the box and since when it is shown there:
  // keys typed sooner do not answer it.
  std::optional<uint64_t> modal_front;
  std::chrono::steady_clock::time_point modal_since{};
  // Whether an upgrade carries the client to the next daemon.
  bool can_carry = false;
  // The client's own tmux user options (names start with `@`).
  std::map<std::string, std::string> session_options;
  std::map<std::pair<uint64_t, std::string>, std::string> pane_options;
  boost::asio::any_io_executor executor;
};

// Serves one control-mode client until it leaves. `pending` is input the
// caller already took from the stream; it comes before anything read later.
boost::asio::awaitable<void> serve_control_mode(ControlModeConnection conn, std::shared_ptr<DaemonContext> context);

// Hands one input to the connection's loop; false once the loop is gone.
boost::asio::awaitable<bool> cc_send_input(std::shared_ptr<ControlInbox> inbox, ControlInput input);
inline void cc_queue_line(ControlClient& client, std::string line) { client.lines->push(std::move(line)); }

// The greeting and a window for every session; the windows let go at the end.
void cc_enter_control_mode(ControlClient& client);
void cc_release_windows(ControlClient& client);
// A pane whose output fell behind the client: paused, or attached afresh.
void cc_pane_behind(ControlClient& client, uint64_t pane);
void cc_session_event(ControlClient& client, const std::pair<uint64_t, ferrowlight_proto::SessionEvent>& item);

void cc_request_detach(ControlClient& client, std::string reason);
void cc_emit_exit(ControlClient& client);

void cc_add_window(ControlClient& client, const SessionInfo& info, bool notify);
// Attaches the window's pane afresh. Its output goes through `route`: to
// the client, through a prompt painter, or opened by a repaint of the whole
// screen from the attach's snapshot.
// `since_hand_over`: the client had every byte up to an upgrade's
// hand-over, and the session is asked for what came after.
void spawn_pane_output(ControlClient& client, ControlWindow& window, OverlayRoute route = RouteDirect{},
                       bool since_hand_over = false);
void cc_resume_pane(ControlClient& client, uint64_t pane);
void cc_pause_pane(ControlClient& client, uint64_t pane);
// Resizes one window, or every window without one; the first refusal's
// text, or "" when none was refused.
boost::asio::awaitable<std::string> cc_resize(ControlClient& client, std::optional<uint64_t> window, uint16_t cols,
                                              uint16_t rows);
boost::asio::awaitable<std::optional<PaneStateReply>> cc_request(ControlClient& client, uint64_t pane);
void cc_resync_windows(ControlClient& client);
// Shows the pending prompt, if any, on the current (else the lowest) window
// and takes it off any other.
void cc_show_modal(ControlClient& client);
// Shows, replaces or (without content) removes the prompt on one window.
void cc_modal_overlay(ControlClient& client, uint64_t window, const std::optional<ModalContent>& content);

// The client's state for the next daemon, and the client rebuilt from it
// there (no greeting: repaints, and closes for sessions gone meanwhile).
CarriedControlClient cc_carry_windows(const ControlClient& client);
void cc_restore_windows(ControlClient& client, const CarriedControlClient& carried);

struct CommandResult {
  bool ok = true;
  std::string text;  // the body, or the failure's message
};
inline CommandResult cc_ok(std::string body = {}) { return {true, std::move(body)}; }
inline CommandResult cc_fail(std::string message) { return {false, std::move(message)}; }

// One command of the interpreter; `words` is never empty.
boost::asio::awaitable<CommandResult> run_cc_command(const std::vector<std::string>& words, ControlClient& client);

}  // namespace zezozuzizovu
