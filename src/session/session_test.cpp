/*
 * Starts real shell children on PTYs, drives their sessions with commands through the handle's
 * sender, and checks the results. Those come back by separate routes, the broadcast events, each
 * viewer's own queue and the watched SessionInfo, so a test waits on each route it reads. Many
 * scripts begin with "read x": the test first waits for ControllerChanged, which shows that its
 * viewer is attached, and then sends the newline that lets the child print, so the output is known
 * from its first byte. A session outlives its child's exit, so tests that start one send KillChild
 * at the end. A few tests need no child and check the session info, the channel's byte limit or
 * the trimming of session lists alone.
 */
#include "proto/session_event.hpp"
#include "proto/session_info.hpp"
#include "session/session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/pty.hpp"
#include "proto/frame.hpp"
#include "proto/stream.hpp"
#include "proto/wire_stream.hpp"
#include "session/pane.hpp"
#include "session/pty.hpp"
#include "session/test_util.hpp"
#include "session/test_viewer.hpp"
#include "vt/vt.hpp"

namespace zezozuzizovu {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace se = session_event;

// The title is the last path component of the command text's first word, or of argv[0] when there
// is no text or only white space. The command keeps its text untouched, leading blanks included.
// So "  claude --resume now" gives the title "claude", while "   " with argv "/opt/a/b" gives the
// title "b" and the command "   ".
TEST(SessionInfo, TitleAndCommandComeFromTheCommandTextOrTheArguments) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> command_text;
    std::string title, command;
  } cases[] = {
      {{"/usr/local/bin/tool", "--fast"}, std::nullopt, "tool", "/usr/local/bin/tool --fast"},
      {{"/bin/sh", "-c", "x"}, std::string("  claude --resume now"), "claude", "  claude --resume now"},
      {{"/opt/a/b"}, std::string("   "), "b", "   "},
      {{"vim"}, std::nullopt, "vim", "vim"},
      // Split at Unicode white space: no-break, em and ideographic spaces.
      {{"/bin/sh"}, std::string("a\u00A0b c"), "a", "a\u00A0b c"},
      {{"/bin/sh"}, std::string("\u2003top\u2003-d 1"), "top", "\u2003top\u2003-d 1"},
      {{"/bin/sh"}, std::string("\u3000/usr/bin/htop\u3000x"), "htop", "\u3000/usr/bin/htop\u3000x"},
      {{"/bin/sh"}, std::string("caf\u00E9\u0085x"), "caf\u00E9", "caf\u00E9\u0085x"},
  };
  for (const auto& c : cases) {
    ChildSpec spec;
    spec.argv = c.argv;
    spec.command_text = c.command_text;
    auto info = initial_session_info(spec);
    EXPECT_EQ(info.title, c.title);
    EXPECT_EQ(info.command, c.command);
    EXPECT_FALSE(info.controller || info.controller_name || info.exited);
  }
}

TEST(SessionInfo, EmptyArgumentsStartTheShellOrBinSh) {
  const char* old = std::getenv("SHELL");
  // The value is copied at once because the pointer from getenv may no longer be valid after the
  // setenv and unsetenv calls below.
  std::string saved = old ? old : "";
  ::unsetenv("SHELL");
  ChildSpec spec;
  EXPECT_EQ(session_program(spec), "/bin/sh");
  EXPECT_EQ(initial_session_info(spec).command, "/bin/sh");
  ::setenv("SHELL", "/bin/bash", 1);
  EXPECT_EQ(session_program(spec), "/bin/bash");
  // The environment belongs to the whole process and later children inherit it, so SHELL is put
  // back. Here `old` only tells whether the variable was set before; its text is taken from the
  // copy.
  if (old) ::setenv("SHELL", saved.c_str(), 1);
  else ::unsetenv("SHELL");
}

// Clamping already applies when the info is built, before there is a PTY or a child. 60000 columns
// come down to vt::max_cols and 0 rows go up to 1, so viewers are never told a size that the
// session does not use.
TEST(SessionInfo, SizesAreClampedToWhatTheEmulatorHolds) {
  ChildSpec spec;
  spec.cols = 60000;
  spec.rows = 0;
  auto info = initial_session_info(spec);
  EXPECT_EQ(info.cols, vt::max_cols);
  EXPECT_EQ(info.rows, 1);
}

// The process id a child printed first (after an echoed newline, maybe).
pid_t wait_for_pid(const TestViewer& v) {
  // Stays 0 when the wait runs out before a number has arrived, which is why callers assert that
  // the result is greater than 0 before they use it.
  pid_t pid = 0;
  v.wait([&](const auto& s) {
    const size_t digit = s.output.find_first_of("0123456789");
    // The number counts only once its line end has arrived too. Output may come in pieces, and a
    // read that ends inside "12345" would otherwise yield 123, the id of some other process.
    if (digit == std::string::npos || s.output.find("\r\n", digit) == std::string::npos) return false;
    pid = std::stoi(s.output.substr(digit));
    return true;
  });
  return pid;
}

// Runs `script` in a session and returns all it printed, once it exited.
std::string run_output(ChildSpec spec) {
  // The spec must have the form shell, option, script, because the script is taken from index 2;
  // at() throws for a shorter argv.
  spec.argv.at(2) = "read x; " + spec.argv.at(2);  // starts once the viewer is there
  SessionEvents events(session_event_slots);
  EventLog log(events);
  auto h = spawn_session_child(spec, events);
  TestViewer v(h, 1, true);
  EXPECT_TRUE(log.wait_for_kind<se::ControllerChanged>());
  h.sender.send(command::Input{{'\n'}, 1});
  EXPECT_TRUE(log.wait_for_kind<se::Exited>());
  // The event log and the viewer's queue are filled separately, so Exited in the log does not mean
  // that the viewer has caught up. The output is complete only once Exited is the last event the
  // viewer itself has seen.
  EXPECT_TRUE(v.wait([](const auto& s) { return !s.events.empty() && std::holds_alternative<se::Exited>(s.events.back()); }));
  h.sender.send(command::KillChild{});
  return v.seen().output;
}

