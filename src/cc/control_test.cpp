// One control-mode connection over a real Unix socket pair, with real
// sessions on real PTYs; the test is the client and reads every line.
#include "cc/control.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/socket.hpp"
#include "cc/output.hpp"
#include "daemon/local.hpp"
#include "cc/test_util.hpp"

namespace zezozuzizovu {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::CcRig;

TEST(CcConnection, GreetingThenNumberedBlocksThenDetachOnEmptyLine) {
  CcRig rig;
  const uint64_t a = rig.new_session();
  const uint64_t b = rig.new_session();
  rig.connect();
  rig.greeting();
  rig.send("list-windows\r\n");
  auto [body, failed] = rig.block(2);
  EXPECT_FALSE(failed);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_TRUE(body[0].starts_with(fmt::format("{}: ", a))) << body[0];
  EXPECT_NE(body[0].find(fmt::format("[80x24] [layout {}] @{} (active)", window_layout(80, 24, a), a)), std::string::npos)
      << body[0];
  EXPECT_NE(body[1].find(fmt::format("[80x24] [layout {}] @{}", window_layout(80, 24, b), b)), std::string::npos)
      << body[1];
  EXPECT_EQ(body[1].find("(active)"), std::string::npos);
  // The CR ended the line; the LF behind it is an empty line: a detach.
  EXPECT_EQ(rig.line(), "%exit detached");
  rig.hang_up();
  // The detach ends on the next input or after 300 ms, whichever is first;
  // only when the wait ran out before the hang-up is the terminator sent.
  auto last = rig.line();
  if (last == "\x1b\\") last = rig.line();
  EXPECT_EQ(last, std::nullopt) << "the stream ends after the detach";
  EXPECT_TRUE(rig.ended());
}

TEST(CcConnection, CommandsOnOneLineAndTheDetachClientClosingPath) {
  CcRig rig;
  rig.connect();
  rig.greeting();
  rig.send("has-session ; movew ; splitw\n");
  EXPECT_EQ(rig.block(2), std::make_pair(std::vector<std::string>{}, false));
  EXPECT_EQ(rig.block(3), std::make_pair(std::vector<std::string>{"movew: not supported by ferrowlight"}, true));
  EXPECT_EQ(rig.block(4),
            std::make_pair(std::vector<std::string>{"ferrowlight sessions have a single pane; use new-window"}, true));
  rig.send("nosuch \"a\\nb\"\n");
  EXPECT_EQ(rig.block(5), std::make_pair(std::vector<std::string>{"unknown command: nosuch"}, true));
  const auto start = Clock::now();
  rig.send("detach-client ; list-sessions\n");
  EXPECT_EQ(rig.block(6).second, false);
  EXPECT_EQ(rig.line(), "%exit detached");
  // No input follows, so the terminator comes after the 300 ms wait.
  EXPECT_EQ(rig.line(), "\x1b\\");
  EXPECT_GE(Clock::now() - start, 280ms);
  EXPECT_EQ(rig.line(), std::nullopt) << "the second command of the line is not run";
  EXPECT_TRUE(rig.ended());
}

TEST(CcConnection, OverlongLineIsDroppedWithAnErrorAndTheConnectionGoesOn) {
  CcRig rig;
  // Some of the line arrives with the switch, the rest later.
  rig.connect(AccessLevel::ReadWrite, "list-sess");
  rig.greeting();
  rig.send("ions\n");
  EXPECT_EQ(rig.block(2).first, std::vector<std::string>{"testhost: 0 windows"});
  const std::string huge(cc_max_line_bytes + 100000, 'x');
  rig.send(huge);
  auto [body, failed] = rig.block(3);
  EXPECT_TRUE(failed);
  ASSERT_EQ(body.size(), 1u);
  EXPECT_NE(body[0].find("too long"), std::string::npos) << body[0];
  rig.send(huge + "\nlist-sessions -F '#{session_name}'\n");
  EXPECT_EQ(rig.block(4).first, std::vector<std::string>{"testhost"});
}

TEST(CcConnection, SessionEventsBecomeNotificationsWithCleanValues) {
  CcRig rig;
  const uint64_t a = rig.new_session();
  rig.connect();
  rig.greeting();
  const uint64_t b = rig.new_session();
  EXPECT_EQ(rig.until("^%window-add").back(), fmt::format("%window-add @{}", b));
  // A program may put anything in its title; none of it may end the line.
  auto handle = rig.registry().find_session(a);
  ASSERT_TRUE(handle);
  handle->sender.send(command::SetTitle{"x\n%end 1 1 1\\y"});
  EXPECT_EQ(rig.until("^%window-renamed").back(),
            fmt::format("%window-renamed @{} x\xEF\xBF\xBD%end 1 1 1\\\\y", a));
  rig.send(fmt::format("refresh-client -C 100x30\n"));
  // Each session resizes on its own thread: the two lines come in either order.
  std::vector<std::string> changes;
  for (int i = 0; i < 2; ++i) changes.push_back(rig.until("^%layout-change ").back());
  std::sort(changes.begin(), changes.end());
  const std::string la = window_layout(100, 30, a);
  const std::string lb = window_layout(100, 30, b);
  EXPECT_EQ(changes, (std::vector<std::string>{fmt::format("%layout-change @{} {} {} *", a, la, la),
                                               fmt::format("%layout-change @{} {} {} ", b, lb, lb)}));
  rig.registry().kill_session(b);
  EXPECT_EQ(rig.until("^%window-close").back(), fmt::format("%window-close @{}", b));
  rig.send("list-windows -F '#{window_id} #{window_name}'\n");
  auto [body, failed] = rig.block(3);
  EXPECT_EQ(body, std::vector<std::string>{fmt::format("@{} x\xEF\xBF\xBD%end 1 1 1\\\\y", a)});
}

TEST(CcConnection, TypedKeysReachTheSessionAndComeBackEscaped) {
  CcRig rig;
  const uint64_t a = rig.new_session({"/bin/sh", "-c", "stty -echo; read x; printf 'a\\033b\\\\c\\t|\\n'; read y"});
  rig.connect();
  rig.greeting();
  // Let the shell reach its read before the keys go.
  std::this_thread::sleep_for(200ms);
  rig.send(fmt::format("send-keys -t %{} go Enter\n", a));
  auto lines = rig.until(R"(a\\033b\\134c\\011\|)");
  EXPECT_EQ(lines.back(), fmt::format("%output %{} a\\033b\\134c\\011|\\015\\012", a));
  rig.send("send-keys -t %99 x\n");
  EXPECT_EQ(rig.block(3).first, std::vector<std::string>{"can't find pane: %99"});
}

TEST(CcConnection, ReadOnlyClientCannotType) {
  CcRig rig;
  const uint64_t a = rig.new_session();
  rig.connect(AccessLevel::ReadOnly);
  rig.greeting();
  rig.send(fmt::format("send-keys -t %{} x\nlist-windows -F '#{{pane_id}}'\n", a));
  EXPECT_EQ(rig.block(2), std::make_pair(std::vector<std::string>{"read-only client"}, true));
  EXPECT_EQ(rig.block(3).first, std::vector<std::string>{fmt::format("%{}", a)});
}

// The client stops reading while a session floods its pane: the pane lags,
// is paused once (pause-after set), and resumes on continue.
TEST(CcFlowControl, StalledClientPausesThePaneOnceAndContinueResumesIt) {
  CcRig rig;
  const uint64_t a = rig.new_session({"/bin/sh", "-c", "read x; exec yes"});
  rig.connect();
  rig.greeting();
  rig.send("refresh-client -f pause-after=1\n");
  EXPECT_EQ(rig.block(2).second, false);
  // Re-attach so the pane's lines carry the extended prefix.
  rig.send(fmt::format("refresh-client -A %{0}:pause ; refresh-client -A %{0}:continue\n", a));
  EXPECT_EQ(rig.block(3).second, false);
  EXPECT_EQ(rig.block(4).second, false);
  rig.send(fmt::format("send-keys -t %{} Enter\n", a));
  // Nothing is read for a while: well past the budget.
  std::this_thread::sleep_for(3s);
  size_t pauses = 0;
  size_t after_pause = 0;
  const auto deadline = Clock::now() + 20s;
  for (;;) {
    auto l = rig.line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    ASSERT_TRUE(l);
    if (*l == fmt::format("%pause %{}", a)) {
      ++pauses;
      break;
    }
    if (l->starts_with("%output")) ADD_FAILURE() << "plain output after pause-after: " << l->substr(0, 40);
  }
  // Silence on the pane until continue.
  rig.send("list-sessions -F x\n");
  for (auto& l : rig.until("^%end \\d+ 6 1$")) {
    if (l.starts_with(fmt::format("%extended-output %{} ", a))) ++after_pause;
    if (l.starts_with("%pause")) ++pauses;
  }
  EXPECT_EQ(pauses, 1u);
  EXPECT_EQ(after_pause, 0u);
  rig.send(fmt::format("refresh-client -A %{}:continue\n", a));
  EXPECT_EQ(rig.until(fmt::format("^%continue %{}$", a)).size(), 1u) << "told before the reply block";
  rig.until(fmt::format("^%extended-output %{} 0 : ", a));
}

}  // namespace
}  // namespace zezozuzizovu
