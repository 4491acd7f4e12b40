#include "cc/control.hpp"

// g++ 12 pairs Asio's coroutine-frame operator delete with the wrong new
// in some frames (a false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "cc/output.hpp"
#include "cc/parse.hpp"
#include "cc/text.hpp"
#include "cli/identity.hpp"
#include "screen/paint.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr size_t inbox_slots = 64;
constexpr size_t write_batch_bytes = 64 * 1024;
constexpr auto detach_wait = std::chrono::milliseconds(300);
constexpr auto writer_wait = std::chrono::seconds(2);
constexpr auto pane_state_wait = std::chrono::seconds(5);
// How often a lagging pane looks whether the client has taken its lines.
constexpr auto drain_poll = std::chrono::milliseconds(10);

uint64_t unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return s < 0 ? 0 : uint64_t(s);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// ---------------------------------------------------------------- reader and writer

// `input` is a named value: g++ 12 destroys an aggregate temporary written
// inside a co_await expression twice.
asio::awaitable<bool> send_input(ControlInbox& inbox, ControlInput input) {
  ControlItem item(std::move(input));
  auto [ec] = co_await inbox.async_send(boost::system::error_code{}, std::move(item),
                                        asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// The line before a terminator: ETX bytes dropped, lossy UTF-8.
ControlInput input_line(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> kept;
  kept.reserve(bytes.size());
  for (uint8_t b : bytes)
    if (b != 0x03) kept.push_back(b);
  control_input::Line line{lossy_utf8(kept)};
  return ControlInput(std::move(line));
}

asio::awaitable<void> cc_reader_task(std::vector<uint8_t> pending, std::shared_ptr<ControlInbox> inbox,
                                     std::unique_ptr<ByteSource> source) {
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
        ControlInput input = length > cc_max_line_bytes ? ControlInput(control_input::TooLong{})
                                                        : input_line({pending.data() + start, length});
        if (!co_await send_input(*inbox, std::move(input))) co_return;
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
      if (!co_await send_input(*inbox, std::move(input))) co_return;
    }
    scanned = pending.size();
    size_t n = 0;
    try {
      n = co_await source->read_some(buf);
    } catch (const std::exception&) {
      n = 0;  // a read error is the end of the input
    }
    if (n == 0) {
      ControlInput input(control_input::Closed{});
      (void)co_await send_input(*inbox, std::move(input));
      co_return;
    }
    pending.insert(pending.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n));
  }
}

asio::awaitable<void> cc_writer_task(std::shared_ptr<LineQueue> lines, std::unique_ptr<ByteSink> sink) {
  try {
    for (;;) {
      std::string batch = co_await lines->next_batch(write_batch_bytes);
      if (batch.empty()) break;
      co_await sink->write_all({reinterpret_cast<const uint8_t*>(batch.data()), batch.size()});
      lines->batch_written();
    }
    co_await sink->finish();
  } catch (const std::exception&) {
    // The client is gone: every later line is dropped.
    lines->close();
  }
  lines->writer_ended();
}

// ---------------------------------------------------------------- pane output

struct PaneTask {
  uint64_t pane = 0;
  std::shared_ptr<PaneStop> stop;
  std::shared_ptr<LineQueue> lines;
  std::shared_ptr<ControlInbox> input;
  bool extended = false;
  bool repaint = false;
};

// The next item of the pane's queue, or nullopt once the queue closed or
// the pane was stopped (`stopped` tells which).
asio::awaitable<std::optional<ViewerItem>> next_pane_item(PaneTask& t, ViewerStream& queue, bool& stopped) {
  // Under load the queue is rarely empty: take what is there without
  // setting up a wait on two sources.
  if (auto ready = queue.wait_for(std::chrono::milliseconds(0))) co_return std::move(*ready);
  t.stop->timer.expires_at(asio::steady_timer::time_point::max());
  auto r = co_await (queue.recv() || t.stop->timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1 || t.stop->fired) {
    stopped = true;
    co_return std::nullopt;
  }
  co_return std::get<0>(std::move(r));
}

