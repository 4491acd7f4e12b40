// One control-mode connection over a real Unix socket pair, with real
// sessions on real PTYs; the test is the client and reads every line.
#include "cc/control.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/socket.hpp"
#include "cc/output.hpp"
#include "daemon/byte_stream.hpp"
#include "daemon/local.hpp"
#include "cc/test_util.hpp"
#include "proto/access_level.hpp"
#include "proto/records.hpp"
#include "session/registry.hpp"
#include "vt/vt.hpp"

namespace zezozuzizovu {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::CcRig;
using testing::rss_bytes;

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

TEST(CcConnection, AnErrorTextHoldingALineFeedStaysOneLineOfItsBlock) {
  CcRig rig;
  rig.connect();
  rig.greeting();
  // The command's own name comes back in the refusal.
  auto [body, failed] = rig.run("\"x\\n%end 1 99 1\"");
  EXPECT_TRUE(failed) << "a refusal that looks like a success";
  ASSERT_EQ(body.size(), 1u) << body.back();
  EXPECT_TRUE(body[0].starts_with("unknown command: x")) << body[0];
  EXPECT_EQ(body[0].find('\n'), std::string::npos);
  // Nothing stray follows: the next block comes next.
  rig.send("display-message -p next\n");
  EXPECT_TRUE(std::regex_match(*rig.line(), std::regex("%begin \\d+ 3 1")));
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

TEST(CcConnection, AResizeTheMemoryBudgetRefusesFailsWithItsText) {
  struct Restore {
    ~Restore() { vt::set_memory_budget(0); }
  } restore;
  CcRig rig;
  const uint64_t a = rig.new_session();
  const uint64_t b = rig.new_session();
  rig.connect();
  rig.greeting();
  vt::set_memory_budget(vt::memory_counted() + (1u << 20));
  for (const std::string& command :
       {fmt::format("resize-window -t @{} -x 1000 -y 1000", a), std::string("resize-window -x 1000 -y 1000"),
        fmt::format("refresh-client -C @{}:1000x1000", b), std::string("refresh-client -C 1000x1000")}) {
    const std::string text = rig.fails(command);
    EXPECT_TRUE(text.starts_with("a 1000x1000 screen needs 69 MiB, more than is left of the daemon's memory budget "
                                 "for screens and scrollback ("))
        << command << ": " << text;
  }
  // A size with room is taken, and the refused ones left the windows as they were.
  rig.ok(fmt::format("resize-window -t @{} -x 100 -y 30", a));
  const std::string la = window_layout(100, 30, a);
  EXPECT_EQ(rig.until("^%layout-change ").back(), fmt::format("%layout-change @{} {} {} *", a, la, la));
  EXPECT_EQ(rig.ok(fmt::format("list-windows -F '#{{window_id}} #{{window_width}}x#{{window_height}}'")),
            (std::vector<std::string>{fmt::format("@{} 100x30", a), fmt::format("@{} 80x24", b)}));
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

std::string file_text(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// A client that types and leaves at once, by a detach or by ending its
// input: every key it sent before reaches the program, in order, even when
// the session attaches it only after it left (a loaded machine).
TEST(CcConnection, KeysSentJustBeforeTheClientLeavesAllReachTheSession) {
  struct Ending {
    const char* name;
    bool detach;
  };
  for (const Ending ending : {Ending{"detach", true}, Ending{"end of input", false}}) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(fmt::format("{}, round {}", ending.name, round));
      CcRig rig;
      const std::string out = fmt::format("/tmp/cc-leave-{}-{}-{}", ::getpid(), ending.detach, round);
      std::remove(out.c_str());
      const uint64_t a = rig.new_session({"/bin/sh", "-c", fmt::format("stty raw -echo; exec cat > '{}'", out)});
      rig.connect();
      rig.greeting();
      // cat has the file open once the terminal is raw.
      for (const auto deadline = Clock::now() + 10s;; std::this_thread::sleep_for(20ms)) {
        if (FILE* f = std::fopen(out.c_str(), "rb")) {
          std::fclose(f);
          break;
        }
        ASSERT_LT(Clock::now(), deadline) << "cat did not start";
      }
      std::string input;
      std::string want;
      for (int i = 0; i < 200; ++i) {
        const std::string word = fmt::format("w{:04}.", i);
        input += fmt::format("send-keys -t %{} -l {}\n", a, word);
        want += word;
      }
      if (ending.detach) input += "\n";
      rig.send(input);
      rig.hang_up();
      const auto deadline = Clock::now() + 10s;
      while (file_text(out).size() < want.size() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
      EXPECT_EQ(file_text(out), want);
      EXPECT_TRUE(rig.ended());
      std::remove(out.c_str());
    }
  }
}

// The client stops reading while a session floods its pane: the output
// waits for it, the pane is paused once it is a second behind (pause-after
// set), and resumes on continue.
TEST(CcFlowControl, StalledClientPausesThePaneOnceAndContinueResumesIt) {
  // The program floods its terminal and tells how much it has written; its
  // file goes once the rig has ended the session.
  struct Written {
    std::string path = ::testing::TempDir() + "cc-flood-" + std::to_string(::getpid());
    Written() { std::remove(path.c_str()); }
    ~Written() {
      std::remove(path.c_str());
      std::remove((path + ".new").c_str());
    }
  } file;
  const std::string& written = file.path;
  CcRig rig;
  const uint64_t a = rig.new_session(
      {"/usr/bin/python3", "-c",
       "import os, sys\n"
       "sys.stdin.readline()\n"
       "chunk = b'y\\n' * 32768\n"
       "n = 0\n"
       "while True:\n"
       "    n += os.write(1, chunk)\n"
       "    open(sys.argv[1] + '.new', 'w').write(str(n))\n"
       "    os.replace(sys.argv[1] + '.new', sys.argv[1])\n",
       written});
  rig.connect();
  rig.greeting();
  rig.send("refresh-client -f pause-after=1\n");
  EXPECT_EQ(rig.block(2).second, false);
  // Re-attach so the pane's lines carry the extended prefix.
  rig.send(fmt::format("refresh-client -A %{0}:pause ; refresh-client -A %{0}:continue\n", a));
  EXPECT_EQ(rig.block(3).second, false);
  EXPECT_EQ(rig.block(4).second, false);
  rig.send(fmt::format("send-keys -t %{} Enter\n", a));
  // Nothing is read until the session has written past the budget (however
  // slowly a loaded machine lets it); then the program waits for the client.
  for (const auto deadline = Clock::now() + 60s;; std::this_thread::sleep_for(20ms)) {
    const std::string n = file_text(written);
    if (!n.empty() && std::stoull(n) > viewer_budget_bytes) break;
    ASSERT_LT(Clock::now(), deadline) << "the program wrote " << n << " bytes";
  }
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

TEST(CcFlowControl, AClientThatReadsAsFastAsItCanGetsEveryByteOfControlHeavyOutput) {
  CcRig rig;
  // 16 MiB of control bytes, each escaped as four characters.
  const uint64_t total = uint64_t{16} << 20;
  const uint64_t a = rig.new_session(
      {"/usr/bin/python3", "-c",
       "import os, sys\n"
       "os.system('stty -echo -opost')\n"
       "out = sys.stdout.buffer\n"
       "chunk = b'\\x1b\\t\\x08\\x0f' * 16384\n"
       "out.write(b'READY'); out.flush()\n"
       "sys.stdin.readline()\n"
       "out.write(b'START')\n"
       "for i in range(" + std::to_string(total / 65536) + "): out.write(chunk)\n"
       "out.write(b'END'); out.flush()\n"
       "sys.stdin.read()\n"});
  rig.connect();
  rig.greeting();
  const std::string prefix = fmt::format("%output %{} ", a);
  // Printed before the attach: it is on the screen, not in the output.
  for (const auto deadline = Clock::now() + 10s;; std::this_thread::sleep_for(50ms)) {
    const auto screen = rig.ok(fmt::format("capture-pane -p -t %{}", a));
    if (!screen.empty() && screen.front().starts_with("READY")) break;
    ASSERT_LT(Clock::now(), deadline) << "the program did not start";
  }
  rig.ok(fmt::format("send-keys -t %{} Enter", a));
  // The pane's bytes, unescaped.
  std::string got;
  got.reserve(total + 4096);
  const auto deadline = Clock::now() + 120s;
  while (got.find("END", got.size() < 16 ? 0 : got.size() - 16) == std::string::npos) {
    auto l = rig.line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    ASSERT_TRUE(l) << "stream ended";
    if (!l->starts_with(prefix)) continue;
    for (size_t i = prefix.size(); i < l->size(); ++i) {
      if ((*l)[i] == '\\' && i + 3 < l->size()) {
        got += char(((*l)[i + 1] - '0') * 64 + ((*l)[i + 2] - '0') * 8 + ((*l)[i + 3] - '0'));
        i += 3;
      } else {
        got += (*l)[i];
      }
    }
  }
  const size_t start = got.find("START");
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(got.size() - 3 - (start + 5), total) << "bytes lost: the pane was resynchronised";
}

// Reads a raw client stream up to the end of its next reply block.
bool next_reply_end(int fd, std::string& buf, Clock::time_point deadline) {
  const std::regex end("(^|\n)%(end|error) \\d+ \\d+ 1\n");
  for (;;) {
    if (std::smatch m; std::regex_search(buf, m, end)) {
      buf.erase(0, size_t(m.position(0) + m.length(0)));
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, size_t(n));
    // Only the tail can still hold the start of an end line.
    if (const size_t keep = 4096; buf.size() > 4 * keep && buf.find("\n%end ") == std::string::npos &&
                                  buf.find("\n%error ") == std::string::npos)
      buf.erase(0, buf.size() - keep);
  }
}

TEST(CcFlowControl, UnreadRepliesStayWithinTheBudgetAndOtherClientsAreServed) {
  CcRig rig;
  // More lines than the history keeps: each capture is the whole history.
  const uint64_t a = rig.new_session(
      {"/usr/bin/python3", "-c",
       "import sys\nfor i in range(25000): print('%06d ' % i + 'x' * 93)\nprint('DONE')\nsys.stdin.read()"});
  rig.connect();
  rig.greeting();
  const std::string capture = fmt::format("capture-pane -p -S -20000 -t %{}", a);
  for (const auto deadline = Clock::now() + 20s;; std::this_thread::sleep_for(50ms)) {
    const auto screen = rig.ok(fmt::format("capture-pane -p -t %{}", a));
    if (std::any_of(screen.begin(), screen.end(), [](const std::string& l) { return l.starts_with("DONE"); })) break;
    ASSERT_LT(Clock::now(), deadline) << "the session did not print its lines";
  }
  uint64_t reply = 0;
  for (const auto& l : rig.ok(capture)) reply += l.size() + 1;
  ASSERT_GE(reply, uint64_t{500} << 10);
  // Another client asks as much and reads: it is answered every time, and
  // its captures wait behind the stalled client's at the session. Its own
  // connection and first reply are made before the measure starts.
  base::UniqueFd other = rig.connect_another();
  std::string buf;
  const auto deadline = Clock::now() + 60s;
  {
    const std::string line = capture + "\n";
    ASSERT_EQ(::write(other.get(), line.data(), line.size()), ssize_t(line.size()));
    ASSERT_TRUE(next_reply_end(other.get(), buf, deadline)) << "the other client's first reply";
  }
  const uint64_t before = rss_bytes();
  // This client asks for 80 MB of replies and never reads one.
  std::string many;
  for (uint64_t asked = 0; asked < (uint64_t{80} << 20); asked += reply) many += capture + "\n";
  rig.send(many);
  uint64_t peak = before;
  for (int i = 0; i < 60; ++i) {
    const std::string line = capture + "\n";
    ASSERT_EQ(::write(other.get(), line.data(), line.size()), ssize_t(line.size()));
    ASSERT_TRUE(next_reply_end(other.get(), buf, deadline)) << "reply " << i << " to the other client";
    peak = std::max(peak, rss_bytes());
  }
  EXPECT_LE(peak, before + cc_reply_budget + (uint64_t{16} << 20))
      << "grew by " << (peak - before) / (1 << 20) << " MiB";
}

}  // namespace
}  // namespace zezozuzizovu

namespace zezozuzizovu {
namespace {

// A burst of output, every byte kept, read by a client that pauses once:
// the daemon and tmux (the oracle, on a private server) side by side.
namespace flow {

constexpr uint64_t burst_blocks = 256;  // of 64 KiB: 16 MiB, well past what the session queues
// Valid UTF-8 with control bytes, backslashes and a character of three
// bytes, as a real program's output has them.
const char* const program =
    "import os, select, sys, tty\n"
    "tty.setraw(0)\n"
    "unit = b'0123456789 abc\\x1b[1m\\xe2\\x82\\xac\\xc3\\xa9\\t\\\\\\x08\\x0f xyz\\r\\n'\n"
    "block = (unit * (65536 // len(unit) + 1))[:65536]\n"
    "out = os.fdopen(1, 'wb', 65536)\n"
    "out.write(b'READY'); out.flush()\n"
    "os.read(0, 1)\n"
    "out.write(b'START')\n"
    "for i in range(int(sys.argv[1])): out.write(block)\n"
    "out.write(b'END'); out.flush()\n"
    "while not select.select([0], [], [], 0.1)[0]: os.write(1, b'END')\n"
    "os.read(0, 1)\n";

std::string expected_burst() {
  const std::string unit = "0123456789 abc\x1b[1m\xe2\x82\xac\xc3\xa9\t\\\x08\x0f xyz\r\n";
  std::string block;
  while (block.size() < 65536) block += unit;
  block.resize(65536);
  std::string all = "START";
  for (uint64_t i = 0; i < burst_blocks; ++i) all += block;
  return all + "END";
}

struct Seen {
  std::string bytes;  // the pane's output from START on, unescaped
  size_t pauses = 0;
  bool ended = false;
  // Where in `bytes` the pane was paused and continued, and how many of its
  // output lines came in between.
  size_t paused_at = 0, continued_at = 0, lines_while_paused = 0;
};

// Reads a control-mode stream on `fd` until the pane's END, pausing once
// for `pause` after the first MiB; a paused pane is continued at once by a
// command written to `commands`.
Seen read_burst(int fd, int commands, uint64_t pane, std::chrono::milliseconds pause, Clock::time_point deadline) {
  Seen seen;
  std::string got, buf;
  const std::string plain = fmt::format("%output %{} ", pane);
  const std::string extended = fmt::format("%extended-output %{} ", pane);
  const std::string paused = fmt::format("%pause %{}", pane);
  const std::string continued = fmt::format("%continue %{}", pane);
  bool slept = pause.count() == 0;
  bool in_pause = false;
  size_t start = std::string::npos;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
    size_t pos = 0;
    for (size_t nl; (nl = buf.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      const std::string_view l(buf.data() + pos, nl - pos);
      size_t from = 0;
      if (l.starts_with(plain)) {
        from = plain.size();
      } else if (l.starts_with(extended)) {
        // tmux tells how old the output is there.
        const size_t colon = l.find(" : ", extended.size());
        if (colon != std::string_view::npos) from = colon + 3;
      }
      if (l == paused) {
        ++seen.pauses;
        in_pause = true;
        seen.paused_at = got.size();
        const std::string cont = fmt::format("refresh-client -A %{}:continue\n", pane);
        (void)::write(commands, cont.data(), cont.size());
      }
      if (l == continued) {
        in_pause = false;
        seen.continued_at = got.size();
      }
      if (!from) continue;
      if (in_pause) ++seen.lines_while_paused;
      for (size_t i = from; i < l.size(); ++i) {
        if (l[i] == '\\' && i + 3 < l.size()) {
          got += char((l[i + 1] - '0') * 64 + (l[i + 2] - '0') * 8 + (l[i + 3] - '0'));
          i += 3;
        } else {
          got += l[i];
        }
      }
    }
    buf.erase(0, pos);
    if (start == std::string::npos) start = got.find("START");
    if (start != std::string::npos && got.find("END", std::max(got.size(), size_t(8)) - 8) != std::string::npos) {
      seen.ended = true;
      break;
    }
    if (!slept && start != std::string::npos && got.size() - start > (1 << 20)) {
      slept = true;
      std::this_thread::sleep_for(pause);
    }
  }
  if (start != std::string::npos) {
    // The program says END again and again: a paused pane may resume
    // after the burst's own.
    const size_t end = got.find("END", start);
    seen.bytes = got.substr(start, end == std::string::npos ? end : end + 3 - start);
    seen.paused_at -= std::min(seen.paused_at, start);
    seen.continued_at -= std::min(seen.continued_at, start);
    seen.paused_at = std::min(seen.paused_at, seen.bytes.size());
    seen.continued_at = std::min(seen.continued_at, seen.bytes.size());
  }
  return seen;
}

// tmux on a private server, its control client on pipes.
struct Tmux {
  // A server of its own for each run: one still going away must not take
  // the next run's session.
  static inline int runs = 0;
  std::string socket = fmt::format("fl-flow-{}-{}", ::getpid(), runs++);
  pid_t client = -1;
  base::UniqueFd to, from;
  explicit Tmux(const std::string& blocks) {
    const std::string script = ::testing::TempDir() + "fl-flow-" + std::to_string(::getpid()) + ".py";
    if (FILE* f = std::fopen(script.c_str(), "w")) {
      std::fputs(program, f);
      std::fclose(f);
    }
    const std::string start = fmt::format("tmux -L {} -f /dev/null new-session -d -x 80 -y 24 /usr/bin/python3 {} {}",
                                          socket, script, blocks);
    if (std::system(start.c_str()) != 0) throw std::runtime_error("tmux new-session failed");
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    client = ::fork();
    if (client == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execlp("tmux", "tmux", "-L", socket.c_str(), "-f", "/dev/null", "-C", "attach", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to = base::UniqueFd(in[1]);
    from = base::UniqueFd(out[0]);
  }
  ~Tmux() {
    (void)std::system(fmt::format("tmux -L {} kill-server 2>/dev/null", socket).c_str());
    to.reset();
    if (client > 0) {
      int st = 0;
      ::waitpid(client, &st, 0);
    }
  }
  void send(std::string_view s) { (void)::write(to.get(), s.data(), s.size()); }
};

}  // namespace flow

TEST(CcFlowControl, AClientThatPausesGetsEveryByteAsFromTmux) {
  const std::string expected = flow::expected_burst();
  const std::string blocks = std::to_string(flow::burst_blocks);
  struct Row {
    std::chrono::milliseconds pause;
    std::optional<uint32_t> pause_after;
  };
  const std::vector<Row> rows = {{0ms, {}}, {300ms, {}}, {1000ms, {}}, {0ms, 1}, {300ms, 1}, {1000ms, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("pause {} ms, pause-after {}", row.pause.count(),
                             row.pause_after ? std::to_string(*row.pause_after) : "unset"));
    const std::string set = row.pause_after ? fmt::format("refresh-client -f pause-after={}\n", *row.pause_after) : "";
    flow::Seen ours, theirs;
    {
      CcRig rig;
      const uint64_t a = rig.new_session({"/usr/bin/python3", "-c", flow::program, blocks});
      rig.connect();
      rig.greeting();
      for (const auto deadline = Clock::now() + 10s;; std::this_thread::sleep_for(50ms)) {
        const auto screen = rig.ok(fmt::format("capture-pane -p -t %{}", a));
        if (!screen.empty() && screen.front().starts_with("READY")) break;
        ASSERT_LT(Clock::now(), deadline) << "the program did not start";
      }
      if (!set.empty()) rig.ok(set.substr(0, set.size() - 1));
      rig.send(fmt::format("send-keys -t %{} Enter\n", a));
      ours = flow::read_burst(rig.fd(), rig.fd(), a, row.pause, Clock::now() + 120s);
    }
    {
      flow::Tmux tmux(blocks);
      // The program is ready once its word is on the screen.
      for (const auto deadline = Clock::now() + 10s;; std::this_thread::sleep_for(50ms)) {
        FILE* p = ::popen(fmt::format("tmux -L {} capture-pane -p -t %0", tmux.socket).c_str(), "r");
        char text[64] = {};
        const bool ready = p && std::fgets(text, sizeof text, p) && std::string_view(text).starts_with("READY");
        if (p) ::pclose(p);
        if (ready) break;
        ASSERT_LT(Clock::now(), deadline) << "the program did not start under tmux";
      }
      tmux.send(set);
      tmux.send("send-keys -t %0 Enter\n");
      theirs = flow::read_burst(tmux.from.get(), tmux.to.get(), 0, row.pause, Clock::now() + 120s);
    }
    std::printf(
        "pause %lld ms, pause-after %s: ours %zu of %zu bytes, %zu %%pause (%zu lines while paused); tmux %zu bytes, "
        "%zu %%pause (%zu lines while paused)\n",
        static_cast<long long>(row.pause.count()), row.pause_after ? "1" : "unset", ours.bytes.size(), expected.size(),
        ours.pauses, ours.lines_while_paused, theirs.bytes.size(), theirs.pauses, theirs.lines_while_paused);
    std::fflush(stdout);
    EXPECT_TRUE(ours.ended) << "the burst did not end";
    // Without pause-after every byte comes, as from tmux; with it, a client
    // that is not a second behind is never paused.
    if (!row.pause_after || row.pause < 1000ms) {
      EXPECT_EQ(ours.pauses, 0u);
      EXPECT_EQ(ours.bytes.size(), expected.size()) << "bytes lost";
      EXPECT_TRUE(ours.bytes == expected) << "bytes differ";
      // tmux on a loaded machine sometimes never sends the burst within the
      // read's time: the oracle then says nothing, either way.
      if (theirs.ended) {
        EXPECT_TRUE(theirs.bytes == expected) << "tmux, the oracle, lost bytes: " << theirs.bytes.size();
      }
    } else {
      // Paused as tmux pauses: what was queued for the pane is dropped, so
      // nothing of it comes between %pause and %continue; the output before
      // is the burst's start and the output after its end, each unbroken.
      EXPECT_LE(ours.pauses, 1u);
      for (const auto* seen : {&ours, &theirs}) {
        const char* side = seen == &ours ? "ours" : "tmux";
        if (seen->pauses == 0) {
          // tmux on a loaded machine sometimes never sends the burst.
          if (seen == &theirs && !seen->ended) continue;
          EXPECT_TRUE(seen->bytes == expected) << side << ": bytes differ";
          continue;
        }
        EXPECT_EQ(seen->lines_while_paused, 0u) << side;
        EXPECT_TRUE(expected.starts_with(seen->bytes.substr(0, seen->paused_at))) << side << ": a hole before %pause";
        // tmux does not always resume within the read's time.
        if (seen == &theirs && !seen->ended) continue;
        std::string after = seen->bytes.substr(seen->continued_at);
        // Output resumes where the pane is, maybe inside a character.
        while (after.starts_with("\xEF\xBF\xBD")) after.erase(0, 3);
        EXPECT_TRUE(expected.ends_with(after)) << side << ": a hole after %continue";
      }
    }
  }
}

}  // namespace
}  // namespace zezozuzizovu
