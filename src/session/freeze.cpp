// Freezing every session for an upgrade, resuming them when it does not
// happen, and rebuilding them from what the upgrade carried.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/process.hpp"
#include "base/syscall.hpp"
#include "base/thread.hpp"
#include "proto/session_info.hpp"
#include "session/blocking.hpp"
#include "session/registry.hpp"
#include "session/actor.hpp"
#include "session/registry_state.hpp"
#include "core/log_targets.hpp"
#include "session/restore.hpp"

namespace zezozuzizovu {

CarriedSession::CarriedSession() = default;
CarriedSession::CarriedSession(CarriedSession&&) noexcept = default;
CarriedSession& CarriedSession::operator=(CarriedSession&&) noexcept = default;
CarriedSession::~CarriedSession() = default;

namespace {

// The whole snapshot into `out` (its room kept from one snapshot to the
// next), read from the start without moving the descriptor's offset.
void read_snapshot(int fd, std::vector<uint8_t>& out) {
  struct stat st {};
  if (::fstat(fd, &st) < 0) throw base::Error(base::os_error_text(errno));
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // At the stated size, a small read tells the end from a file that grew,
  // without copying the whole snapshot into a larger buffer.
  uint8_t probe[4096];
  for (;;) {
    const bool full = got == out.size();
    uint8_t* into = full ? probe : out.data() + got;
    const size_t room = full ? sizeof probe : out.size() - got;
    const ssize_t n = base::retry_eintr([&] { return ::pread(fd, into, room, static_cast<off_t>(got)); });
    if (n < 0) {
      throw base::Error(base::os_error_text(errno));
    }
    if (n == 0) break;
    if (full) out.insert(out.end(), probe, probe + n);
    got += static_cast<size_t>(n);
  }
  out.resize(got);
}

// Decoded from the read buffer itself: fresh memory is what a decode
// costs most, so the bytes are neither copied again nor read into a new
// buffer for every snapshot.
vt::TerminalPtr decode_snapshot(int snapshot_fd, std::vector<uint8_t>& buffer) {
  read_snapshot(snapshot_fd, buffer);
  vt::SnapshotDecoder* d = nullptr;
  int r = vt::snapshot_decoder_borrow(&d, buffer.data(), buffer.size(), 0);
  if (r != vt::SUCCESS) throw base::Error({"snapshot decoder", vt_error_text(r)});
  vt::SnapshotDecoderPtr decoder(d);
  vt::Terminal* t = nullptr;
  r = vt::snapshot_decode_terminal(decoder.get(), &t);
  if (r != vt::SUCCESS) throw base::Error({"snapshot decode", vt_error_text(r)});
  return vt::TerminalPtr(t);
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

// Every snapshot is decoded before any session is restored, so an
// undecodable one still lets the upgrade fall back; they are decoded side by
// side because this is most of the pause an upgrade makes.
std::vector<vt::TerminalPtr> decode_carried_snapshots(const std::vector<CarriedSession>& sessions) {
  const size_t n = sessions.size();
  std::vector<vt::TerminalPtr> screens(n);
  std::vector<std::optional<base::Error>> errors(n);
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::vector<uint8_t> buffer;
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        screens[i] = decode_snapshot(sessions[i].snapshot_fd.get(), buffer);
      } catch (const base::Error& e) {
        errors[i] = e.context(fmt::format("session {}'s snapshot", sessions[i].id));
      }
    }
  };
  const size_t workers = std::min<size_t>(n, base::usable_cores());
  std::vector<std::thread> threads;
  try {
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer helpers only makes it slower.
  }
  work();
  for (auto& t : threads) t.join();
  for (auto& e : errors) {
    if (e) throw *e;
  }
  return screens;
}