// The spec tries to set COLORTERM to "no" and the session id to 9, and both lose: the child sees
// truecolor and 41, the id of the spec. Ordinary variables such as A pass through, and with
// clear_env the test process's own HOME must not show up.
TEST(SessionChild, EnvironmentHasTermColortermAndTheSessionId) {
  auto spec = sh_spec(41, "env | sort");
  spec.clear_env = true;
  spec.env = {{"COLORTERM", "no"}, {"FERROWLIGHT_SESSION", "9"}, {"A", "1"}, {"PATH", "/usr/bin:/bin"}};
  const std::string out = run_output(spec);
  // Lines end in "\r\n" because the terminal turns each newline the child writes into that pair.
  // Including it in the search shows that the value ends there and is not just the start of a
  // longer one.
  EXPECT_NE(out.find("TERM=xterm-256color\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("COLORTERM=truecolor\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("FERROWLIGHT_SESSION=41\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("A=1\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("HOME="), std::string::npos) << "the environment started empty: " << out;

  // TERM differs from COLORTERM in that xterm-256color is only a default: a TERM given in the spec
  // wins. Variable names are case-sensitive, so the separate "term" entry must not replace it.
  auto own = sh_spec(42, "echo \"[$TERM]\"");
  own.env = {{"TERM", "vt100"}, {"term", "x"}};
  EXPECT_NE(run_output(own).find("[vt100]"), std::string::npos);
}

TEST(SessionChild, SizeCwdAndDescriptorsAreThoseAskedFor) {
  // The process id in the name keeps test processes that run at the same time from sharing, and
  // then removing, the same directory.
  const auto dir = std::filesystem::temp_directory_path() / ("sess-cwd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto spec = sh_spec(43, "stty size; pwd; ls /proc/self/fd | sort -n | tr '\\n' ' '", 100, 30);
  spec.cwd = dir.string();
  const std::string out = run_output(spec);
  std::filesystem::remove_all(dir);
  // stty prints the rows before the columns, so the 100 by 30 terminal asked for shows up as "30
  // 100".
  EXPECT_NE(out.find("30 100\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(dir.string() + "\r\n"), std::string::npos) << out;
  // ls itself opens one more for the directory it lists.
  EXPECT_NE(out.find("0 1 2 3 "), std::string::npos) << out;
  // Descriptors 0 to 2 are the child's standard streams and 3 is the one ls opens for the listing.
  // If another descriptor leaked into the child at 3, the one from ls would move up to 4 and this
  // check would fail.
  EXPECT_EQ(out.find("0 1 2 3 4"), std::string::npos) << out;
}

// spawn_session_child blocks until the launcher has tried to start the child, so a failed start
// reaches the caller as an exception, not as a later event. The outer message names the program
// and the second entry of the chain gives the cause.
TEST(SessionChild, AProgramThatDoesNotExistFailsWithItsName) {
  SessionEvents events(session_event_slots);
  EventLog log(events);
  ChildSpec spec;
  spec.id = 44;
  spec.argv = {"/nonexistent/prog"};
  try {
    spawn_session_child(spec, events);
    FAIL() << "started";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "spawning /nonexistent/prog");
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[1], "Unable to spawn /nonexistent/prog because it does not exist");
  }
  // There is nothing to wait for when the expected result is no event at all. The pause gives a
  // wrongly announced Created time to arrive before the log is checked for being empty.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(log.drain().empty());
}

// A normal exit reports its code unchanged. Death by a signal reports 128 plus the signal's
// number: SIGKILL is 9 and gives 137, SIGHUP is 1 and gives 129.
TEST(SessionChild, ExitStatusesAreTheCodeOr128PlusTheSignal) {
  struct Case {
    const char* script;
    int32_t status;
  } cases[] = {{"exit 3", 3}, {"kill -9 $$", 137}, {"kill -HUP $$", 129}};
  SessionEvents events(session_event_slots);
  for (const auto& c : cases) {
    // Each case gets its own log, made before the spawn, so that even a child that exits at once
    // cannot announce its end before anyone listens, and events of the previous case are not
    // mistaken for this one's.
    EventLog log(events);
    auto h = spawn_session_child(sh_spec(50 + c.status, c.script), events);
    EXPECT_TRUE(log.wait_for(se::Exited{c.status})) << c.script;
    EXPECT_TRUE(poll_until([&] { return h.info.get().exited == c.status; }));
    h.sender.send(command::KillChild{});
  }
}

TEST(Session, TitleCwdAndBellEventsReachTheBroadcastViewersAndInfo) {
  SessionEvents events(session_event_slots);
  EventLog log(events);
  // In a printf format "%%" stands for one percent sign, so the child sends "/tmp/a%20b", which
  // must arrive decoded as "/tmp/a b" and without the host. The first two \007 bytes end the title
  // and directory sequences; only the third one, outside any sequence, rings the bell.
  auto h = spawn_session_child(
      sh_spec(2, "read x; printf '\\033]2;hi there\\007\\033]7;file://host/tmp/a%%20b\\007\\007'; "
                 "printf '\\033]2;\\007\\033]7;file://host\\007'; exit 7"),
      events);
  TestViewer v(h, 1, true);
  ASSERT_TRUE(log.wait_for(se::ControllerChanged{1, "viewer 1"}));
  h.sender.send(command::Input{{'\n'}, 1});
  // The second printf clears both values, but the results differ: an empty title becomes an empty
  // string, while a directory report without a path leaves no directory at all.
  const std::vector<SessionEvent> expected = {se::TitleChanged{"hi there"}, se::CwdChanged{"/tmp/a b"}, se::Bell{},
                                              se::TitleChanged{""}, se::CwdChanged{std::nullopt}, se::Exited{7}};
  ASSERT_TRUE(log.wait_for(se::Exited{7}));
  auto all = log.drain();
  // The log also holds what came before the script ran, such as ControllerChanged, so only its
  // last six entries are compared. The min keeps the start iterator inside the vector when fewer
  // events arrived; the comparison then fails in the ordinary way.
  std::vector<SessionEvent> tail(all.end() - std::min(all.size(), expected.size()), all.end());
  EXPECT_EQ(tail, expected);
  ASSERT_TRUE(v.wait([&](const auto& s) { return s.events.size() >= expected.size() + 1; }));
  EXPECT_EQ(h.info.get().exited, 7);
  EXPECT_EQ(h.info.get().title, "");
  EXPECT_EQ(h.info.get().cwd, std::nullopt);
  h.sender.send(command::KillChild{});
  EXPECT_TRUE(log.wait_for(se::Removed{}));
}

// The child exits right after its last write, when much of the output may still be waiting in the
// PTY. The session therefore has to hold the known exit status back until that output has been
// read and handed on, or viewers would see the end before the last lines.
TEST(Session, ExitedFollowsTheLastOutputAndOffsetsHaveNoGap) {
  SessionEvents events(session_event_slots);
  EventLog log(events);
  auto h = spawn_session_child(sh_spec(3, "read x; seq 1 30000; exit 5"), events);
  TestViewer v(h, 1, true);
  ASSERT_TRUE(log.wait_for_kind<se::ControllerChanged>());
  h.sender.send(command::Input{{'\n'}, 1});
  ASSERT_TRUE(v.wait([](const auto& s) { return !s.events.empty() && s.events.back() == SessionEvent(se::Exited{5}); }));
  auto s = v.seen();
  EXPECT_FALSE(s.gap);
  std::string expected = "\r\n";  // the echoed newline
  for (int i = 1; i <= 30000; ++i) expected += std::to_string(i) + "\r\n";
  EXPECT_EQ(s.output, expected);
  // Nothing of the output comes after the exit.
  EXPECT_TRUE(std::holds_alternative<viewer_item::Frame>(s.items.back()));
  h.sender.send(command::KillChild{});
}

// Sparse output is read by the session thread, streams by the reader
// thread; the reading passes back and forth many times here, and every key
// and every line still arrives once, in order.
TEST(Session, OutputSwitchingBetweenBurstsAndKeysArrivesInOrder) {
  // Twelve rounds of one short key followed by a burst of 4000 lines force the hand-over in both
  // directions. A byte lost, doubled or moved at any of them changes the exact string compared at
  // the end.
  SessionEvents events(session_event_slots);
  EventLog log(events);
  auto h = spawn_session_child(
      sh_spec(14, "read x; stty -echo; printf ready; i=0; while [ $i -lt 12 ]; do read k; printf '[%s]' \"$k\"; "
                  "seq 1 4000; i=$((i+1)); done; exit 0"),
      events);
  TestViewer v(h, 1, true);
  ASSERT_TRUE(log.wait_for_kind<se::ControllerChanged>());
  // Nothing is printed before the viewer is there to see it.
  h.sender.send(command::Input{{'\n'}, 1});
  // Typed only once the terminal no longer echoes.
  ASSERT_TRUE(v.wait([](const auto& s) { return s.output == "\r\nready"; })) << v.seen().output;
  std::string expected = "\r\nready";
  for (int i = 0; i < 12; ++i) {
    const std::string key = "k" + std::to_string(i);
    // Echo is off by now, so the typed key does not appear by itself; the script prints it in
    // brackets. Round 0 adds "[k0]" and 22893 bytes of numbers to the 7 bytes already there, 22904
    // in all.
    expected += "[" + key + "]";
    for (int n = 1; n <= 4000; ++n) expected += std::to_string(n) + "\r\n";
    // The key and its newline go as two commands on purpose. The terminal hands a line to the
    // script's read only once the newline is there, so the two must reach the PTY in the order
    // they were sent.
    h.sender.send(command::Input{std::vector<uint8_t>(key.begin(), key.end()), 1});
    h.sender.send(command::Input{{'\n'}, 1});
    // Waiting for the whole round lets the output run dry before the next key, which makes the
    // terminal quiet again. Only the size is compared here, because this check may run many times
    // while the output grows; the text itself is compared once after the loop.
    ASSERT_TRUE(v.wait([&](const auto& s) { return s.output.size() >= expected.size(); })) << "round " << i;
  }
  ASSERT_TRUE(v.wait([](const auto& s) { return !s.events.empty() && s.events.back() == SessionEvent(se::Exited{0}); }));
  auto s = v.seen();
  EXPECT_FALSE(s.gap);
  EXPECT_EQ(s.output, expected);
  h.sender.send(command::KillChild{});
}

// The child is gone but a process it left keeps printing on the PTY: the
// exit waits for half a second of quiet, so the late output comes first.
TEST(Session, ExitWaitsForQuietWhileTheTerminalStaysOpen) {
  SessionEvents events(session_event_slots);
  EventLog log(events);
  // An ignored SIGHUP stays ignored in the background process and through its exec, so it survives
  // the hang-up when the shell exits. Its sleep then keeps the PTY open, and no end of file can
  // trigger the exit. The lines come after about 0.05 and 0.2 seconds, both gaps shorter than the
  // half second of quiet, so Exited is due at about 0.7 seconds.
  auto h = spawn_session_child(
      sh_spec(13, "read x; trap '' HUP; (sleep 0.05; echo late1; sleep 0.15; echo late2; exec sleep 30) & exit 5"), events);
  TestViewer v(h, 1, true);
  ASSERT_TRUE(log.wait_for_kind<se::ControllerChanged>());
  h.sender.send(command::Input{{'\n'}, 1});
  const auto exited = [](const auto& s) { return !s.events.empty() && s.events.back() == SessionEvent(se::Exited{5}); };
  std::optional<std::chrono::steady_clock::time_point> late_seen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // A plain wait for Exited would not tell when "late2" came in. The loop looks every 5 ms and
  // notes the first moment it sees the line, which is the start of the quiet period measured
  // below.
  while (!exited(v.seen()) && std::chrono::steady_clock::now() < deadline) {
    if (!late_seen && v.seen().output.find("late2") != std::string::npos) late_seen = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5ms);
  }
  auto s = v.seen();
  ASSERT_TRUE(exited(s));
  EXPECT_NE(s.output.find("late1\r\nlate2\r\n"), std::string::npos) << s.output;
  EXPECT_TRUE(std::holds_alternative<viewer_item::Frame>(s.items.back()));
  ASSERT_TRUE(late_seen) << "the exit came before the late output";
  // The bound is 400 ms and not the full 500 because `late_seen` is taken by polling and can lag
  // behind the real arrival, which makes the measured quiet look shorter than it was.
  EXPECT_GE(std::chrono::steady_clock::now() - *late_seen, 400ms);
  h.sender.send(command::KillChild{});
  EXPECT_TRUE(log.wait_for(se::Removed{}));
}

TEST(Session, KillChildHangsUpTheChildAndEndsTheThreadAfterOneRemoved) {
  SessionEvents events(session_event_slots);
  EventLog log(events);
  // exec replaces the shell without changing its process id, so the number printed by $$ is also
  // that of the sleep that has to die.
  auto h = spawn_session_child(sh_spec(4, "stty -echo; read x; echo $$; exec sleep 1000"), events);
  TestViewer v(h, 1, true);
  ASSERT_TRUE(log.wait_for_kind<se::ControllerChanged>());
  h.sender.send(command::Input{{'\n'}, 1});
  const pid_t pid = wait_for_pid(v);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(h.sender.send(command::KillChild{}));
  EXPECT_TRUE(log.wait_for(se::Removed{}));
  // Resume serves only as a probe here: send returns false once the session thread has given up
  // its end of the channel.
  EXPECT_TRUE(poll_until([&] { return !h.sender.send(command::Resume{}); })) << "the thread ended";
  EXPECT_TRUE(v.wait([](const auto& s) { return s.closed; }));
  EXPECT_TRUE(poll_until([&] { return process_gone(pid); }));
  auto all = log.drain();
  // The log is drained only after the thread has ended, so a second Removed sent late during
  // shutdown would be counted as well.
  EXPECT_EQ(std::count(all.begin(), all.end(), SessionEvent(se::Removed{})), 1);
}

TEST(Session, APasteIntoAProgramThatNeverReadsDoesNotBlockTheSession) {
  SessionEvents events(session_event_slots);
  EventLog log(events);
  auto h = spawn_session_child(sh_spec(5, "stty -echo; read x; echo $$; exec sleep 1000"), events);
  TestViewer v(h, 1, true);
  ASSERT_TRUE(log.wait_for_kind<se::ControllerChanged>());
  h.sender.send(command::Input{{'\n'}, 1});
  const pid_t pid = wait_for_pid(v);
  ASSERT_GT(pid, 0);
  // Far more than the PTY holds; none of it is ever read.
  for (int i = 0; i < 8; ++i) h.sender.send(command::Input{std::vector<uint8_t>(512 * 1024, 'a'), 1});
  // The request is queued behind the 4 MiB of pasted input, so an answer shows that the session
  // got past all of it without blocking in a write to the full PTY.
  auto [tx, rx] = base::oneshot<std::shared_ptr<PaneStateReply>>();
  h.sender.send(command::PaneState{std::move(tx)});
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<PaneStateReply>>(rx.wait_for(5s))) << "the session answers while the paste waits";
  h.sender.send(command::KillChild{});
  EXPECT_TRUE(log.wait_for(se::Removed{}, 5s));
  // The limit leaves room for the whole series of signals: SIGHUP at once, SIGTERM after one
  // second and SIGKILL after two.
  EXPECT_TRUE(poll_until([&] { return process_gone(pid); }, 10s));
}

TEST(Session, InputLargerThanThePtyBufferArrivesCompleteAndInOrder) {
  SessionEvents events(session_event_slots);
  // Raw mode matters for the count as well as for the content. In line mode the terminal limits
  // how long a line may be and interprets some bytes, so 200000 letters without a newline would
  // not reach head intact.
  auto h = spawn_session_child(sh_spec(6, "stty -echo raw; head -c 200000 | md5sum; sleep 5"), events);
  TestViewer v(h, 1, true);
  std::string data;
  for (int i = 0; i < 200000; ++i) data += char('a' + (i * 7) % 26);
  std::this_thread::sleep_for(100ms);  // stty first
  // Six pieces of 30000 bytes and one of 20000 are sent. The letters repeat every 26 bytes and
  // 30000 leaves a remainder of 22, so each piece starts at a different letter; two pieces in the
  // wrong order would change the checksum.
  for (size_t at = 0; at < data.size(); at += 30000) {
    const std::string piece = data.substr(at, 30000);
    h.sender.send(command::Input{std::vector<uint8_t>(piece.begin(), piece.end()), 1});
  }
  const std::string path = "/tmp/sess-input-" + std::to_string(::getpid());
  // The stream is a temporary that is destroyed at the end of this statement, so the file is
  // flushed and closed before md5sum opens it.
  std::ofstream(path) << data;
  FILE* p = ::popen(("md5sum < " + path).c_str(), "r");
  // One byte more than the 32 hex digits read below; the zero initialisation leaves it as the
  // terminator that the later search for `sum` relies on.
  char sum[33] = {};
  ASSERT_EQ(std::fread(sum, 1, 32, p), 32u);
  ::pclose(p);
  std::filesystem::remove(path);
  EXPECT_TRUE(v.wait([&](const auto& s) { return s.output.find(sum) != std::string::npos; }, 20s))
      << v.seen().output;
  h.sender.send(command::KillChild{});
}

// Viewers share one session but each has its own queue and budget. The one that never reads has to
// be given up without slowing the session down or costing the other two any output, even though
// far more than its budget passes through.
TEST(SessionViewers, AStalledViewerIsDroppedAtTheBudgetAndOthersKeepEveryByte) {
  SessionEvents events(session_event_slots);
  EventLog log(events);
  auto h = spawn_session_child(sh_spec(7, "read x; head -c 6000000 /dev/urandom | base64; exit 0"), events);
  TestViewer fast(h, 1, true);
  TestViewer stalled(h, 2, false, /*drain=*/false);
  TestViewer also_fast(h, 3, false);
  ASSERT_TRUE(log.wait_for_kind<se::ControllerChanged>());
  h.sender.send(command::Input{{'\n'}, 1});
  ASSERT_TRUE(log.wait_for(se::Exited{0}, 60s));
  ASSERT_TRUE(fast.wait([](const auto& s) { return !s.events.empty() && s.events.back() == SessionEvent(se::Exited{0}); }));
  ASSERT_TRUE(also_fast.wait([](const auto& s) { return !s.events.empty() && s.events.back() == SessionEvent(se::Exited{0}); }));
  // The stalled one: marked lagging, holds at most the budget, then closes.
  EXPECT_TRUE(stalled.stream().lagging());
  EXPECT_FALSE(fast.stream().lagging());
  EXPECT_FALSE(also_fast.stream().lagging());
  uint64_t held = 0;
  // The loop ends on an empty outer result as well as on an empty inner one; only when both hold a
  // value is there an item whose charge can be added.
  while (auto item = stalled.stream().wait_for(1s)) {
    if (!*item) break;
    held += charge_of(**item);
  }
  EXPECT_LE(held, viewer_budget_bytes);
  // Together the bounds place the held charge within 32832 of the budget. A viewer dropped long
  // before its queue was full would pass the upper check but fail this one.
  EXPECT_GT(held, viewer_budget_bytes - 32768 - 64);
  const auto f = fast.seen();
  EXPECT_FALSE(f.gap);
  EXPECT_EQ(f.output, also_fast.seen().output);
  // The viewer attached while the child was still waiting in read, so its stream starts at offset
  // 0 and the next offset must equal the number of bytes received.
  EXPECT_EQ(f.next_offset, f.output.size());
  // Base64 turns 6000000 bytes into exactly 8000000 characters, and the line ends come on top of
  // that.
  EXPECT_GT(f.output.size(), 8000000u);
  h.sender.send(command::KillChild{});
}

// Output in short pieces, read one by one: what a stalled viewer holds is
// the pieces' own bytes, as its budget counts them, and no read buffer
// around each.
TEST(SessionViewers, AStalledViewerHoldsOnlyTheBytesOfShortReads) {
  SessionEvents events(session_event_slots);
  EventLog log(events);
  auto h = spawn_session_child(
      sh_spec(8, "read x; i=0; while [ $i -lt 200 ]; do printf 'piece %s\\n' $i; sleep 0.002; i=$((i+1)); done; exit 0"),
      events);
  TestViewer stalled(h, 1, true, /*drain=*/false);
  ASSERT_TRUE(log.wait_for_kind<se::ControllerChanged>());
  h.sender.send(command::Input{{'\n'}, 1});
  ASSERT_TRUE(log.wait_for(se::Exited{0}, 30s));
  uint64_t outputs = 0;
  uint64_t bytes = 0;
  uint64_t held = 0;
  while (auto item = stalled.stream().wait_for(1s)) {
    if (!*item) break;
    if (auto* out = std::get_if<viewer_item::Output>(&**item)) {
      ++outputs;
      bytes += out->data->size();
      // Capacity is what a chunk really occupies. "piece 0" with its line end is 9 bytes; had it
      // stayed in a larger read buffer, that buffer's size would be added here and `held` would
      // exceed `bytes`.
      held += out->data->capacity();
    }
  }
  // Guards the meaning of the next check. If the pieces had been merged into a few large reads,
  // matching totals would say little about short ones.
  EXPECT_GT(outputs, 20u) << "the pieces came in few reads";
  EXPECT_EQ(held, bytes) << outputs << " chunks";
  h.sender.send(command::KillChild{});
}

// The commands travel through one channel and are handled in the order they were sent. The test
// relies on this: once the effect of a later command is visible, the earlier ones that should have
// had no effect have been dealt with too.
TEST(SessionViewers, ControllerRulesAndResizeByTheControllerOnly) {
  SessionEvents events(session_event_slots);
  EventLog log(events);
  auto h = spawn_session_child(sh_spec(8, "exec cat"), events);
  TestViewer a(h, 10, true, true, "alice");
  TestViewer b(h, 11, true, true, "bob");
  TestViewer ro(h, 12, false, true, "reader");
  ASSERT_TRUE(log.wait_for(se::ControllerChanged{10, "alice"}));
  EXPECT_TRUE(poll_until([&] { return h.info.get().controller == 10u; }));
  EXPECT_EQ(h.info.get().controller_name, "alice");

  // A non-controller's resize waits as its pending size; a read-only
  // viewer's never applies; too small is ignored even from the controller.
  h.sender.send(command::Resize{11, {120, 40, 0, 0}});
  h.sender.send(command::Resize{12, {90, 20, 0, 0}});
  h.sender.send(command::Input{{'x'}, 12});
  h.sender.send(command::TakeControl{12});
  h.sender.send(command::Resize{10, {1, 30, 0, 0}});
  h.sender.send(command::Resize{10, {50, 0, 0, 0}});
  h.sender.send(command::Resize{10, {100, 30, 800, 600}});
  ASSERT_TRUE(log.wait_for(se::Resized{100, 30}));
  // The read-only viewer's TakeControl was queued before the resize just seen, so an unchanged
  // controller here means that the request was refused and is not merely still waiting.
  EXPECT_EQ(h.info.get().controller, 10u);
  // Typing takes control and applies the pending size.
  h.sender.send(command::Input{{'y'}, 11});
  ASSERT_TRUE(log.wait_for(se::Resized{120, 40}));
  EXPECT_TRUE(log.wait_for(se::ControllerChanged{11, "bob"}));
  EXPECT_EQ(h.info.get().cols, 120);
  EXPECT_EQ(h.info.get().rows, 40);
  // Sizes past the emulator's maximum are clamped.
  h.sender.send(command::Resize{11, {5000, 5000, 0, 0}});
  ASSERT_TRUE(log.wait_for(se::Resized{vt::max_cols, vt::max_rows}));
  // Only the controller's own detach clears control; nobody is promoted.
  h.sender.send(command::DetachViewer{10});
  // Viewer 10 lost control when viewer 11 typed, so the detach before this one leaves control
  // where it is. This one comes from the controller and empties both the id and the name.
  h.sender.send(command::DetachViewer{11});
  ASSERT_TRUE(log.wait_for(se::ControllerChanged{}));
  EXPECT_FALSE(h.info.get().controller.has_value());
  EXPECT_FALSE(h.info.get().controller_name.has_value());
  auto all = log.drain();
  for (const auto& e : all)
    if (auto* c = std::get_if<se::ControllerChanged>(&e)) {
      EXPECT_EQ(c->controller.has_value(), c->controller_name.has_value());
    }
  // Neither the read-only viewer's size nor a too small one was ever applied.
  std::vector<SessionEvent> resized;
  for (const auto& e : all)
    if (std::holds_alternative<se::Resized>(e)) resized.push_back(e);
  const std::vector<SessionEvent> applied{se::Resized{100, 30}, se::Resized{120, 40},
                                          se::Resized{vt::max_cols, vt::max_rows}};
  EXPECT_EQ(resized, applied);
  // The 'x' was sent well before the 'y'. Once the 'y' has come back, an 'x' that had reached the
  // terminal would be in the output too, which makes its absence below conclusive.
  EXPECT_TRUE(ro.wait([](const auto& s) { return s.output.find('y') != std::string::npos; }));
  EXPECT_EQ(ro.seen().output.find('x'), std::string::npos) << "read-only input is dropped";
  h.sender.send(command::KillChild{});
}

// The span points into the caller's characters and copies nothing, so it must not be used after
// they are gone.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A gate lets a viewer's side write keys to the PTY directly, past the channel. Two rules make
// that possible: the gate is open only for the controller, and it refuses while a key sent through
// the channel is still on its way. A refused key has to take the channel itself.
TEST(SessionViewers, KeysThroughAGateFollowControlAndNeverOvertakeTheChannel) {
  SessionEvents events(session_event_slots);
  EventLog log(events);
  // With echo off and raw mode on, cat's copy is the only output and comes without waiting for a
  // newline. Each key therefore appears exactly once, and the output can be compared with what was
  // typed.
  auto h = spawn_session_child(sh_spec(14, "stty raw -echo; exec cat"), events);
  auto ga = std::make_shared<InputGate>();
  auto gb = std::make_shared<InputGate>();
  auto gr = std::make_shared<InputGate>();
  TestViewer a(h, 20, true, true, "alice", false, ga);
  TestViewer b(h, 21, true, true, "bob", false, gb);
  TestViewer ro(h, 22, false, true, "reader", false, gr);
  ASSERT_TRUE(log.wait_for(se::ControllerChanged{20, "alice"}));
  std::this_thread::sleep_for(100ms);  // stty first
  // Only the controller's gate is open.
  EXPECT_FALSE(gb->try_write(bytes_of("x")));
  EXPECT_FALSE(gr->try_write(bytes_of("x")));
  ASSERT_TRUE(ga->try_write(bytes_of("1")));
  // A key sent through the channel holds back the gate until it is handled,
  // so what follows it is not written first.
  ga->sent_through_channel();
  h.sender.send(command::Input{{'2'}, 20, ga});
  std::string typed = "12";
  for (char c : std::string("3456789")) {
    std::span<const uint8_t> key = bytes_of(std::string_view(&c, 1));
    if (!ga->try_write(key)) {
      // The gate is told before the key is queued, so that no later key can slip through it in
      // between. The command carries the same gate, which ties the hold to the handling of this
      // key.
      ga->sent_through_channel();
      h.sender.send(command::Input{{uint8_t(c)}, 20, ga});
    }
    typed += c;
  }
  ASSERT_TRUE(a.wait([&](const auto& s) { return s.output.find(typed) != std::string::npos; })) << a.seen().output;
  EXPECT_EQ(a.seen().output, typed);
  // Bob types through the channel: he takes control, and from then on
  // alice's gate is shut and his is open.
  gb->sent_through_channel();
  h.sender.send(command::Input{{'b'}, 21, gb});
  ASSERT_TRUE(log.wait_for(se::ControllerChanged{21, "bob"}));
  ASSERT_TRUE(a.wait([&](const auto& s) { return s.output == typed + "b"; }));
  EXPECT_FALSE(ga->try_write(bytes_of("a")));
  // The gate opens only after the key before it has been handled, so the write is retried. The
  // polling stops at the first success, and a refused attempt writes nothing, so 'c' is typed
  // once.
  EXPECT_TRUE(poll_until([&] { return gb->try_write(bytes_of("c")); }));
  ASSERT_TRUE(a.wait([&](const auto& s) { return s.output == typed + "bc"; })) << a.seen().output;
  // A detached controller's gate shuts with its record.
  h.sender.send(command::DetachViewer{21});
  ASSERT_TRUE(log.wait_for(se::ControllerChanged{}));
  EXPECT_FALSE(gb->try_write(bytes_of("d")));
  h.sender.send(command::KillChild{});
  EXPECT_TRUE(log.wait_for(se::Removed{}));
  EXPECT_FALSE(ga->try_write(bytes_of("e")));
}

TEST(SessionViewers, AttachSendsHelloThenSnapshotAndReattachKeepsControl) {
  SessionEvents events(session_event_slots);
  EventLog log(events);
  // The length is measured instead of written down because the newline may be sent before stty has
  // turned echo off. The output is then "ready" with or without a line end before it, 7 or 5
  // bytes.
  uint64_t first_output = 0;
  auto h = spawn_session_child(sh_spec(9, "stty -echo; read x; printf 'ready'; exec cat"), events);
  {
    TestViewer a(h, 20, true);
    ASSERT_TRUE(log.wait_for_kind<se::ControllerChanged>());
    h.sender.send(command::Input{{'\n'}, 20});
    ASSERT_TRUE(a.wait([](const auto& s) { return s.output.ends_with("ready"); })) << a.seen().output;
    auto s = a.seen();
    ASSERT_GE(s.items.size(), 2u);
    auto hello = decode_hello_frame(std::get<viewer_item::Frame>(s.items[0]).frame);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->session_id, 9u);
    EXPECT_EQ(hello->attach_tag, 7u);
    EXPECT_TRUE(hello->is_controller);
    EXPECT_EQ(hello->info->controller, 20u);
    // The child has printed nothing before its read returns, so the first snapshot stands at
    // offset 0 and everything it prints later arrives as output.
    EXPECT_EQ(std::get<viewer_item::Snapshot>(s.items[1]).offset, 0u);
    first_output = s.output.size();
  }
  TestViewer again(h, 20, true);
  ASSERT_TRUE(again.wait([](const auto& s) { return s.items.size() >= 2; }));
  auto s = again.seen();
  EXPECT_TRUE(decode_hello_frame(std::get<viewer_item::Frame>(s.items[0]).frame)->is_controller);
  // The second snapshot already contains what was printed, and its offset says so: the stream
  // continues from there instead of repeating those bytes. The same viewer id finds itself still
  // in control.
  EXPECT_EQ(std::get<viewer_item::Snapshot>(s.items[1]).offset, first_output);
  h.sender.send(command::KillChild{});
}

