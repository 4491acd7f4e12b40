/*
 * Carries messages between threads and coroutines over two kinds of queue. The viewer queue brings
 * output items to one consumer, and while that consumer sleeps on an empty queue the producer may
 * write straight to its descriptor. The session channel brings messages from many senders to one
 * receiver, bounds the PTY bytes in flight, and can later be handed to an answerer that runs on
 * the senders' threads. Both ends of a queue share one state under its mutex, and each end's
 * departure is a flag or count there that the other end checks. Items already queued are delivered
 * before the end is reported.
 */
#include "session/channel.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/syscall.hpp"
#include "proto/session_info.hpp"
#include "proto/stream.hpp"
#include "screen/query_filter.hpp"
#include "session/events.hpp"

namespace zezozuzizovu {

namespace {

// Strings are quoted and escaped, so a value that reads None shows as Some("None") and differs
// from an absent one.
template <class T>
std::string opt_debug(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>) return fmt::format("Some({:?})", *v);
  else return fmt::format("Some({})", *v);
}

// Joins several lambdas into one visitor by inheriting all their call operators.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace

// An event type without a lambda here fails to compile, so a new one cannot be forgotten.
std::string event_debug(const SessionEvent& event) {
  return std::visit(
      overloaded{
          [](const session_event::Created& e) { return fmt::format("Created(id {})", e.info->id); },
          [](const session_event::Resized& e) { return fmt::format("Resized({}x{})", e.cols, e.rows); },
          [](const session_event::TitleChanged& e) { return fmt::format("TitleChanged({:?})", e.title); },
          [](const session_event::CwdChanged& e) { return fmt::format("CwdChanged({})", opt_debug(e.cwd)); },
          [](const session_event::ControllerChanged& e) {
            return fmt::format("ControllerChanged({}, {})", opt_debug(e.controller), opt_debug(e.controller_name));
          },
          [](const session_event::Bell&) { return std::string("Bell"); },
          [](const session_event::Exited& e) { return fmt::format("Exited({})", opt_debug(e.status)); },
          [](const session_event::Removed&) { return std::string("Removed"); },
      },
      event);
}

// What an item counts for against a viewer's budget: output by its size, a frame at a fixed
// charge, the rest nothing. Output without data counts as 0.
uint64_t charge_of(const ViewerItem& item) {
  if (auto* o = std::get_if<viewer_item::Output>(&item)) return o->data ? o->data->size() : 0;
  if (std::holds_alternative<viewer_item::Frame>(item)) return frame_charge;
  return 0;
}

// Adds to the end of `out` and keeps what is there. The snapshot pointer is dereferenced, so it
// must be set.
void append_snapshot_frames(std::vector<uint8_t>& out, const viewer_item::Snapshot& snapshot) {
  const auto* text = reinterpret_cast<const uint8_t*>(snapshot.text.data());
  ferrowlight_proto::frame_snapshot(out, snapshot.offset, *snapshot.snapshot, {text, snapshot.text.size()},
                                    snapshot.painted);
}

// ---------------------------------------------------------------- viewer queue

std::pair<ViewerSink, ViewerStream> make_viewer_queue() {
  auto state = std::make_shared<detail::ViewerQueueState>();
  // The count and the lagging flag are atomics outside the queue's state, so either end can use
  // them without taking its lock.
  auto queued = std::make_shared<std::atomic<uint64_t>>(0);
  auto lagging = std::make_shared<std::atomic<bool>>(false);
  ViewerSink sink;
  sink.state_ = state;
  sink.queued_ = queued;
  sink.lagging_ = lagging;
  ViewerStream stream;
  stream.state_ = std::move(state);
  stream.queued_ = std::move(queued);
  stream.lagging_ = std::move(lagging);
  return {std::move(sink), std::move(stream)};
}

// False means the stream is gone and the item was dropped. Nothing here limits the queue or adds
// to the queued count; that is left to the caller.
bool ViewerSink::push(ViewerItem item) {
  {
    std::lock_guard lk(state_->mu);
    if (state_->receiver_gone) return false;
    state_->items.push_back(std::move(item));
    // The coroutine's wake-up lives in its frame, so it is poked under the
    // lock; a blocked thread is woken after it, so it never wakes only to
    // wait for the lock.
    base::detail::wake(state_->waiter);
  }
  state_->cv.notify_all();
  return true;
}

bool ViewerSink::consumer_gone() const {
  std::lock_guard lk(state_->mu);
  return state_->receiver_gone;
}

// Only a hint, since the lock is released on return; write_direct checks the same conditions
// again.
bool ViewerSink::direct_possible() const {
  std::lock_guard lk(state_->mu);
  return state_->direct_fd >= 0 && state_->items.empty() && state_->tail.empty();
}

// True means the frame is taken care of: sent whole, or begun with its rest left for the consumer.
// False means no byte went out, so the caller can queue the frame instead. The queue and the tail
// must be empty, or this frame would overtake earlier bytes.
bool ViewerSink::write_direct(std::span<const uint8_t> frame) {
  std::lock_guard lk(state_->mu);
  auto& st = *state_;
  if (st.direct_fd < 0 || !st.items.empty() || !st.tail.empty() || st.receiver_gone) return false;
  const ssize_t n =
      base::retry_eintr([&] { return ::send(st.direct_fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
  // Full, or the client has gone: the consumer writes it and meets that.
  if (n < 0) return false;
  // If 600 of 1000 bytes went out, the other 400 become the tail. The descriptor is withdrawn so
  // that no later frame lands in the middle of this one, and the consumer is woken to write the
  // rest.
  if (static_cast<size_t>(n) < frame.size()) {
    st.tail.assign(frame.begin() + n, frame.end());
    st.direct_fd = -1;
    base::detail::wake(st.waiter);
  }
  return true;
}

// Works like write_direct, but passes the output through the terminal's filter first, so it also
// needs a filter in place. Output that the filter removes entirely counts as written.
bool ViewerSink::write_terminal(std::span<const uint8_t> output) {
  std::lock_guard lk(state_->mu);
  auto& st = *state_;
  if (st.terminal_fd < 0 || !st.filter || !st.items.empty() || !st.tail.empty() || st.receiver_gone) return false;
  thread_local std::vector<uint8_t> bytes;
  // The filter edits in place, so it works on a copy; the buffer is kept per thread to reuse its
  // memory.
  bytes.assign(output.begin(), output.end());
  st.filter->filter(bytes);
  if (bytes.empty()) return true;
  ssize_t n = base::retry_eintr([&] { return ::write(st.terminal_fd, bytes.data(), bytes.size()); });
  if (n < 0 && errno != EAGAIN) return false;  // the consumer meets the error
  // A full terminal counts as zero bytes written, so all the filtered bytes become the tail.
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) < bytes.size()) {
    st.tail.assign(bytes.begin() + n, bytes.end());
    st.terminal_fd = -1;
    base::detail::wake(st.waiter);
  }
  return true;
}

// Queued items stay and are still delivered; the consumer sees the end only after the last of
// them.
void ViewerSink::close() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->mu);
    state_->sender_gone = true;
    base::detail::wake(state_->waiter);
  }
  state_->cv.notify_all();
}

