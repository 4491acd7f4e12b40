#pragma once
// Terminal sessions: starting a session's child on a PTY, and the session
// thread that owns its terminal, its PTY master and its viewers. Everything
// else reaches a session through its channel (session/channel.hpp).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "session/channel.hpp"
#include "session/events.hpp"
#include "session/frozen.hpp"
#include "session/limits.hpp"
#include "session/pty.hpp"
#include "vt/handles.hpp"

namespace zezozuzizovu {

// What session creation (and joining a sandbox) asks for.
struct ChildSpec {
  std::optional<uint64_t> sandbox;
  std::vector<std::string> argv;  // empty: the user's shell
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
  std::optional<std::string> command_text;
  std::optional<std::string> profile;
  uint64_t id = 0;
  uint16_t cols = 80;
  uint16_t rows = 24;
  bool clear_env = false;
  // Given to the child as its descriptor 3; the caller keeps it open until
  // the spawn returns. -1: none.
  int descriptor3 = -1;
  // Whose share of the memory budget the screen is booked in (a viewer id).
  uint64_t booker = 0;
};

// A killed child gets SIGHUP, then SIGTERM, then SIGKILL, this far apart.
inline constexpr int kill_grace_ms = 1000;

// The program a ChildSpec starts: argv[0], else $SHELL, else "/bin/sh".
std::string session_program(const ChildSpec& spec);
// The child's environment as the child start builds it on top of the
// starting one (the daemon's own, or empty with clear_env).
std::vector<std::pair<std::string, std::string>> session_env(const ChildSpec& spec);
// The SessionInfo a new session starts with.
SessionInfo initial_session_info(const ChildSpec& spec);

// Called with the new session's handle just before Created goes out, so a
// listener that looks the session up on Created finds it.
using SessionPublish = std::function<void(const SessionHandle&)>;

// Opens a PTY, starts the child on the launcher thread and starts the
// session's threads; announces Created on `events`. Blocks the caller while
// the launcher starts the child.
SessionHandle spawn_session_child(const ChildSpec& spec, const SessionEvents& events,
                                  const SessionPublish& publish = {});

// Sizes every session accepts: at least 2x1, at most the emulator's maximum.
uint16_t clamp_cols(uint16_t cols);
uint16_t clamp_rows(uint16_t rows);

// What a session thread starts with. A fresh session has no snapshot; a
// restored one brings its snapshot bytes and the carried state.
inline constexpr std::chrono::milliseconds default_freeze_wait{10'000};

struct SessionStart {
  uint64_t id = 0;
  SessionReceiver receiver;
  std::shared_ptr<base::UniqueFd> master;
  base::Watch<SessionInfo> info;
  SessionEvents events;
  std::optional<PtyReader> reader;  // absent when the PTY had already closed
  uint64_t next_reader_generation = 1;
  pid_t child_pid = 0;
  base::UniqueFd child_pidfd;  // signals go through it, never through the bare id
  uint16_t cols = 80;
  uint16_t rows = 24;
  // The screen: made before the child starts (a screen the memory budget
  // has no room for refuses the session), or decoded from the carried
  // snapshot of a restored session. Empty: the thread makes one.
  vt::TerminalPtr terminal;
  bool restored = false;  // the terminal came from a hand-over
  uint64_t output_offset = 0;
  std::optional<PendingExit> pending_exit;
  bool exit_announced = false;
  bool pty_closed = false;
  // How long a freeze waits for the PTY reader to stop.
  std::chrono::milliseconds freeze_wait = default_freeze_wait;
};


// Starts the thread "session-{id}".
void spawn_session_thread(SessionStart start);

}  // namespace zezozuzizovu