// The screen text of a decoded snapshot and the history rows it holds.
std::pair<std::string, uint64_t> decode_snapshot(const viewer_item::Snapshot& snap) {
  vt::SnapshotDecoder* d = nullptr;
  EXPECT_EQ(vt::snapshot_decoder_new(&d, snap.snapshot->data(), snap.snapshot->size(), 0), vt::SUCCESS);
  // Both raw pointers go straight into owning ones. The text is copied into the returned string
  // before the terminal is freed at the end of the function.
  vt::SnapshotDecoderPtr decoder(d);
  vt::Terminal* t = nullptr;
  EXPECT_EQ(vt::snapshot_decode_terminal(decoder.get(), &t), vt::SUCCESS);
  vt::TerminalPtr terminal(t);
  uint64_t history = 0;
  vt::terminal_get(t, vt::TERMINAL_DATA_SCROLLBACK_ROWS, &history);
  const auto text = capture_screen(t, CaptureRange{}, false);
  return {std::string(text.begin(), text.end()), history};
}

// For a program that reads a line and then prints up to "done": it prints
// only once a first viewer is there to see it, and this returns when it has.
void let_print(const SessionHandle& h, EventLog& log) {
  TestViewer first(h, 1, true);
  // A failed ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  ASSERT_TRUE(log.wait_for_kind<se::ControllerChanged>());
  h.sender.send(command::Input{{'\n'}, 1});
  ASSERT_TRUE(first.wait([](const auto& s) { return s.output.ends_with("done"); })) << first.seen().output;
}

