/*
 * Keeps the table of sessions with their sandboxes and sockets, and creates and kills sessions
 * through it. Copies of a Registry share one State, which is why the methods can be const and a
 * copy can be carried into blocking work. One mutex guards the table, the ids and the creation
 * count; another guards the socket handler and proxy hooks. Waiting for a child, calling hooks,
 * sending signals and deleting files happen with neither held.
 */
#include "session/registry.hpp"

#include "proto/session_info.hpp"
#include "session/blocking.hpp"
#include "session/sandboxed.hpp"
#include "session/session.hpp"
#include "session/registry_state.hpp"

#include <signal.h>

#include <filesystem>
#include <thread>

#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/process.hpp"
#include "core/log_targets.hpp"
#include "session/proxy_setup.hpp"
#include "proto/records.hpp"

namespace zezozuzizovu {

Registry::Registry() : state_(std::make_shared<State>()) {}

const SessionEvents& Registry::session_events() const { return state_->events; }

Registry new_registry() { return Registry(); }

// Returns a copy, so the caller uses the handle without the lock; the session may be unlisted
// meanwhile.
std::optional<SessionHandle> Registry::find_session(uint64_t id) const {
  std::lock_guard lk(state_->table);
  auto it = state_->sessions.find(id);
  if (it == state_->sessions.end()) return std::nullopt;
  return it->second;
}

std::vector<SessionInfo> Registry::list_session_infos() const {
  std::lock_guard lk(state_->table);
  std::vector<SessionInfo> out;
  out.reserve(state_->sessions.size());
  for (const auto& [id, h] : state_->sessions) out.push_back(h.info.get());
  fit_session_texts(out);
  return out;
}

namespace {

// Under the table lock.
std::optional<SandboxEntry> take_sandbox(std::map<uint64_t, SandboxEntry>& sandboxes, uint64_t id) {
  // The entry is moved out and erased in one step, so of two kills racing for the same id only one
  // gets the sandbox to end.
  auto it = sandboxes.find(id);
  if (it == sandboxes.end()) return std::nullopt;
  std::optional<SandboxEntry> out = std::move(it->second);
  sandboxes.erase(it);
  return out;
}

// Only through the pidfd taken when the init was reported: a bare id may
// have been reused by then.
void end_sandbox(const std::optional<SandboxEntry>& sandbox) {
  // A sandbox the session does not own is left running, as is one whose init was never reported
  // (pid 0) or has no open pidfd.
  if (!sandbox || sandbox->init_pid == 0 || !sandbox->owns_sandbox || !sandbox->init_pidfd || !*sandbox->init_pidfd)
    return;
  // A failed signal is ignored, as when the init has already exited.
  try {
    base::pidfd_send_signal(sandbox->init_pidfd->get(), SIGKILL);
  } catch (const base::Error&) {
  }
}

}  // namespace

bool Registry::kill_session(uint64_t id) const {
  // Comes before the lock below because it takes the table lock itself. It also runs for an id
  // that is not listed.
  remove_session_socket(id);
  std::optional<SessionHandle> handle;
  std::optional<SandboxEntry> sandbox;
  {
    std::lock_guard lk(state_->table);
    // The handle is copied and the session stays listed, so attach_sandbox can still store a
    // sandbox while the kill waits.
    if (auto it = state_->sessions.find(id); it != state_->sessions.end()) handle = it->second;
    sandbox = take_sandbox(state_->sandboxes, id);
  }
  if (handle) {
    handle->sender.send(command::KillChild{});
    // The session stays listed until its child is gone; the session thread
    // gives up on the child after its last grace period, so this wait ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kill_grace_ms + 2000);
    // Waits without the table lock, so lookups and other sessions go on meanwhile.
    if (!handle->sender.wait_gone(deadline))
      base::log::warn(log_target::registry, "session {}: still running after its kill; removed anyway", id);
    // Unlisting and the second look for a sandbox share one lock. A sandbox attached earlier is
    // found here; one that comes later finds no session, and attach_sandbox ends it.
    std::lock_guard lk(state_->table);
    state_->sessions.erase(id);
    // A sandbox reported while the kill waited is ended with it.
    if (!sandbox) sandbox = take_sandbox(state_->sandboxes, id);
  }
  end_sandbox(sandbox);
  // True means the session was listed, even if the wait ran out.
  return handle.has_value();
}

void Registry::set_sandbox_context(std::shared_ptr<const ferrowlight_sandbox::SandboxContext> context) const {
  std::lock_guard lk(state_->table);
  state_->sandbox_context = std::move(context);
}

// The caller shares ownership, so a context replaced during a creation stays alive until that
// creation is done with it.
std::shared_ptr<const ferrowlight_sandbox::SandboxContext> Registry::sandbox_context() const {
  std::lock_guard lk(state_->table);
  return state_->sandbox_context;
}

// With 7 stored this returns 7 and leaves 8. A creation that fails later does not give its id
// back.
uint64_t Registry::take_session_id() const {
  std::lock_guard lk(state_->table);
  return state_->next_session_id++;
}

uint64_t Registry::next_session_id() const {
  std::lock_guard lk(state_->table);
  return state_->next_session_id;
}

// Only ever raises the counter, so ids already handed out are not repeated: with 12 stored, 9
// leaves 12 and 20 gives 20.
void Registry::set_next_session_id(uint64_t next) const {
  std::lock_guard lk(state_->table);
  state_->next_session_id = std::max(state_->next_session_id, next);
}

void Registry::insert_session(SessionHandle handle, std::optional<SandboxEntry> sandbox) const {
  // Read before the handle is moved into the table.
  const uint64_t id = handle.id;
  std::lock_guard lk(state_->table);
  state_->sessions.insert_or_assign(id, std::move(handle));
  if (sandbox) state_->sandboxes.insert_or_assign(id, std::move(*sandbox));
}

void Registry::attach_sandbox(uint64_t id, SandboxEntry sandbox) const {
  {
    std::lock_guard lk(state_->table);
    // Check and insert share one lock, so a kill cannot unlist the session between them.
    if (state_->sessions.contains(id)) {
      state_->sandboxes.insert_or_assign(id, std::move(sandbox));
      return;
    }
  }
  // Killed while it started: the kill found no init to end.
  end_sandbox(sandbox);
}

// Drops the entries without signalling anything; the socket entry is left to
// remove_session_socket.
void Registry::forget_session(uint64_t id) const {
  std::lock_guard lk(state_->table);
  state_->sessions.erase(id);
  state_->sandboxes.erase(id);
}

std::optional<SandboxEntry> Registry::find_sandbox(uint64_t id) const {
  std::lock_guard lk(state_->table);
  auto it = state_->sandboxes.find(id);
  if (it == state_->sandboxes.end()) return std::nullopt;
  return it->second;
}

void Registry::insert_socket(uint64_t id, SocketEntry entry) const {
  std::lock_guard lk(state_->table);
  state_->sockets.insert_or_assign(id, std::move(entry));
}

SessionInfo Registry::create_session(const std::vector<std::string>& argv, uint16_t cols, uint16_t rows,
                                     const std::optional<std::string>& cwd, const SessionOptions& options,
                                     uint64_t booker) const {
  {
    // The upgrade check and the count share one lock, so nothing holding that lock sees a creation
    // that passed the check but is not counted.
    std::lock_guard lk(state_->table);
    if (state_->upgrading) throw base::Error("upgrade in progress");
    ++state_->creating;
  }
  CreationDone done{*state_};
  const uint64_t id = take_session_id();
  if (auto sandbox = sandbox_context())
    return create_sandboxed_session(*this, *sandbox, id, argv, cols, rows, cwd, options, state_->events, booker);
  ChildSpec spec;
  spec.argv = argv;
  spec.cwd = cwd;
  spec.id = id;
  spec.cols = cols;
  spec.rows = rows;
  spec.booker = booker;
  std::optional<SessionHandle> handle;
  // The proxy setup is inside the try as well, so access granted before a failed spawn is revoked
  // by the cleanup.
  try {
    if (auto proxy = session_proxy_setup(id, options.github_profiles, true))
      spec.env.insert(spec.env.end(), proxy->env.begin(), proxy->env.end());
    // Listed before Created goes out: a listener that looks it up then finds it.
    handle = spawn_session_child(spec, state_->events,
                                 [this](const SessionHandle& h) { insert_session(h, std::nullopt); });
  } catch (...) {
    // The callback may have listed the session before the failure; if not, the erase does nothing.
    forget_session(id);
    remove_session_socket(id);
    throw;
  }
  // Read from the handle, not the table, so it works even if the session has been killed since.
  return handle->info.get();
}

boost::asio::awaitable<bool> Registry::kill_session_blocking(uint64_t id) const {
  return run_blocking<bool>([self = *this, id] { return self.kill_session(id); });
}

boost::asio::awaitable<SessionInfo> Registry::create_session_blocking(std::vector<std::string> argv, uint16_t cols,
                                                                      uint16_t rows, std::optional<std::string> cwd,
                                                                      SessionOptions options, uint64_t booker) const {
  // The parameters end when this function returns, which can be before the work runs, so the
  // lambda owns its arguments and a copy of the registry.
  return run_blocking<SessionInfo>([self = *this, argv = std::move(argv), cols, rows, cwd = std::move(cwd),
                                    options = std::move(options), booker] {
    return self.create_session(argv, cols, rows, cwd, options, booker);
  });
}

void Registry::set_session_socket_handler(SessionSocketHandler handler) const {
  std::lock_guard lk(state_->handler_mu);
  state_->socket_handler = std::move(handler);
}

void Registry::set_proxy_hooks(SessionProxyHooks hooks) const {
  std::lock_guard lk(state_->handler_mu);
  // The hooks are replaced as a whole and never changed in place, so a caller still holding the
  // old set can finish with it.
  state_->proxy_hooks = std::make_shared<const SessionProxyHooks>(std::move(hooks));
}

std::shared_ptr<const SessionProxyHooks> Registry::proxy_hooks() const {
  std::lock_guard lk(state_->handler_mu);
  return state_->proxy_hooks;
}

std::optional<SessionProxySetup> Registry::session_proxy_setup(uint64_t id, std::vector<std::string> profiles,
                                                               bool on_host) const {
  const auto hooks = proxy_hooks();
  // An empty hook counts as no hook, since calling an empty std::function throws. The hook itself
  // runs with no registry lock held.
  if (!hooks || !hooks->setup) return std::nullopt;
  return hooks->setup(id, std::move(profiles), on_host);
}

std::optional<std::string> Registry::github_login() const {
  const auto hooks = proxy_hooks();
  if (!hooks || !hooks->login) return std::nullopt;
  return hooks->login();
}

void Registry::remove_session_socket(uint64_t id) const {
  // Access is revoked even when the session has no socket entry.
  if (const auto hooks = proxy_hooks(); hooks && hooks->revoke) hooks->revoke(id);
  std::optional<SocketEntry> entry;
  {
    std::lock_guard lk(state_->table);
    if (auto it = state_->sockets.find(id); it != state_->sockets.end()) {
      entry = std::move(it->second);
      state_->sockets.erase(it);
    }
  }
  if (!entry) return;
  // The task is stopped before its path is deleted.
  if (entry->task.stop) entry->task.stop();
  std::error_code ec;
  // Does not follow links, so a link to a directory is removed as a link and its target keeps its
  // contents.
  const auto st = std::filesystem::symlink_status(entry->path, ec);
  if (ec) return;
  if (std::filesystem::is_directory(st)) std::filesystem::remove_all(entry->path, ec);
  else std::filesystem::remove(entry->path, ec);
}

}  // namespace zezozuzizovu