asio::awaitable<void> pane_output_task(PaneTask t, ViewerStream queue) {
  auto pane = std::make_shared<PaneLines>(PaneLines{queue.shared_queued(), 0});
  // The line's own bytes take the place of the chunk's in the budget.
  const auto push = [&](std::span<const uint8_t> bytes) {
    return t.lines->push_charged(output_line(t.pane, bytes, t.extended), pane);
  };
  for (;;) {
    if (t.stop->fired) co_return;
    bool stopped = false;
    std::optional<ViewerItem> item = co_await next_pane_item(t, queue, stopped);
    if (stopped) co_return;
    if (!item) break;
    queue.written(*item);
    // Dropped for lagging: what is still queued is stale, as the pane is
    // repainted or paused; turning it into lines would only grow memory.
    if (queue.lagging()) continue;
    if (auto* out = std::get_if<viewer_item::Output>(&*item)) {
      if (!push(*out->data)) co_return;
    } else if (auto* snap = std::get_if<viewer_item::Snapshot>(&*item)) {
      if (!t.repaint) continue;
      t.repaint = false;
      std::vector<uint8_t> painted;
      try {
        painted = snapshot_to_ansi(*snap->snapshot, {});
      } catch (const std::exception& e) {
        base::log::warn(cc_target, "pane %{}: repaint failed: {}", t.pane, e.what());
        continue;
      }
      if (!push(painted)) co_return;
    }
  }
  if (!queue.lagging()) co_return;
  // Only once the client has taken this pane's lines does it hear of the
  // lag, so a client that does not read never gets a second budget's worth.
  while (pane->pending > 0 && !t.stop->fired && !t.lines->closed()) co_await sleep_for(drain_poll);
  if (t.stop->fired || t.lines->closed()) co_return;
  ControlInput behind(control_input::PaneBehind{t.pane});
  (void)co_await send_input(*t.input, std::move(behind));
}

// ---------------------------------------------------------------- the connection

void queue_line(ControlClient& c, std::string line) { c.lines->push(std::move(line)); }

void stop_window(ControlWindow& w) {
  if (w.stop) w.stop->fire();
  w.stop.reset();
}

std::optional<uint64_t> lowest_window(const ControlClient& c) {
  if (c.windows.empty()) return std::nullopt;
  return c.windows.begin()->first;
}

void cc_enter_control_mode(ControlClient& c) {
  const uint64_t t = unix_seconds();
  const uint64_t n = c.counter;
  queue_line(c, fmt::format("\x1bP1000p%begin {} {} 0", t, n));
  queue_line(c, fmt::format("%end {} {} 0", t, n));
  ++c.counter;
  for (const auto& info : c.registry.list_session_infos()) cc_add_window(c, info, false);
  c.current = lowest_window(c);
  queue_line(c, fmt::format("%session-changed $0 {}", clean_value(c.session_name)));
}

void cc_release_windows(ControlClient& c) {
  // The detach goes first: a session that finds the queue's consumer gone
  // before it would take the viewer for one that fell behind.
  for (auto& [id, w] : c.windows) {
    (void)w.session.sender.send(command::DetachViewer{c.client_id});
    stop_window(w);
  }
}

// Queues the reply block; the body cut at line feeds (a CR before one is
// dropped), the failure's message as one queued text.
void queue_block(ControlClient& c, uint64_t t, uint64_t n, const CommandResult& r) {
  queue_line(c, fmt::format("%begin {} {} 1", t, n));
  if (r.ok) {
    std::string_view body = r.text;
    while (!body.empty()) {
      const size_t lf = body.find('\n');
      std::string_view piece = body.substr(0, lf);
      if (lf != std::string_view::npos && piece.ends_with('\r')) piece.remove_suffix(1);
      queue_line(c, std::string(piece));
      if (lf == std::string_view::npos) break;
      body.remove_prefix(lf + 1);
    }
    queue_line(c, fmt::format("%end {} {} 1", t, n));
  } else {
    queue_line(c, r.text);
    queue_line(c, fmt::format("%error {} {} 1", t, n));
  }
}