TEST(SessionViewers, ScreenOnlyViewerGetsTheScreenWithoutHistoryOthersGetBoth) {
  SessionEvents events(session_event_slots);
  EventLog log(events);
  auto h = spawn_session_child(sh_spec(12, "read x; seq 1 500; printf 'done'; exec cat"), events);
  ASSERT_NO_FATAL_FAILURE(let_print(h, log));
  TestViewer full(h, 2, false);
  TestViewer screen(h, 3, false, true, "", true);
  const auto snapshot_of = [](const TestViewer& v) {
    // EXPECT is used because ASSERT needs a function that returns nothing. If the second item
    // never came, at(1) throws and ends the test instead of reading past the end.
    EXPECT_TRUE(v.wait([](const auto& s) { return s.items.size() >= 2; }));
    return std::get<viewer_item::Snapshot>(v.seen().items.at(1));
  };
  const auto full_snap = snapshot_of(full);
  const auto screen_snap = snapshot_of(screen);
  // Both viewers attach while cat is silent, so their snapshots show the same moment; without
  // equal offsets the comparison of the two texts would mean nothing.
  EXPECT_EQ(full_snap.offset, screen_snap.offset);
  const auto [full_text, full_history] = decode_snapshot(full_snap);
  const auto [screen_text, screen_history] = decode_snapshot(screen_snap);
  EXPECT_EQ(screen_text, full_text);
  EXPECT_NE(screen_text.find("500"), std::string::npos) << screen_text;
  // The echoed newline, 500 numbers and the last line take up 502 rows. On a screen of 24 rows,
  // 478 of them have scrolled into the history.
  EXPECT_GE(full_history, 470u);
  EXPECT_EQ(screen_history, 0u);
  EXPECT_LT(screen_snap.snapshot->size() * 4, full_snap.snapshot->size());
  h.sender.send(command::KillChild{});
}

