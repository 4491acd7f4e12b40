// Freezing every session for an upgrade, resuming them when it does not
// happen, and rebuilding them from what the upgrade carried.
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/process.hpp"
#include "session/blocking.hpp"
#include "session/registry.hpp"
#include "session/actor.hpp"

namespace zezozuzizovu {

namespace {

constexpr const char* registry_target = "zezozuzizovu::registry";

void rewind_fd(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) throw base::Error(base::os_error_text(errno));
}

std::vector<uint8_t> read_to_end(int fd) {
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::Error(base::os_error_text(errno));
    }
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

// Decodes a snapshot into a terminal and frees it again: a restored session
// thread may then rely on its own decode.
void check_snapshot(const std::vector<uint8_t>& bytes) {
  vt::SnapshotDecoder* d = nullptr;
  int r = vt::snapshot_decoder_new(&d, bytes.data(), bytes.size(), 0);
  if (r != vt::SUCCESS) throw base::Error({"snapshot decoder", vt_error_text(r)});
  vt::SnapshotDecoderPtr decoder(d);
  vt::Terminal* t = nullptr;
  r = vt::snapshot_decode_terminal(decoder.get(), &t);
  if (r != vt::SUCCESS) throw base::Error({"snapshot decode", vt_error_text(r)});
  vt::TerminalPtr terminal(t);
}

// Thread starts report std::system_error; the registry speaks base::Error.
template <class F>
auto starting_threads(F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (const std::system_error& e) {
    throw base::Error(std::vector<std::string>{"starting a thread", e.what()});
  }
}

}  // namespace

SessionHandle restore_session(CarriedSession c, const SessionEvents& events) {
  // The old process cleared close-on-exec for the exec.
  base::set_cloexec(c.pty_fd.get(), true);
  rewind_fd(c.snapshot_fd.get());
  std::vector<uint8_t> snapshot =
      base::with_context("reading the session snapshot", [&] { return read_to_end(c.snapshot_fd.get()); });
  c.snapshot_fd.reset();

  base::Watch<SessionInfo> watch(c.info);
  auto [sender, receiver] = make_session_channel();
  auto master = std::make_shared<base::UniqueFd>(std::move(c.pty_fd));
  const auto pid = static_cast<pid_t>(c.child_pid);

  return starting_threads([&] {
    std::optional<PtyReader> reader;
    if (!c.pty_closed) reader = spawn_pty_reader(c.id, dup_above_stdio(master->get(), "pty reader"), sender, 1);
    base::UniqueFd pidfd;
    if (!c.pending_exit && !c.exit_announced) {
      // Not reaped yet, so the id is still our child's; the pidfd is taken
      // before the waiter can reap it.
      try {
        pidfd = base::pidfd_open(pid);
      } catch (const base::Error& e) {
        base::log::debug(registry_target, "session {}: {}", c.id, e.one_line());
      }
      spawn_pty_waiter(c.id, pid, sender);
    }
    SessionHandle handle{sender, watch.subscribe(), c.id};
    SessionStart start{.id = c.id,
                       .receiver = std::move(receiver),
                       .master = std::move(master),
                       .info = std::move(watch),
                       .events = events,
                       .reader = std::move(reader),
                       .next_reader_generation = 2,
                       .child_pid = pid,
                       .child_pidfd = std::move(pidfd),
                       .cols = c.info.cols,
                       .rows = c.info.rows,
                       .snapshot = std::move(snapshot),
                       .output_offset = c.output_offset,
                       .pending_exit = c.pending_exit,
                       .exit_announced = c.exit_announced,
                       .pty_closed = c.pty_closed,
                     .freeze_wait = default_freeze_wait};
    spawn_session_thread(std::move(start));
    return handle;
  });
}

