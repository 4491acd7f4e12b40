#include "server/stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/syscall.hpp"
#include "daemon/byte_stream.hpp"
#include "proto/access_level.hpp"
#include "proto/stream.hpp"
#include "proto/wire_stream.hpp"
#include "server/carry.hpp"
#include "session/pty.hpp"
#include "core/log_targets.hpp"
#include "daemon/context.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;
using namespace boost::asio::experimental::awaitable_operators;

FrameSource::FrameSource(std::unique_ptr<ByteSource> source, std::vector<uint8_t> pending)
    : source_(std::move(source)), frame_begun_(std::chrono::steady_clock::now()) {
  if (!pending.empty()) {
    buffer_.append(pending);
    tail_ = std::move(pending);
  }
}

std::vector<uint8_t> FrameSource::take_pending() {
  const size_t n = std::min(buffer_.buffered(), tail_.size());
  std::vector<uint8_t> out(tail_.end() - static_cast<std::ptrdiff_t>(n), tail_.end());
  buffer_ = proto::FrameBuffer();
  tail_.clear();
  return out;
}

asio::awaitable<std::optional<proto::FrameMessage>> FrameSource::read_frame() {
  for (;;) {
    if (auto message = buffer_.take()) {
      // Only what is still buffered is kept in the tail.
      const size_t left = buffer_.buffered();
      // The bytes behind it began the next frame just now.
      frame_begun_ = std::chrono::steady_clock::now();
      if (left == 0) tail_.clear();
      else if (tail_.size() > left) tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(left));
      co_return std::move(message);
    }
    // A frame that has begun must end soon: a client stalled in the middle
    // of one holds a connection slot and its buffers for nothing.
    size_t n = 0;
    if (buffer_.buffered() == 0) {
      n = co_await source_->read_some({chunk_.data(), chunk_.size()});
      frame_begun_ = std::chrono::steady_clock::now();
    } else {
      n = co_await read_some_by(frame_begun_ + frame_deadline);
    }
    if (n == 0) co_return std::nullopt;
    buffer_.append({chunk_.data(), n});
    tail_.insert(tail_.end(), chunk_.data(), chunk_.data() + n);
  }
}

