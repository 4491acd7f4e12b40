// Session sockets, and sessions that run inside another session's sandbox.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "proto/session_info.hpp"
#include "session/blocking.hpp"
#include "session/registry.hpp"
#include "session/session.hpp"
#include "session/registry_state.hpp"

namespace zezozuzizovu {

namespace fs = std::filesystem;

namespace {

// The variable through which a joined child learns its own session's socket; join_sandbox replaces
// the value copied from the target.
constexpr std::string_view socket_env = "DUNECELL_SOCKET";

// Both path checks come before the copy: the length check keeps one zeroed byte as terminator, so
// with Linux's 108-byte sun_path the longest path is 107 bytes. An embedded NUL would end the name
// early, and a leading one would name an abstract socket.
base::UniqueFd listen_at(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw base::Error("the path is too long for a Unix socket");
  if (path.find('\0') != std::string::npos) throw base::Error("the path holds a NUL byte");
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw base::os_error("socket");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) throw base::os_error("bind");
  if (::listen(fd.get(), SOMAXCONN) < 0) throw base::os_error("listen");
  return fd;
}

// Words are put together without quoting, so {"a b", "c"} gives "a b c" and can't be split back.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

// Returns false, with nothing touched, when no handler is installed. The lock is dropped before
// accept_on_session_socket, which takes it again and throws if the handler has gone meanwhile.
bool Registry::bind_session_socket(uint64_t id, const std::string& path) const {
  {
    std::lock_guard lk(state_->handler_mu);
    if (!state_->socket_handler) return false;
  }
  std::error_code ec;
  // bind fails on a path that exists, so a leftover socket file goes first. A removal error is
  // ignored here, since bind then reports the trouble.
  fs::remove(path, ec);
  base::UniqueFd fd;
  try {
    fd = listen_at(path);
  } catch (const base::Error& e) {
    throw e.context(fmt::format("binding the session socket {}", path));
  }
  accept_on_session_socket(id, std::move(fd), path);
  return true;
}

// Takes handler_mu before table; code needing both must keep that order. The handler runs under
// handler_mu but without table held.
void Registry::accept_on_session_socket(uint64_t id, base::UniqueFd listener, const std::string& path) const {
  std::lock_guard hk(state_->handler_mu);
  if (!state_->socket_handler) throw base::Error("no session socket handler");
  // Reading the flags first keeps the others set. O_NONBLOCK belongs to the open file description,
  // so duplicates of the listener share it.
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) < 0) throw base::os_error("O_NONBLOCK");
  const int number = listener.get();
  SocketTask task = (*state_->socket_handler)(id, std::move(listener));
  std::lock_guard lk(state_->table);
  state_->sockets.insert_or_assign(id, SocketEntry{path, std::move(task), number});
}

// Changes only the recorded path, not the file on disk; an id without a socket is ignored.
void Registry::set_session_socket_path(uint64_t id, std::string path) const {
  std::lock_guard lk(state_->table);
  if (auto it = state_->sockets.find(id); it != state_->sockets.end()) it->second.path = std::move(path);
}

void Registry::set_join_settings(std::optional<JoinSettings> settings) const {
  std::lock_guard lk(state_->table);
  state_->join = std::move(settings);
}

// Copies what it needs under the lock, then binds and spawns without it. With target 3 and next id
// 7, session 7 gets session-7.sock in the directory of session 3's socket.
SessionInfo Registry::join_sandbox(uint64_t target, const std::vector<std::string>& command, uint16_t cols,
                                   uint16_t rows, uint64_t booker) const {
  std::optional<JoinSettings> settings;
  SandboxEntry entry;
  uint64_t id = 0;
  {
    // The upgrade check and the creating count share one hold of the lock, so no change made under
    // it can fall between them.
    std::lock_guard lk(state_->table);
    settings = state_->join;
    if (!settings) throw base::Error("session sandboxing is disabled");
    if (state_->upgrading) throw base::Error("upgrade in progress");
    auto s = state_->sessions.find(target);
    if (s == state_->sessions.end()) throw base::Error("target session does not exist");
    if (s->second.info.get().exited) throw base::Error("target session has exited");
    auto b = state_->sandboxes.find(target);
    if (b == state_->sandboxes.end()) throw base::Error("target session has no sandbox");
    entry = b->second;
    // The id is spent even when the join fails later.
    id = state_->next_session_id++;
    ++state_->creating;
  }
  CreationDone done{*state_};

  const std::vector<std::string> words = command.empty() ? settings->default_command : command;
  // For init 4242, workspace_inside /work and command {"ls", "-l"} the arguments are sandbox-join
  // 4242 --cd /work -- ls -l; the "--" keeps the command's words apart from the options.
  std::vector<std::string> argv{settings->executable, "sandbox-join", std::to_string(entry.init_pid), "--cd",
                                entry.workspace_inside, "--"};
  argv.insert(argv.end(), words.begin(), words.end());
  auto env = entry.env;

  std::optional<std::string> target_path;
  {
    // Only the path is copied under the lock, because binding the new socket takes table again.
    std::lock_guard lk(state_->table);
    if (auto it = state_->sockets.find(target); it != state_->sockets.end()) target_path = it->second.path;
  }
  if (target_path) {
    std::error_code ec;
    // The recorded path may be a directory or a socket file; /x and /x/session-3.sock both give
    // /x.
    const fs::path dir = fs::is_directory(*target_path, ec) ? fs::path(*target_path) : fs::path(*target_path).parent_path();
    const std::string name = fmt::format("session-{}.sock", id);
    if (bind_session_socket(id, (dir / name).string())) {
      // The list doesn't rule out duplicate names, so the target's entry is erased before the new
      // one is added.
      std::erase_if(env, [](const auto& p) { return p.first == socket_env; });
      env.emplace_back(std::string(socket_env), "/run/dunecell/" + name);
    }
  }

  SandboxEntry mine = entry;
  // Must be copied before env is moved into the spec below.
  mine.env = env;
  mine.owns_sandbox = false;
  ChildSpec spec;
  spec.sandbox = target;
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  spec.cwd = entry.workspace;
  spec.command_text = joined(words);
  spec.profile = entry.profile;
  spec.id = id;
  spec.cols = cols;
  spec.rows = rows;
  spec.clear_env = true;
  spec.booker = booker;
  try {
    // The callback moves `mine` away, so it can serve one insertion only.
    auto handle = spawn_session_child(spec, state_->events,
                                      [&](const SessionHandle& h) { insert_session(h, std::move(mine)); });
    return handle.info.get();
  } catch (...) {
    // The failure may come before or after the insertion, so session and socket are both undone by
    // id.
    forget_session(id);
    remove_session_socket(id);
    throw;
  }
}

boost::asio::awaitable<SessionInfo> Registry::join_sandbox_blocking(uint64_t target, std::vector<std::string> command,
                                                                    uint16_t cols, uint16_t rows, uint64_t booker) const {
  // The work owns copies of the registry object and the words, so it doesn't depend on the
  // caller's while it runs.
  return run_blocking<SessionInfo>([self = *this, target, command = std::move(command), cols, rows, booker] {
    return self.join_sandbox(target, command, cols, rows, booker);
  });
}

}  // namespace zezozuzizovu
