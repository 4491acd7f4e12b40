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
#include "base/oneshot.hpp"
#include "base/sleep.hpp"
#include "base/text.hpp"
#include "cc/notify.hpp"
#include "cc/output.hpp"
#include "core/text.hpp"
#include "core/identity.hpp"
#include "daemon/control_mode.hpp"
#include "proto/session_info.hpp"
#include "core/log_targets.hpp"
#include "daemon/context.hpp"
#include "session/events.hpp"
#include "session/pane_state.hpp"
#include "session/registry.hpp"


namespace zezozuzizovu {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

ControlWindow::ControlWindow(SessionInfo info, std::shared_ptr<PaneStop> stop, SessionHandle session,
                             std::string program_name, bool paused, std::optional<OverlayHandle> overlay,
                             std::optional<ModalContent> modal)
    : info(std::move(info)),
      stop(std::move(stop)),
      session(std::move(session)),
      program_name(std::move(program_name)),
      paused(paused),
      overlay(std::move(overlay)),
      modal(std::move(modal)) {}
ControlWindow::ControlWindow(ControlWindow&&) noexcept = default;
ControlWindow& ControlWindow::operator=(ControlWindow&&) noexcept = default;
ControlWindow::~ControlWindow() = default;

namespace {

constexpr auto pane_state_wait = std::chrono::seconds(5);
// Escaped output of one pane waiting in the line queue before the pane
// takes more from its session.
constexpr uint64_t pane_line_bytes = uint64_t{1} << 20;
// How often a lagging pane looks whether the client has taken its lines.
constexpr auto drain_poll = std::chrono::milliseconds(10);

// ---------------------------------------------------------------- pane output

struct PaneTask {
  uint64_t pane = 0;
  std::shared_ptr<PaneStop> stop;
  std::shared_ptr<LineQueue> lines;
  std::shared_ptr<ControlInbox> input;
  std::shared_ptr<const std::atomic<bool>> extended;
  std::shared_ptr<const std::atomic<uint32_t>> pause_age;
  OverlayRoute route;
};

// How far behind the client may fall on a pane: `pause_after` when set
// (then the pane pauses), else the age past which it is closed.
std::chrono::steady_clock::duration behind_limit(const PaneTask& t) {
  const uint32_t seconds = t.pause_age->load();
  if (seconds) return std::chrono::seconds(seconds);
  return cc_lag_limit;
}

// The next item of the pane's queue, or nullopt once the queue closed or
// the pane was stopped (`stopped` tells which). A stop wakes the wait
// through the queue's waker, so one wait serves both.
asio::awaitable<std::optional<ViewerItem>> next_pane_item(PaneTask& t, ViewerStream& queue, bool& stopped) {
  for (;;) {
    std::optional<std::optional<ViewerItem>> got = queue.try_take();
    // No descriptor is offered: nothing is written past the queue.
    if (!got && !t.stop->fired && !t.stop->draining) got = co_await queue.recv(-1);
    if (t.stop->fired) {
      stopped = true;
      co_return std::nullopt;
    }
    if (got) co_return std::move(*got);
    if (t.stop->draining) {
      stopped = true;
      co_return std::nullopt;
    }
  }
}

asio::awaitable<void> pane_output_task(PaneTask t, ViewerStream queue) {
  struct Ended {
    PaneStop& stop;
    ~Ended() { stop.ended = true; }
  } ended{*t.stop};
  auto pane = std::make_shared<PaneLines>(PaneLines{queue.shared_queued(), 0, {}, t.pane});
  // A character that a read cut in two waits here for the rest of it, so
  // that only bytes that are invalid whatever follows become U+FFFD.
  std::vector<uint8_t> cut;
  std::vector<uint8_t> joined;
  // When the session had the oldest output the client has not taken.
  const auto oldest = [&](std::chrono::steady_clock::time_point next) {
    if (!pane->stamps.empty()) return pane->stamps.front();
    return next == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now() : next;
  };
  // Told once: the connection pauses the pane or closes the client.
  bool told = false;
  const auto tell_behind = [&]() -> asio::awaitable<void> {
    told = true;
    ControlInput behind(control_input::PaneBehind{t.pane});
    (void)co_await zezozuzizovu::cc_send_input(t.input, std::move(behind));
  };
  asio::steady_timer age_timer(co_await asio::this_coro::executor);
  std::chrono::steady_clock::time_point at{};
  // The line's own bytes take the place of the chunk's in the budget.
  const auto push = [&](std::span<const uint8_t> bytes) {
    if (!cut.empty()) {
      joined.assign(cut.begin(), cut.end());
      joined.insert(joined.end(), bytes.begin(), bytes.end());
      bytes = joined;
    }
    const size_t tail = incomplete_utf8_tail(bytes);
    const bool whole_chunk_cut = tail > 0 && tail == bytes.size();
    std::vector<uint8_t> rest;
    if (tail) rest.assign(bytes.end() - std::ptrdiff_t(tail), bytes.end());
    bytes = bytes.first(bytes.size() - tail);
    bool open = true;
    if (!whole_chunk_cut)
      open = t.lines->push_charged(output_line(t.pane, bytes, *t.extended), pane,
                                   at == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now() : at);
    cut = std::move(rest);
    return open;
  };
  for (;;) {
    // The writer runs on this strand too: a pane that always finds output
    // waiting would otherwise fill the line queue with its escaped (up to
    // fourfold) lines before the writer takes any, and lag with a client
    // that reads as fast as it can. What the client has not taken stays in
    // the session's queue, at its own size.
    // While it waits, how far behind the client is on this pane is watched.
    while (pane->pending > pane_line_bytes && !t.stop->fired && !t.stop->draining && !t.lines->closed()) {
      const auto limit = behind_limit(t);
      if (!told && std::chrono::steady_clock::now() - oldest({}) >= limit) {
        co_await tell_behind();
        continue;
      }
      t.stop->timer.expires_at(asio::steady_timer::time_point::max());
      age_timer.expires_at(told ? asio::steady_timer::time_point::max() : oldest({}) + limit);
      (void)co_await (t.lines->wait_progress() || t.stop->timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                      age_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
    if (t.stop->fired) co_return;
    bool stopped = false;
    std::optional<ViewerItem> item;
    if (t.stop->draining) {
      // The session is frozen: what it queued is all there is.
      auto ready = queue.try_take();
      if (!ready || !*ready) break;
      item = std::move(*ready);
    } else {
      item = co_await next_pane_item(t, queue, stopped);
      if (stopped && t.stop->draining && !t.stop->fired) continue;
      if (stopped) co_return;
      if (!item) break;
    }
    queue.written(*item);
    // Dropped for lagging: what is still queued is stale, as the pane is
    // repainted or paused; turning it into lines would only grow memory.
    if (queue.lagging()) continue;
    if (auto* out = std::get_if<viewer_item::Output>(&*item)) {
      at = out->at;
      if (!told && !t.stop->draining && std::chrono::steady_clock::now() - oldest(at) >= behind_limit(t)) {
        co_await tell_behind();
        // Paused meanwhile: this output is the client's no more.
        if (t.stop->fired) co_return;
      }
      if (std::holds_alternative<RouteOverlay>(t.route)) {
        // The painter writes it under the prompt; given back when it ended.
        auto back = overlay_output(t.route, std::vector<uint8_t>(out->data->begin(), out->data->end()));
        if (back && !push(*back)) co_return;
      } else if (!push(*out->data)) {
        co_return;
      }
    } else if (auto* snap = std::get_if<viewer_item::Snapshot>(&*item)) {
      // Only a repaint that is owed writes the attach's opening snapshot.
      if (auto painted = repaint_under_modal(t.route, snap->snapshot, {}); painted && !push(*painted)) co_return;
    }
  }
  if (!queue.lagging() || t.stop->draining) {
    // The pane's output ended inside a character.
    if (!cut.empty()) (void)t.lines->push_charged(output_line(t.pane, cut, *t.extended), pane);
    co_return;
  }
  // Only once the client has taken this pane's lines does it hear of the
  // lag, so a client that does not read never gets a second budget's worth.
  while (pane->pending > 0 && !t.stop->fired && !t.lines->closed()) co_await base::sleep_for(drain_poll);
  if (t.stop->fired || t.lines->closed()) co_return;
  ControlInput behind(control_input::PaneBehind{t.pane});
  // Named in full: a lookup by the arguments would need every item the loop
  // takes, pushed messages among them.
  (void)co_await zezozuzizovu::cc_send_input(t.input, std::move(behind));
}

// ---------------------------------------------------------------- windows

void stop_window(ControlWindow& w) {
  if (w.stop) w.stop->fire();
  w.stop.reset();
}

std::optional<uint64_t> lowest_window(const ControlClient& c) {
  if (c.windows.empty()) return std::nullopt;
  return c.windows.begin()->first;
}

void remove_window(ControlClient& c, uint64_t id) {
  auto it = c.windows.find(id);
  if (it == c.windows.end()) return;
  stop_window(it->second);
  c.windows.erase(it);
  cc_queue_line(c, notify_window_close(id));
  if (c.current == id) c.current = lowest_window(c);
  if (c.modal_window == id) c.modal_window.reset();
  cc_show_modal(c);
}

}  // namespace

void cc_enter_control_mode(ControlClient& c) {
  const uint64_t t = base::unix_seconds();
  const uint64_t n = c.counter;
  cc_queue_line(c, fmt::format("\x1bP1000p%begin {} {} 0", t, n));
  cc_queue_line(c, fmt::format("%end {} {} 0", t, n));
  ++c.counter;
  // Before the panes start: their output may be queued from another thread
  // at once, and a client hears of its session before any of its output.
  cc_queue_line(c, notify_session_changed(c.session_name));
  for (const auto& info : c.context->registry->list_session_infos()) cc_add_window(c, info, false);
  c.current = lowest_window(c);
}

void cc_release_windows(ControlClient& c) {
  // The detach goes first: a session that finds the queue's consumer gone
  // before it would take the viewer for one that fell behind.
  for (auto& [id, w] : c.windows) {
    (void)w.session.sender.send(command::DetachViewer{c.client_id});
    stop_window(w);
  }
}

void cc_pane_behind(ControlClient& c, uint64_t pane) {
  auto it = c.windows.find(pane);
  if (it == c.windows.end() || it->second.paused) return;
  if (c.pause_after) {
    it->second.paused = true;
    stop_window(it->second);
    // What the client has not taken of the pane is dropped; it asks for the
    // screen again after continuing.
    c.lines->discard_panes(pane);
    cc_queue_line(c, notify_pause(pane));
    base::log::warn(log_target::cc, "cc {}: pane %{} paused (client behind)", c.label, pane);
    return;
  }
  // Too far behind: told why and closed, as tmux closes it, with nothing
  // of the panes' output ahead of the reason.
  if (c.detaching) return;
  base::log::warn(log_target::cc, "cc {}: closed, pane %{} stayed too far behind", c.label, pane);
  c.lines->discard_panes();
  cc_request_detach(c, "too far behind");
  cc_emit_exit(c);
}

void cc_session_event(ControlClient& c, const SessionEventItem& item) {
  const uint64_t id = item.first;
  if (auto* created = std::get_if<session_event::Created>(&item.second)) {
    if (!c.windows.contains(id)) cc_add_window(c, *created->info, true);
    return;
  }
  auto it = c.windows.find(id);
  if (it == c.windows.end()) return;
  ControlWindow& w = it->second;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, session_event::Resized>) {
          w.info->cols = e.cols;
          w.info->rows = e.rows;
          overlay_resize(w.overlay, e.cols, e.rows);
          cc_queue_line(c, notify_layout_change(id, e.cols, e.rows, c.current == id));
        } else if constexpr (std::is_same_v<T, session_event::TitleChanged>) {
          w.info->title = e.title;
          cc_queue_line(c, notify_window_renamed(id, e.title));
        } else if constexpr (std::is_same_v<T, session_event::CwdChanged>) {
          w.info->cwd = e.cwd;
        } else if constexpr (std::is_same_v<T, session_event::ControllerChanged>) {
          w.info->controller = e.controller;
          w.info->controller_name = e.controller_name;
        } else if constexpr (std::is_same_v<T, session_event::Exited>) {
          w.info->exited = e.status;
        } else if constexpr (std::is_same_v<T, session_event::Removed>) {
          remove_window(c, id);
        }
      },
      item.second);
}