// From here on pushes are refused, and items nobody can take any more are freed.
ViewerStream::~ViewerStream() {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  state_->receiver_gone = true;
  state_->items.clear();
}

// Call with the lock held. `done` with an item is a delivery, `done` without one is the end of the
// queue, and not `done` means nothing has come yet. Items go first, so a closed queue is still
// emptied.
std::optional<ViewerItem> ViewerStream::take_locked(bool& done) {
  if (!state_->items.empty()) {
    ViewerItem item = std::move(state_->items.front());
    state_->items.pop_front();
    done = true;
    return item;
  }
  done = state_->sender_gone;
  return std::nullopt;
}

std::optional<ViewerItem> ViewerStream::wait() {
  std::unique_lock lk(state_->mu);
  for (;;) {
    bool done = false;
    auto item = take_locked(done);
    if (done) return item;
    state_->cv.wait(lk);
  }
}

// The outer optional is empty when nothing has come yet; an empty inner one means the queue has
// ended.
std::optional<std::optional<ViewerItem>> ViewerStream::try_take() {
  std::lock_guard lk(state_->mu);
  bool done = false;
  auto item = take_locked(done);
  if (done) return item;
  return std::nullopt;
}

std::optional<std::optional<ViewerItem>> ViewerStream::wait_for(std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so wake-ups that bring nothing do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(state_->mu);
  for (;;) {
    bool done = false;
    auto item = take_locked(done);
    if (done) return item;
    if (state_->cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      // An item may have been pushed between the timeout and getting the lock back, so the queue
      // is looked at once more.
      item = take_locked(done);
      if (done) return item;
      return std::nullopt;
    }
  }
}

