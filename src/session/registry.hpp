#pragma once
// The daemon's table of live sessions: ids that are never reused, one
// handle per session, the sandbox and socket records of each, and the
// session-event broadcast. The table lock is held only for map updates,
// never while waiting for a session.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/fd.hpp"
#include "proto/fwd.hpp"
#include "session/fwd.hpp"

namespace vt {
struct Terminal;
struct TerminalDeleter;
}
namespace ferrowlight_sandbox {
struct SandboxContext;
}

namespace zezozuzizovu {

using SessionInfo = ferrowlight_proto::SessionInfo;
using SessionOptions = ferrowlight_proto::SessionOptions;

// The executable whose `sandbox-join` form a join starts, and the command
// a join with no command runs (the first agent's).
struct JoinSettings {
  std::string executable;
  std::vector<std::string> default_command;
};

// The task serving one session socket, as the daemon's handler starts it.
struct SocketTask {
  std::function<void()> stop;
};
using SessionSocketHandler = std::function<SocketTask(uint64_t session, base::UniqueFd listener)>;

struct SocketEntry {
  std::string path;
  SocketTask task;
  int listener = -1;  // owned by the task; kept so a hand-over can carry it
};

// How long a freeze waits for the sessions' answers: longer than a
// session's own bound on stopping its PTY reader, so only a session that
// is stuck runs into it.
inline constexpr std::chrono::milliseconds freeze_answer_limit = std::chrono::seconds(15);

class Registry {
 public:
  // Empty, next id 1, a fresh broadcast of 1024 slots.
  Registry();

  std::optional<SessionHandle> find_session(uint64_t id) const;
  // One current SessionInfo per session, in ascending id order.
  std::vector<SessionInfo> list_session_infos() const;
  // Removes the session and hangs its child up; true when it was there.
  // Blocks until the session's child is gone (a few grace periods at most).
  bool kill_session(uint64_t id) const;
  boost::asio::awaitable<bool> kill_session_blocking(uint64_t id) const;

  // Starts `argv` (empty: the user's shell) on a new PTY on the host; its
  // screen is booked in the share of `booker` (the viewer id of the
  // connection that asked; 0 none).
  SessionInfo create_session(const std::vector<std::string>& argv, uint16_t cols, uint16_t rows,
                             const std::optional<std::string>& cwd, const SessionOptions& options,
                             uint64_t booker = 0) const;
  // The same from asynchronous code: the blocking part runs on a thread of
  // its own while the caller's coroutine waits.
  boost::asio::awaitable<SessionInfo> create_session_blocking(std::vector<std::string> argv, uint16_t cols,
                                                              uint16_t rows, std::optional<std::string> cwd,
                                                              SessionOptions options, uint64_t booker = 0) const;

  const SessionEvents& session_events() const;

  void set_session_socket_handler(SessionSocketHandler handler) const;
  // Binds a listening socket at `path` and hands it to the installed
  // handler; false (nothing bound) when no handler is installed.
  bool bind_session_socket(uint64_t id, const std::string& path) const;
  // Hands an open listener to the handler and records it; owns `listener`
  // (closed on failure).
  void accept_on_session_socket(uint64_t id, base::UniqueFd listener, const std::string& path) const;
  // The path removed with the session's socket (a sandboxed session's whole
  // run folder rather than the socket file).
  void set_session_socket_path(uint64_t id, std::string path) const;

  // What joins need from the sandbox set-up; absent while sessions run
  // without sandboxes, and then joins are refused.
  void set_join_settings(std::optional<JoinSettings> settings) const;
  // A new session whose command (empty: the default agent's) runs inside
  // the sandbox of session `target`.
  SessionInfo join_sandbox(uint64_t target, const std::vector<std::string>& command, uint16_t cols,
                           uint16_t rows, uint64_t booker = 0) const;
  boost::asio::awaitable<SessionInfo> join_sandbox_blocking(uint64_t target, std::vector<std::string> command,
                                                            uint16_t cols, uint16_t rows, uint64_t booker = 0) const;
  // Forgets the session's socket and proxy credentials, stops the socket's
  // task and deletes its path.
  void remove_session_socket(uint64_t id) const;

  // Set once at start-up when the daemon runs GitHub access.
  void set_proxy_hooks(SessionProxyHooks hooks) const;
  // The proxy set-up for a new session; none without GitHub access.
  std::optional<SessionProxySetup> session_proxy_setup(uint64_t id, std::vector<std::string> profiles,
                                                       bool on_host) const;
  std::optional<std::string> github_login() const;

  // Asks every session at once to stop reading its PTY and hand over a
  // snapshot, and waits for all of them (`answer_limit` in all). On any
  // failure everything collected is closed; the sessions stay frozen until
  // resume_sessions.
  FrozenSessions freeze_sessions(std::chrono::milliseconds answer_limit = freeze_answer_limit) const;
  // The same from asynchronous code; resumes every session when it fails.
  boost::asio::awaitable<FrozenSessions> freeze_sessions_blocking(
      std::chrono::milliseconds answer_limit = freeze_answer_limit) const;
  // Lets every session read its PTY again, and sessions be created again.
  void resume_sessions() const;
  // After a hand-over: checks every carried snapshot first (an error leaves
  // the registry and `carried` as they were), then takes the sessions and
  // sandbox entries out of `carried` and puts them back under their ids.
  // The sockets stay in `carried` for restore_session_sockets.
  void restore_sessions(FrozenSessions& carried) const;
  // The same with the screens already decoded by decode_carried_snapshots
  // (session/restore.hpp), one for each carried session in order.
  void restore_sessions(FrozenSessions& carried,
                        std::vector<std::unique_ptr<vt::Terminal, vt::TerminalDeleter>> screens) const;

  // A daemon that sandboxes its sessions sets this once, before the first
  // creation; from then on every session gets a sandbox of its own.
  void set_sandbox_context(std::shared_ptr<const ferrowlight_sandbox::SandboxContext> context) const;
  std::shared_ptr<const ferrowlight_sandbox::SandboxContext> sandbox_context() const;

  // Seams for sandboxed creation, joining and restore.
  uint64_t take_session_id() const;
  void insert_session(SessionHandle handle, std::optional<SandboxEntry> sandbox) const;
  // The sandbox of a listed session, once its init is known; one whose
  // session has been removed meanwhile is ended instead.
  void attach_sandbox(uint64_t id, SandboxEntry sandbox) const;
  // A creation that failed after its session was listed.
  void forget_session(uint64_t id) const;
  std::optional<SandboxEntry> find_sandbox(uint64_t id) const;
  void insert_socket(uint64_t id, SocketEntry entry) const;
  uint64_t next_session_id() const;
  // After a hand-over: ids continue from the carried value.
  void set_next_session_id(uint64_t next) const;

 private:
  // A copy of the installed hooks, taken under their lock.
  std::shared_ptr<const SessionProxyHooks> proxy_hooks() const;
  struct State;
  struct CreationDone;
  std::shared_ptr<State> state_;
};

Registry new_registry();

}  // namespace zezozuzizovu
