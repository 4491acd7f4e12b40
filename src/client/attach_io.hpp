#pragma once
// What the attached terminal's loop waits on: its events, the hub that
// queues them, standard input, the daemon's connections and signals.
#include <utility>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/attach.hpp"
#include "client/client.hpp"
#include "proto/frame.hpp"
#include "proto/stream.hpp"
#include "screen/overlay.hpp"

namespace zezozuzizovu::attach_detail {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;

constexpr size_t stdin_buffer = 8192;
// Frames read ahead of the loop; the readers wait beyond this.
constexpr size_t queued_frames = 64;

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
    while (events_.size() >= queued_frames) {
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
  StdinWatch(const asio::any_io_executor& ex, int fd);
  void close();
  void pause();
  void resume();

  asio::awaitable<std::optional<StdinRead>> next();

 private:
  int fd_;
  asio::posix::stream_descriptor epoll_;
  asio::steady_timer resume_;
  bool paused_ = false;
  std::vector<uint8_t> buf_;
};

asio::awaitable<void> read_stdin(std::shared_ptr<Hub> hub, std::shared_ptr<StdinWatch> watch);
void write_terminal(int fd, std::span<const uint8_t> data);
void write_terminal(int fd, std::string_view text);
// Frames of the session (`session`) or of the prompts' connection, until it ends.
asio::awaitable<void> read_connection(std::shared_ptr<Hub> hub, std::shared_ptr<DaemonConnection> conn,
                                      uint64_t generation, bool session);
asio::awaitable<void> watch_signals(std::shared_ptr<Hub> hub, std::shared_ptr<asio::signal_set> set, bool winch);
// Frames for the daemon are written before the loop waits again.
asio::awaitable<bool> send_input(DaemonConnection& conn, const proto::StreamInput& input);
// The terminal goes to the daemon beside the frame that says so.
asio::awaitable<bool> send_terminal(DaemonConnection& conn, int terminal_fd);
// Whether the daemon can be given the terminal: standard input and output
// are the same terminal, so one descriptor stands for both.
bool one_terminal(TerminalIo io);
// Hands each painted chunk of the overlay thread to the loop.
OverlaySink overlay_output_sink(std::shared_ptr<PostBox> box, uint64_t overlay);

}  // namespace zezozuzizovu::attach_detail