SessionHandle restore_session(CarriedSession c, vt::TerminalPtr screen, const SessionEvents& events) {
  // An exited session whose PTY was done needs none (an older daemon may
  // still have carried it). Otherwise the old process cleared
  // close-on-exec for the exec.
  if (c.exit_announced && c.pty_closed) c.pty_fd.reset();
  else base::set_cloexec(c.pty_fd.get(), true);
  c.snapshot_fd.reset();

  base::Watch<SessionInfo> watch(*c.info);
  auto [sender, receiver] = make_session_channel();
  auto master = std::make_shared<base::UniqueFd>(std::move(c.pty_fd));
  const auto pid = static_cast<pid_t>(c.child_pid);

  return starting_threads([&] {
    std::optional<PtyReader> reader;
    if (!c.pty_closed) reader = spawn_pty_reader(c.id, master, sender, 1);
    base::UniqueFd pidfd;
    if (!c.pending_exit && !c.exit_announced) {
      // Not reaped yet, so the id is still our child's; the pidfd is taken
      // before the waiter can reap it.
      try {
        pidfd = base::pidfd_open(pid);
      } catch (const base::Error& e) {
        base::log::debug(log_target::registry, "session {}: {}", c.id, e.one_line());
      }
      // With a pidfd the session thread reaps the child; without, a thread
      // of its own waits for it.
      if (!pidfd) spawn_pty_waiter(c.id, pid, sender);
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
                       .cols = c.info->cols,
                       .rows = c.info->rows,
                       .terminal = std::move(screen),
                       .restored = true,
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
  // Every session is asked at once and freezes on its own thread; the
  // answers are then taken in id order. An error leaves `frozen`, closing
  // all it holds; sessions that answer later find the receiver gone and
  // close what they made.
  std::vector<std::optional<base::OneshotReceiver<FreezeReply>>> answers;
  answers.reserve(handles.size());
  for (const auto& h : handles) {
    auto [tx, rx] = base::oneshot<FreezeReply>();
    if (h.sender.send(command::Freeze{std::move(tx)})) answers.emplace_back(std::move(rx));
    else answers.emplace_back(std::nullopt);
  }
  const auto deadline = std::chrono::steady_clock::now() + answer_limit;
  for (size_t i = 0; i < handles.size(); ++i) {
    if (!answers[i]) continue;
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    auto got = answers[i]->wait_for(left);
    if (std::holds_alternative<base::TimedOut>(got))
      throw base::errorf("session {} did not answer the freeze in time", handles[i].id);
    if (std::holds_alternative<base::Closed>(got)) continue;
    auto& reply = std::get<FreezeReply>(got);
    if (auto* e = std::get_if<base::Error>(&reply)) throw e->context(fmt::format("freezing session {}", handles[i].id));
    frozen.sessions.push_back(std::move(*std::get<std::shared_ptr<CarriedSession>>(reply)));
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
  std::vector<vt::TerminalPtr> screens = decode_carried_snapshots(carried.sessions);
  restore_sessions(carried, std::move(screens));
}

void Registry::restore_sessions(FrozenSessions& carried, std::vector<vt::TerminalPtr> screens) const {
  FL_INVARIANT(screens.size() == carried.sessions.size(), "every carried session has its decoded screen");
  std::vector<CarriedSession> sessions = std::move(carried.sessions);
  std::vector<std::pair<uint64_t, SandboxEntry>> sandboxes = std::move(carried.sandboxes);
  carried.sessions.clear();
  carried.sandboxes.clear();
  // Held throughout: nothing serves clients yet, and no session is waited for.
  std::lock_guard lk(state_->table);
  state_->next_session_id = std::max(state_->next_session_id, carried.next_session_id);
  for (size_t i = 0; i < sessions.size(); ++i) {
    const uint64_t id = sessions[i].id;
    try {
      state_->sessions.insert_or_assign(id, restore_session(std::move(sessions[i]), std::move(screens[i]), state_->events));
    } catch (const base::Error& e) {
      base::log::warn(log_target::registry, "session {} not restored: {}", id, e.one_line());
    }
  }
  for (auto& [id, entry] : sandboxes) {
    if (state_->sessions.count(id)) state_->sandboxes.insert_or_assign(id, std::move(entry));
  }
}

}  // namespace zezozuzizovu