// The stream messages that arrive on `fd` within `limit`, in order, up to
// the end of a snapshot.
std::vector<ferrowlight_proto::StreamMessage> read_stream_messages(int fd, std::chrono::milliseconds limit) {
  ferrowlight_proto::FrameBuffer frames;
  std::vector<ferrowlight_proto::StreamMessage> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline &&
         (out.empty() || !std::holds_alternative<ferrowlight_proto::stream_message::SnapshotEnd>(out.back()))) {
    pollfd p{fd, POLLIN, 0};
    // The short poll time brings the loop back to its deadline check even when nothing arrives.
    if (::poll(&p, 1, 20) <= 0) continue;
    uint8_t buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // One read may end inside a frame or hold several of them. The buffer keeps an unfinished
    // frame for the next read, and the inner loop takes out all that are complete.
    frames.append({buf, static_cast<size_t>(n)});
    while (auto m = frames.take())
      out.push_back(ferrowlight_proto::read_stream_message(m->root<ferrowlight_proto::schema::StreamMessage>()));
  }
  return out;
}

// The two rounds differ in where the first data travels. A small painted screen is written by the
// session straight to the socket while the connection's writer sleeps on. The whole history goes
// into the viewer's queue, wakes the writer and leaves the socket untouched.
TEST(SessionViewers, AFirstScreenGoesStraightToAWaitingConnectionAndAWholeHistoryThroughTheQueue) {
  namespace asio = boost::asio;
  namespace sm = ferrowlight_proto::stream_message;
  SessionEvents events(session_event_slots);
  EventLog log(events);
  // Long lines: the whole history is far more than goes straight.
  auto h = spawn_session_child(
      sh_spec(13, "read x; seq -f 'line %g of a history that is long enough to be held back' 1 2000; printf 'done'; "
                  "exec cat"),
      events);
  ASSERT_NO_FATAL_FAILURE(let_print(h, log));
  for (const bool screen_only : {true, false}) {
    SCOPED_TRACE(screen_only ? "the screen, painted" : "the whole history");
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    base::UniqueFd connection(sv[0]), client(sv[1]);
    auto [sink, stream] = make_viewer_queue();
    asio::io_context io;
    // The connection's writer, waiting with nothing to write.
    std::optional<std::optional<std::optional<ViewerItem>>> woke;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { woke.emplace(co_await stream.recv(connection.get())); },
        asio::detached);
    // Runs the coroutine up to its wait in recv and returns without blocking. The session must
    // find the writer already waiting when the viewer attaches, so this comes before AttachViewer.
    io.poll();
    ASSERT_FALSE(woke);
    const uint64_t id = screen_only ? 2 : 3;
    h.sender.send(command::AttachViewer{
        ViewerRecord{"waiting", std::move(sink), id, 7, false, {}, screen_only, screen_only, nullptr}});
    if (screen_only) {
      auto got = read_stream_messages(client.get(), 5s);
      ASSERT_GE(got.size(), 3u);
      EXPECT_EQ(std::get<sm::Attached>(got.front()).session_id, 13u);
      EXPECT_TRUE(std::get<sm::SnapshotStart>(got[1]).painted);
      EXPECT_TRUE(std::holds_alternative<sm::SnapshotEnd>(got.back()));
      // A wake-up would only take effect when this loop runs. Without the poll, `woke` would be
      // empty even if the session had queued something.
      io.poll();
      EXPECT_FALSE(woke) << "the writer was woken";
      EXPECT_FALSE(stream.try_take()) << "something was queued too";
    } else {
      ASSERT_TRUE(poll_until([&] {
        io.poll();
        return woke.has_value();
      }));
      ASSERT_TRUE(*woke && **woke);
      EXPECT_TRUE(std::holds_alternative<viewer_item::Frame>(***woke));
      auto next = stream.try_take();
      ASSERT_TRUE(next && *next);
      // The 2000 lines alone hold 114893 characters, so the history is well above 65536 bytes as
      // text.
      EXPECT_GT(std::get<viewer_item::Snapshot>(**next).snapshot->size(), 65536u);
      EXPECT_TRUE(read_stream_messages(client.get(), 100ms).empty());
    }
    h.sender.send(command::DetachViewer{id});
    // The session closes the sink, which wakes a wait on this loop: the loop
    // may end only once that is done, and the session answers in order.
    auto [tx, rx] = base::oneshot<std::shared_ptr<PaneStateReply>>();
    h.sender.send(command::PaneState{std::move(tx)});
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<PaneStateReply>>(rx.wait_for(5s)));
  }
  h.sender.send(command::KillChild{});
}

