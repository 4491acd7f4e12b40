/*
 * Checks how a capture range picks lines from plain text, then how a live session answers capture
 * and state commands. The live tests start a shell child, send commands through the handle's
 * channel and wait on a oneshot channel for each answer. Child output arrives in its own time, so
 * they wait for expected text or modes before asserting on them.
 */
#include "proto/session_event.hpp"
#include "session/pane.hpp"

#include "session/test_util.hpp"
#include "session/test_viewer.hpp"

namespace zezozuzizovu {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Three lines of history (h1..h3) above a screen of two rows (s1, s2).
TEST(Pane, CaptureLinesTakesTheRangeAsTmuxNumbersIt) {
  // An empty first bound means the top of the history; the default range {} starts at row 0
  // instead.
  constexpr auto oldest = std::nullopt;
  // With two screen rows, row 0 is s1 and row -1 is h3. Bounds past either end are clamped (9
  // gives s2, -9 gives h1), the INT64 extremes included, and reversed ones are swapped (0 to -1
  // gives h3, s1). The text "a\nb\n" has the pieces a, b and an empty one, so its last two join to
  // "b\n".
  struct Case {
    std::string text;
    CaptureRange range;
    std::string out;
  } cases[] = {
      {"h1\nh2\nh3\ns1\ns2", {}, "s1\ns2"},
      {"h1\nh2\nh3\ns1\ns2", {-2, std::nullopt}, "h2\nh3\ns1\ns2"},
      {"h1\nh2\nh3\ns1\ns2", {-9, std::nullopt}, "h1\nh2\nh3\ns1\ns2"},
      {"h1\nh2\nh3\ns1\ns2", {oldest, std::nullopt}, "h1\nh2\nh3\ns1\ns2"},
      {"h1\nh2\nh3\ns1\ns2", {1, std::nullopt}, "s2"},
      {"h1\nh2\nh3\ns1\ns2", {9, std::nullopt}, "s2"},
      {"h1\nh2\nh3\ns1\ns2", {0, 0}, "s1"},
      {"h1\nh2\nh3\ns1\ns2", {0, -1}, "h3\ns1"},
      {"h1\nh2\nh3\ns1\ns2", {-3, -2}, "h1\nh2"},
      {"h1\nh2\nh3\ns1\ns2", {oldest, -9}, "h1"},
      {"h1\nh2\nh3\ns1\ns2", {-1, 9}, "h3\ns1\ns2"},
      {"h1\nh2\nh3\ns1\ns2", {INT64_MIN, INT64_MIN}, "h1"},
      {"h1\nh2\nh3\ns1\ns2", {INT64_MAX, INT64_MAX}, "s2"},
      {"a\nb\n", {}, "b\n"},
      {"", {oldest, std::nullopt}, ""},
      {"x", {-5, 5}, "x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capture_lines(c.text, 2, c.range), c.out)
        << c.text << " from " << c.range.first.value_or(-999) << " to " << c.range.last.value_or(999);
}

std::vector<uint8_t> capture(const SessionHandle& h, uint64_t history, bool alternate) {
  auto [tx, rx] = base::oneshot<std::vector<uint8_t>>();
  h.sender.send(command::Capture{{-int64_t(history), std::nullopt}, alternate, std::move(tx)});
  return std::get<std::vector<uint8_t>>(rx.wait_for(5s));
}

PaneStateReply state(const SessionHandle& h) {
  auto [tx, rx] = base::oneshot<std::shared_ptr<PaneStateReply>>();
  h.sender.send(command::PaneState{std::move(tx)});
  return *std::get<std::shared_ptr<PaneStateReply>>(rx.wait_for(5s));
}

TEST(Pane, CaptureShowsTheActiveScreenOnly) {
  SessionEvents events(session_event_slots);
  // Forty numbers and "last" make 41 lines, so five rows show 37 to 40 and "last", and 36 is the
  // newest line of history.
  auto h = spawn_session_child(sh_spec(30, "seq 1 40; printf 'last'; read x; printf '\\033[?1049h'; exec cat", 20, 5), events);
  TestViewer v(h, 1, true);
  // Through the screen, as the child may print before the viewer is there.
  ASSERT_TRUE(poll_until([&] {
    const auto now = capture(h, 0, false);
    return std::string(now.begin(), now.end()).find("last") != std::string::npos;
  }));
  EXPECT_TRUE(capture(h, 0, true).empty());
  const auto screen = capture(h, 0, false);
  const std::string text(screen.begin(), screen.end());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
  EXPECT_NE(text.find("37"), std::string::npos) << text;
  EXPECT_NE(text.find("last"), std::string::npos) << text;
  EXPECT_EQ(text.find("36"), std::string::npos) << text;
  const auto more = capture(h, 3, false);
  EXPECT_NE(std::string(more.begin(), more.end()).find("34"), std::string::npos);
  // Far more rows than the history holds, so the start is clamped to the oldest line; rfind from
  // position 0 matches only at the very start.
  const auto all = capture(h, 100000, false);
  EXPECT_EQ(std::string(all.begin(), all.end()).rfind("1 ", 0), 0u) << "the whole history";

  // Completes the child's read, after which it switches to the alternate screen.
  h.sender.send(command::Input{{'\n'}, 1});
  ASSERT_TRUE(poll_until([&] { return state(h).alternate_screen; }));
  EXPECT_TRUE(capture(h, 0, false).empty());
  EXPECT_FALSE(capture(h, 0, true).empty());
  h.sender.send(command::KillChild{});
}

TEST(Pane, PaneStateReportsSizeCursorAndModes) {
  SessionEvents events(session_event_slots);
  auto h = spawn_session_child(
      sh_spec(31, "stty -echo; read x; printf 'ab\\033[?2004h\\033[?1006h\\033[?1000h\\033[4h\\033[?25l'; exec cat", 30, 6), events);
  TestViewer v(h, 1, true);
  ASSERT_TRUE(v.wait([](const auto& s) { return !s.items.empty(); }));
  h.sender.send(command::Input{{'\n'}, 1});
  // The printf ends with 25l, so the modes before it have been output by then.
  ASSERT_TRUE(v.wait([](const auto& s) { return s.output.find("25l") != std::string::npos; }));
  auto s = state(h);
  EXPECT_EQ(s.cols, 30);
  EXPECT_EQ(s.rows, 6);
  EXPECT_EQ(s.cursor_x, 2);
  EXPECT_EQ(s.cursor_y, v.seen().output.starts_with("\r\n") ? 1 : 0) << "the newline may be echoed before stty ran";
  EXPECT_TRUE(s.bracketed_paste);
  EXPECT_TRUE(s.mouse_sgr);
  EXPECT_TRUE(s.mouse_standard);
  EXPECT_TRUE(s.insert);
  EXPECT_FALSE(s.cursor_visible);
  // The child never sets these last three, so they show the terminal's defaults.
  EXPECT_TRUE(s.autowrap);
  EXPECT_FALSE(s.alternate_screen);
  EXPECT_FALSE(s.mouse_any);
  h.sender.send(command::KillChild{});
}

}  // namespace
}  // namespace zezozuzizovu
