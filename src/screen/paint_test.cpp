#include "screen/paint.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "screen/paint_test_util.hpp"

namespace zezozuzizovu {
namespace {

using testing::make_terminal;
using testing::snapshot_after;
using testing::text;

std::string paint(ScreenPainter& painter, vt::Terminal* terminal, bool whole,
                  PaintedCursor* cursor = nullptr) {
  std::vector<uint8_t> out;
  PaintedCursor c = paint_screen_ansi(painter, terminal, whole, out);
  if (cursor) *cursor = c;
  return text(out);
}

// The whole-screen paint of a screen whose rows are `rows` (each already
// exactly as painted) followed by blank rows.
std::string whole_paint(const std::vector<std::string>& rows, int height = 24, int width = 80) {
  std::string s = "\x1b[H\x1b[2J";
  for (int r = 1; r <= height; ++r) {
    s += "\x1b[" + std::to_string(r) + ";1H";
    if (r == 1) s += "\x1b[0m";
    s += static_cast<size_t>(r) <= rows.size() ? rows[r - 1] : std::string(width, ' ');
  }
  return s + "\x1b[0m";
}

TEST(Paint, EmptyScreenIsEveryRowOfSpacesWithOneReset) {
  auto terminal = make_terminal("");
  ScreenPainter painter = new_render_state();
  PaintedCursor cursor{9, 9, false};
  EXPECT_EQ(paint(painter, terminal.get(), true, &cursor), whole_paint({}));
  EXPECT_EQ(cursor.col, 0);
  EXPECT_EQ(cursor.row, 0);
  EXPECT_TRUE(cursor.visible);
}

TEST(Paint, IncrementalPaintOfAnUnchangedScreenIsOnlyAReset) {
  auto terminal = make_terminal("hello\r\nworld");
  ScreenPainter painter = new_render_state();
  paint(painter, terminal.get(), true);
  EXPECT_EQ(paint(painter, terminal.get(), false), "\x1b[0m");
}

TEST(Paint, IncrementalPaintWritesOnlyTheChangedRow) {
  auto terminal = make_terminal("one\r\ntwo\r\nthree");
  ScreenPainter painter = new_render_state();
  paint(painter, terminal.get(), true);
  const std::string more = "\x1b[2;1Hxy";
  ASSERT_EQ(vt::terminal_vt_write(terminal.get(), reinterpret_cast<const uint8_t*>(more.data()),
                                  more.size()),
            vt::SUCCESS);
  PaintedCursor cursor;
  EXPECT_EQ(paint(painter, terminal.get(), false, &cursor),
            "\x1b[2;1H\x1b[0mxyo" + std::string(77, ' ') + "\x1b[0m");
  EXPECT_EQ(cursor.col, 2);
  EXPECT_EQ(cursor.row, 1);
}

TEST(Paint, StyledCellGetsOneSgrAndPlainCellsAReset) {
  struct Case {
    const char* name;
    std::string output;
    std::string row;
  };
  const std::string red_bold = "\x1b[0;1;38;2;200;10;20m";
  const Case cases[] = {
      {"bold red between plain", "a\x1b[1;38;2;200;10;20mb\x1b[0mc",
       "a" + red_bold + "b\x1b[0mc" + std::string(77, ' ')},
      {"two cells of one style", "a\x1b[1;38;2;200;10;20mbb\x1b[0mc",
       "a" + red_bold + "bb\x1b[0mc" + std::string(76, ' ')},
      {"every flag and both colours", "\x1b[1;2;3;4;7;9;38;2;1;2;3;48;2;4;5;6mx\x1b[0m",
       "\x1b[0;1;2;3;4;7;9;38;2;1;2;3;48;2;4;5;6mx\x1b[0m" + std::string(79, ' ')},
      {"double underline is plain underline", "\x1b[21mu\x1b[0m",
       "\x1b[0;4mu\x1b[0m" + std::string(79, ' ')},
      {"blink is not written", "\x1b[5mz\x1b[0m", "z" + std::string(79, ' ')},
      {"wide character, its spacer writes nothing",
       "\xe4\xb8\xad"
       "x",
       "\xe4\xb8\xad"
       "x" +
           std::string(77, ' ')},
  };
  for (const Case& c : cases) {
    auto terminal = make_terminal(c.output);
    ScreenPainter painter = new_render_state();
    EXPECT_EQ(paint(painter, terminal.get(), true), whole_paint({c.row})) << c.name;
  }
}

TEST(Paint, SgrOfAStyleResetsFirst) {
  std::vector<uint8_t> out;
  sgr_truecolor(CellStyle{}, out);
  CellStyle s;
  s.italic = true;
  s.background = Rgb{0, 128, 255};
  sgr_truecolor(s, out);
  EXPECT_EQ(text(out), "\x1b[0m\x1b[0;3;48;2;0;128;255m");
}

TEST(Paint, ModeTransitionsComeInTheirFixedOrder) {
  struct Case {
    const char* name;
    TerminalModes now;
    TerminalModes target;
    std::string bytes;
  };
  TerminalModes none;
  TerminalModes paste_keypad;
  paste_keypad.bracketed_paste = true;
  paste_keypad.keypad = true;
  TerminalModes all;
  all.alternate_screen = all.insert = all.cursor_keys = all.keypad = all.autowrap = true;
  all.mouse_standard = all.mouse_button = all.mouse_any = all.mouse_utf8 = all.mouse_sgr = true;
  all.bracketed_paste = true;
  TerminalModes alternate_only;
  alternate_only.alternate_screen = true;
  const Case cases[] = {
      {"paste and keypad on", none, paste_keypad, "\x1b[?2004h\x1b="},
      {"paste and keypad off", paste_keypad, none, "\x1b[?2004l\x1b>"},
      {"everything on", none, all,
       "\x1b[?1h\x1b[?7h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1005h\x1b[?1006h\x1b[?2004h"
       "\x1b[4h\x1b="},
      {"everything off", all, none,
       "\x1b[?1l\x1b[?7l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?2004l"
       "\x1b[4l\x1b>"},
      {"the screen is not a transition", none, alternate_only, ""},
      {"equal sets", all, all, ""},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    write_mode_transitions(c.now, c.target, out);
    EXPECT_EQ(text(out), c.bytes) << c.name;
  }
}

TEST(Paint, ModesAreReadFromTheTerminal) {
  auto terminal =
      make_terminal("\x1b[?1049h\x1b[4h\x1b[?1h\x1b=\x1b[?7l\x1b[?1002h\x1b[?1006h\x1b[?2004h");
  TerminalModes m = read_terminal_modes(terminal.get());
  EXPECT_TRUE(m.alternate_screen);
  EXPECT_TRUE(m.insert);
  EXPECT_TRUE(m.cursor_keys);
  EXPECT_TRUE(m.keypad);
  EXPECT_FALSE(m.autowrap);
  EXPECT_FALSE(m.mouse_standard);
  EXPECT_TRUE(m.mouse_button);
  EXPECT_FALSE(m.mouse_any);
  EXPECT_FALSE(m.mouse_utf8);
  EXPECT_TRUE(m.mouse_sgr);
  EXPECT_TRUE(m.bracketed_paste);

  TerminalModes fresh = read_terminal_modes(make_terminal("").get());
  TerminalModes expected;
  expected.autowrap = true;
  EXPECT_EQ(fresh, expected);
}

TEST(Paint, SnapshotRepaintWithoutModesTouchesNoModes) {
  auto snapshot = snapshot_after("\x1b[?1049h\x1b[?2004hhi\x1b[3;5H");
  const std::string trailing = "TAIL";
  std::string out = text(snapshot_to_ansi(
      snapshot, std::nullopt,
      std::span(reinterpret_cast<const uint8_t*>(trailing.data()), trailing.size())));
  EXPECT_EQ(out, "\x18\x1b[?25l\x1b[0m" + whole_paint({"hi" + std::string(78, ' ')}) +
                     "\x1b[3;5H\x1b[?25hTAIL");
}

TEST(Paint, SnapshotRepaintSwitchesScreenAndModes) {
  auto snapshot = snapshot_after("\x1b[?1049h\x1b[?2004h\x1b[?25l");
  TerminalModes primary;
  primary.autowrap = true;
  std::string out = text(snapshot_to_ansi(snapshot, primary, {}));
  EXPECT_EQ(out, "\x18\x1b[?1049h\x1b[?25l\x1b[0m" + whole_paint({}) + "\x1b[?2004h\x1b[1;1H");

  auto back = snapshot_after("plain");
  TerminalModes alternate = primary;
  alternate.alternate_screen = true;
  EXPECT_EQ(text(snapshot_to_ansi(back, alternate, {})).rfind("\x18\x1b[?1049l\x1b[?25l", 0), 0u);
}

TEST(Paint, ASnapshotThatIsNotOneFailsWithTheDecoderContext) {
  const std::vector<uint8_t> junk = {'n', 'o', 't', ' ', 'a', ' ', 's', 'n', 'a', 'p'};
  try {
    (void)snapshot_to_ansi(junk, std::nullopt, {});
    FAIL() << "junk decoded";
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.message() == "snapshot decoder" || e.message() == "snapshot decode")
        << e.one_line();
    EXPECT_GE(e.chain().size(), 2u);
  }
}

termios attributes(int fd) {
  termios t{};
  EXPECT_EQ(::tcgetattr(fd, &t), 0);
  return t;
}

bool same(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

struct Pty {
  int master = -1, slave = -1;
  Pty() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
};

TEST(RawMode, IsRawWithOutputProcessingAndComesBackWhenTheGuardGoes) {
  Pty pty;
  const termios before = attributes(pty.slave);
  {
    RawModeGuard guard(pty.slave);
    ASSERT_TRUE(guard.active());
    termios raw = attributes(pty.slave);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(raw.c_oflag & (OPOST | ONLCR), static_cast<tcflag_t>(OPOST | ONLCR));
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
  }
  EXPECT_TRUE(same(attributes(pty.slave), before));
}

TEST(RawMode, ComesBackWhenLeavingByAnError) {
  Pty pty;
  const termios before = attributes(pty.slave);
  try {
    RawModeGuard guard(pty.slave);
    ASSERT_FALSE(same(attributes(pty.slave), before));
    throw std::runtime_error("leaving");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(same(attributes(pty.slave), before));
}

TEST(RawMode, StandardInputFromAFileIsLeftAlone) {
  char path[] = "/tmp/paint-raw-XXXXXX";
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  int saved_stdin = ::dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(::dup2(file, STDIN_FILENO), STDIN_FILENO);
  std::optional<termios> saved = enter_raw_mode();
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  ::close(file);
  EXPECT_FALSE(saved.has_value());
}

}  // namespace
}  // namespace zezozuzizovu