asio::awaitable<void> handle_line(ControlClient& c, const std::string& text) {
  if (c.detaching) co_return;
  const std::string_view line = trim_unicode(text);
  if (line.empty()) {
    c.detaching = true;
    c.exit_reason = "detached";
    cc_emit_exit(c);
    co_return;
  }
  for (const auto& words : split_command_line(line)) {
    const uint64_t t = unix_seconds();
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
  const uint64_t t = unix_seconds();
  const uint64_t n = c.counter++;
  queue_block(c, t, n, cc_fail(fmt::format("input line too long (more than {} bytes): dropped", cc_max_line_bytes)));
}

void handle_pane_behind(ControlClient& c, uint64_t pane) {
  auto it = c.windows.find(pane);
  if (it == c.windows.end()) return;
  if (c.pause_after) {
    it->second.paused = true;
    stop_window(it->second);
    queue_line(c, fmt::format("%pause %{}", pane));
    base::log::warn(cc_target, "cc {}: pane %{} paused (client behind)", c.label, pane);
    return;
  }
  // A fresh attach from the session's current output, opened by a repaint
  // so the client does not keep a screen with a gap in it.
  spawn_pane_output(c, it->second, true);
}

void remove_window(ControlClient& c, uint64_t id) {
  auto it = c.windows.find(id);
  if (it == c.windows.end()) return;
  stop_window(it->second);
  c.windows.erase(it);
  queue_line(c, fmt::format("%window-close @{}", id));
  if (c.current == id) c.current = lowest_window(c);
}

void handle_session_event(ControlClient& c, const SessionEventItem& item) {
  const uint64_t id = item.first;
  if (auto* created = std::get_if<session_event::Created>(&item.second)) {
    if (!c.windows.contains(id)) cc_add_window(c, created->info, true);
    return;
  }
  auto it = c.windows.find(id);
  if (it == c.windows.end()) return;
  ControlWindow& w = it->second;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, session_event::Resized>) {
          w.info.cols = e.cols;
          w.info.rows = e.rows;
          const std::string layout = window_layout(e.cols, e.rows, id);
          queue_line(c, fmt::format("%layout-change @{} {} {} {}", id, layout, layout, c.current == id ? "*" : ""));
        } else if constexpr (std::is_same_v<T, session_event::TitleChanged>) {
          w.info.title = e.title;
          std::string name;
          for (char ch : clean_value(e.title)) {
            name += ch;
            if (ch == '\\') name += '\\';
          }
          queue_line(c, fmt::format("%window-renamed @{} {}", id, name));
        } else if constexpr (std::is_same_v<T, session_event::CwdChanged>) {
          w.info.cwd = e.cwd;
        } else if constexpr (std::is_same_v<T, session_event::ControllerChanged>) {
          w.info.controller = e.controller;
          w.info.controller_name = e.controller_name;
        } else if constexpr (std::is_same_v<T, session_event::Exited>) {
          w.info.exited = e.status;
        } else if constexpr (std::is_same_v<T, session_event::Removed>) {
          remove_window(c, id);
        }
      },
      item.second);
}

// Session events reach the loop through its inbox, so the loop waits on
// one thing and nothing is lost between two waits.
asio::awaitable<void> forward_events(std::shared_ptr<ControlInbox> inbox, SessionEvents::Receiver rx) {
  for (;;) {
    auto r = co_await rx.recv();
    const bool closed = r.closed();
    ControlItem item(std::move(r));
    auto [ec] = co_await inbox->async_send(boost::system::error_code{}, std::move(item),
                                           asio::as_tuple(asio::use_awaitable));
    if (ec || closed) co_return;
  }
}

enum class Leave { detaching, closed };
enum class Next { go_on, check_detach, leave_detaching, leave_closed };