boost::asio::awaitable<std::optional<ViewerItem>> ViewerStream::recv() {
  // The local copy keeps the mutex and the waiter alive while the coroutine sleeps. The lambda
  // still uses `this`, so the stream must stay in place until the wait ends.
  auto state = state_;
  co_return co_await base::detail::wait_for_value(state, state->mu, state->waiter,
                                                  [this]() -> std::optional<std::optional<ViewerItem>> {
                                                    bool done = false;
                                                    auto item = take_locked(done);
                                                    if (done) return item;
                                                    return std::nullopt;
                                                  });
}

// Waits like recv, but lends `fd` to the sink meanwhile. An empty outer result means there is no
// item, only a tail to write or a wake from a ViewerWaker.
boost::asio::awaitable<std::optional<std::optional<ViewerItem>>> ViewerStream::recv(int fd, bool terminal) {
  auto state = state_;
  // The descriptor is offered under the lock only while nothing is there,
  // and withdrawn under it on every way out, a destroyed frame included.
  struct Withdraw {
    std::shared_ptr<detail::ViewerQueueState> state;
    ~Withdraw() {
      std::lock_guard lk(state->mu);
      state->direct_fd = -1;
      state->terminal_fd = -1;
    }
  } withdraw{state};
  using Got = std::optional<std::optional<ViewerItem>>;
  co_return co_await base::detail::wait_for_value(
      state, state->mu, state->waiter, [this, fd, terminal]() -> std::optional<Got> {
        bool done = false;
        auto item = take_locked(done);
        // An item can be returned while a tail is pending. The tail's bytes came first, so the
        // caller must write take_tail's result before the item. A wake that coincides with an item
        // keeps its flag and is reported by a later call.
        if (done || !state_->tail.empty() || state_->interrupted) {
          state_->direct_fd = -1;
          state_->terminal_fd = -1;
          if (done) return Got(std::move(item));
          state_->interrupted = false;
          return Got();  // only the rest of a frame to write, or a wake
        }
        (terminal ? state_->terminal_fd : state_->direct_fd) = fd;
        // With the descriptor now on offer, the sink can write to it without waking this
        // coroutine.
        return std::nullopt;
      });
}

// Emptying the tail does not bring direct writes back by itself; the descriptor is offered again
// only by the next recv that finds nothing to do.
std::vector<uint8_t> ViewerStream::take_tail() {
  std::lock_guard lk(state_->mu);
  return std::exchange(state_->tail, {});
}

void ViewerWaker::wake() const {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  // The flag stays set until a recv with a descriptor reports it, so a wake that comes before the
  // wait is not lost. The other ways of taking items ignore it.
  state_->interrupted = true;
  base::detail::wake(state_->waiter);
}

// Starts a new filter from the given state; write_terminal refuses to write until this has been
// done.
void ViewerStream::hold_terminal(ferrowlight_proto::TerminalState state) {
  std::lock_guard lk(state_->mu);
  state_->filter = std::make_unique<QueryFilter>();
  state_->filter->set_state(std::move(state));
}

void ViewerStream::filter(std::vector<uint8_t>& output) {
  std::lock_guard lk(state_->mu);
  if (state_->filter) state_->filter->filter(output);
}

// The descriptor and the filter go under one lock, so no write_terminal can slip in after the
// state is read. Without a held terminal the result is a default state.
ferrowlight_proto::TerminalState ViewerStream::release_terminal() {
  std::lock_guard lk(state_->mu);
  state_->terminal_fd = -1;
  ferrowlight_proto::TerminalState out;
  if (state_->filter) out = state_->filter->state();
  state_->filter.reset();
  return out;
}

// ---------------------------------------------------------------- session channel

std::pair<SessionSender, SessionReceiver> make_session_channel() {
  auto state = std::make_shared<detail::SessionChannelState>();
  SessionSender tx(state);
  return {std::move(tx), SessionReceiver(std::move(state))};
}

SessionSender::SessionSender(std::shared_ptr<detail::SessionChannelState> s) : state_(std::move(s)) {
  std::lock_guard lk(state_->mu);
  ++state_->senders;
}

// Each copy counts as a sender of its own, since the channel closes when the count reaches zero. A
// sender without state has nothing to count.
SessionSender::SessionSender(const SessionSender& o) : state_(o.state_) {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  ++state_->senders;
}