void spawn_pane_output(ControlClient& client, ControlWindow& window, OverlayRoute route, bool since_hand_over) {
  auto [sink, stream] = make_viewer_queue();
  ViewerRecord record{client.label, std::move(sink), client.client_id, 0, !client.read_only, std::nullopt, true};
  record.since_hand_over = since_hand_over;
  // The client keeps the pane's scrollback from its output: it is waited
  // for, never dropped and repainted.
  record.waited_for = true;
  (void)window.session.sender.send(command::AttachViewer{std::move(record)});
  window.paused = false;
  auto stop = std::make_shared<PaneStop>(client.executor);
  stop->waker = stream.waker();
  if (window.stop) window.stop->fire();
  window.stop = stop;
  PaneTask task{window.session.id, stop, client.lines, client.input, client.extended_output, client.pause_age,
                std::move(route)};
  asio::co_spawn(client.executor, pane_output_task(std::move(task), std::move(stream)), asio::detached);
}

void cc_add_window(ControlClient& client, const SessionInfo& info, bool notify) {
  auto session = client.context->registry->find_session(info.id);
  if (!session) return;
  ControlWindow w{info, nullptr, std::move(*session), std::string(program_name()), false, std::nullopt, std::nullopt};
  if (auto old = client.windows.find(info.id); old != client.windows.end()) {
    stop_window(old->second);
    client.windows.erase(old);
  }
  auto [it, inserted] = client.windows.emplace(info.id, std::move(w));
  // Told before the pane's task starts queueing its output.
  if (notify) cc_queue_line(client, notify_window_add(info.id));
  spawn_pane_output(client, it->second);
  if (!client.current) client.current = info.id;
}