// One event of the loop.
asio::awaitable<Next> handle_item(ControlClient& c, ControlItem item) {
  if (auto* in = std::get_if<ControlInput>(&item)) {
    if (auto* line = std::get_if<control_input::Line>(in)) {
      // A dropped line, and an empty-line detach, wait for the next
      // event that is not a line before the connection closes.
      if (c.detaching) co_return Next::go_on;
      std::string text = std::move(line->text);
      const bool empty = trim_unicode(text).empty();
      co_await handle_line(c, text);
      co_return empty ? Next::go_on : Next::check_detach;
    }
    if (std::holds_alternative<control_input::Closed>(*in)) co_return Next::leave_closed;
    if (auto* behind = std::get_if<control_input::PaneBehind>(in)) handle_pane_behind(c, behind->pane);
    else if (!c.detaching) handle_too_long(c);
    co_return Next::check_detach;
  }
  auto& ev = std::get<base::RecvResult<SessionEventItem>>(item);
  if (ev.closed()) co_return Next::leave_closed;
  if (ev.lagged()) cc_resync_windows(c);
  else handle_session_event(c, *ev.value());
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
  lines_.push_back({std::move(line), nullptr});
  wake_.cancel();
  return true;
}

void LineQueue::give_back(PaneLines& pane, uint64_t n) {
  pane.budget->fetch_sub(n);
  pane.pending -= n;
}

bool LineQueue::push_charged(std::string line, const std::shared_ptr<PaneLines>& pane) {
  if (closed_ || ending_) return false;
  const uint64_t n = line.size() + 1;
  pane->budget->fetch_add(n);
  pane->pending += n;
  lines_.push_back({std::move(line), pane});
  wake_.cancel();
  return true;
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
  wake_.cancel();
}

asio::awaitable<std::string> LineQueue::next_batch(size_t limit) {
  while (lines_.empty() && !closed_ && !ending_) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::string batch;
  while (!lines_.empty() && (batch.empty() || batch.size() + lines_.front().text.size() < limit)) {
    Line& l = lines_.front();
    batch += l.text;
    batch += '\n';
    if (l.pane) taken_.emplace_back(std::move(l.pane), l.text.size() + 1);
    lines_.pop_front();
  }
  co_return batch;
}

void LineQueue::batch_written() {
  for (auto& [pane, n] : taken_) give_back(*pane, n);
  taken_.clear();
}

void LineQueue::writer_ended() {
  batch_written();
  writer_ended_ = true;
  drained_.cancel();
}

asio::awaitable<bool> LineQueue::wait_writer(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!writer_ended_ && std::chrono::steady_clock::now() < deadline) {
    drained_.expires_at(deadline);
    co_await drained_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return writer_ended_;
}

// ---------------------------------------------------------------- windows

std::string output_line(uint64_t pane, std::span<const uint8_t> chunk, bool extended) {
  std::string line = extended ? fmt::format("%extended-output %{} 0 : ", pane) : fmt::format("%output %{} ", pane);
  line.reserve(line.size() + chunk.size() + chunk.size() / 4);
  escape_output(chunk, line);
  return line;
}

void cc_request_detach(ControlClient& client, std::string reason) {
  if (client.detaching) return;
  client.detaching = true;
  client.exit_reason = std::move(reason);
}

void cc_emit_exit(ControlClient& client) {
  auto reason = std::exchange(client.exit_reason, std::nullopt);
  if (reason) queue_line(client, fmt::format("%exit {}", *reason));
}

void spawn_pane_output(ControlClient& client, ControlWindow& window, bool repaint) {
  auto [sink, stream] = make_viewer_queue();
  ViewerRecord record{client.label, std::move(sink), client.client_id, 0, !client.read_only, std::nullopt};
  (void)window.session.sender.send(command::AttachViewer{std::move(record)});
  window.paused = false;
  auto stop = std::make_shared<PaneStop>(client.executor);
  if (window.stop) window.stop->fire();
  window.stop = stop;
  PaneTask task{window.session.id, stop, client.lines, client.input, client.pause_after.has_value(), repaint};
  asio::co_spawn(client.executor, pane_output_task(std::move(task), std::move(stream)), asio::detached);
}

void cc_add_window(ControlClient& client, const SessionInfo& info, bool notify) {
  auto session = client.registry.find_session(info.id);
  if (!session) return;
  ControlWindow w{info, nullptr, std::move(*session), std::string(program_name()), false};
  if (auto old = client.windows.find(info.id); old != client.windows.end()) {
    stop_window(old->second);
    client.windows.erase(old);
  }
  auto [it, inserted] = client.windows.emplace(info.id, std::move(w));
  spawn_pane_output(client, it->second);
  if (!client.current) client.current = info.id;
  if (notify) queue_line(client, fmt::format("%window-add @{}", info.id));
}