namespace {
void wake_fd(int fd) {
  if (fd >= 0) base::signal_eventfd(fd);
}
// Called with the lock held, after a change the receiver waits for.
void wake_poller(const detail::SessionChannelState& state) {
  if (state.polling) wake_fd(state.wake.get());
}
// The same, for a wake after unlocking: the descriptor to write, or -1. A
// receiver woken while the sender still holds the lock would only sleep on
// it again. A late write merely wakes its next poll once more.
int poller_to_wake(const detail::SessionChannelState& state) { return state.polling ? state.wake.get() : -1; }
}  // namespace

SessionSender::~SessionSender() {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  // The last sender wakes the receiver whether it waits on the condition variable or in poll, so
  // that it can report the channel closed.
  if (--state_->senders == 0) {
    state_->cv.notify_all();
    wake_poller(*state_);
  }
}

// Queues the message, or has it answered on the calling thread once the channel was handed over.
// False means the receiver is gone. Unlike send_pty_data, this does not wait for the byte budget.
bool SessionSender::send(SessionMessage message) const {
  int poller = -1;
  std::shared_ptr<SessionAnswerer> answerer;
  {
    std::lock_guard lk(state_->mu);
    if (state_->receiver_gone) return false;
    if (state_->answerer) {
      // The copy keeps the answerer alive during the call, even if another sender's message ends
      // the session and resets the channel's pointer.
      answerer = state_->answerer;
    } else {
      state_->messages.push_back(std::move(message));
      poller = poller_to_wake(*state_);
    }
  }
  if (answerer) {
    // Answered here, outside the channel's lock.
    if (answerer->answer(std::move(message))) {
      std::lock_guard lk(state_->mu);
      // A true answer ends the session: later sends fail, and both wait_gone and readers waiting
      // for budget are released. The local pointer still holds the answerer, so this reset does
      // not destroy it under the lock.
      state_->receiver_gone = true;
      state_->answerer.reset();
      state_->gone_cv.notify_all();
      state_->budget_cv.notify_all();
    }
    return true;
  }
  // After unlocking: the session thread wakes to a free lock.
  wake_fd(poller);
  state_->cv.notify_one();
  return true;
}

// Blocks the reader while too many PTY bytes are unhandled, which slows the program instead of
// growing the queue. The bytes count as in flight until release_pty gives them back. False means
// the chunk was not queued, because the receiver is gone or an answerer has taken over.
bool SessionSender::send_pty_data(uint64_t reader, std::vector<uint8_t> bytes) const {
  const uint64_t n = bytes.size();
  std::unique_lock lk(state_->mu);
  // One chunk always fits when nothing is in flight, so a bound below the
  // chunk size cannot stall the reader for good.
  state_->budget_cv.wait(lk, [&] {
    return state_->receiver_gone || state_->pty_bytes == 0 || state_->pty_bytes + n <= pty_bytes_in_flight;
  });
  if (state_->receiver_gone || state_->answerer) return false;
  state_->pty_bytes += n;
  state_->messages.push_back(message::PtyData{reader, std::move(bytes)});
  const int poller = poller_to_wake(*state_);
  lk.unlock();
  wake_fd(poller);
  state_->cv.notify_one();
  return true;
}

// After a hand-over the state is null and nothing happens. Otherwise the unread messages are
// dropped, and readers waiting for budget and callers of wait_gone are released.
SessionReceiver::~SessionReceiver() {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  state_->receiver_gone = true;
  state_->messages.clear();
  state_->budget_cv.notify_all();
  state_->gone_cv.notify_all();
}

// True once the receiver is gone, false when the deadline passes first.
bool SessionSender::wait_gone(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lk(state_->mu);
  return state_->gone_cv.wait_until(lk, deadline, [&] { return state_->receiver_gone; });
}

std::optional<SessionMessage> SessionReceiver::recv() {
  std::unique_lock lk(state_->mu);
  // Messages left by departed senders are still returned; nullopt comes only when the queue is
  // empty as well.
  state_->cv.wait(lk, [&] { return !state_->messages.empty() || state_->senders == 0; });
  if (state_->messages.empty()) return std::nullopt;
  SessionMessage m = std::move(state_->messages.front());
  state_->messages.pop_front();
  return m;
}