// `||` waits on past a branch that throws, so the read's failure travels
// beside it and the timer's end comes back as a value.
asio::awaitable<size_t> FrameSource::read_some_by(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  std::exception_ptr failure;
  auto attempt = [&]() -> asio::awaitable<size_t> {
    try {
      co_return co_await source_->read_some({chunk_.data(), chunk_.size()});
    } catch (...) {
      failure = std::current_exception();
    }
    co_return 0;
  };
  auto r = co_await (attempt() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) {
    // The read the timer cut short failed with "cancelled": the deadline is
    // the news. A timer cancelled itself means the whole read was.
    if (!std::get<0>(std::get<1>(r)))
      throw base::Error(std::vector<std::string>{
          fmt::format("frame not finished within {} s",
                      std::chrono::duration_cast<std::chrono::seconds>(frame_deadline).count()),
          "deadline has elapsed"});
    if (failure) std::rethrow_exception(failure);
    throw base::Error("the read was cancelled");
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::get<0>(r);
}

std::pair<std::unique_ptr<ByteSource>, std::vector<uint8_t>> FrameSource::release() {
  return {std::move(source_), buffer_.take_buffered()};
}

FrameSink::FrameSink(std::unique_ptr<ByteSink> sink) : sink_(std::move(sink)) {
  out_.reserve(proto::frame_buffer_bytes);
}

asio::awaitable<void> FrameSink::flush() {
  if (out_.empty()) co_return;
  std::vector<uint8_t> pending;
  pending.swap(out_);
  co_await sink_->write_all(pending);
  pending.clear();
  out_.swap(pending);
}

asio::awaitable<void> FrameSink::finish() {
  co_await flush();
  co_await sink_->finish();
}

namespace {

// A wake-up for the writer; what it wakes for is in the flags, so a lost or
// stale token never loses a request.
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

// Everything both halves of one stream touch; each task keeps it alive, so
// the half still running after the other ended owns what it uses.
struct StreamState {
  StreamState(const asio::any_io_executor& ex, StreamArgs a, std::shared_ptr<FrameSource> r,
              std::unique_ptr<FrameSink> w)
      : args(std::move(a)),
        reader(std::move(r)),
        writer(std::move(w)),
        wake(ex, 1),
        done(ex, 2),
        terminal_wake(ex, 1) {}
  StreamArgs args;
  std::shared_ptr<FrameSource> reader;
  std::unique_ptr<FrameSink> writer;
  std::atomic<bool> refresh_wanted{false};  // one pending refresh is as good as many
  std::atomic<bool> reader_done{false};
  std::atomic<bool> writer_done{false};
  // An upgrade: both halves stop at a clean point and hand the connection on.
  std::atomic<bool> upgrading{false};
  bool writer_parked = false;
  bool reader_parked = false;
  asio::cancellation_signal reader_cancel;
  std::shared_ptr<std::function<void()>> upgrade_watch;
  Wake wake;
  Done done;
  // The current registration's input gate; the writer replaces it before
  // each attach, the reader types through it.
  std::mutex gate_mu;
  std::shared_ptr<InputGate> gate;
  std::shared_ptr<InputGate> current_gate() {
    std::lock_guard lk(gate_mu);
    return gate;
  }

  void poke() { wake.try_send(boost::system::error_code{}); }
  void drop_stale_pokes() {
    while (wake.try_receive([](boost::system::error_code) {})) {
    }
  }

  // A local client's terminal, while the daemon writes its output and reads
  // its keys. Only local connections hand one over, and their tasks share
  // one strand, so these are touched by one task at a time.
  enum class TerminalPhase { none, held, live };
  TerminalPhase terminal_phase = TerminalPhase::none;
  std::optional<base::UniqueFd> terminal_offered;
  bool terminal_refused = false;
  std::optional<proto::TerminalState> terminal_ready;
  bool terminal_return_wanted = false;
  bool detach_typed = false;
  bool terminal_gone = false;
  // Never registered with the reactor: a key arriving must not wake this
  // thread, as the session thread reads them.
  std::optional<base::UniqueFd> terminal;
  bool keys_watched = false;   // by the session thread
  uint64_t terminal_tenure = 0;  // tells a late word of an earlier hold apart
  Wake terminal_wake;
  std::vector<uint8_t> terminal_buf;
  // The current queue's consumer, woken when the terminal needs the writer.
  ViewerWaker queue_waker;
  void nudge() {
    queue_waker.wake();
    terminal_wake.try_send(boost::system::error_code{});
  }
};

void write_item(std::vector<uint8_t>& out, const ViewerItem& item) {
  std::visit(
      [&](const auto& it) {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, viewer_item::Output>) {
          proto::frame_output(out, it.offset, *it.data);
        } else if constexpr (std::is_same_v<T, viewer_item::Frame>) {
          out.insert(out.end(), it.frame->begin(), it.frame->end());
        } else {
          append_snapshot_frames(out, it);
        }
      },
      item);
}

enum class Next { reattach, end, upgrade };

// How long a client may take to say it has written what came before the
// terminal was taken; output waits meanwhile.
constexpr auto terminal_ready_wait = std::chrono::seconds(5);
// How long a session may take to stop reading a terminal's keys; a frozen
// or ending one may never answer.
constexpr auto unwatch_wait = std::chrono::seconds(1);

// Writes one item; its charge is taken back only once the frame buffer has
// gone out whenever it is full, so a stalled client holds the budget and
// not an ever larger buffer.
asio::awaitable<void> write_one(StreamState& st, ViewerStream& queue, const ViewerItem& item) {
  write_item(st.writer->out(), item);
  if (st.writer->out().size() >= proto::frame_buffer_bytes) co_await st.writer->flush();
  queue.written(item);
}

// Keys go to the session as the client's input would: straight into the
// PTY when the gate is open, through the session thread otherwise.
bool type_input(StreamState& st, std::vector<uint8_t> data) {
  auto gate = st.current_gate();
  if (gate && gate->try_write(data)) return true;
  if (gate) gate->sent_through_channel();
  return st.args.session.sender.send(command::Input{std::move(data), st.args.viewer_id, gate});
}

// Our own open of the terminal the client sent, so its file flags (which
// the user's shell shares) stay as they are; never our controlling terminal.
std::optional<base::UniqueFd> open_handed_terminal(base::UniqueFd sent) {
  if (!::isatty(sent.get())) return std::nullopt;
  // Reading and writing only what the client itself could: a terminal it
  // holds for one direction only is not taken.
  const int flags = ::fcntl(sent.get(), F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) return std::nullopt;
  const std::string path = fmt::format("/proc/self/fd/{}", sent.get());
  base::UniqueFd own(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!own || !::isatty(own.get())) return std::nullopt;
  return own;
}

void offer_terminal(StreamState& st) {
  auto sent = st.reader->take_received_fd();
  std::optional<base::UniqueFd> own;
  if (sent && st.args.screen_only && st.terminal_phase == StreamState::TerminalPhase::none && !st.terminal_offered)
    own = open_handed_terminal(std::move(*sent));
  if (own) st.terminal_offered = std::move(own);
  else st.terminal_refused = true;
  st.nudge();
}

asio::awaitable<void> write_terminal_bytes(StreamState& st, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (st.terminal && done < bytes.size()) {
    const ssize_t n =
        base::retry_eintr([&] { return ::write(st.terminal->get(), bytes.data() + done, bytes.size() - done); });
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      // Only while the terminal is full is it watched, through a copy.
      asio::posix::stream_descriptor full(co_await asio::this_coro::executor,
                                          ::fcntl(st.terminal->get(), F_DUPFD_CLOEXEC, 0));
      auto [ec] = co_await full.async_wait(asio::posix::descriptor_base::wait_write,
                                           asio::as_tuple(asio::use_awaitable));
      if (!ec) continue;
    }
    // A terminal that is gone loses its output; the client learns it too.
    st.terminal_gone = true;
    co_return;
  }
}