void cc_resume_pane(ControlClient& client, uint64_t pane) {
  auto it = client.windows.find(pane);
  if (it == client.windows.end() || !it->second.paused) return;
  spawn_pane_output(client, it->second);
  // As tmux tells it, so the client knows the pane's output flows again.
  queue_line(client, fmt::format("%continue %{}", pane));
}

void cc_pause_pane(ControlClient& client, uint64_t pane) {
  auto it = client.windows.find(pane);
  if (it == client.windows.end()) return;
  stop_window(it->second);
  it->second.paused = true;
}

void cc_resize_all(ControlClient& client, uint16_t cols, uint16_t rows) {
  for (auto& [id, w] : client.windows)
    (void)w.session.sender.send(command::Resize{client.client_id, WindowSize{cols, rows, 0, 0}});
}

asio::awaitable<std::optional<PaneStateReply>> cc_request(ControlClient& client, uint64_t pane) {
  auto it = client.windows.find(pane);
  if (it == client.windows.end()) co_return std::nullopt;
  auto [tx, rx] = base::oneshot<PaneStateReply>();
  if (!it->second.session.sender.send(command::PaneState{std::move(tx)})) co_return std::nullopt;
  asio::steady_timer timer(client.executor, pane_state_wait);
  auto r = co_await (rx.recv() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

void cc_resync_windows(ControlClient& client) {
  const auto infos = client.registry.list_session_infos();
  std::set<uint64_t> listed;
  for (const auto& i : infos) listed.insert(i.id);
  std::vector<uint64_t> gone;
  for (const auto& [id, w] : client.windows)
    if (!listed.contains(id)) gone.push_back(id);
  for (uint64_t id : gone) {
    auto it = client.windows.find(id);
    stop_window(it->second);
    client.windows.erase(it);
    queue_line(client, fmt::format("%window-close @{}", id));
  }
  for (const auto& info : infos) {
    if (auto it = client.windows.find(info.id); it != client.windows.end()) it->second.info = info;
    else cc_add_window(client, info, true);
  }
  if (client.current && !client.windows.contains(*client.current)) client.current = lowest_window(client);
}

asio::awaitable<void> serve_control_mode(ControlModeConnection conn, std::shared_ptr<DaemonContext> context) {
  auto ex = co_await asio::this_coro::executor;
  ControlClient c;
  c.executor = ex;
  c.lines = std::make_shared<LineQueue>(ex);
  c.input = std::make_shared<ControlInbox>(ex, inbox_slots);
  asio::co_spawn(ex, cc_writer_task(c.lines, std::move(conn.writer)), asio::detached);
  auto stop_reader = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(ex, cc_reader_task(std::move(conn.pending), c.input, std::move(conn.reader)),
                 asio::bind_cancellation_slot(stop_reader->slot(), [stop_reader](std::exception_ptr) {}));
  c.label = std::move(conn.label);
  c.session_name = context->hostname;
  c.context = context;
  c.registry = context->registry;
  c.client_id = conn.client_id;
  c.read_only = conn.access == AccessLevel::ReadOnly;
  auto stop_events = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(ex, forward_events(c.input, c.registry.subscribe()),
                 asio::bind_cancellation_slot(stop_events->slot(), [stop_events](std::exception_ptr) {}));

  cc_enter_control_mode(c);
  base::log::debug(cc_target, "cc {}: control mode with {} windows", c.label, c.windows.size());
  const Leave leave = co_await control_loop(c);
  if (leave == Leave::detaching) {
    co_await await_detach_input(c);
    queue_line(c, "\x1b\\");
  }
  cc_release_windows(c);
  stop_events->emit(asio::cancellation_type::terminal);
  // Dropping the client's state ends the line queue behind what is queued.
  c.windows.clear();
  c.lines->end();
  (void)co_await c.lines->wait_writer(writer_wait);
  c.input->close();
  stop_reader->emit(asio::cancellation_type::terminal);
  base::log::info(cc_target, "control-mode client closed");
}

}  // namespace zezozuzizovu