std::variant<SessionMessage, ChannelTimedOut, ChannelClosed> SessionReceiver::recv_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(state_->mu);
  // The condition is tested before the clock matters, so a message already queued is returned even
  // when the deadline has passed.
  const bool ready =
      state_->cv.wait_until(lk, deadline, [&] { return !state_->messages.empty() || state_->senders == 0; });
  if (!ready) return ChannelTimedOut{};
  if (state_->messages.empty()) return ChannelClosed{};
  SessionMessage m = std::move(state_->messages.front());
  state_->messages.pop_front();
  return m;
}

// Waits for a message or for one of the `watched` descriptors, whose index is returned. Messages
// go first: a readable descriptor is reported only while the queue is empty. The eventfd through
// which senders interrupt the poll is made on the first call and kept.
std::variant<SessionMessage, ChannelTimedOut, ChannelClosed, FdReadable> SessionReceiver::recv_or_readable(
    std::span<const int> watched, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lk(state_->mu);
  if (!state_->wake) {
    const int e = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without an eventfd the session simply waits as before: the caller
    // gets the messages, and its reader thread the PTY.
    if (e < 0) {
      // recv and recv_until take the lock themselves, so it must be let go first.
      lk.unlock();
      if (!deadline) {
        if (auto m = recv()) return std::move(*m);
        return ChannelClosed{};
      }
      auto got = recv_until(*deadline);
      if (auto* m = std::get_if<SessionMessage>(&got)) return std::move(*m);
      if (std::holds_alternative<ChannelTimedOut>(got)) return ChannelTimedOut{};
      return ChannelClosed{};
    }
    state_->wake = base::UniqueFd(e);
  }
  for (;;) {
    if (!state_->messages.empty()) {
      SessionMessage m = std::move(state_->messages.front());
      state_->messages.pop_front();
      return m;
    }
    if (state_->senders == 0) return ChannelClosed{};
    int timeout = -1;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return ChannelTimedOut{};
      // Rounded up: with 0.4 ms left poll waits 1 ms, where rounding down to 0 would spin until
      // the deadline.
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    // Set before unlocking, so a sender that queues a message from now on sees it and writes the
    // eventfd. If that write comes before the poll starts, the poll returns at once.
    state_->polling = true;
    const int wake = state_->wake.get();
    lk.unlock();
    // Only the session thread waits here.
    thread_local std::vector<pollfd> fds;
    const size_t n = watched.size();
    fds.resize(n + 1);
    // Slot 0 is the eventfd, so watched descriptor i sits at i + 1.
    fds[0] = {wake, POLLIN, 0};
    for (size_t i = 0; i < n; ++i) fds[i + 1] = {watched[i], POLLIN, 0};
    const int r = ::poll(fds.data(), n + 1, timeout);
    lk.lock();
    state_->polling = false;
    // Left undrained, the eventfd would stay readable and the next poll would return at once.
    if (fds[0].revents != 0) base::drain_eventfd(wake);
    if (!state_->messages.empty() || state_->senders == 0) continue;
    if (r > 0) {
      // Hang-ups and errors count too, so the caller meets them when it reads. The lowest index
      // wins; the others are still ready at the next call. After a timeout or a failed poll the
      // loop goes round and checks the deadline again.
      for (size_t i = 0; i < n; ++i)
        if (fds[i + 1].revents != 0) return FdReadable{i};
    }
  }
}

// Lets the answerer handle messages on the senders' own threads from now on. Refused while
// messages are queued, as they would be left behind, or when no sender remains; the receiver then
// stays as it was.
bool SessionReceiver::hand_over(std::shared_ptr<SessionAnswerer> answerer) {
  // state_ is reset below while the lock is held, so this copy keeps the mutex alive until it is
  // unlocked.
  const auto state = state_;
  // Declared before the lock, so the eventfd moved into it is closed only after the unlock.
  base::UniqueFd wake;
  std::lock_guard lk(state->mu);
  if (!state->messages.empty() || state->senders == 0) return false;
  state->answerer = std::move(answerer);
  state->polling = false;
  wake = std::move(state->wake);
  // Let go under the lock: the answerer, which owns this receiver now, is
  // reached by no sender before the lock is released.
  state_.reset();
  return true;
}

void SessionReceiver::release_pty(uint64_t n) {
  {
    std::lock_guard lk(state_->mu);
    // Capped at what is in flight, as the count is unsigned: giving back 150 with 100 outstanding
    // leaves 0 instead of wrapping round.
    state_->pty_bytes -= std::min(n, state_->pty_bytes);
  }
  state_->budget_cv.notify_all();
}

}  // namespace zezozuzizovu
