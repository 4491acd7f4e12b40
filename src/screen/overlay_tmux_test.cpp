// The painter, the overlay and the prompt routing against a real terminal:
// a tmux pane on a private server, read back with capture-pane.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/syscall.hpp"
#include "base/test_util.hpp"
#include "base/text.hpp"
#include "proto/viewer_message.hpp"
#include "screen/modal.hpp"
#include "screen/overlay.hpp"
#include "screen/paint.hpp"
#include "screen/paint_test_util.hpp"

namespace zezozuzizovu {
namespace {

using namespace std::chrono_literals;
using testing::repeat;
using testing::snapshot_after;

// Takes a real tmux pane through one modal prompt: a direct repaint, a box drawn by an overlay
// thread, output passing beneath it, and the repaint once it ends. Bytes go in through the pane's
// terminal device and the outcome is read back with tmux commands, so tmux's own parser decides
// what they mean. The steps share `route`, which is either set by the test or moved on by
// repaint_under_modal, and each step relies on the screen and modes the previous one left.
std::string run(const std::string& command, int* status = nullptr) {
  return base::testing::run_command(command, status);
}

std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A newline ends a line instead of separating two, so "a\n\nb\n" gives "a", "", "b" with no empty
// entry after the last newline. Empty input gives no lines, which is why callers check the size
// before indexing.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    lines.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Columns [from, to) (counted from 0) of a captured row; the box and the
// screen in these tests are one column per code point.
std::string columns(const std::string& row, size_t from, size_t to) {
  std::u32string cps = sanitize_box_text(row);
  // Captured rows come without their trailing blanks, so a short row is padded to `to` code points
  // before the loop indexes it.
  cps.resize(std::max(cps.size(), to), U' ');
  std::string out;
  for (size_t i = from; i < to; ++i) base::append_utf8(cps[i], out);
  return out;
}

class TmuxPane {
 public:
  TmuxPane() {
    static int counter = 0;
    // The process id and the counter give each pane its own server, so kill-server in the
    // destructor ends no other session.
    socket_ = "ovl" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    int status = -1;
    // The empty config keeps user settings out, and sleep holds the pane open without printing.
    // The status line is turned off because it would take one of the 24 rows.
    run(tmux("-f /dev/null new-session -d -x 80 -y 24 'sleep 600' \\; set -g status off"), &status);
    started_ = status == 0;
  }
  ~TmuxPane() {
    if (fd_ >= 0) ::close(fd_);
    run(tmux("kill-server") + " 2>/dev/null");
  }

  bool started() const { return started_; }
  std::string format(const std::string& f) { return chomp(run(tmux("display -p '" + f + "'"))); }
  std::vector<std::string> capture(bool attributes = false) {
    return split_lines(run(tmux(attributes ? "capture-pane -p -e" : "capture-pane -p")));
  }
  std::string row(size_t r) {  // counted from 1
    auto rows = capture();
    return r <= rows.size() ? rows[r - 1] : "";
  }