TEST(SessionFreeze, FreezeAndResumeKeepEveryByte) {
  SessionEvents events(session_event_slots);
  EventLog log(events);
  auto h = spawn_session_child(sh_spec(11, "read x; seq 1 200000; exit 0"), events);
  TestViewer v(h, 1, true);
  ASSERT_TRUE(log.wait_for_kind<se::ControllerChanged>());
  h.sender.send(command::Input{{'\n'}, 1});
  // Makes sure the freeze falls in the middle of the stream, with the reader busy and much of the
  // output still to come.
  ASSERT_TRUE(v.wait([](const auto& s) { return s.output.size() > 1000; }));
  for (int round = 0; round < 3; ++round) {
    auto [tx, rx] = base::oneshot<FreezeReply>();
    auto [tx2, rx2] = base::oneshot<FreezeReply>();
    h.sender.send(command::Freeze{std::move(tx)});
    h.sender.send(command::Freeze{std::move(tx2)});
    auto first = rx.wait_for(15s);
    ASSERT_TRUE(std::holds_alternative<FreezeReply>(first));
    auto& reply = std::get<FreezeReply>(first);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<CarriedSession>>(reply)) << std::get<base::Error>(reply).one_line();
    auto& carried = *std::get<std::shared_ptr<CarriedSession>>(reply);
    EXPECT_EQ(carried.id, 11u);
    EXPECT_EQ(::fcntl(carried.pty_fd.get(), F_GETFD), 0) << "close-on-exec is clear";
    EXPECT_EQ(::fcntl(carried.snapshot_fd.get(), F_GETFD), 0);
    EXPECT_GT(::lseek(carried.snapshot_fd.get(), 0, SEEK_CUR), 0) << "left at the end of the snapshot";
    // A memfd has no path, but its link in /proc shows the name it was created with, followed by
    // more text. The rfind from position 0 therefore checks only how the link starts.
    const auto link = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(carried.snapshot_fd.get()));
    EXPECT_EQ(link.string().rfind("/memfd:ferrowlight-session-11", 0), 0u) << link;
    // Either the second freeze was already waiting ("already freezing") or
    // it came after the first and found no reader: fresh descriptors.
    auto second = rx2.wait_for(15s);
    ASSERT_TRUE(std::holds_alternative<FreezeReply>(second));
    if (auto* e = std::get_if<base::Error>(&std::get<FreezeReply>(second))) {
      EXPECT_EQ(e->message(), "already freezing");
    }
    // While frozen nothing is read, and the session still answers.
    const uint64_t frozen_at = carried.output_offset;
    // The viewer may still be catching up with output that was read before the freeze. Only when
    // it has reached the recorded offset can an unchanged size after the pause show that nothing
    // more is being read.
    ASSERT_TRUE(v.wait([&](const auto& s) { return s.output.size() >= frozen_at; }));
    auto [ctx, crx] = base::oneshot<std::vector<uint8_t>>();
    h.sender.send(command::Capture{{}, false, std::move(ctx)});
    EXPECT_TRUE(std::holds_alternative<std::vector<uint8_t>>(crx.wait_for(5s)));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(v.seen().output.size(), frozen_at);
    h.sender.send(command::Resume{});
    ASSERT_TRUE(v.wait([&](const auto& s) { return s.output.size() > frozen_at + 1000 || !s.events.empty(); }));
  }
  ASSERT_TRUE(v.wait([](const auto& s) { return !s.events.empty() && s.events.back() == SessionEvent(se::Exited{0}); }, 60s));
  std::string expected = "\r\n";
  for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\r\n";
  auto s = v.seen();
  EXPECT_FALSE(s.gap);
  // The strings are compared inside EXPECT_TRUE so that a failure prints two sizes and not both
  // texts of 1488897 bytes.
  EXPECT_TRUE(s.output == expected) << "output differs; size " << s.output.size() << " vs " << expected.size();
  h.sender.send(command::KillChild{});
}

