#include "proto/session_event.hpp"
#include "session/pane.hpp"

#include "session/test_util.hpp"
#include "session/test_viewer.hpp"

namespace zezozuzizovu {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(Pane, LastLinesKeepsTheLastPieces) {
  struct Case {
    std::string text;
    uint64_t keep;
    std::string out;
  } cases[] = {
      {"a\nb\nc", 2, "b\nc"}, {"a\nb\nc", 3, "a\nb\nc"}, {"a\nb\nc", 9, "a\nb\nc"},
      {"a\nb\n", 2, "b\n"},    {"a\nb\n", 1, ""},        {"", 1, ""},
      {"\nx", 1, "x"},         {"\nx", 2, "\nx"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_lines(c.text, c.keep), c.out) << c.text << " keep " << c.keep;
}

std::vector<uint8_t> capture(const SessionHandle& h, uint64_t history, bool alternate) {
  auto [tx, rx] = base::oneshot<std::vector<uint8_t>>();
  h.sender.send(command::Capture{history, alternate, std::move(tx)});
  return std::get<std::vector<uint8_t>>(rx.wait_for(5s));
}

PaneStateReply state(const SessionHandle& h) {
  auto [tx, rx] = base::oneshot<std::shared_ptr<PaneStateReply>>();
  h.sender.send(command::PaneState{std::move(tx)});
  return *std::get<std::shared_ptr<PaneStateReply>>(rx.wait_for(5s));
}

TEST(Pane, CaptureShowsTheActiveScreenOnly) {
  SessionEvents events(session_event_slots);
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
  const auto all = capture(h, 100000, false);
  EXPECT_EQ(std::string(all.begin(), all.end()).rfind("1 ", 0), 0u) << "the whole history";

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
  EXPECT_TRUE(s.autowrap);
  EXPECT_FALSE(s.alternate_screen);
  EXPECT_FALSE(s.mouse_any);
  h.sender.send(command::KillChild{});
}

}  // namespace
}  // namespace zezozuzizovu