FrozenSessions Registry::freeze_sessions(std::chrono::milliseconds answer_limit) const {
  struct SocketCopy {
    uint64_t id;
    int listener;
    std::string path;
  };
  std::vector<SocketCopy> sockets;
  std::vector<SessionHandle> handles;
  FrozenSessions frozen;
  {
    // A session made after this copy would not be carried: no new ones,
    // and those under way are waited for.
    std::unique_lock lk(state_->table);
    state_->upgrading = true;
    state_->creations_done.wait(lk, [&] { return state_->creating == 0; });
    for (const auto& [id, s] : state_->sockets) sockets.push_back({id, s.listener, s.path});
    for (const auto& [id, h] : state_->sessions) handles.push_back(h);
    for (const auto& [id, e] : state_->sandboxes) frozen.sandboxes.emplace_back(id, e);
    frozen.next_session_id = state_->next_session_id;
  }
  // One session at a time; an error leaves `frozen`, closing all it holds.
  for (const auto& h : handles) {
    auto [tx, rx] = base::oneshot<FreezeReply>();
    if (!h.sender.send(command::Freeze{std::move(tx)})) continue;
    auto got = rx.wait_for(answer_limit);
    // A late answer finds the receiver gone and is closed by the session.
    if (std::holds_alternative<base::TimedOut>(got))
      throw base::errorf("session {} did not answer the freeze in time", h.id);
    if (std::holds_alternative<base::Closed>(got)) continue;
    auto& reply = std::get<FreezeReply>(got);
    if (auto* e = std::get_if<base::Error>(&reply)) throw e->context(fmt::format("freezing session {}", h.id));
    frozen.sessions.push_back(std::get<CarriedSession>(std::move(reply)));
  }
  for (const auto& s : sockets) {
    const int fd = base::with_context(fmt::format("session {}'s socket", s.id), [&] { return base::dup_fd(s.listener); });
    frozen.sockets.push_back(CarriedSocket{s.id, base::UniqueFd(fd), s.path});
  }
  return frozen;
}

boost::asio::awaitable<FrozenSessions> Registry::freeze_sessions_blocking(std::chrono::milliseconds answer_limit) const {
  return run_blocking<FrozenSessions>([self = *this, answer_limit] {
    try {
      return self.freeze_sessions(answer_limit);
    } catch (const base::Error&) {
      self.resume_sessions();
      throw;
    }
  });
}

void Registry::resume_sessions() const {
  std::vector<SessionHandle> handles;
  {
    std::lock_guard lk(state_->table);
    state_->upgrading = false;
    for (const auto& [id, h] : state_->sessions) handles.push_back(h);
  }
  for (const auto& h : handles) h.sender.send(command::Resume{});
}

void Registry::restore_sessions(FrozenSessions& carried) const {
  for (const auto& c : carried.sessions) {
    base::UniqueFd copy;
    try {
      copy = dup_above_stdio(c.snapshot_fd.get(), "dup of the snapshot");
    } catch (const base::Error& e) {
      throw e.context(fmt::format("session {}'s snapshot", c.id));
    }
    rewind_fd(copy.get());
    const std::vector<uint8_t> bytes = read_to_end(copy.get());
    base::with_context(fmt::format("session {}'s snapshot", c.id), [&] { check_snapshot(bytes); });
  }

  std::vector<CarriedSession> sessions = std::move(carried.sessions);
  std::vector<std::pair<uint64_t, SandboxEntry>> sandboxes = std::move(carried.sandboxes);
  carried.sessions.clear();
  carried.sandboxes.clear();
  // Held throughout: nothing serves clients yet, and no session is waited for.
  std::lock_guard lk(state_->table);
  state_->next_session_id = std::max(state_->next_session_id, carried.next_session_id);
  for (auto& c : sessions) {
    const uint64_t id = c.id;
    try {
      state_->sessions.insert_or_assign(id, restore_session(std::move(c), state_->events));
    } catch (const base::Error& e) {
      base::log::warn(registry_target, "session {} not restored: {}", id, e.one_line());
    }
  }
  for (auto& [id, entry] : sandboxes) {
    if (state_->sessions.count(id)) state_->sandboxes.insert_or_assign(id, std::move(entry));
  }
}

}  // namespace zezozuzizovu
