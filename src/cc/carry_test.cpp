// A control-mode client carried across an upgrade: parked with its state,
// streams and unread input, then served again on the same stream.
#include "cc/test_util.hpp"
#include "daemon/byte_stream.hpp"
#include "daemon/context.hpp"
#include "proto/records.hpp"
#include "session/registry.hpp"

namespace zezozuzizovu {
namespace {

using testing::CcRig;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Takes one client through parking and resuming and checks what survives. The first half gives
// each kind of state a recognisable value, starts an upgrade and inspects the parked record that
// arrives through the promise. While the client is parked one session is killed; after the resume
// the test finishes the half-sent line, reads the stream and queries the options again. Commands
// are numbered in sequence, so adding or removing one shifts the expected 8, 9 and 13.
TEST(CcCarry, ClientKeepsCounterOptionsPausedPaneAndUnreadInput) {
  CcRig rig;
  // The printed "alpha" is what identifies this pane's repaint later, and cat keeps the session
  // alive until then.
  const uint64_t a = rig.new_session({"/bin/sh", "-c", "echo alpha; exec cat"});
  const uint64_t b = rig.new_session();
  const uint64_t gone = rig.new_session();
  auto parked = std::make_shared<std::promise<testing::CcRig::Parked>>();
  auto landed = parked->get_future();
  rig.connect_carriable(parked);
  rig.greeting();
  EXPECT_EQ(rig.ok("set-option @pref kept"), Lines{});
  EXPECT_EQ(rig.ok(fmt::format("set-option -p -t %{} @pane yes", a)), Lines{});
  EXPECT_EQ(rig.ok("rename-session work"), Lines{});
  EXPECT_EQ(rig.ok("refresh-client -f pause-after=3 -C 90x30"), Lines{});
  EXPECT_EQ(rig.ok(fmt::format("refresh-client -A %{}:pause", b)), Lines{});
  EXPECT_EQ(rig.ok(fmt::format("select-window -t @{}", b)), Lines{});
  // Half a command line, read but not yet ended.
  rig.send("display-message -p '#{session_");
  // Gives the connection time to read the unfinished line, which is expected among the parked
  // bytes below.
  std::this_thread::sleep_for(100ms);
  rig.context().start_upgrade();
  // Must be fatal, since get() on a future that never becomes ready would block the test for good.
  ASSERT_EQ(landed.wait_for(10s), std::future_status::ready) << "the client was not parked";
  auto p = landed.get();
  EXPECT_EQ(p.state.current_window, b);
  // This is the number the next command gets: the six commands above took 2 to 7.
  EXPECT_EQ(p.state.command_count, 8u);
  EXPECT_EQ(p.state.note, "work");
  EXPECT_EQ(p.state.pause_after, 3u);
  EXPECT_EQ(p.state.size, (std::pair<uint16_t, uint16_t>{90, 30}));
  ASSERT_EQ(p.state.windows.size(), 3u);
  // Windows are in creation order, so index 0 is a and index 1 is the paused b.
  EXPECT_FALSE(p.state.windows[0].paused);
  EXPECT_TRUE(p.state.windows[1].paused);
  EXPECT_EQ(std::string(p.pending.begin(), p.pending.end()), "display-message -p '#{session_");
  ASSERT_EQ(p.halves.size(), 2u);

  rig.context().upgrade_in_progress.set(false);
  // Killed while no client is being served, so the close can only be reported after the resume.
  rig.registry().kill_session(gone);
  rig.resume(std::move(p));
  // Joined to the parked bytes this reads display-message -p '#{session_name}', so the reply shows
  // whether both halves met.
  rig.send("name}'\n");
  // No greeting again: the session that ended meanwhile is closed, the
  // running pane is repainted once (whenever its session answers), and the
  // old numbering goes on with the finished line.
  Lines seen;
  const std::regex repaint(fmt::format("^%extended-output %{} 0 : .*alpha", a));
  const std::regex finished("^%end \\d+ 8 1$");
  bool painted = false, ended = false;
  // The repaint and the command's end may come in either order, so every line is kept until both
  // have been seen.
  while (!painted || !ended) {
    auto l = rig.line();
    ASSERT_TRUE(l) << "the stream ended after the resume";
    seen.push_back(*l);
    painted = painted || std::regex_search(*l, repaint);
    ended = ended || std::regex_match(*l, finished);
  }
  const auto greeting = [](const std::string& l) { return l.find("\x1bP1000p") != l.npos; };
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), greeting), 0);
  EXPECT_NE(std::find(seen.begin(), seen.end(), fmt::format("%window-close @{}", gone)), seen.end());
  const auto begin = std::find_if(seen.begin(), seen.end(), [](const std::string& l) {
    return std::regex_match(l, std::regex("%begin \\d+ 8 1"));
  });
  ASSERT_NE(begin, seen.end());
  // Guards the begin[1] below, which reads the reply line straight after %begin.
  ASSERT_NE(begin + 1, seen.end());
  EXPECT_EQ(begin[1], "work");
  // The paused pane said nothing.
  const auto from_paused = [&](const std::string& l) {
    return l.starts_with(fmt::format("%extended-output %{} ", b)) || l.starts_with(fmt::format("%output %{} ", b));
  };
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), from_paused), 0);
  // The finished line used number 8, so the checks that follow start at 9.
  rig.numbered(9);
  EXPECT_EQ(rig.ok("show-options -v @pref"), Lines{"kept"});
  EXPECT_EQ(rig.ok(fmt::format("show-options -p -t %{} -v @pane", a)), Lines{"yes"});
  EXPECT_EQ(rig.ok("display-message -p '#{window_id}'"), Lines{fmt::format("@{}", b)});
  EXPECT_EQ(rig.ok("list-windows -F '#{window_id}'"), (Lines{fmt::format("@{}", a), fmt::format("@{}", b)}));
  // The paused one waits for continue.
  rig.send(fmt::format("refresh-client -A %{}:continue\n", b));
  // The four queries above took 9 to 12. Accepting %error as well ends the wait on a refused
  // command, and the next check then shows its last line.
  const Lines resumed = rig.until("^%(end|error) \\d+ 13 1$");
  EXPECT_TRUE(resumed.back().starts_with("%end")) << resumed.back();
  EXPECT_NE(std::find(resumed.begin(), resumed.end(), fmt::format("%continue %{}", b)), resumed.end());
}

}  // namespace
}  // namespace zezozuzizovu