void cc_resume_pane(ControlClient& client, uint64_t pane) {
  auto it = client.windows.find(pane);
  if (it == client.windows.end() || !it->second.paused) return;
  const ControlWindow& w = it->second;
  // As tmux tells it, so the client knows the pane's output flows again;
  // queued first, as the pane's task may queue output at once.
  cc_queue_line(client, notify_continue(pane));
  spawn_pane_output(client, it->second, w.overlay ? OverlayRoute(RouteOverlay{w.overlay->sender}) : RouteDirect{});
}

void cc_pause_pane(ControlClient& client, uint64_t pane) {
  auto it = client.windows.find(pane);
  if (it == client.windows.end()) return;
  stop_window(it->second);
  it->second.paused = true;
}

asio::awaitable<std::string> cc_resize(ControlClient& client, std::optional<uint64_t> window, uint16_t cols,
                                       uint16_t rows) {
  std::vector<base::OneshotReceiver<std::string>> answers;
  for (auto& [id, w] : client.windows) {
    if (window && id != *window) continue;
    auto [tx, rx] = base::oneshot<std::string>();
    if (w.session.sender.send(command::Resize{client.client_id, WindowSize{cols, rows, 0, 0}, {}, std::move(tx)}))
      answers.push_back(std::move(rx));
  }
  // A session that does not answer in time has taken nothing to refuse.
  asio::steady_timer timer(client.executor, pane_state_wait);
  for (auto& rx : answers) {
    auto r = co_await (rx.recv() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) break;
    auto refusal = std::get<0>(std::move(r));
    if (refusal && !refusal->empty()) co_return std::move(*refusal);
  }
  co_return std::string();
}

