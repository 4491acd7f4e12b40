#pragma once
// The session thread's own state, shared by the files that handle its
// messages. Nothing here is touched by another thread.
#include <deque>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/watch.hpp"
#include "session/frozen.hpp"
#include "session/session.hpp"
#include "session/pty.hpp"
#include "session/pane.hpp"
#include "vt/vt.hpp"
#include "session/events.hpp"

namespace zezozuzizovu {

// How long and how much a restored session keeps for its carried viewers.
inline constexpr uint64_t since_hand_over_bytes = viewer_budget_bytes / 2;
inline constexpr auto since_hand_over_wait = std::chrono::seconds(20);

struct SessionActor {
  uint64_t id = 0;
  vt::TerminalPtr terminal;
  std::deque<SessionEvent> pending_events;
  std::shared_ptr<base::UniqueFd> master;
  std::unique_ptr<PtyWriter> writer;
  base::Watch<SessionInfo> info;
  SessionEvents events;
  SessionReceiver receiver;  // lends senders to restarted readers
  std::optional<PtyReader> reader;
  uint64_t next_reader_generation = 1;
  std::chrono::milliseconds freeze_wait{};
  std::map<uint64_t, ViewerRecord> viewers;
  // Writable viewers dropped for lagging that have not left: keys they sent
  // before their next attach still count, as they never knew of the drop.
  std::set<uint64_t> lagged_writers;
  std::optional<uint64_t> controller;
  uint64_t output_offset = 0;
  pid_t child_pid = 0;
  base::UniqueFd child_pidfd;
  std::optional<PendingExit> pending_exit;
  bool exit_announced = false;
  bool pty_closed = false;
  bool frozen = false;  // a freeze stopped the reader; only a Resume restarts it
  // A resize that came while frozen: the carried size and snapshot must
  // stay what the freeze took, so it waits for the resume.
  std::optional<std::pair<uint64_t, WindowSize>> held_resize;
  // After an upgrade, for the viewers it carried: the screen as the
  // session came (screen only) and the output since, kept for a while.
  struct SinceHandOver {
    Bytes screen;
    // The same screen painted, for a viewer the daemon paints for; null
    // when it could not be painted.
    Bytes painted;
    uint64_t offset = 0;
    std::vector<Bytes> chunks;
    uint64_t bytes = 0;
    std::chrono::steady_clock::time_point until;
  };
  std::optional<SinceHandOver> since_hand_over;
  // Viewers' terminals the daemon holds, whose keys this thread reads.
  std::vector<command::WatchTerminal> terminals;
  std::vector<int> poll_fds;  // reused for every wait
  // A viewer that is waited for is past the budget: the PTY is not read,
  // and the chunks handled meanwhile are not given back to the reader.
  bool output_held = false;
  uint64_t held_pty_bytes = 0;

  SessionActor(base::Watch<SessionInfo> info, SessionEvents events, SessionReceiver receiver)
      : info(std::move(info)), events(std::move(events)), receiver(std::move(receiver)) {}
};

// Terminal set-up (session/terminal.cpp).
// A new session's terminal, its screen booked for `booker` (the viewer id
// of the connection that asked for the size; 0 none); refused with the
// budget's or the share's text when its screen does not fit.
vt::TerminalPtr new_session_terminal(uint16_t cols, uint16_t rows, uint64_t booker = 0);
// Why a screen of this size is refused.
std::string screen_budget_refusal(uint16_t cols, uint16_t rows);
// Why a screen of this size is refused to `booker`: past its share.
std::string screen_share_refusal(uint16_t cols, uint16_t rows, uint64_t booker);
void apply_terminal_limits(vt::Terminal* terminal);
void setup_terminal_callbacks(SessionActor& actor);
// Queues bytes for the program; logs once while input is being refused.
void write_to_pty(SessionActor& actor, std::span<const uint8_t> bytes);
std::string vt_error_text(int result);

// Viewers, control and resize (session/viewers.cpp).
// Opens the controller's input gate when its keys need nothing of the
// session thread; shuts every gate (the child's exit is announced).
void open_controller_gate(SessionActor& actor);
void shut_input_gates(SessionActor& actor);
void deliver_output(SessionActor& actor, uint64_t offset, Bytes chunk);
// Lets the PTY be read again once every viewer waited for has taken half
// its budget (or has gone); `always` lets it go whatever they hold.
void check_output_held(SessionActor& actor, bool always = false);
// How often a session whose output is held looks whether it may go on.
inline constexpr auto output_held_poll = std::chrono::milliseconds(2);
void fan_out_session_event(SessionActor& actor, const SessionEvent& event);
void attach_viewer(SessionActor& actor, ViewerRecord record);
void detach_viewer(SessionActor& actor, uint64_t viewer);
// A held terminal's keys (session/viewers.cpp): read once it is readable.
void read_watched_terminal(SessionActor& actor, size_t index);
void watch_terminal(SessionActor& actor, command::WatchTerminal watch);
void unwatch_terminal(SessionActor& actor, uint64_t viewer);
void viewer_input(SessionActor& actor, std::vector<uint8_t> bytes, uint64_t viewer);
// Why the size was refused, or "" when it was taken or kept for later.
std::string viewer_resize(SessionActor& actor, uint64_t viewer, const WindowSize& size);
void take_control(SessionActor& actor, uint64_t viewer);
void set_controller(SessionActor& actor, uint64_t viewer);
// The size `booker` asked for; why it was refused, or "".
std::string resize_session(SessionActor& actor, uint16_t cols, uint16_t rows, uint16_t pixel_width,
                           uint16_t pixel_height, uint64_t booker);
// The terminal snapshot in memory; nullopt (with the library's code in
// *result) when it cannot be written.
std::optional<std::vector<uint8_t>> snapshot_bytes(const vt::Terminal* terminal, int* result,
                                                 bool screen_only = false);
// The recorded output, or empty when it does not fit in 65,536 bytes.
std::string recorded_text(const vt::Terminal* terminal);


}  // namespace zezozuzizovu