// An upgrade that gives up tells every session to resume, also one still
// waiting for its reader to stop. Whether the Resume comes during its
// freeze or after it, the session goes on reading at once.
TEST(SessionFreeze, AResumeThatComesWhileTheFreezeWaitsCallsItOff) {
  SessionEvents events(session_event_slots);
  EventLog log(events);
  auto h = spawn_session_child(sh_spec(13, "exec cat"), events);
  TestViewer v(h, 1, true);
  ASSERT_TRUE(log.wait_for_kind<se::ControllerChanged>());
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto [tx, rx] = base::oneshot<FreezeReply>();
    const auto sent = std::chrono::steady_clock::now();
    h.sender.send(command::Freeze{std::move(tx)});
    h.sender.send(command::Resume{});
    auto got = rx.wait_for(15s);
    ASSERT_TRUE(std::holds_alternative<FreezeReply>(got));
    // Both outcomes are allowed. If the freeze finished before the Resume was handled, the reply
    // holds the carried session; otherwise it is this error. What counts is that the reply is
    // quick and the session reads on.
    if (auto* e = std::get_if<base::Error>(&std::get<FreezeReply>(got))) {
      EXPECT_EQ(e->message(), "the freeze was called off");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - sent, default_freeze_wait / 2) << "not held to the reader's limit";
    const std::string word = "r" + std::to_string(round);
    const std::string line = word + "\n";
    h.sender.send(command::Input{{line.begin(), line.end()}, 1});
    // The word has to appear twice, first as the terminal's echo of the typed line and then as
    // cat's copy. The copy shows that input still reaches the child and that its output is read
    // again.
    ASSERT_TRUE(v.wait([&](const auto& s) { return s.output.find(word + "\r\n" + word + "\r\n") != std::string::npos; }))
        << v.seen().output;
  }
  h.sender.send(command::KillChild{});
}

TEST(SessionFreeze, FreezeAfterThePtyClosedCompletesAtOnce) {
  SessionEvents events(session_event_slots);
  EventLog log(events);
  auto h = spawn_session_child(sh_spec(12, "exit 0"), events);
  ASSERT_TRUE(log.wait_for(se::Exited{0}));
  auto [tx, rx] = base::oneshot<FreezeReply>();
  h.sender.send(command::Freeze{std::move(tx)});
  // With the PTY closed there is no reader to wait for, so two seconds are plenty, while a freeze
  // that waited for one could take up to ten.
  auto got = rx.wait_for(2s);
  ASSERT_TRUE(std::holds_alternative<FreezeReply>(got));
  auto& carried = *std::get<std::shared_ptr<CarriedSession>>(std::get<FreezeReply>(got));
  EXPECT_TRUE(carried.pty_closed);
  EXPECT_TRUE(carried.exit_announced);
  EXPECT_EQ(carried.info->exited, 0);
  // The PTY goes with the record, unless the session had let it go already.
  const int pty = carried.pty_fd.get();
  // The plain numbers are noted before the record is moved from, because its descriptors can no
  // longer be asked afterwards. If the PTY was already gone its number is -1, and fcntl fails for
  // that as well, so one check fits both cases.
  const int snapshot = carried.snapshot_fd.get();
  ASSERT_NE(::fcntl(snapshot, F_GETFD), -1);
  { CarriedSession dropped = std::move(carried); }
  EXPECT_EQ(::fcntl(pty, F_GETFD), -1) << "dropping the record closes its descriptors";
  EXPECT_EQ(::fcntl(snapshot, F_GETFD), -1) << "dropping the record closes its descriptors";
  h.sender.send(command::KillChild{});
}