asio::awaitable<std::optional<PaneStateReply>> cc_request(ControlClient& client, uint64_t pane) {
  auto it = client.windows.find(pane);
  if (it == client.windows.end()) co_return std::nullopt;
  auto [tx, rx] = base::oneshot<std::shared_ptr<PaneStateReply>>();
  if (!it->second.session.sender.send(command::PaneState{std::move(tx)})) co_return std::nullopt;
  asio::steady_timer timer(client.executor, pane_state_wait);
  auto r = co_await (rx.recv() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  auto state = std::get<0>(std::move(r));
  if (!state || !*state) co_return std::nullopt;
  co_return std::move(**state);
}

void cc_resync_windows(ControlClient& client) {
  const auto infos = client.context->registry->list_session_infos();
  std::set<uint64_t> listed;
  for (const auto& i : infos) listed.insert(i.id);
  std::vector<uint64_t> gone;
  for (const auto& [id, w] : client.windows)
    if (!listed.contains(id)) gone.push_back(id);
  for (uint64_t id : gone) {
    auto it = client.windows.find(id);
    stop_window(it->second);
    client.windows.erase(it);
    cc_queue_line(client, notify_window_close(id));
  }
  for (const auto& info : infos) {
    if (auto it = client.windows.find(info.id); it != client.windows.end()) it->second.info = info;
    else cc_add_window(client, info, true);
  }
  if (client.current && !client.windows.contains(*client.current)) client.current = lowest_window(client);
  if (client.modal_window && !client.windows.contains(*client.modal_window)) client.modal_window.reset();
  cc_show_modal(client);
}

CarriedControlClient cc_carry_windows(const ControlClient& c) {
  CarriedControlClient s;
  s.current_window = c.current;
  for (const auto& [id, w] : c.windows) s.windows.push_back({id, w.paused});
  for (const auto& [name, value] : c.session_options) s.options.emplace_back(name, value);
  for (const auto& [key, value] : c.pane_options) s.window_options.push_back({key.first, key.second, value});
  s.note = c.session_name;
  s.pause_after = c.pause_after;
  s.command_count = c.counter;
  s.size = c.size;
  return s;
}

void cc_restore_windows(ControlClient& c, const CarriedControlClient& s) {
  c.session_options.clear();
  for (const auto& [name, value] : s.options) c.session_options[name] = value;
  c.pane_options.clear();
  for (const auto& o : s.window_options) c.pane_options[{o.window, o.name}] = o.value;
  c.pause_after = s.pause_after;
  *c.extended_output = s.pause_after.has_value();
  *c.pause_age = s.pause_after.value_or(0);
  c.size = s.size;
  c.counter = s.command_count == 0 ? 1 : s.command_count;
  if (!s.note.empty()) c.session_name = s.note;
  std::map<uint64_t, SessionInfo> infos;
  for (auto& info : c.context->registry->list_session_infos()) infos.emplace(info.id, std::move(info));
  for (const auto& cw : s.windows) {
    auto session = c.context->registry->find_session(cw.window);
    auto info = infos.find(cw.window);
    if (!session || info == infos.end()) {
      // It ended during the upgrade.
      cc_queue_line(c, notify_window_close(cw.window));
      continue;
    }
    ControlWindow w{info->second, nullptr, std::move(*session), std::string(program_name()), false, std::nullopt, std::nullopt};
    auto [it, inserted] = c.windows.insert_or_assign(cw.window, std::move(w));
    // A paused pane waits for continue; the others are repainted once.
    if (cw.paused) it->second.paused = true;
    else spawn_pane_output(c, it->second, RouteRepaintPending{}, true);
  }
  c.current = s.current_window && c.windows.contains(*s.current_window) ? s.current_window : lowest_window(c);
  cc_resync_windows(c);
}

void cc_modal_overlay(ControlClient& c, uint64_t id, const std::optional<ModalContent>& content) {
  auto it = c.windows.find(id);
  if (it == c.windows.end()) return;
  ControlWindow& w = it->second;
  if (!content) {
    w.modal.reset();
    if (!w.overlay) return;
    // The painter closes with its last sender; the next snapshot repaints
    // the pane without the box.
    auto modes = overlay_modes(*w.overlay);
    w.overlay.reset();
    spawn_pane_output(c, w, RouteRepaintPending{modes});
    return;
  }
  if (w.overlay) {
    if (w.modal == content) return;
    OverlayMessage message = OverlayModal{*content};
    (void)w.overlay->sender.send(std::move(message));
    w.modal = content;
    return;
  }
  // The painter runs on a thread of its own: its lines join the queue on
  // the connection's strand.
  OverlaySink sink = [weak = std::weak_ptr<LineQueue>(c.lines), ex = c.executor, id,
                      extended = c.extended_output](std::vector<uint8_t> chunk) {
    auto lines = weak.lock();
    if (!lines) return false;
    asio::post(ex, [lines, line = output_line(id, chunk, *extended)]() mutable { lines->push(std::move(line)); });
    return true;
  };
  try {
    w.overlay = spawn_overlay_thread(std::move(sink), w.program_name, *content);
  } catch (const base::Error& e) {
    base::log::warn(log_target::cc, "cc {}: prompt not shown on pane %{}: {}", c.label, id, e.one_line());
    return;
  }
  w.modal = content;
  spawn_pane_output(c, w, RouteOverlay{w.overlay->sender});
}

void cc_show_modal(ControlClient& c) {
  const auto content = modal_content(c.modal);
  std::optional<uint64_t> target;
  if (content) target = c.current && c.windows.contains(*c.current) ? c.current : lowest_window(c);
  if (c.modal_window && (!content || c.modal_window != target)) {
    const uint64_t old = *c.modal_window;
    c.modal_window.reset();
    cc_modal_overlay(c, old, std::nullopt);
  }
  if (target) {
    // A new request in front, or the box on another window, starts its own
    // grace period.
    std::optional<uint64_t> front;
    if (!c.modal.joins.empty()) front = c.modal.joins.front().request_id;
    if (front && (front != c.modal_front || c.modal_window != target)) c.modal_since = std::chrono::steady_clock::now();
    c.modal_front = front;
    c.modal_window = target;
    cc_modal_overlay(c, *target, content);
  } else {
    c.modal_front.reset();
  }
}

}  // namespace zezozuzizovu
