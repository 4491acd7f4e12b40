#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "base/log.hpp"
#include "base/syscall.hpp"
#include "proto/frame.hpp"
#include "proto/session_info.hpp"
#include "proto/stream.hpp"
#include "proto/wire_records.hpp"
#include "screen/paint.hpp"
#include "session/actor.hpp"
#include "core/log_targets.hpp"

namespace zezozuzizovu {

namespace {

// Adds the charge first, so the producer decides without waiting for the
// consumer; a refused item's charge stays, as the viewer is dropped.
bool queue_to_viewer(ViewerSink& sink, ViewerItem item, uint64_t charge) {
  const uint64_t total = sink.queued().fetch_add(charge) + charge;
  if (total > viewer_budget_bytes) return false;
  return sink.push(std::move(item));
}

void shut_gate(ViewerRecord& record) {
  if (record.input_gate) record.input_gate->shut();
}

void drop_lagging(SessionActor& actor, const std::vector<uint64_t>& refused) {
  for (uint64_t id : refused) {
    auto it = actor.viewers.find(id);
    if (it == actor.viewers.end()) continue;
    shut_gate(it->second);
    it->second.sink.lagging().store(true);
    if (it->second.writable) actor.lagged_writers.insert(id);
    base::log::warn(log_target::session, "session {}: viewer {} lagging, dropped for resync", actor.id, id);
    actor.viewers.erase(it);
  }
}

// `frame` gives the item's frame for a viewer whose connection waits idle:
// the frame goes to its socket from here, which spares the connection's
// thread a wake-up. Encoded at most once for all viewers.
// `output` is the chunk itself, which goes straight to a viewer's terminal
// when the daemon holds it.
template <class Make, class Encode>
void deliver(SessionActor& actor, Make make, uint64_t charge, Encode frame,
             const std::vector<uint8_t>* output = nullptr) {
  std::vector<uint64_t> refused;
  std::optional<std::span<const uint8_t>> encoded;
  for (auto& [id, v] : actor.viewers) {
    if (v.waited_for) {
      // Never dropped for lagging: past the budget the output waits.
      if (v.sink.queued().fetch_add(charge) + charge > viewer_budget_bytes) actor.output_held = true;
      if (!v.sink.push(make())) refused.push_back(id);
      continue;
    }
    if (output && v.sink.write_terminal(*output)) continue;
    if (v.sink.direct_possible()) {
      if (!encoded) encoded = frame();
      if (v.sink.write_direct(*encoded)) continue;
    }
    if (!queue_to_viewer(v.sink, make(), charge)) refused.push_back(id);
  }
  drop_lagging(actor, refused);
}

Bytes encode_event_frame(const SessionEvent& event) {
  ferrowlight_proto::MessageBuilder msg;
  auto root = msg.initRoot<ferrowlight_proto::schema::StreamMessage>();
  ferrowlight_proto::write_session_event(event, root.initEvent());
  auto out = std::make_shared<std::vector<uint8_t>>();
  ferrowlight_proto::append_frame(msg, *out);
  return out;
}

Bytes encode_hello_frame(uint64_t session, uint32_t tag, bool controller, const SessionInfo& info) {
  ferrowlight_proto::MessageBuilder msg;
  auto root = msg.initRoot<ferrowlight_proto::schema::StreamMessage>();
  auto hello = root.initAttached();
  hello.setSessionId(session);
  hello.setAttachTag(tag);
  hello.setIsController(controller);
  ferrowlight_proto::write_session_info(info, hello.initInfo());
  auto out = std::make_shared<std::vector<uint8_t>>();
  ferrowlight_proto::append_frame(msg, *out);
  return out;
}

// Tells the viewer that asked why its size was refused. A control-mode
// client hears it in the answer to its command instead.
void tell_resize_refused(SessionActor& actor, uint64_t viewer, const std::string& refusal) {
  auto it = actor.viewers.find(viewer);
  if (it == actor.viewers.end() || it->second.waited_for) return;
  auto frame = std::make_shared<std::vector<uint8_t>>();
  ferrowlight_proto::frame_stream_message(*frame, ferrowlight_proto::stream_message::ResizeRefused{refusal});
  queue_to_viewer(it->second.sink, viewer_item::Frame{std::move(frame)}, frame_charge);
}

int append_bytes(void* userdata, const uint8_t* data, size_t len) {
  static_cast<std::vector<uint8_t>*>(userdata)->insert(static_cast<std::vector<uint8_t>*>(userdata)->end(), data,
                                                      data + len);
  return 0;
}

}  // namespace

void open_controller_gate(SessionActor& actor) {
  if (!actor.controller || actor.exit_announced || !actor.writer) return;
  auto it = actor.viewers.find(*actor.controller);
  if (it != actor.viewers.end() && it->second.writable && it->second.input_gate)
    it->second.input_gate->open(*actor.writer);
}

void shut_input_gates(SessionActor& actor) {
  for (auto& [id, v] : actor.viewers) shut_gate(v);
}

std::optional<std::vector<uint8_t>> snapshot_bytes(const vt::Terminal* terminal, int* result, bool screen_only) {
  std::vector<uint8_t> out;
  const int r = screen_only ? vt::terminal_snapshot_write_screen(terminal, append_bytes, &out)
                            : vt::terminal_snapshot_write(terminal, append_bytes, &out);
  if (result) *result = r;
  if (r != vt::SUCCESS) return std::nullopt;
  return out;
}

std::string recorded_text(const vt::Terminal* terminal) {
  std::string text(65536, '\0');
  size_t len = 0;
  if (vt::terminal_recorded_text(terminal, reinterpret_cast<uint8_t*>(text.data()), text.size(), &len) !=
      vt::SUCCESS)
    return {};
  text.resize(std::min(len, text.size()));
  return text;
}

void check_output_held(SessionActor& actor, bool always) {
  if (!actor.output_held) return;
  if (!always) {
    for (const auto& [id, v] : actor.viewers)
      if (v.waited_for && !v.sink.consumer_gone() && v.sink.queued().load() > viewer_budget_bytes / 2) return;
  }
  actor.output_held = false;
  actor.receiver.release_pty(std::exchange(actor.held_pty_bytes, 0));
}

void deliver_output(SessionActor& actor, uint64_t offset, Bytes chunk) {
  const uint64_t charge = chunk->size();
  const auto now = std::chrono::steady_clock::now();
  thread_local std::vector<uint8_t> frame;
  deliver(
      actor, [&] { return ViewerItem(viewer_item::Output{offset, chunk, now}); }, charge,
      [&]() -> std::span<const uint8_t> {
        frame.clear();
        ferrowlight_proto::frame_output(frame, offset, *chunk);
        return frame;
      },
      chunk.get());
}

void fan_out_session_event(SessionActor& actor, const SessionEvent& event) {
  actor.events.send({actor.id, event});
  if (actor.viewers.empty()) return;
  Bytes frame;
  try {
    frame = encode_event_frame(event);
  } catch (const base::Error& e) {
    base::log::warn(log_target::session, "session {}: cannot encode {}: {}", actor.id, event_debug(event), e.one_line());
    return;
  }
  const bool needs_terminal = std::holds_alternative<session_event::Resized>(event) ||
                              std::holds_alternative<session_event::Exited>(event) ||
                              std::holds_alternative<session_event::Removed>(event);
  deliver(
      actor, [&] { return ViewerItem(viewer_item::Frame{frame, needs_terminal}); }, frame_charge,
      [&]() -> std::span<const uint8_t> { return *frame; });
}

namespace {

// What a viewer is sent of the screen: the terminal's state, or the bytes
// that paint it on the viewer's terminal.
std::optional<std::vector<uint8_t>> viewer_snapshot(SessionActor& actor, const ViewerRecord& record) {
  if (record.painted) {
    try {
      std::vector<uint8_t> out;
      paint_terminal_state(actor.terminal.get(), out);
      return out;
    } catch (const base::Error& e) {
      base::log::warn(log_target::session, "session {}: paint failed: {}", actor.id, e.one_line());
      return std::nullopt;
    } catch (const std::bad_alloc&) {
      base::log::warn(log_target::session, "session {}: paint failed: out of memory", actor.id);
      return std::nullopt;
    }
  }
  int r = 0;
  auto snapshot = snapshot_bytes(actor.terminal.get(), &r, record.screen_only);
  if (!snapshot) base::log::warn(log_target::session, "session {}: snapshot failed: {}", actor.id, vt_error_text(r));
  return snapshot;
}

// A first screen small enough goes to an idle connection from here, with
// its hello, as output does: the connection's thread is not woken for it.
// A big one (the whole history) is framed by the connection's thread.
constexpr size_t direct_snapshot_bytes = 65536;

bool write_first_screen_direct(ViewerSink& sink, const std::vector<uint8_t>& hello,
                               const viewer_item::Snapshot& item) {
  if (item.snapshot->size() + item.text.size() > direct_snapshot_bytes || !sink.direct_possible()) return false;
  thread_local std::vector<uint8_t> frames;
  frames.assign(hello.begin(), hello.end());
  append_snapshot_frames(frames, item);
  return sink.write_direct(frames);
}

}  // namespace

namespace {

// A terminal of the user's, shown this session's screen.
bool shows_terminal(const ViewerRecord& record) { return record.painted && record.writable; }

// A program that asked for focus events hears when a user's terminal
// comes and when the last one goes, as it would in a terminal of its own.
void tell_focus(SessionActor& actor, bool in) {
  if (actor.exit_announced || !actor.terminal) return;
  vt::TerminalModeConfig focus{1004, false};
  if (vt::terminal_get(actor.terminal.get(), vt::TERMINAL_DATA_MODE, &focus) != vt::SUCCESS || !focus.value) return;
  static constexpr uint8_t focus_in[] = {0x1b, '[', 'I'}, focus_out[] = {0x1b, '[', 'O'};
  write_to_pty(actor, in ? std::span<const uint8_t>(focus_in) : std::span<const uint8_t>(focus_out));
}

}  // namespace

namespace {

// A writable viewer takes control of a session nobody controls; true when
// the viewer is the controller now.
bool take_control_if_free(SessionActor& actor, const ViewerRecord& record) {
  if (!actor.controller && record.writable) {
    actor.controller = record.viewer;
    actor.info.modify([&](SessionInfo& i) {
      i.controller = record.viewer;
      i.controller_name = record.name;
    });
  }
  return actor.controller == record.viewer;
}

// A viewer that had every byte up to the hand-over: the screen as the
// session came and each chunk since, so its stream has no gap. Carried
// control-mode clients and attached terminals ask for it.
void attach_since_hand_over(SessionActor& actor, ViewerRecord record) {
  const auto& since = *actor.since_hand_over;
  const bool is_controller = take_control_if_free(actor, record);
  Bytes hello = encode_hello_frame(actor.id, record.stream_tag, is_controller, actor.info.get());
  queue_to_viewer(record.sink, viewer_item::Frame{std::move(hello)}, frame_charge);
  record.sink.push(viewer_item::Snapshot{since.offset, record.painted ? since.painted : since.screen,
                                         recorded_text(actor.terminal.get()), record.painted});
  uint64_t offset = since.offset;
  for (const Bytes& chunk : since.chunks) {
    queue_to_viewer(record.sink, viewer_item::Output{offset, chunk}, chunk->size());
    offset += chunk->size();
  }
  const uint64_t viewer = record.viewer;
  if (auto it = actor.viewers.find(viewer); it != actor.viewers.end()) {
    shut_gate(it->second);
    actor.viewers.erase(it);
  }
  const std::string name = record.name;
  actor.lagged_writers.erase(viewer);
  actor.viewers.emplace(viewer, std::move(record));
  if (is_controller) {
    open_controller_gate(actor);
    fan_out_session_event(actor, session_event::ControllerChanged{viewer, name});
  }
  base::log::debug(log_target::session, "session {}: viewer {} attached at hand-over offset {}", actor.id, viewer, offset);
}

}  // namespace

void attach_viewer(SessionActor& actor, ViewerRecord record) {
  if (record.since_hand_over && actor.since_hand_over && (!record.painted || actor.since_hand_over->painted) &&
      std::chrono::steady_clock::now() <= actor.since_hand_over->until) {
    attach_since_hand_over(actor, std::move(record));
    return;
  }
  auto snapshot = viewer_snapshot(actor, record);
  if (!snapshot) return;  // the record goes, its queue closes empty
  const bool is_controller = take_control_if_free(actor, record);
  Bytes hello = encode_hello_frame(actor.id, record.stream_tag, is_controller, actor.info.get());
  const uint64_t offset = actor.output_offset;
  viewer_item::Snapshot item{offset, std::make_shared<const std::vector<uint8_t>>(std::move(*snapshot)),
                             recorded_text(actor.terminal.get()), record.painted};
  if (!write_first_screen_direct(record.sink, *hello, item)) {
    queue_to_viewer(record.sink, viewer_item::Frame{std::move(hello)}, frame_charge);
    record.sink.push(std::move(item));
  }
  const uint64_t viewer = record.viewer;
  const std::string name = record.name;
  // A refresh attaches again with the same id: no new terminal came.
  bool came = shows_terminal(record);
  if (auto it = actor.viewers.find(viewer); it != actor.viewers.end()) {
    if (shows_terminal(it->second)) came = false;
    record.pending_size = it->second.pending_size;
    shut_gate(it->second);
    actor.viewers.erase(it);
  }
  actor.lagged_writers.erase(viewer);
  actor.viewers.emplace(viewer, std::move(record));
  if (is_controller) {
    open_controller_gate(actor);
    fan_out_session_event(actor, session_event::ControllerChanged{viewer, name});
  }
  if (came) tell_focus(actor, true);
  base::log::debug(log_target::session, "session {}: viewer {} attached at offset {}", actor.id, viewer, offset);
}

void watch_terminal(SessionActor& actor, command::WatchTerminal watch) {
  unwatch_terminal(actor, watch.viewer);
  actor.terminals.push_back(std::move(watch));
}

void unwatch_terminal(SessionActor& actor, uint64_t viewer) {
  std::erase_if(actor.terminals, [&](const command::WatchTerminal& t) { return t.viewer == viewer; });
}

void read_watched_terminal(SessionActor& actor, size_t index) {
  if (index >= actor.terminals.size()) return;
  auto& t = actor.terminals[index];
  uint8_t buf[4096];
  ssize_t n = base::retry_eintr([&] { return ::read(t.fd.get(), buf, sizeof buf); });
  if (n < 0 && errno == EAGAIN) return;
  const auto stop = [&](bool detached) {
    auto stopped = std::move(t.stopped);
    actor.terminals.erase(actor.terminals.begin() + static_cast<std::ptrdiff_t>(index));
    if (stopped) stopped(detached);
  };
  if (n <= 0) {
    stop(false);  // hung up
    return;
  }
  const uint8_t* begin = buf;
  const uint8_t* end = buf + n;
  const uint8_t* key = std::find(begin, end, ferrowlight_proto::detach_key);
  if (key != begin) viewer_input(actor, std::vector<uint8_t>(begin, key), t.viewer);
  if (key != end) stop(true);
}

void detach_viewer(SessionActor& actor, uint64_t viewer) {
  unwatch_terminal(actor, viewer);
  actor.lagged_writers.erase(viewer);
  if (auto it = actor.viewers.find(viewer); it != actor.viewers.end()) {
    const bool went = shows_terminal(it->second);
    shut_gate(it->second);
    actor.viewers.erase(it);
    if (went && std::none_of(actor.viewers.begin(), actor.viewers.end(),
                             [](const auto& v) { return shows_terminal(v.second); }))
      tell_focus(actor, false);
  }
  if (actor.controller != viewer) return;
  actor.controller.reset();
  actor.info.modify([](SessionInfo& i) {
    i.controller.reset();
    i.controller_name.reset();
  });
  fan_out_session_event(actor, session_event::ControllerChanged{});
}

void viewer_input(SessionActor& actor, std::vector<uint8_t> bytes, uint64_t viewer) {
  if (actor.exit_announced) return;
  auto it = actor.viewers.find(viewer);
  if (it == actor.viewers.end()) {
    // A client that has just left is dropped as soon as the session finds
    // its output queue without a reader, before its last keys come.
    if (actor.lagged_writers.contains(viewer)) write_to_pty(actor, bytes);
    return;
  }
  if (!it->second.writable) return;
  if (actor.controller != viewer) set_controller(actor, viewer);
  write_to_pty(actor, bytes);
}

void take_control(SessionActor& actor, uint64_t viewer) {
  auto it = actor.viewers.find(viewer);
  if (it == actor.viewers.end() || !it->second.writable || actor.controller == viewer) return;
  set_controller(actor, viewer);
}

std::string viewer_resize(SessionActor& actor, uint64_t viewer, const WindowSize& size) {
  if (size.cols < 2 || size.rows == 0) return {};
  if (actor.controller == viewer)
    return resize_session(actor, size.cols, size.rows, size.pixel_width, size.pixel_height, viewer);
  if (auto it = actor.viewers.find(viewer); it != actor.viewers.end()) it->second.pending_size = size;
  return {};
}

void set_controller(SessionActor& actor, uint64_t viewer) {
  auto it = actor.viewers.find(viewer);
  if (it == actor.viewers.end()) return;
  auto size = std::exchange(it->second.pending_size, std::nullopt);
  const std::string name = it->second.name;
  // Shut first: a key of the old controller that comes after this goes
  // through the channel and takes control back, as it would have anyway.
  if (actor.controller) {
    if (auto old = actor.viewers.find(*actor.controller); old != actor.viewers.end()) shut_gate(old->second);
  }
  actor.controller = viewer;
  actor.info.modify([&](SessionInfo& i) {
    i.controller = viewer;
    i.controller_name = name;
  });
  open_controller_gate(actor);
  fan_out_session_event(actor, session_event::ControllerChanged{viewer, name});
  if (!size) return;
  const auto current = actor.info.get();
  if (size->cols != current.cols || size->rows != current.rows)
    resize_session(actor, size->cols, size->rows, size->pixel_width, size->pixel_height, viewer);
}

std::string resize_session(SessionActor& actor, uint16_t cols, uint16_t rows, uint16_t pixel_width,
                           uint16_t pixel_height, uint64_t booker) {
  // Whatever asked, the session never takes a size the emulator cannot hold.
  cols = clamp_cols(cols);
  rows = clamp_rows(rows);
  auto refused = [&](std::string refusal) {
    base::log::warn(log_target::session, "session {}: resize refused: {}", actor.id, refusal);
    tell_resize_refused(actor, booker, refusal);
    return refusal;
  };
  // The booking and the emulator first: a screen past the share of the
  // client that asked, or one the memory budget has no room for, leaves
  // the session, and the program's window, as they were.
  vt::Terminal* t = actor.terminal.get();
  const auto was = actor.info.get();
  const uint64_t was_booker = vt::terminal_booker(t);
  if (!vt::terminal_book(t, booker, cols, rows)) {
    // A budget with no room for the bigger screen is the first reason.
    const uint64_t want = vt::screen_bytes(cols, rows), had = vt::screen_bytes(was.cols, was.rows);
    const bool no_room = want > had && vt::memory_counted() + (want - had) > vt::memory_budget();
    return refused(no_room ? screen_budget_refusal(cols, rows) : screen_share_refusal(cols, rows, booker));
  }
  const int r = vt::terminal_resize(t, cols, rows, pixel_width / cols, pixel_height / rows);
  if (r == vt::LIMIT_EXCEEDED) {
    vt::terminal_book(t, was_booker, was.cols, was.rows, true);
    return refused(screen_budget_refusal(cols, rows));
  }
  if (r != vt::SUCCESS)
    base::log::warn(log_target::session, "session {}: terminal resize failed: {}", actor.id, vt_error_text(r));
  struct winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  ws.ws_xpixel = pixel_width;
  ws.ws_ypixel = pixel_height;
  // An exited session's PTY may be gone already.
  if (actor.master && actor.master->valid()) ::ioctl(actor.master->get(), TIOCSWINSZ, &ws);
  actor.info.modify([&](SessionInfo& i) {
    i.cols = cols;
    i.rows = rows;
  });
  fan_out_session_event(actor, session_event::Resized{cols, rows});
  return {};
}

}  // namespace zezozuzizovu