// A session around `exec sleep 30` whose PTY reader is a stand-in that
// never acts on a stop request (its wake-up is only held here).
struct StuckReaderSession {
  StuckReaderSession(uint64_t id, const SessionEvents& events, std::chrono::milliseconds freeze_wait) {
    auto pair = base::open_pty({24, 80, 0, 0});
    base::Command cmd("/bin/sh");
    cmd.arg("-c").arg("exec sleep 30");
    base::Child child = base::spawn_on_pty(cmd, pair.slave);
    // The child has its own copy of the slave side. While this process kept one open too, the
    // master would not report a hang-up after the child's end.
    pair.slave.reset();
    const pid_t pid = child.pid();
    // The session start needs a process descriptor of its own to signal the child, so a
    // close-on-exec duplicate is made while `child` still holds the original.
    base::UniqueFd pidfd(::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 3));
    child.release();
    auto [sender, receiver] = make_session_channel();
    spawn_pty_waiter(id, pid, sender);
    wake = make_reader_wake_fd();
    SessionInfo info;
    info.id = id;
    info.cols = 80;
    info.rows = 24;
    base::Watch<SessionInfo> watch(info);
    // The handle subscribes before the watch is moved into the session start, so it follows the
    // info that the thread updates.
    handle.emplace(SessionHandle{sender, watch.subscribe(), id});
    SessionStart start{.id = id,
                       .receiver = std::move(receiver),
                       .master = std::make_shared<base::UniqueFd>(std::move(pair.master)),
                       .info = std::move(watch),
                       .events = events,
                       .reader = PtyReader{1, ReaderWake(wake, std::make_shared<std::atomic<bool>>(false)), nullptr, 0},
                       .next_reader_generation = 2,
                       .child_pid = pid,
                       .child_pidfd = std::move(pidfd),
                       .cols = 80,
                       .rows = 24,
                       .terminal = nullptr,
                       .output_offset = 0,
                       .pending_exit = std::nullopt,
                       .exit_announced = false,
                       .pty_closed = false,
                       .freeze_wait = freeze_wait};
    spawn_session_thread(std::move(start));
  }
  std::shared_ptr<base::UniqueFd> wake;
  std::optional<SessionHandle> handle;
};

// The two ways a freeze fails while it waits for the reader: the reader
// does not stop in time (the session goes on), or the session is killed.
TEST(SessionFreeze, AReaderThatDoesNotStopOrAKillFailsTheFreeze) {
  SessionEvents events(session_event_slots);
  EventLog log(events);
  // A limit of 300 ms makes the first failure come quickly, well inside the five seconds the test
  // waits for the reply.
  StuckReaderSession s(21, events, 300ms);
  auto& h = *s.handle;
  {
    auto [tx, rx] = base::oneshot<FreezeReply>();
    h.sender.send(command::Freeze{std::move(tx)});
    auto got = rx.wait_for(5s);
    ASSERT_TRUE(std::holds_alternative<FreezeReply>(got));
    auto* e = std::get_if<base::Error>(&std::get<FreezeReply>(got));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "the PTY reader did not stop in time");
  }
  // Not frozen: the session still answers.
  {
    auto [ctx, crx] = base::oneshot<std::vector<uint8_t>>();
    h.sender.send(command::Capture{{}, false, std::move(ctx)});
    EXPECT_TRUE(std::holds_alternative<std::vector<uint8_t>>(crx.wait_for(5s)));
  }
  // Here the limit is 30 seconds, far longer than the five the test waits, so the reply can only
  // come from the kill and not from the reader's time running out.
  StuckReaderSession k(22, events, 30s);
  auto& hk = *k.handle;
  auto [tx, rx] = base::oneshot<FreezeReply>();
  hk.sender.send(command::Freeze{std::move(tx)});
  hk.sender.send(command::KillChild{});
  auto got = rx.wait_for(5s);
  ASSERT_TRUE(std::holds_alternative<FreezeReply>(got));
  auto* e = std::get_if<base::Error>(&std::get<FreezeReply>(got));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "killed while freezing");
  EXPECT_TRUE(hk.sender.wait_gone(std::chrono::steady_clock::now() + 5s)) << "the session thread ended";
  h.sender.send(command::KillChild{});
}

TEST(SessionChannel, PtyOutputInFlightIsBounded) {
  auto [tx, rx] = make_session_channel();
  std::atomic<uint64_t> sent{0};
  // The thread offers 100 pieces of 32768 bytes and counts each one only after send_pty_data has
  // accepted it. While the channel is full the call blocks, so `sent` stands still at the limit; a
  // false result means that the receiver is gone.
  std::thread reader([&, tx = tx] {
    for (int i = 0; i < 100; ++i) {
      if (!tx.send_pty_data(1, std::vector<uint8_t>(32768, 'x'))) return;
      sent += 32768;
    }
  });
  ASSERT_TRUE(poll_until([&] { return sent.load() == pty_bytes_in_flight; }, 5s));
  // Reaching the limit is not enough, since a sender without one would pass through the same
  // value. The pause gives it time to go beyond.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent.load(), pty_bytes_in_flight) << "the reader waits for room";
  auto m = rx.recv();
  // Room is given back by the number of bytes released. One piece of 32768 bytes makes room for
  // exactly one more, so the count rises by that amount and stops again.
  rx.release_pty(std::get<message::PtyData>(*m).bytes.size());
  EXPECT_TRUE(poll_until([&] { return sent.load() == pty_bytes_in_flight + 32768; }, 5s));
  { SessionReceiver gone = std::move(rx); }
  reader.join();  // a gone session releases a waiting reader
}

}  // namespace
}  // namespace zezozuzizovu

namespace zezozuzizovu {
namespace {

// A session list must always fit in one frame, whatever titles programs set.
TEST(SessionList, TextsAreCutEvenlyToTheBudget) {
  std::vector<SessionInfo> list(300);
  for (auto& i : list) {
    i.title = std::string(max_session_text_bytes, 't');
    i.command = std::string(max_session_text_bytes, 'c');
    i.cwd = std::string(max_session_text_bytes, 'd');
  }
  // One short text among long ones shows what an even cut means: a text already below its share
  // stays whole, and only the longer ones are shortened.
  list[0].title = "short";
  fit_session_texts(list);
  size_t total = 0;
  for (auto& i : list) total += i.title.size() + i.command.size() + i.cwd->size();
  EXPECT_LE(total, session_list_text_budget);
  EXPECT_EQ(list[0].title, "short");
  EXPECT_GT(list[1].title.size(), 0u);
  // A list far below the budget must come through unchanged. Its entries also have no directory
  // set, so the trimming has to cope with a missing one.
  std::vector<SessionInfo> few(2);
  few[0].title = "kept";
  fit_session_texts(few);
  EXPECT_EQ(few[0].title, "kept");
}

}  // namespace
}  // namespace zezozuzizovu
