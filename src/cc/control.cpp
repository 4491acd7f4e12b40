#include "cc/control.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/sleep.hpp"
#include "base/text.hpp"
#include "cc/notify.hpp"
#include "cc/parse.hpp"
#include "core/text.hpp"
#include "daemon/approval_table.hpp"
#include "daemon/byte_stream.hpp"
#include "daemon/control_mode.hpp"
#include "github/manager.hpp"
#include "proto/access_level.hpp"
#include "proto/viewer_message.hpp"
#include "core/log_targets.hpp"
#include "daemon/context.hpp"
#include "session/events.hpp"
#include "session/registry.hpp"


namespace zezozuzizovu {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<bool> cc_send_input(std::shared_ptr<ControlInbox> inbox, ControlInput input) {
  ControlItem item(std::move(input));
  auto [ec] = co_await inbox->async_send(boost::system::error_code{}, std::move(item),
                                        asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

namespace {

constexpr size_t inbox_slots = 64;
constexpr size_t write_batch_bytes = 64 * 1024;
constexpr auto detach_wait = std::chrono::milliseconds(300);
constexpr auto writer_wait = std::chrono::seconds(2);

// ---------------------------------------------------------------- reader and writer

// The line before a terminator: ETX bytes dropped, lossy UTF-8.
ControlInput input_line(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> kept;
  kept.reserve(bytes.size());
  for (uint8_t b : bytes)
    if (b != 0x03) kept.push_back(b);
  control_input::Line line{lossy_utf8(kept), 0};
  return ControlInput(std::move(line));
}

// The reading half while the reader runs; when it is stopped for a carry,
// the half comes back here with the bytes not yet taken as lines.
struct ReaderState {
  explicit ReaderState(const asio::any_io_executor& ex, std::unique_ptr<ByteSource> s) : source(std::move(s)), stop(ex) {}
  std::unique_ptr<ByteSource> source;
  std::vector<uint8_t> unread;
  PaneStop stop;
  bool done = false;
};

struct WriterState {
  std::unique_ptr<ByteSink> sink;
  // Carried: the sending direction stays open for the next daemon.
  bool keep = false;
};

asio::awaitable<void> cc_reader_task(std::vector<uint8_t> pending, std::shared_ptr<ControlInbox> inbox,
                                     std::shared_ptr<ReaderState> state, std::shared_ptr<InboxBytes> bytes) {
  ByteSource* source = state->source.get();
  std::vector<uint8_t> buf(cc_read_bytes);
  // Set while the rest of an over-long line is being dropped: its bytes are
  // not kept, only its terminator is looked for.
  bool dropping = false;
  size_t scanned = 0;
  for (;;) {
    size_t start = 0;
    for (size_t i = scanned; i < pending.size(); ++i) {
      if (pending[i] != '\n' && pending[i] != '\r') continue;
      const size_t length = i - start;
      const bool dropped = dropping;
      dropping = false;
      if (!dropped) {
        while (bytes->full(length) && !state->stop.fired) {
          bytes->room.expires_at(asio::steady_timer::time_point::max());
          state->stop.timer.expires_at(asio::steady_timer::time_point::max());
          (void)co_await (bytes->room.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                          state->stop.timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        }
        if (state->stop.fired) {
          // Stopped for a carry: this line and the rest go with the half.
          state->unread.assign(pending.begin() + std::ptrdiff_t(start), pending.end());
          state->done = true;
          co_return;
        }
        const bool too_long = length > cc_max_line_bytes;
        ControlInput input = too_long ? ControlInput(control_input::TooLong{})
                                      : input_line({pending.data() + start, length});
        if (!too_long) {
          std::get<control_input::Line>(input).charged = length;
          bytes->queued += length;
        }
        if (!co_await cc_send_input(inbox, std::move(input))) co_return;
      }
      start = i + 1;
    }
    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(start));
    if (dropping) {
      pending.clear();
    } else if (pending.size() > cc_max_line_bytes) {
      pending.clear();
      dropping = true;
      ControlInput input(control_input::TooLong{});
      if (!co_await cc_send_input(inbox, std::move(input))) co_return;
    }
    scanned = pending.size();
    size_t n = 0;
    if (!state->stop.fired) {
      state->stop.timer.expires_at(asio::steady_timer::time_point::max());
      try {
        auto r = co_await (source->read_some(buf) ||
                           state->stop.timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 0) n = std::get<0>(r);
      } catch (const std::exception&) {
        n = 0;  // a read error is the end of the input
      }
    }
    // Stopped for a carry: a read cut short took no bytes, so the complete
    // lines are sent and the rest goes with the half.
    if (n == 0 && state->stop.fired) {
      if (!dropping) state->unread = std::move(pending);
      state->done = true;
      co_return;
    }
    if (n == 0) {
      ControlInput input(control_input::Closed{});
      (void)co_await cc_send_input(inbox, std::move(input));
      co_return;
    }
    pending.insert(pending.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n));
  }
}

asio::awaitable<void> cc_writer_task(std::shared_ptr<LineQueue> lines, std::shared_ptr<WriterState> state) {
  ByteSink* sink = state->sink.get();
  try {
    for (;;) {
      std::string batch = co_await lines->next_batch(write_batch_bytes);
      if (batch.empty()) break;
      co_await sink->write_all({reinterpret_cast<const uint8_t*>(batch.data()), batch.size()});
      lines->batch_written();
    }
    if (!state->keep) co_await sink->finish();
  } catch (const std::exception&) {
    // The client is gone: every later line is dropped.
    lines->close();
  }
  lines->writer_ended();
}

// ---------------------------------------------------------------- the connection

// Queues the reply block; the body cut at line feeds (a CR before one is
// dropped), the failure's message as one clean line.
void queue_block(ControlClient& c, uint64_t t, uint64_t n, const CommandResult& r) {
  cc_queue_line(c, fmt::format("%begin {} {} 1", t, n));
  if (r.ok) {
    std::string_view body = r.text;
    while (!body.empty()) {
      const size_t lf = body.find('\n');
      std::string_view piece = body.substr(0, lf);
      if (lf != std::string_view::npos && piece.ends_with('\r')) piece.remove_suffix(1);
      cc_queue_line(c, std::string(piece));
      if (lf == std::string_view::npos) break;
      body.remove_prefix(lf + 1);
    }
    cc_queue_line(c, fmt::format("%end {} {} 1", t, n));
  } else {
    // A message can quote the client's own words: a line feed in it would
    // end the block early with a line of the client's choosing.
    cc_queue_line(c, clean_value(r.text));
    cc_queue_line(c, fmt::format("%error {} {} 1", t, n));
  }
}

asio::awaitable<void> handle_line(ControlClient& c, const std::string& text) {
  if (c.detaching) co_return;
  const std::string_view line = base::trim_white_space(text);
  if (line.empty()) {
    c.detaching = true;
    c.exit_reason = "detached";
    cc_emit_exit(c);
    co_return;
  }
  for (const auto& words : split_command_line(line)) {
    // A client that does not take its replies gets no more of them: its
    // input waits, and one that stays behind too long is closed.
    if (c.lines->reply_bytes() > cc_reply_budget) {
      const auto deadline = std::chrono::steady_clock::now() + cc_lag_limit;
      if (!co_await c.lines->wait_reply_room(cc_reply_budget, deadline)) {
        base::log::warn(log_target::cc, "cc {}: closed, its replies stayed unread", c.label);
        cc_request_detach(c, "too far behind");
        cc_emit_exit(c);
        break;
      }
    }
    const uint64_t t = base::unix_seconds();
    const uint64_t n = c.counter++;
    CommandResult r = co_await run_cc_command(words, c);
    queue_block(c, t, n, r);
    if (c.detaching) {
      cc_emit_exit(c);
      break;
    }
  }
}

void handle_too_long(ControlClient& c) {
  const uint64_t t = base::unix_seconds();
  const uint64_t n = c.counter++;
  queue_block(c, t, n, cc_fail(fmt::format("input line too long (more than {} bytes): dropped", cc_max_line_bytes)));
}

// Session events reach the loop through its inbox, so the loop waits on
// one thing and nothing is lost between two waits.
template <class Receiver>
asio::awaitable<void> forward_events(std::shared_ptr<ControlInbox> inbox, Receiver rx) {
  for (;;) {
    auto r = co_await rx.recv();
    const bool closed = r.closed();
    ControlItem item(std::move(r));
    auto [ec] = co_await inbox->async_send(boost::system::error_code{}, std::move(item),
                                           asio::as_tuple(asio::use_awaitable));
    if (ec || closed) co_return;
  }
}

// The join requests pending now, as the client's queue of prompts.
void seed_approvals(ControlClient& c) {
  if (c.read_only || !c.context || !c.context->approvals) return;
  const ferrowlight_proto::ViewerMessage listed =
      c.context->approvals->listing();
  update_modal_state(c.modal, listed);
}

enum class Leave { detaching, closed, carry };
enum class Next { go_on, check_detach, leave_detaching, leave_closed, leave_carry };

// One event of the loop.
asio::awaitable<Next> handle_item(ControlClient& c, ControlItem item) {
  if (auto* in = std::get_if<ControlInput>(&item)) {
    if (auto* line = std::get_if<control_input::Line>(in)) {
      // A dropped line, and an empty-line detach, wait for the next
      // event that is not a line before the connection closes.
      c.inbox_bytes->taken(line->charged);
      if (c.detaching) co_return Next::go_on;
      std::string text = std::move(line->text);
      const bool empty = base::trim_white_space(text).empty();
      co_await handle_line(c, text);
      co_return empty ? Next::go_on : Next::check_detach;
    }
    if (std::holds_alternative<control_input::Closed>(*in)) co_return Next::leave_closed;
    if (std::holds_alternative<control_input::Upgrade>(*in)) {
      // A detach under way goes on; a client that cannot be parked ends
      // with this process.
      if (c.detaching || !c.can_carry) co_return Next::go_on;
      co_return Next::leave_carry;
    }
    if (auto* behind = std::get_if<control_input::PaneBehind>(in)) cc_pane_behind(c, behind->pane);
    else if (!c.detaching) handle_too_long(c);
    co_return Next::check_detach;
  }
  if (auto* gh = std::get_if<base::RecvResult<ferrowlight_proto::ViewerMessage>>(&item)) {
    // A closed broadcast ends its forwarder; the prompt shown stays right.
    // After a lag the pending requests are read again: one resolved meanwhile
    // must not stay on screen (a GitHub notice missed is stale anyway).
    if (gh->lagged()) seed_approvals(c);
    else if (!gh->closed()) update_modal_state(c.modal, *gh->value());
    cc_show_modal(c);
    co_return Next::check_detach;
  }
  auto& ev = std::get<base::RecvResult<SessionEventItem>>(item);
  if (ev.closed()) co_return Next::leave_closed;
  if (ev.lagged()) cc_resync_windows(c);
  else cc_session_event(c, *ev.value());
  co_return Next::check_detach;
}

asio::awaitable<Leave> control_loop(ControlClient& c) {
  for (;;) {
    std::tuple<boost::system::error_code, ControlItem> received =
        co_await c.input->async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(received)) co_return Leave::closed;
    ControlItem item = std::move(std::get<1>(received));
    const Next next = co_await handle_item(c, std::move(item));
    if (next == Next::leave_closed) co_return Leave::closed;
    if (next == Next::leave_carry) co_return Leave::carry;
    if (next == Next::check_detach && c.detaching) co_return Leave::detaching;
  }
}

// After a detach: the next input, whatever it is, or 300 ms.
asio::awaitable<void> await_detach_input(ControlClient& c) {
  const auto deadline = std::chrono::steady_clock::now() + detach_wait;
  asio::steady_timer timer(c.executor);
  for (;;) {
    timer.expires_at(deadline);
    auto r = co_await (c.input->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return;
    const auto& got = std::get<0>(r);
    if (std::get<0>(got) || std::holds_alternative<ControlInput>(std::get<1>(got))) co_return;
  }
}

}  // namespace

// ---------------------------------------------------------------- line queue

bool LineQueue::push(std::string line) {
  if (closed_ || ending_) return false;
  reply_bytes_ += line.size() + 1;
  lines_.push_back({std::move(line), nullptr});
  wake_.cancel();
  return true;
}

void LineQueue::give_back(PaneLines& pane, uint64_t n) {
  pane.budget->fetch_sub(n);
  pane.pending -= n;
  if (!pane.stamps.empty()) pane.stamps.pop_front();
}

bool LineQueue::push_charged(std::string line, const std::shared_ptr<PaneLines>& pane,
                             std::chrono::steady_clock::time_point at) {
  if (closed_ || ending_) return false;
  const uint64_t n = line.size() + 1;
  pane->budget->fetch_add(n);
  pane->pending += n;
  pane->stamps.push_back(at);
  lines_.push_back({std::move(line), pane});
  wake_.cancel();
  return true;
}

void LineQueue::discard_panes(std::optional<uint64_t> only) {
  std::deque<Line> kept;
  for (auto& l : lines_) {
    if (l.pane && (!only || l.pane->id == *only)) give_back(*l.pane, l.text.size() + 1);
    else kept.push_back(std::move(l));
  }
  lines_ = std::move(kept);
}

void LineQueue::end() {
  ending_ = true;
  wake_.cancel();
}

void LineQueue::close() {
  closed_ = true;
  // Nothing will write what is queued: give the panes their budget back.
  for (auto& l : lines_)
    if (l.pane) give_back(*l.pane, l.text.size() + 1);
  lines_.clear();
  reply_bytes_ = 0;
  taken_reply_ = 0;
  wake_.cancel();
  progress_.cancel();
}

asio::awaitable<std::string> LineQueue::next_batch(size_t limit) {
  while (lines_.empty() && !closed_ && !ending_) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Sized first, so the lines are copied once.
  size_t count = 0, size = 0;
  for (const Line& l : lines_) {
    if (count > 0 && size + l.text.size() >= limit) break;
    size += l.text.size() + 1;
    ++count;
  }
  std::string batch;
  batch.reserve(size);
  for (; count > 0; --count) {
    Line& l = lines_.front();
    batch += l.text;
    batch += '\n';
    if (l.pane) taken_.emplace_back(std::move(l.pane), l.text.size() + 1);
    else taken_reply_ += l.text.size() + 1;
    lines_.pop_front();
  }
  co_return batch;
}

void LineQueue::batch_written() {
  for (auto& [pane, n] : taken_) give_back(*pane, n);
  taken_.clear();
  reply_bytes_ -= std::min(reply_bytes_, taken_reply_);
  taken_reply_ = 0;
  progress_.cancel();
}

asio::awaitable<void> LineQueue::wait_progress() {
  if (closed_ || writer_ended_) co_return;
  co_await progress_.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> LineQueue::wait_reply_room(uint64_t budget, std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer limit(co_await asio::this_coro::executor, deadline);
  while (reply_bytes_ > budget && !closed_ && !writer_ended_) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    (void)co_await (wait_progress() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  co_return true;
}

void LineQueue::writer_ended() {
  batch_written();
  writer_ended_ = true;
  drained_.cancel();
  progress_.cancel();
}

asio::awaitable<bool> LineQueue::wait_writer(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!writer_ended_ && std::chrono::steady_clock::now() < deadline) {
    drained_.expires_at(deadline);
    co_await drained_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return writer_ended_;
}

// ---------------------------------------------------------------- leaving

void cc_request_detach(ControlClient& client, std::string reason) {
  if (client.detaching) return;
  client.detaching = true;
  client.exit_reason = std::move(reason);
}

void cc_emit_exit(ControlClient& client) {
  auto reason = std::exchange(client.exit_reason, std::nullopt);
  if (reason) cc_queue_line(client, notify_exit(*reason));
}

namespace {

// The sessions are frozen when a carry starts: every pane writes what its
// session had queued before the client goes, so that the next daemon's
// repaint shows nothing the client has not had as output.
asio::awaitable<void> drain_windows(ControlClient& c) {
  std::vector<std::shared_ptr<PaneStop>> stops;
  for (auto& [id, w] : c.windows) {
    if (!w.stop) continue;
    w.stop->drain();
    stops.push_back(w.stop);
  }
  const auto deadline = std::chrono::steady_clock::now() + writer_wait;
  for (const auto& s : stops)
    while (!s->ended && std::chrono::steady_clock::now() < deadline) co_await base::sleep_for(std::chrono::milliseconds(1));
}

// After an upgrade began: the reader and the writer stop, and the client
// goes to the next daemon with its streams, state and unread input.
asio::awaitable<void> carry_client(ControlClient& c, const std::shared_ptr<ReaderState>& reader,
                                   const std::shared_ptr<WriterState>& writer, const ParkControlMode& park) {
  reader->stop.fire();
  // Lines the reader still sends while it stops are kept in order; other
  // input means nothing to the next daemon, which resyncs its windows.
  std::string pending_text;
  const auto take_queued = [&] {
    for (;;) {
      std::optional<ControlItem> item;
      c.input->try_receive([&](boost::system::error_code ec, ControlItem i) {
        if (!ec) item = std::move(i);
      });
      if (!item) return;
      if (auto* in = std::get_if<ControlInput>(&*item))
        if (auto* line = std::get_if<control_input::Line>(in)) {
          c.inbox_bytes->taken(line->charged);
          pending_text += line->text + "\n";
        }
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + writer_wait;
  while (!reader->done && std::chrono::steady_clock::now() < deadline) {
    take_queued();
    co_await base::sleep_for(std::chrono::milliseconds(5));
  }
  take_queued();
  CarriedControlClient state = cc_carry_windows(c);
  writer->keep = true;
  c.windows.clear();
  c.lines->end();
  const bool written = co_await c.lines->wait_writer(writer_wait);
  if (!reader->done || !written || !reader->source || !writer->sink) {
    base::log::warn(log_target::cc, "control-mode client not carried: its streams did not stop in time");
    co_return;
  }
  std::vector<uint8_t> pending(pending_text.begin(), pending_text.end());
  pending.insert(pending.end(), reader->unread.begin(), reader->unread.end());
  std::vector<std::shared_ptr<void>> halves{std::shared_ptr<ByteSource>(std::move(reader->source)),
                                            std::shared_ptr<ByteSink>(std::move(writer->sink))};
  park(std::move(state), std::move(pending), std::move(halves));
  base::log::info(log_target::cc, "control-mode client carried");
}

}  // namespace

asio::awaitable<void> serve_control_mode(ControlModeConnection conn, std::shared_ptr<DaemonContext> context) {
  auto ex = co_await asio::this_coro::executor;
  ControlClient c;
  c.executor = ex;
  c.lines = std::make_shared<LineQueue>(ex);
  c.input = std::make_shared<ControlInbox>(ex, inbox_slots);
  auto writer = std::make_shared<WriterState>(WriterState{std::move(conn.writer), false});
  auto stop_writer = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(ex, cc_writer_task(c.lines, writer),
                 asio::bind_cancellation_slot(stop_writer->slot(), [stop_writer](std::exception_ptr) {}));
  auto reader = std::make_shared<ReaderState>(ex, std::move(conn.reader));
  auto stop_reader = std::make_shared<asio::cancellation_signal>();
  c.inbox_bytes = std::make_shared<InboxBytes>(ex);
  asio::co_spawn(ex, cc_reader_task(std::move(conn.pending), c.input, reader, c.inbox_bytes),
                 asio::bind_cancellation_slot(stop_reader->slot(), [stop_reader](std::exception_ptr) {}));
  c.label = std::move(conn.label);
  c.session_name = context->hostname;
  c.context = context;
  c.client_id = conn.client_id;
  c.read_only = conn.access == AccessLevel::ReadOnly;
  c.can_carry = bool(conn.park);
  auto stop_events = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(ex, forward_events(c.input, c.context->registry->session_events().subscribe()),
                 asio::bind_cancellation_slot(stop_events->slot(), [stop_events](std::exception_ptr) {}));
  // Prompts need a user who may answer them.
  auto stop_github = std::make_shared<asio::cancellation_signal>();
  if (!c.read_only && context->github)
    asio::co_spawn(ex, forward_events(c.input, context->github->subscribe()),
                   asio::bind_cancellation_slot(stop_github->slot(), [stop_github](std::exception_ptr) {}));
  // Subscribed before the pending list is read, so no request falls between.
  auto stop_approvals = std::make_shared<asio::cancellation_signal>();
  if (!c.read_only && context->approvals)
    asio::co_spawn(ex, forward_events(c.input, context->approvals->subscribe()),
                   asio::bind_cancellation_slot(stop_approvals->slot(), [stop_approvals](std::exception_ptr) {}));
  std::shared_ptr<std::function<void()>> upgrade_watch;
  if (c.can_carry) {
    std::weak_ptr<ControlInbox> weak = c.input;
    auto raise = [weak, ex] {
      asio::co_spawn(
          ex,
          [weak]() -> asio::awaitable<void> {
            auto inbox = weak.lock();
            if (!inbox) co_return;
            ControlInput upgrade(control_input::Upgrade{});
            (void)co_await cc_send_input(inbox, std::move(upgrade));
          },
          asio::detached);
    };
    upgrade_watch = context->watch_upgrade(raise);
    if (context->upgrade_in_progress.get()) raise();
  }

  // Whatever a command throws, the close path below runs: the windows let
  // go of their sessions and the client's stream is closed.
  Leave leave = Leave::closed;
  std::optional<std::string> failure;
  try {
    if (conn.carried) cc_restore_windows(c, *conn.carried);
    else cc_enter_control_mode(c);
    seed_approvals(c);
    if (!c.read_only && context->github) {
      if (auto pending = co_await context->github->pending_login()) {
        ferrowlight_proto::ViewerMessage waiting = ferrowlight_proto::viewer_message::GithubLoginRequested{
            pending->user_code, pending->verification_uri, pending->expires_at, pending->session};
        update_modal_state(c.modal, waiting);
      }
    }
    cc_show_modal(c);
    base::log::debug(log_target::cc, "cc {}: control mode with {} windows", c.label, c.windows.size());
    leave = co_await control_loop(c);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "an unknown failure";
  }
  if (failure) {
    base::log::warn(log_target::cc, "cc {}: closed after a failure: {}", c.label, *failure);
    leave = Leave::closed;
  }
  upgrade_watch.reset();
  if (leave == Leave::carry) co_await drain_windows(c);
  if (leave == Leave::detaching) {
    co_await await_detach_input(c);
    cc_queue_line(c, "\x1b\\");
  }
  cc_release_windows(c);
  stop_events->emit(asio::cancellation_type::terminal);
  stop_github->emit(asio::cancellation_type::terminal);
  stop_approvals->emit(asio::cancellation_type::terminal);
  if (leave == Leave::carry) {
    co_await carry_client(c, reader, writer, conn.park);
    c.input->close();
    stop_reader->emit(asio::cancellation_type::terminal);
    co_return;
  }
  // Dropping the client's state ends the line queue behind what is queued.
  c.windows.clear();
  c.lines->end();
  // A client that does not take what is left is not waited for: its
  // stream is let go.
  if (!co_await c.lines->wait_writer(writer_wait)) stop_writer->emit(asio::cancellation_type::terminal);
  c.input->close();
  stop_reader->emit(asio::cancellation_type::terminal);
  base::log::info(log_target::cc, "control-mode client closed");
}

}  // namespace zezozuzizovu