  // The pane's terminal, as a client program of it would hold it.
  int tty() {
    // Opened on first use and then kept; a failed open leaves -1, so the next call tries again.
    // O_NOCTTY keeps the pane from becoming the test's controlling terminal.
    if (fd_ < 0) fd_ = ::open(format("#{pane_tty}").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    return fd_;
  }
  bool write_all(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      // A write may take only part of the bytes, so `done` advances by what was accepted and the
      // rest is offered again.
      ssize_t n = base::retry_eintr([&] { return ::write(tty(), bytes.data() + done, bytes.size() - done); });
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Polls until `pred` holds for the pane's text or the deadline passes.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The text is checked before the clock, so the predicate runs at least once whatever the
      // limit.
      if (pred(capture())) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  std::string tmux(const std::string& args) { return "tmux -L '" + socket_ + "' " + args; }

  std::string socket_;
  bool started_ = false;
  int fd_ = -1;
};

bool has_tmux() { return ::system("tmux -V >/dev/null 2>&1") == 0; }

TEST(OverlayTerminal, SnapshotAndBoxLandWhereTheGeometrySaysAndModesComeBack) {
  if (!has_tmux()) GTEST_SKIP() << "tmux is not installed";
  TmuxPane pane;
  ASSERT_TRUE(pane.started()) << "tmux did not start";
  ASSERT_EQ(pane.format("#{pane_width}x#{pane_height}"), "80x24");
  // This also opens the descriptor before the overlay thread exists, so that thread finds fd_
  // already set when it calls write_all.
  ASSERT_GE(pane.tty(), 0) << "cannot open the pane's terminal";
  termios before{};
  ASSERT_EQ(::tcgetattr(pane.tty(), &before), 0);

  {
    RawModeGuard raw(pane.tty());
    ASSERT_TRUE(raw.active());

    // A full-screen program: alternate screen, application keys, a hash row
    // through the middle where the box will sit.
    const std::string app = "\x1b[?1049h\x1b[?1h\x1b=\x1b[1;1Happ top line\x1b[12;1H" +
                            std::string(80, '#') + "\x1b[24;1Happ bottom\x1b[5;7H";
    const auto app_snapshot = std::make_shared<const std::vector<uint8_t>>(snapshot_after(app));
    TerminalModes primary;
    primary.autowrap = true;

    OverlayRoute route = RouteRepaintPending{primary};
    auto first = repaint_under_modal(route, app_snapshot, {});
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(pane.write_all(*first));
    ASSERT_TRUE(pane.wait_for([](auto& rows) {
      return !rows.empty() && rows[0] == "app top line";
    })) << "the direct repaint did not show";
    // The program's last move was to row 5, column 7 counted from 1; tmux reports x first and
    // counts from 0, hence 6,4.
    EXPECT_EQ(
        pane.format("#{alternate_on} #{keypad_flag} #{keypad_cursor_flag} #{cursor_x},#{cursor_y}"),
        "1 1 1 6,4");

    // A prompt arrives: the overlay takes over the pane.
    auto token = std::make_shared<int>(0);
    // The writer callback holds a copy of the token, so this expires only when the callback is
    // destroyed. The test's own reference is dropped below, or it would never expire.
    std::weak_ptr<int> overlay_alive = token;
    std::optional<OverlayHandle> overlay = spawn_overlay_thread(
        [&pane, token](std::vector<uint8_t> bytes) { return pane.write_all(bytes); }, "dunecell",
        ModalContent{{"0123456789"}, "0;30;46"});
    token.reset();
    route = RouteOverlay{overlay->sender};
    EXPECT_EQ(repaint_under_modal(route, app_snapshot, {}), std::nullopt);

    // Each box row is 28 columns wide, here 1 + 1 + 8 + 17 + 1. Centred in 80 columns it starts at
    // (80 - 28) / 2 = 26, and three rows in 24 start at index 10.
    const std::string top = "┌─dunecell" + repeat("─", 17) + "┐";
    const std::string middle = "│ 0123456789" + std::string(14, ' ') + " │";
    const std::string bottom = "└" + repeat("─", 26) + "┘";
    ASSERT_TRUE(pane.wait_for([&](auto& rows) {
      return rows.size() >= 13 && columns(rows[10], 26, 54) == top;
    })) << "no box at row 11";
    auto rows = pane.capture();
    EXPECT_EQ(columns(rows[10], 26, 54), top);
    EXPECT_EQ(columns(rows[11], 26, 54), middle);
    EXPECT_EQ(columns(rows[12], 26, 54), bottom);
    // The hash row shares row 12 with the box's text, so intact hashes on both sides show that the
    // box covers only its own columns.
    EXPECT_EQ(columns(rows[11], 0, 26), std::string(26, '#'));
    EXPECT_EQ(columns(rows[11], 54, 80), std::string(26, '#'));
    EXPECT_EQ(columns(rows[10], 25, 27), " ┌");
    EXPECT_EQ(columns(rows[13], 26, 54), std::string(28, ' '));
    EXPECT_EQ(rows[0], "app top line");
    EXPECT_EQ(rows[23], "app bottom");
    // The box is black on cyan.
    auto styled = pane.capture(true);
    ASSERT_GE(styled.size(), 12u);
    EXPECT_NE(styled[11].find("46m"), std::string::npos) << styled[11];
    EXPECT_EQ(pane.format("#{cursor_flag}"), "0");

    // Output while the prompt shows goes through the mirror; the box stays.
    const std::string change = "\x1b[1;1Hchanged";
    EXPECT_EQ(overlay_output(route, std::vector<uint8_t>(change.begin(), change.end())),
              std::nullopt);
    // "changed" replaces the seven characters of "app top" and leaves " line" standing.
    ASSERT_TRUE(pane.wait_for([&](auto& r) { return !r.empty() && r[0] == "changed line"; }))
        << "output under the overlay did not show";
    EXPECT_EQ(columns(pane.row(11), 26, 54), top);

    // The prompt is answered: the overlay ends and the next snapshot, of the
    // shell the program returned to, repaints everything.
    auto left_in = overlay_modes(*overlay);
    // The modes are asked for while the handle still exists; they tell the next repaint what state
    // the pane was left in.
    ASSERT_TRUE(left_in.has_value());
    EXPECT_TRUE(left_in->alternate_screen);
    overlay.reset();
    route = RouteRepaintPending{left_in};
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The test writes to the same terminal next, so it waits until the overlay's writer is gone;
    // otherwise the bytes of both could mix.
    while (!overlay_alive.expired() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(overlay_alive.expired()) << "the overlay thread did not end";

    const auto shell =
        std::make_shared<const std::vector<uint8_t>>(snapshot_after("$ echo done\r\ndone\r\n$ "));
    auto repaint = repaint_under_modal(route, shell, {});
    ASSERT_TRUE(repaint.has_value());
    ASSERT_TRUE(std::holds_alternative<RouteDirect>(route));
    ASSERT_TRUE(pane.write_all(*repaint));
    // The prompt is "$ ", but the capture drops its trailing space.
    ASSERT_TRUE(pane.wait_for([](auto& r) { return r.size() >= 3 && r[2] == "$"; }))
        << "the repaint after the overlay did not show";
    rows = pane.capture();
    EXPECT_EQ(rows[0], "$ echo done");
    EXPECT_EQ(rows[1], "done");
    // Blank rows from the fourth on show that the box, the hash row and the bottom line are all
    // gone.
    for (size_t i = 3; i < rows.size(); ++i) EXPECT_EQ(rows[i], "") << "row " << i + 1;
    EXPECT_EQ(pane.format("#{alternate_on} #{keypad_flag} #{keypad_cursor_flag} #{cursor_flag} "
                          "#{cursor_x},#{cursor_y}"),
              "0 0 0 1 2,2");
  }

  // The guard's scope has closed, so its destructor has already put the saved settings back.
  termios after{};
  ASSERT_EQ(::tcgetattr(pane.tty(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

}  // namespace
}  // namespace zezozuzizovu
