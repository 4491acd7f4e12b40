#include "session/session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/pty.hpp"
#include "base/syscall.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "proto/session_info.hpp"
#include "session/launcher.hpp"
#include "proto/text.hpp"
#include "screen/paint.hpp"
#include "session/actor.hpp"
#include "core/log_targets.hpp"
#include "session/pane_state.hpp"

namespace zezozuzizovu {

namespace {

std::optional<std::string> daemon_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !base::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The first word, split at Unicode white space.
std::string first_word(std::string_view text) {
  const std::string_view rest = base::trim_white_space(text);
  size_t end = 0;
  while (end < rest.size()) {
    const auto cp = base::utf8_next(rest, end);
    if (cp && base::is_white_space(cp->first)) break;
    end += cp ? cp->second : 1;
  }
  return std::string(rest.substr(0, end));
}

}  // namespace

uint16_t clamp_cols(uint16_t cols) { return std::clamp<uint16_t>(cols, 2, vt::max_cols); }
uint16_t clamp_rows(uint16_t rows) { return std::clamp<uint16_t>(rows, 1, vt::max_rows); }

std::string session_program(const ChildSpec& spec) {
  if (!spec.argv.empty()) return spec.argv.front();
  if (auto shell = daemon_env("SHELL")) return *shell;
  return "/bin/sh";
}

std::vector<std::pair<std::string, std::string>> session_env(const ChildSpec& spec) {
  std::vector<std::pair<std::string, std::string>> env = spec.env;
  auto set = [&](const std::string& name, std::string value) {
    for (auto& [n, v] : env)
      if (n == name) {
        v = std::move(value);
        return;
      }
    env.emplace_back(name, std::move(value));
  };
  // Our emulator is not the one "xterm-ghostty" describes, so sessions
  // always say xterm-256color unless the creator chose a TERM itself.
  bool has_term = false;
  for (const auto& [n, v] : spec.env) has_term = has_term || n == "TERM";
  if (!has_term) set("TERM", "xterm-256color");
  set("COLORTERM", "truecolor");
  set("FERROWLIGHT_SESSION", std::to_string(spec.id));
  return env;
}

SessionInfo initial_session_info(const ChildSpec& spec) {
  const std::string program = session_program(spec);
  SessionInfo info;
  info.id = spec.id;
  std::string word = spec.command_text ? first_word(*spec.command_text) : std::string();
  if (word.empty()) word = program;
  const size_t slash = word.rfind('/');
  info.title = slash == std::string::npos ? word : word.substr(slash + 1);
  if (spec.command_text) {
    info.command = *spec.command_text;
  } else if (!spec.argv.empty()) {
    for (size_t i = 0; i < spec.argv.size(); ++i) info.command += (i ? " " : "") + spec.argv[i];
  } else {
    info.command = program;
  }
  info.cwd = spec.cwd;
  info.command = base::cut_utf8(info.command, max_session_text_bytes);
  info.cols = clamp_cols(spec.cols);
  info.rows = clamp_rows(spec.rows);
  info.created_unix_ms = base::unix_millis();
  info.sandbox = spec.sandbox;
  info.profile = spec.profile;
  return info;
}

// The session around a running child: its PTY threads, its actor.
static SessionHandle start_session(const ChildSpec& spec, const SessionEvents& events, pid_t pid,
                                   base::UniqueFd pidfd, base::UniqueFd pty_master, vt::TerminalPtr terminal,
                                   uint16_t cols, uint16_t rows, bool& waiter_runs, bool& announced,
                                   const SessionPublish& publish);

SessionHandle spawn_session_child(const ChildSpec& spec, const SessionEvents& events, const SessionPublish& publish) {
  const uint16_t cols = clamp_cols(spec.cols);
  const uint16_t rows = clamp_rows(spec.rows);
  // The screen first: one the memory budget has no room for refuses the
  // session before any child starts.
  vt::TerminalPtr terminal = new_session_terminal(cols, rows, spec.booker);
  auto pair = base::with_context("openpty", [&] { return base::open_pty({rows, cols, 0, 0}); });
  const std::string program = session_program(spec);
  base::Command cmd(program);
  if (spec.clear_env) cmd.env_clear();
  for (size_t i = 1; i < spec.argv.size(); ++i) cmd.arg(spec.argv[i]);
  for (auto& [n, v] : session_env(spec)) cmd.env(n, v);
  if (spec.cwd) cmd.cwd(*spec.cwd);
  if (spec.descriptor3 >= 0) cmd.descriptor3(spec.descriptor3);

  // Forked on the launcher thread: a parent-death signal follows the
  // forking thread, and that one outlives every session.
  auto slave = std::make_shared<base::UniqueFd>(std::move(pair.slave));
  base::Child child = base::with_context(fmt::format("spawning {}", program), [&] {
    return call_on_launcher([cmd, slave]() { return base::spawn_on_pty(cmd, *slave); });
  });
  slave->reset();
  const pid_t pid = child.pid();
  if (pid <= 0) throw base::Error("child pid");
  // Our own pidfd, taken while the child is unreaped, so that no signal of
  // ours can reach a process that reused the id later.
  base::UniqueFd pidfd = dup_above_stdio(child.pidfd(), "child pidfd");
  child.release();
  // From here a failure (a thread the system will not give, most likely)
  // takes the half-made session back: the child goes, and is reaped here
  // unless its waiter already runs; a Created event is taken back.
  bool waiter_runs = false;
  bool announced = false;
  // Signals only through a pidfd: once the waiter runs, the id may be reaped
  // and reused.
  base::UniqueFd rollback_pidfd;
  try {
    rollback_pidfd = dup_above_stdio(pidfd.get(), "child pidfd");
    return start_session(spec, events, pid, std::move(pidfd), std::move(pair.master), std::move(terminal), cols,
                         rows, waiter_runs, announced, publish);
  } catch (...) {
    try {
      base::pidfd_send_signal(rollback_pidfd ? rollback_pidfd.get() : pidfd.get(), SIGKILL);
    } catch (const base::Error&) {
    }
    if (!waiter_runs) {
      base::retry_eintr([&] { return ::waitpid(pid, nullptr, 0); });
    }
    if (announced) events.send({spec.id, session_event::Removed{}});
    throw;
  }
}

static SessionHandle start_session(const ChildSpec& spec, const SessionEvents& events, pid_t pid,
                                   base::UniqueFd pidfd, base::UniqueFd pty_master, vt::TerminalPtr terminal,
                                   uint16_t cols, uint16_t rows, bool& waiter_runs, bool& announced,
                                   const SessionPublish& publish) {
  if (!pty_master) throw base::Error("pty master fd");
  auto master = std::make_shared<base::UniqueFd>(dup_above_stdio(pty_master.get(), "dup pty master"));
  pty_master.reset();

  const SessionInfo info = initial_session_info(spec);
  base::Watch<SessionInfo> watch(info);
  auto [sender, receiver] = make_session_channel();
  PtyReader reader = spawn_pty_reader(spec.id, master, sender, 1);

  SessionHandle handle{sender, watch.subscribe(), spec.id};
  SessionStart start{.id = spec.id,
                     .receiver = std::move(receiver),
                     .master = std::move(master),
                     .info = std::move(watch),
                     .events = events,
                     .reader = std::move(reader),
                     .next_reader_generation = 2,
                     .child_pid = pid,
                     .child_pidfd = std::move(pidfd),
                     .cols = cols,
                     .rows = rows,
                     .terminal = std::move(terminal),
                     .output_offset = 0,
                     .pending_exit = std::nullopt,
                     .exit_announced = false,
                     .pty_closed = false,
                     .freeze_wait = default_freeze_wait};
  if (publish) publish(handle);
  // Created goes out before the thread can announce anything else.
  events.send({spec.id, session_event::Created{info}});
  announced = true;
  spawn_session_thread(std::move(start));
  // The session thread reaps the child from here on.
  waiter_runs = true;
  return handle;
}

void fit_session_texts(std::vector<SessionInfo>& list, size_t budget) {
  const auto texts = [](SessionInfo& i) {
    return std::array<std::string*, 4>{&i.title, &i.command, i.cwd ? &*i.cwd : nullptr,
                                       i.controller_name ? &*i.controller_name : nullptr};
  };
  size_t total = 0;
  for (auto& i : list)
    for (auto* t : texts(i))
      if (t) total += t->size();
  if (total <= budget || list.empty()) return;
  const size_t each = budget / (list.size() * 4);
  for (auto& i : list)
    for (auto* t : texts(i))
      if (t && t->size() > each) *t = base::cut_utf8(*t, each);
}

// ---------------------------------------------------------------- the session thread

namespace {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

constexpr auto exit_quiet = std::chrono::milliseconds(500);
constexpr auto kill_grace = std::chrono::milliseconds(kill_grace_ms);

std::string status_debug(const std::optional<int32_t>& s) {
  return s ? fmt::format("Some({})", *s) : std::string("None");
}

void announce_exit(SessionActor& a, std::optional<int32_t> status) {
  a.exit_announced = true;
  shut_input_gates(a);
  // Nothing reads input any more and no signal may go out: the writer's
  // thread and the pidfd go now, not when the record is removed.
  a.writer.reset();
  a.child_pidfd.reset();
  a.pending_exit.reset();
  a.info.modify([&](SessionInfo& i) { i.exited = status.value_or(-1); });
  fan_out_session_event(a, session_event::Exited{status});
  base::log::info(log_target::session, "session {} exited: {}", a.id, status_debug(status));
}

void on_child_exited(SessionActor& a, std::optional<int32_t> status) {
  if (a.pty_closed) announce_exit(a, status);
  else a.pending_exit = PendingExit{status};
}

void restart_pty_reader(SessionActor& a) {
  a.frozen = false;
  if (a.pty_closed || a.reader) {
    if (a.reader) a.reader->cancel_stop();
    return;
  }
  try {
    a.reader = spawn_pty_reader(a.id, a.master, a.receiver.sender(), a.next_reader_generation++);
  } catch (const base::Error& e) {
    base::log::warn(log_target::session, "session {}: cannot read the PTY again: {}", a.id, e.one_line());
  }
}

bool is_current_reader(const SessionActor& a, uint64_t generation) {
  return a.reader && a.reader->generation == generation;
}

void on_pty_closed(SessionActor& a, uint64_t generation) {
  if (!is_current_reader(a, generation)) return;
  base::log::debug(log_target::session, "session {}: pty eof", a.id);
  a.pty_closed = true;
  a.reader.reset();
  if (a.pending_exit) announce_exit(a, a.pending_exit->status);
}

void feed_output(SessionActor& a, std::vector<uint8_t> bytes) {
  const uint64_t n = bytes.size();
  const uint64_t offset = a.output_offset;
  vt::terminal_vt_write(a.terminal.get(), bytes.data(), bytes.size());
  a.output_offset += n;
  Bytes chunk = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  if (auto& since = a.since_hand_over) {
    // Kept for carried viewers only until they had time to come back, and
    // never more than one viewer's budget.
    if (std::chrono::steady_clock::now() > since->until || since->bytes + n > since_hand_over_bytes) {
      since.reset();
    } else {
      since->chunks.push_back(chunk);
      since->bytes += n;
    }
  }
  deliver_output(a, offset, std::move(chunk));
  while (!a.pending_events.empty()) {
    SessionEvent e = std::move(a.pending_events.front());
    a.pending_events.pop_front();
    if (auto* t = std::get_if<session_event::TitleChanged>(&e))
      a.info.modify([&](SessionInfo& i) { i.title = t->title; });
    else if (auto* c = std::get_if<session_event::CwdChanged>(&e))
      a.info.modify([&](SessionInfo& i) { i.cwd = c->cwd; });
    fan_out_session_event(a, e);
  }
}

void on_pty_data(SessionActor& a, message::PtyData& m) {
  const uint64_t n = m.bytes.size();
  ++a.reader->chunks_handled;
  feed_output(a, std::move(m.bytes));
  // While a viewer that is waited for is behind, the reader gets no room.
  // A freeze waits for the reader, which must not wait for room then.
  if (a.output_held && !a.frozen) a.held_pty_bytes += n;
  else a.receiver.release_pty(n);
}

// Whether the session thread reads the PTY itself while it waits.
bool session_reads_pty(const SessionActor& a) {
  return a.reader && !a.frozen && !a.pty_closed && !a.output_held && a.reader->session_reads();
}

// One read on the session thread, when the PTY had output while it waited.
void read_pty_here(SessionActor& a) {
  uint8_t buf[pty_stream_read];
  const ssize_t n = base::retry_eintr([&] { return ::read(a.master->get(), buf, sizeof buf); });
  if (n < 0 && errno == EAGAIN) return;
  if (n <= 0) {
    on_pty_closed(a, a.reader->generation);
    return;
  }
  // A chunk of its own size: viewers are charged its bytes, and a viewer
  // that does not read holds many of them; a read buffer's worth for each
  // short read would be many times what the budget allows.
  feed_output(a, std::vector<uint8_t>(buf, buf + n));
  // More is streaming in: the reader thread reads on while this thread parses.
  if (static_cast<size_t>(n) == pty_stream_read && a.reader) a.reader->hand_to_reader();
}

void handle_command(SessionActor& a, SessionCommand& cmd);

// One message outside a freeze's wait. KillChild and Freeze never get here.
void session_loop(SessionActor& a, SessionMessage& msg) {
  std::visit(overloaded{
                 [&](message::PtyData& m) {
                   // Only the current reader feeds the terminal; no other can
                   // exist, as a reader is replaced only after it has ended.
                   FL_INVARIANT(is_current_reader(a, m.reader), "one reader feeds a session");
                   on_pty_data(a, m);
                 },
                 [&](message::PtyClosed& m) { on_pty_closed(a, m.reader); },
                 [&](message::PtyReaderStopped& m) {
                   if (!is_current_reader(a, m.reader)) return;
                   a.reader.reset();
                   // A reader that stopped after its freeze was given up on
                   // is replaced, so output keeps flowing.
                   if (!a.frozen) restart_pty_reader(a);
                 },
                 [&](message::ChildExited& m) { on_child_exited(a, m.status); },
                 [&](message::Command& c) { handle_command(a, c.command); },
             },
             msg);
}

void handle_command(SessionActor& a, SessionCommand& cmd) {
  std::visit(overloaded{
                 [&](command::AttachViewer& c) { attach_viewer(a, std::move(c.record)); },
                 [&](command::DetachViewer& c) { detach_viewer(a, c.viewer); },
                 [&](command::Input& c) {
                   viewer_input(a, std::move(c.bytes), c.viewer);
                   if (c.gate) c.gate->handled();
                 },
                 [&](command::Resize& c) {
                   std::string refusal;
                   if (a.frozen) a.held_resize.emplace(c.viewer, c.size);
                   else refusal = viewer_resize(a, c.viewer, c.size);
                   if (c.gate) c.gate->handled();
                   if (c.answer) c.answer->send(std::move(refusal));
                 },
                 [&](command::TakeControl& c) {
                   take_control(a, c.viewer);
                   if (c.gate) c.gate->handled();
                 },
                 [&](command::SetTitle& c) {
                   std::string title = base::cut_utf8(c.title, max_session_text_bytes);
                   a.info.modify([&](SessionInfo& i) { i.title = title; });
                   fan_out_session_event(a, session_event::TitleChanged{std::move(title)});
                 },
                 [&](command::Capture& c) {
                   c.reply.send(capture_screen(a.terminal.get(), c.range, c.alternate));
                 },
                 [&](command::PaneState& c) { c.reply.send(std::make_shared<PaneStateReply>(pane_state(a.terminal.get()))); },
                 [&](command::Freeze& c) { c.reply.send(base::Error("already freezing")); },
                 [&](command::WatchTerminal& c) { watch_terminal(a, std::move(c)); },
                 [&](command::UnwatchTerminal& c) {
                   unwatch_terminal(a, c.viewer);
                   c.done.send(true);
                 },
                 [&](command::Resume&) {
                   restart_pty_reader(a);
                   if (auto held = std::exchange(a.held_resize, std::nullopt)) viewer_resize(a, held->first, held->second);
                 },
                 [&](command::KillChild&) {},
             },
             cmd);
}

int write_to_fd(void* userdata, const uint8_t* data, size_t len) {
  const int fd = *static_cast<int*>(userdata);
  while (len > 0) {
    const ssize_t n = base::retry_eintr([&] { return ::write(fd, data, len); });
    if (n < 0) {
      return -1;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

FreezeReply carry(SessionActor& a) {
  base::UniqueFd memfd;
  try {
    memfd = base::create_memfd(fmt::format("ferrowlight-session-{}", a.id));
  } catch (const base::Error& e) {
    return e;
  }
  int fd = memfd.get();
  const int r = vt::terminal_snapshot_write(a.terminal.get(), write_to_fd, &fd);
  if (r != vt::SUCCESS) return base::errorf("encoding the snapshot: {}", vt_error_text(r));
  base::UniqueFd pty;
  try {
    // A session whose PTY is done and let go goes without one.
    if (a.master && a.master->valid()) {
      pty = dup_above_stdio(a.master->get(), "dup of the pty master");
      base::set_cloexec(pty.get(), false);
    }
    base::set_cloexec(memfd.get(), false);
  } catch (const base::Error& e) {
    return e;
  }
  CarriedSession c;
  c.info = a.info.get();
  c.pending_exit = a.pending_exit;
  c.id = a.id;
  c.output_offset = a.output_offset;
  c.child_pid = static_cast<uint32_t>(a.child_pid);
  c.pty_fd = std::move(pty);
  c.snapshot_fd = std::move(memfd);
  c.exit_announced = a.exit_announced;
  c.pty_closed = a.pty_closed;
  return std::make_shared<CarriedSession>(std::move(c));
}

enum class Flow { go_on, end };

bool child_exit_known(const SessionActor& a) { return a.exit_announced || a.pending_exit.has_value(); }

// To the child's whole process group (it leads one: it is a session
// leader), and to the child through its pidfd. Only while its exit is
// unknown: the waiter has not reaped it, so its id still names it.
void signal_child_group(SessionActor& a, int sig) {
  if (child_exit_known(a) || !a.child_pidfd) return;
  if (a.child_pid > 0) (void)::kill(-a.child_pid, sig);
  try {
    base::pidfd_send_signal(a.child_pidfd.get(), sig);
  } catch (const base::Error&) {
  }
}

// The child's pidfd while this thread is the one to reap it, else -1. A
// session restored without a pidfd has a waiter thread instead.
int reap_fd(const SessionActor& a) { return !child_exit_known(a) && a.child_pidfd ? a.child_pidfd.get() : -1; }

// The pidfd is readable: the child has ended. A child somebody else reaped
// has ended too, with a status nobody can tell.
void reap_child(SessionActor& a) {
  std::optional<int32_t> code;
  try {
    auto st = base::try_wait_pid(a.child_pid);
    if (!st) return;
    code = st->code();
  } catch (const base::Error&) {
  }
  on_child_exited(a, code);
}

// Serves the session while a kill waits for its child; true once the exit is
// known. Viewers still see output meanwhile; a freeze is refused.
bool wait_for_child_exit(SessionActor& a, std::chrono::steady_clock::time_point deadline) {
  while (!child_exit_known(a)) {
    std::optional<SessionMessage> next;
    if (const int fd = reap_fd(a); fd >= 0) {
      const int watched[1] = {fd};
      auto got = a.receiver.recv_or_readable(watched, deadline);
      if (std::holds_alternative<FdReadable>(got)) {
        reap_child(a);
        continue;
      }
      if (!std::holds_alternative<SessionMessage>(got)) return false;
      next = std::move(std::get<SessionMessage>(got));
    } else {
      auto got = a.receiver.recv_until(deadline);
      if (!std::holds_alternative<SessionMessage>(got)) return false;
      next = std::move(std::get<SessionMessage>(got));
    }
    auto& msg = *next;
    if (auto* c = std::get_if<message::Command>(&msg)) {
      if (auto* f = std::get_if<command::Freeze>(&c->command)) {
        f->reply.send(base::Error("the session is being killed"));
        continue;
      }
      if (std::holds_alternative<command::KillChild>(c->command)) continue;
    }
    session_loop(a, msg);
  }
  return true;
}

// SIGHUP as a closing terminal would; a child that ignores it gets SIGTERM
// and then SIGKILL, each a grace period apart. The session is removed once
// the child is gone, or after the last grace period whatever it does.
void kill_child(SessionActor& a) {
  // Output keeps flowing to viewers while this waits: the reader reads it.
  check_output_held(a, true);
  if (a.reader) a.reader->hand_to_reader();
  for (int sig : {SIGHUP, SIGTERM, SIGKILL}) {
    if (child_exit_known(a)) break;
    signal_child_group(a, sig);
    if (wait_for_child_exit(a, std::chrono::steady_clock::now() + kill_grace)) break;
  }
  fan_out_session_event(a, session_event::Removed{});
}

Flow freeze(SessionActor& a, base::OneshotSender<FreezeReply> reply) {
  // A reader waiting for room would never see its stop.
  check_output_held(a, true);
  if (a.reader) {
    a.frozen = true;
    const uint64_t generation = a.reader->generation;
    a.reader->request_stop();
    const auto deadline = std::chrono::steady_clock::now() + a.freeze_wait;
    for (;;) {
      auto got = a.receiver.recv_until(deadline);
      if (!std::holds_alternative<SessionMessage>(got)) {
        // The reader keeps running, un-asked; a late stop of it restarts
        // a reader from the loop. Never two readers at once.
        restart_pty_reader(a);
        reply.send(base::Error("the PTY reader did not stop in time"));
        return std::holds_alternative<ChannelClosed>(got) ? Flow::end : Flow::go_on;
      }
      auto& msg = std::get<SessionMessage>(got);
      if (auto* s = std::get_if<message::PtyReaderStopped>(&msg); s && s->reader == generation) {
        a.reader.reset();
        break;
      }
      if (auto* c = std::get_if<message::PtyClosed>(&msg); c && c->reader == generation) {
        on_pty_closed(a, c->reader);
        break;
      }
      if (auto* cmd = std::get_if<message::Command>(&msg)) {
        if (std::holds_alternative<command::KillChild>(cmd->command)) {
          kill_child(a);
          reply.send(base::Error("killed while freezing"));
          return Flow::end;
        }
        if (std::holds_alternative<command::Resume>(cmd->command)) {
          // The upgrade gave up (another session failed) before this one
          // froze; nobody waits for its answer any more. Resuming here keeps
          // the reader going; frozen after this Resume, it would stay frozen.
          session_loop(a, msg);
          reply.send(base::Error("the freeze was called off"));
          return Flow::go_on;
        }
      }
      session_loop(a, msg);
    }
  }
  a.frozen = true;
  reply.send(carry(a));
  return Flow::go_on;
}

// Nothing is left for a thread of the session to wait for: the child's exit
// is announced, the PTY has given its last byte, no terminal of a viewer is
// watched and nothing may be written.
bool thread_done(const SessionActor& a) {
  return a.exit_announced && a.pty_closed && !a.reader && !a.writer && a.terminals.empty() && !a.child_pidfd;
}

// Answers an exited session in the thread of whoever asks, under its own
// lock: what the session holds beyond its record is gone.
class ExitedSession final : public SessionAnswerer {
 public:
  explicit ExitedSession(std::unique_ptr<SessionActor> actor) : actor_(std::move(actor)) {}
  // A hand-over that did not happen gives the actor back.
  std::unique_ptr<SessionActor> take_back() { return std::move(actor_); }

  bool answer(SessionMessage message) override {
    std::lock_guard lk(mu_);
    if (!actor_) return true;
    // Only commands still come: no PTY, no child, no reader.
    auto* c = std::get_if<message::Command>(&message);
    if (!c) return false;
    SessionActor& a = *actor_;
    if (std::holds_alternative<command::KillChild>(c->command)) {
      kill_child(a);
      const uint64_t id = a.id;
      actor_.reset();
      base::log::info(log_target::session, "session {} stopped", id);
      return true;
    }
    if (auto* f = std::get_if<command::Freeze>(&c->command)) {
      (void)freeze(a, std::move(f->reply));
    } else if (auto* w = std::get_if<command::WatchTerminal>(&c->command)) {
      // Nothing would read its keys: the terminal goes back to its client,
      // which shows an exited session's end itself.
      if (w->stopped) w->stopped(false);
    } else {
      handle_command(a, c->command);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<SessionActor> actor_;
};

// Hands a session that needs no thread any more to an ExitedSession and
// closes its PTY; true when `owner` is the answerer's now.
bool release_session(std::unique_ptr<SessionActor>& owner) {
  SessionActor& a = *owner;
  if (!thread_done(a)) return false;
  a.master.reset();
  a.poll_fds = {};
  const uint64_t id = a.id;
  auto answerer = std::make_shared<ExitedSession>(std::move(owner));
  if (!a.receiver.hand_over(answerer)) {
    owner = answerer->take_back();
    return false;
  }
  base::log::debug(log_target::session, "session {}: exited, answered without a thread of its own", id);
  return true;
}

// Returns with `owner` empty when the session was handed over.
void session_thread_main(std::unique_ptr<SessionActor>& owner) {
  SessionActor& a = *owner;
  for (;;) {
    if (a.exit_announced && release_session(owner)) return;
    check_output_held(a);
    std::optional<SessionMessage> msg;
    // Held output is looked at again soon, whatever comes meanwhile.
    std::optional<std::chrono::steady_clock::time_point> held_until;
    if (a.output_held) held_until = std::chrono::steady_clock::now() + output_held_poll;
    // The PTY when the reader thread leaves it to this one, and the held
    // terminals whose keys go to it.
    const bool pty_here = session_reads_pty(a);
    a.poll_fds.clear();
    if (pty_here) a.poll_fds.push_back(a.master->get());
    for (const auto& t : a.terminals) a.poll_fds.push_back(t.fd.get());
    // The child's end comes as its pidfd turning readable, last in the list.
    const int child_fd = reap_fd(a);
    if (child_fd >= 0) a.poll_fds.push_back(child_fd);
    if (!a.poll_fds.empty()) {
      std::optional<std::chrono::steady_clock::time_point> deadline;
      if (a.pending_exit) deadline = std::chrono::steady_clock::now() + exit_quiet;
      if (held_until) deadline = held_until;
      auto got = a.receiver.recv_or_readable(a.poll_fds, deadline);
      if (auto* r = std::get_if<FdReadable>(&got)) {
        if (child_fd >= 0 && r->index == a.poll_fds.size() - 1) reap_child(a);
        else if (pty_here && r->index == 0) read_pty_here(a);
        else read_watched_terminal(a, r->index - (pty_here ? 1 : 0));
        continue;
      }
      if (std::holds_alternative<ChannelTimedOut>(got)) {
        // The exit waits while output does: the PTY may hold more.
        if (!held_until) announce_exit(a, a.pending_exit->status);
        continue;
      }
      if (std::holds_alternative<ChannelClosed>(got)) return;
      msg = std::move(std::get<SessionMessage>(got));
    } else if (a.pending_exit || held_until) {
      auto got = a.receiver.recv_until(held_until.value_or(std::chrono::steady_clock::now() + exit_quiet));
      if (std::holds_alternative<ChannelTimedOut>(got)) {
        if (!held_until) announce_exit(a, a.pending_exit->status);
        continue;
      }
      if (std::holds_alternative<ChannelClosed>(got)) return;
      msg = std::move(std::get<SessionMessage>(got));
    } else {
      msg = a.receiver.recv();
      if (!msg) return;
    }
    if (auto* c = std::get_if<message::Command>(&*msg)) {
      if (std::holds_alternative<command::KillChild>(c->command)) {
        kill_child(a);
        return;
      }
      if (auto* f = std::get_if<command::Freeze>(&c->command)) {
        if (freeze(a, std::move(f->reply)) == Flow::end) return;
        continue;
      }
    }
    session_loop(a, *msg);
  }
}

// A child that outlived its session (killed, yet still not gone) is reaped
// by a thread of its own, so it never stays a zombie.
void reap_later(SessionActor& a) {
  if (reap_fd(a) < 0 || a.child_pid <= 0) return;
  try {
    if (base::try_wait_pid(a.child_pid)) return;
    spawn_pty_waiter(a.id, a.child_pid, a.receiver.sender());
  } catch (const base::Error& e) {
    base::log::warn(log_target::session, "session {}: the child is left unreaped: {}", a.id, e.one_line());
  }
}

// The session's state from what it starts with; empty (the child left to a
// reaper) when its terminal cannot be set up.
std::unique_ptr<SessionActor> make_actor(SessionStart& s) {
  auto owner = std::make_unique<SessionActor>(std::move(s.info), std::move(s.events), std::move(s.receiver));
  SessionActor& a = *owner;
  a.id = s.id;
  a.master = std::move(s.master);
  a.reader = std::move(s.reader);
  a.next_reader_generation = s.next_reader_generation;
  a.freeze_wait = s.freeze_wait;
  a.child_pid = s.child_pid;
  a.child_pidfd = std::move(s.child_pidfd);
  const bool restored = s.restored;
  try {
    vt::Terminal* raw = nullptr;
    if (s.terminal) {
      raw = s.terminal.release();
    } else {
      const int r = vt::terminal_new(&raw, clamp_cols(s.cols), clamp_rows(s.rows));
      if (r != vt::SUCCESS) throw base::Error({"Terminal::new", vt_error_text(r)});
    }
    a.terminal.reset(raw);
    apply_terminal_limits(a.terminal.get());
    // Once the exit is announced nothing is written to the program.
    if (!s.exit_announced) a.writer = std::make_unique<PtyWriter>(a.id, a.master);
  } catch (const base::Error& e) {
    base::log::warn(log_target::session, "session {}: terminal init failed: {}", a.id, e.one_line());
    reap_later(a);
    return nullptr;
  }
  setup_terminal_callbacks(a);
  a.output_offset = s.output_offset;
  if (restored) {
    int r = 0;
    if (auto screen = snapshot_bytes(a.terminal.get(), &r, true)) {
      Bytes painted;
      try {
        std::vector<uint8_t> out;
        paint_terminal_state(a.terminal.get(), out);
        painted = std::make_shared<const std::vector<uint8_t>>(std::move(out));
      } catch (const base::Error&) {
        // Such a viewer gets today's screen instead.
      }
      a.since_hand_over = SessionActor::SinceHandOver{std::make_shared<const std::vector<uint8_t>>(std::move(*screen)),
                                                      std::move(painted), a.output_offset, {}, 0,
                                                      std::chrono::steady_clock::now() + since_hand_over_wait};
    }
  }
  a.pending_exit = s.pending_exit;
  a.exit_announced = s.exit_announced;
  a.pty_closed = s.pty_closed;
  return owner;
}

void run_session_thread(std::unique_ptr<SessionActor> owner) {
  SessionActor& a = *owner;
  const uint64_t id = a.id;
  base::log::info(log_target::session, "session {} started", id);
  session_thread_main(owner);
  // Handed over: the actor is no longer this thread's to touch.
  if (!owner) return;
  reap_later(a);
  base::log::info(log_target::session, "session {} stopped", id);
  // The reader goes when the actor drops its end of the reader's wake-up.
}

}  // namespace

void spawn_session_thread(SessionStart start) {
  const uint64_t id = start.id;
  if (start.exit_announced && start.pty_closed) {
    // Carried over exited: it never needs a thread.
    auto owner = make_actor(start);
    if (!owner) return;
    if (release_session(owner)) {
      base::log::info(log_target::session, "session {} started", id);
      return;
    }
    base::spawn_detached("the session thread", [owner = std::move(owner), id]() mutable {
      set_thread_name(fmt::format("session-{}", id));
      run_session_thread(std::move(owner));
    });
    return;
  }
  base::spawn_detached("the session thread", [s = std::move(start), id]() mutable {
    set_thread_name(fmt::format("session-{}", id));
    if (auto owner = make_actor(s)) run_session_thread(std::move(owner));
  });
}

}  // namespace zezozuzizovu