// Ends the daemon's turn with the terminal: keys stop, what is left of the
// output is written, and the client gets the terminal back with the
// filter's state.
asio::awaitable<void> give_back_terminal(StreamState& st, ViewerStream* queue) {
  if (st.terminal_phase == StreamState::TerminalPhase::none) co_return;
  if (st.keys_watched) {
    // The session thread stops reading keys before the client may.
    st.keys_watched = false;
    auto [tx, rx] = base::oneshot<bool>();
    command::UnwatchTerminal unwatch{st.args.viewer_id, std::move(tx)};
    if (st.args.session.sender.send(std::move(unwatch))) {
      asio::steady_timer timer(co_await asio::this_coro::executor, unwatch_wait);
      (void)co_await (rx.recv() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
  }
  proto::TerminalState state;
  if (queue && st.terminal_phase == StreamState::TerminalPhase::live) {
    std::vector<uint8_t> tail = queue->take_tail();
    if (!st.terminal_gone) co_await write_terminal_bytes(st, tail);
    state = queue->release_terminal();
  } else if (st.terminal_ready) {
    state = std::move(*st.terminal_ready);
  }
  state.detached = st.detach_typed;
  st.terminal.reset();
  st.terminal_ready.reset();
  st.terminal_phase = StreamState::TerminalPhase::none;
  st.terminal_return_wanted = st.detach_typed = st.terminal_gone = false;
  proto::frame_stream_message(st.writer->out(), proto::stream_message::TerminalReturned{std::move(state)});
  co_await st.writer->flush();
}

// Acts on what the client asked of its terminal; true while output must
// wait for the client to say it is ready.
asio::awaitable<bool> terminal_turn(StreamState& st, ViewerStream& queue, std::shared_ptr<StreamState> self) {
  using Phase = StreamState::TerminalPhase;
  if (st.terminal_refused) {
    st.terminal_refused = false;
    proto::frame_stream_message(st.writer->out(), proto::stream_message::TerminalReturned{});
    co_await st.writer->flush();
  }
  if (st.terminal_offered && st.terminal_phase == Phase::none) {
    st.terminal = std::move(st.terminal_offered);
    st.terminal_offered.reset();
    st.terminal_phase = Phase::held;
    proto::frame_stream_message(st.writer->out(), proto::stream_message::TerminalTaken{});
    co_await st.writer->flush();
  }
  if (st.terminal_phase == Phase::held) {
    if (st.terminal_return_wanted || st.upgrading || st.reader_done || st.refresh_wanted) {
      co_await give_back_terminal(st, &queue);
      co_return false;
    }
    if (!st.terminal_ready) {
      asio::steady_timer timer(co_await asio::this_coro::executor, terminal_ready_wait);
      auto r = co_await (st.terminal_wake.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1 && !st.terminal_ready) {
        base::log::debug(log_target::viewer, "session {}: viewer {} never said its terminal was ready",
                         st.args.session.id, st.args.viewer_id);
        co_await give_back_terminal(st, &queue);
        co_return false;
      }
      co_return true;
    }
    queue.hold_terminal(std::move(*st.terminal_ready));
    st.terminal_ready.reset();
    st.terminal_phase = Phase::live;
    // The keys are read by the session thread, which writes them to the
    // PTY and then, like as not, reads the echo: one thread wakes for both.
    base::UniqueFd keys(::fcntl(st.terminal->get(), F_DUPFD_CLOEXEC, 0));
    if (keys) {
      const uint64_t tenure = ++st.terminal_tenure;
      auto ex = co_await asio::this_coro::executor;
      std::weak_ptr<StreamState> weak = self;
      auto stopped = [weak, ex, tenure](bool detached) {
        asio::post(ex, [weak, tenure, detached] {
          auto s = weak.lock();
          if (!s || s->terminal_tenure != tenure) return;
          (detached ? s->detach_typed : s->terminal_gone) = true;
          s->nudge();
        });
      };
      command::WatchTerminal watch{st.args.viewer_id, std::move(keys), std::move(stopped)};
      st.keys_watched = st.args.session.sender.send(std::move(watch));
    } else {
      st.terminal_gone = true;
    }
  }
  if (st.terminal_phase == Phase::live && (st.terminal_return_wanted || st.detach_typed || st.terminal_gone))
    co_await give_back_terminal(st, &queue);
  co_return false;
}

// Serves one registration. Sources in their order: the queue, then a
// refresh, then the reader's end.
asio::awaitable<Next> serve_queue(std::shared_ptr<StreamState> self, ViewerStream& queue) {
  StreamState& st = *self;
  using Phase = StreamState::TerminalPhase;
  for (;;) {
    if (co_await terminal_turn(st, queue, self)) continue;
    std::optional<std::optional<ViewerItem>> ready = queue.try_take();
    if (!ready) {
      st.drop_stale_pokes();
      if (st.upgrading) co_return Next::upgrade;
      if (st.refresh_wanted.exchange(false)) co_return Next::reattach;
      if (st.reader_done) co_return Next::end;
      // Nothing queued and everything written: the session may write the
      // next frame to the socket itself while this waits, saving a wake-up;
      // or the output to the terminal, when the daemon holds it.
      const bool live = st.terminal_phase == Phase::live;
      const int direct_fd =
          live ? st.terminal->get() : st.writer->out().empty() ? st.writer->native_fd() : -1;
      auto r = co_await (queue.recv(direct_fd, live) ||
                         st.wake.async_receive(asio::as_tuple(asio::use_awaitable)));
      // What the kernel left of a frame the session wrote comes first.
      if (auto tail = queue.take_tail(); !tail.empty()) {
        if (live) {
          co_await write_terminal_bytes(st, tail);
        } else {
          auto& out = st.writer->out();
          out.insert(out.end(), tail.begin(), tail.end());
          co_await st.writer->flush();
        }
      }
      if (r.index() == 1) {
        // Only a refresh, an upgrade or the reader's end pokes after the
        // checks above, and each gives this queue up, so an item the race
        // may have taken from it is never missed.
        if (st.upgrading) co_return Next::upgrade;
        if (st.refresh_wanted.exchange(false)) co_return Next::reattach;
        if (st.reader_done) co_return Next::end;
        continue;
      }
      auto got = std::get<0>(std::move(r));
      if (!got) continue;  // it woke only for the rest of a frame, or for the terminal
      ready = std::move(got);
    }
    // Everything already waiting leaves in as few writes as it takes.
    while (*ready) {
      const ViewerItem item = std::move(**ready);
      if (st.terminal_phase == Phase::live) {
        if (auto* o = std::get_if<viewer_item::Output>(&item)) {
          auto& bytes = st.terminal_buf;
          bytes.assign(o->data->begin(), o->data->end());
          queue.filter(bytes);
          co_await write_terminal_bytes(st, bytes);
          queue.written(item);
          ready = queue.try_take();
          if (!ready) break;
          continue;
        }
        // What the client must act on, it acts on with its terminal.
        auto* f = std::get_if<viewer_item::Frame>(&item);
        if (!f || f->needs_terminal) co_await give_back_terminal(st, &queue);
      }
      co_await write_one(st, queue, item);
      if (std::holds_alternative<viewer_item::Snapshot>(item)) break;
      ready = queue.try_take();
      if (!ready) break;
    }
    co_await st.writer->flush();
    // Closed after its last item: the session dropped this viewer for
    // lagging, or removed it.
    if (ready && !*ready) co_return queue.lagging() ? Next::reattach : Next::end;
  }
}

asio::awaitable<void> writer_task(std::shared_ptr<StreamState> st) {
  const auto& a = st->args;
  bool first = true;
  // The registration a refresh replaces stays open until the session has
  // taken the new one: an event it sends meanwhile would otherwise find it
  // closed and drop the viewer, and with it the keys still on their way.
  std::optional<ViewerStream> replaced;
  try {
    for (;;) {
      auto [sink, queue] = make_viewer_queue();
      ViewerRecord record{a.name, std::move(sink), a.viewer_id, a.attach_tag, a.access == AccessLevel::ReadWrite,
                          std::nullopt, a.screen_only, a.painted, std::make_shared<InputGate>()};
      // Carried with every byte up to the hand-over: what came since comes
      // as output, so the client's scrollback has no hole.
      record.since_hand_over = first && a.resumed;
      {
        std::lock_guard lk(st->gate_mu);
        st->gate = record.input_gate;
      }
      st->queue_waker = queue.waker();
      if (!a.session.sender.send(command::AttachViewer{std::move(record)})) break;
      if (!first || a.resumed) {
        proto::frame_stream_message(st->writer->out(), proto::stream_message::Resync{std::string(
                                                           first ? proto::resync_upgraded : proto::resync_fresh_snapshot)});
      }
      first = false;
      const Next next = co_await serve_queue(st, queue);
      // A new registration, an upgrade or the end: the client takes its
      // terminal back for each.
      co_await give_back_terminal(*st, &queue);
      if (next == Next::upgrade) {
        // The stream stays open: the next daemon writes on.
        co_await st->writer->flush();
        st->writer_parked = true;
        st->writer_done = true;
        co_return;
      }
      if (next == Next::end) break;
      replaced = std::move(queue);
    }
    co_await st->writer->finish();
  } catch (const std::exception&) {
    // A stream that cannot be written is simply over.
  }
  st->writer_done = true;
}

asio::awaitable<void> reader_task(std::shared_ptr<StreamState> st) {
  const auto& a = st->args;
  try {
    for (;;) {
      if (st->upgrading) {
        st->reader_parked = true;
        break;
      }
      auto message = co_await st->reader->read_frame();
      if (!message) break;
      auto input = proto::read_stream_input(message->root<proto::schema::StreamInput>());
      bool ok = true;
      auto gate = st->current_gate();
      // Whatever goes through the channel is counted, so a key typed
      // straight into the PTY never overtakes it.
      auto via_channel = [&](SessionCommand c) {
        if (gate) gate->sent_through_channel();
        return a.session.sender.send(std::move(c));
      };
      if (auto* in = std::get_if<proto::stream_input::Input>(&input)) {
        ok = type_input(*st, std::move(in->data));
      } else if (std::holds_alternative<proto::stream_input::HandTerminal>(input)) {
        offer_terminal(*st);
      } else if (auto* ready = std::get_if<proto::stream_input::TerminalReady>(&input)) {
        if (st->terminal_phase == StreamState::TerminalPhase::held && !st->terminal_ready) {
          st->terminal_ready = std::move(ready->state);
          st->nudge();
        }
      } else if (std::holds_alternative<proto::stream_input::ReturnTerminal>(input)) {
        // Asked after the daemon gave it back on its own: nothing to do.
        if (st->terminal_offered || st->terminal_phase != StreamState::TerminalPhase::none) {
          st->terminal_return_wanted = true;
          st->nudge();
        }
      } else if (auto* rs = std::get_if<proto::stream_input::Resize>(&input)) {
        ok = via_channel(
            command::Resize{a.viewer_id, WindowSize{rs->cols, rs->rows, rs->pixel_width, rs->pixel_height}, gate});
      } else if (std::holds_alternative<proto::stream_input::TakeControl>(input)) {
        ok = via_channel(command::TakeControl{a.viewer_id, gate});
      } else if (std::holds_alternative<proto::stream_input::Refresh>(input)) {
        ok = !st->writer_done;
        if (ok) {
          st->refresh_wanted = true;
          st->poke();
        }
      }
      if (!ok) break;
    }
  } catch (const std::exception&) {
    // Malformed input or a broken stream ends the reader quietly; a read
    // cut short for an upgrade has consumed nothing.
    if (st->upgrading) st->reader_parked = true;
  }
  st->reader_done = true;
  st->poke();
  st->nudge();
}

}  // namespace

asio::awaitable<void> stream_session(StreamArgs args, std::shared_ptr<FrameSource> reader,
                                     std::unique_ptr<FrameSink> writer) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<StreamState>(ex, std::move(args), std::move(reader), std::move(writer));
  auto report = [st](int which) {
    return [st, which](std::exception_ptr) { st->done.try_send(boost::system::error_code{}, which); };
  };
  if (auto carry = st->args.carry) {
    std::weak_ptr<StreamState> weak = st;
    auto stop = [weak, ex] {
      auto s = weak.lock();
      if (!s || s->upgrading.exchange(true)) return;
      s->poke();
      s->terminal_wake.try_send(boost::system::error_code{});
      asio::post(ex, [s] { s->reader_cancel.emit(asio::cancellation_type::terminal); });
    };
    st->upgrade_watch = carry->context->watch_upgrade(stop);
    if (carry->context->upgrade_in_progress.get()) stop();
  }
  asio::co_spawn(ex, writer_task(st), report(0));
  asio::co_spawn(ex, reader_task(st), asio::bind_cancellation_slot(st->reader_cancel.slot(), report(1)));
  co_await st->done.async_receive(asio::as_tuple(asio::use_awaitable));
  const uint64_t session = st->args.session.id;
  const uint64_t viewer = st->args.viewer_id;
  if (st->args.carry && st->upgrading) {
    co_await st->done.async_receive(asio::as_tuple(asio::use_awaitable));
    if (st->writer_parked && st->reader_parked) {
      std::vector<uint8_t> pending = st->reader->take_pending();
      std::vector<std::shared_ptr<void>> halves{st->reader, std::shared_ptr<FrameSink>(std::move(st->writer))};
      carry_viewer(std::move(*st->args.carry), connection_kind::Attach{session, st->args.attach_tag, st->args.painted},
                   std::move(pending), std::move(halves));
      st->args.carry.reset();
      co_return;
    }
  }
  // The session may be gone already; then there is nothing to detach.
  (void)st->args.session.sender.send(command::DetachViewer{viewer});
  base::log::debug(log_target::viewer, "session {}: viewer {} stream closed", session, viewer);
}

asio::awaitable<void> open_session_stream(StreamArgs args, std::string peer_label,
                                          std::shared_ptr<StreamOpener> opener) {
  ByteStream stream;
  try {
    stream = co_await (*opener)();
  } catch (const base::Error& e) {
    base::log::warn(log_target::viewer, "viewer {}: cannot open session stream: {}", peer_label, e.one_line());
    co_return;
  } catch (const std::exception& e) {
    base::log::warn(log_target::viewer, "viewer {}: cannot open session stream: {}", peer_label, e.what());
    co_return;
  }
  co_await stream_session(std::move(args), std::make_shared<FrameSource>(std::move(stream.first)),
                          std::make_unique<FrameSink>(std::move(stream.second)));
}

}  // namespace zezozuzizovu
