/*
 * Checks the painter and the client's raw mode against in-memory terminals and pseudo-terminals.
 * The first tests feed output to a terminal, paint it and compare the exact bytes, so they also
 * fix the order in which sequences are written. The later ones feed a paint or a restore into
 * another terminal and compare the two through observe(), which turns a terminal's state into one
 * string; there the bytes may change as long as the result does not. Terminals are 80 columns by
 * 24 rows, and the expected padding and cursor positions depend on that size. A painter remembers
 * what it last painted, so the incremental tests paint whole once before they change anything.
 */
#include "screen/paint.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "screen/paint_test_util.hpp"
#include "screen/query_filter.hpp"

namespace zezozuzizovu {
namespace {

using testing::make_terminal;
using testing::snapshot_after;
using testing::text;

// Paints without wraps, so each row that is written starts with its own cursor position. The
// cursor is handed back only to callers that pass a place for it.
std::string paint(ScreenPainter& painter, vt::Terminal* terminal, bool whole,
                  PaintedCursor* cursor = nullptr) {
  std::vector<uint8_t> out;
  PaintedCursor c = paint_screen_ansi(painter, terminal, whole, out);
  if (cursor) *cursor = c;
  return text(out);
}

// The whole-screen paint of a screen whose rows are `rows` (each already
// exactly as painted, its blank end left to the erase) followed by blank rows.
std::string whole_paint(const std::vector<std::string>& rows) {
  // Row numbers in the sequence count from 1, so rows[0] follows "\x1b[1;1H". An empty string in
  // `rows` would still be positioned, which the painter does not do for a blank row, so
  // expectations with blank rows in between are spelled out instead. The reset at the end is
  // written even when there are no rows.
  std::string s = "\x1b[H\x1b[2J";
  for (size_t r = 0; r < rows.size(); ++r) s += "\x1b[" + std::to_string(r + 1) + ";1H" + rows[r];
  return s + "\x1b[0m";
}

TEST(Paint, EmptyScreenIsTheEraseAndOneReset) {
  auto terminal = make_terminal("");
  ScreenPainter painter = new_render_state();
  // Starts with values the paint must overwrite; a cursor left untouched would fail all three
  // checks below.
  PaintedCursor cursor{9, 9, false};
  EXPECT_EQ(paint(painter, terminal.get(), true, &cursor), whole_paint({}));
  EXPECT_EQ(cursor.col, 0);
  EXPECT_EQ(cursor.row, 0);
  EXPECT_TRUE(cursor.visible);
}

TEST(Paint, IncrementalPaintOfAnUnchangedScreenIsOnlyAReset) {
  auto terminal = make_terminal("hello\r\nworld");
  ScreenPainter painter = new_render_state();
  // The whole paint takes note of every row, so the next one finds nothing changed. Without it the
  // incremental paint would have no earlier paint to compare with.
  paint(painter, terminal.get(), true);
  EXPECT_EQ(paint(painter, terminal.get(), false), "\x1b[0m");
}

TEST(Paint, IncrementalPaintWritesOnlyTheChangedRow) {
  auto terminal = make_terminal("one\r\ntwo\r\nthree");
  ScreenPainter painter = new_render_state();
  paint(painter, terminal.get(), true);
  // Goes to row 2, column 1 and writes over "tw", which leaves "xyo" in the row and the cursor
  // after the y.
  const std::string more = "\x1b[2;1Hxy";
  ASSERT_EQ(vt::terminal_vt_write(terminal.get(), reinterpret_cast<const uint8_t*>(more.data()),
                                  more.size()),
            vt::SUCCESS);
  PaintedCursor cursor;
  // There is no erase in an incremental paint, so the old end of the row has to be overwritten: 3
  // letters and 77 spaces make the 80 columns. The cursor is counted from zero, so row 2 of the
  // sequence is row 1 here.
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
  // The painter folds reset and attributes into one sequence with the 0 first, whatever way the
  // program set them. Rows that end in a style show no reset of their own, because the one
  // whole_paint() appends closes them.
  const std::string red_bold = "\x1b[0;1;38;2;200;10;20m";
  const Case cases[] = {
      {"bold red between plain", "a\x1b[1;38;2;200;10;20mb\x1b[0mc",
       "a" + red_bold + "b\x1b[0mc"},
      {"two cells of one style", "a\x1b[1;38;2;200;10;20mbb\x1b[0mc",
       "a" + red_bold + "bb\x1b[0mc"},
      {"every flag and both colours", "\x1b[1;2;3;4;7;9;38;2;1;2;3;48;2;4;5;6mx\x1b[0m",
       "\x1b[0;1;2;3;4;7;9;38;2;1;2;3;48;2;4;5;6mx"},
      {"double underline stays double", "\x1b[21mu\x1b[0m",
       "\x1b[0;4:2mu"},
      {"palette colours stay indices", "\x1b[31ma\x1b[97;44mb\x1b[38;5;208;48;5;19mc\x1b[0m",
       "\x1b[0;31ma\x1b[0;97;44mb\x1b[0;38;5;208;48;5;19mc"},
      {"concealed text stays concealed", "\x1b[8mpw\x1b[0m", "\x1b[0;8mpw"},
      {"blink, overline, curly underline with its colour",
       "\x1b[5mz\x1b[25;53mo\x1b[55;4:3;58;5;196mc\x1b[58;2;1;2;3md\x1b[0m",
       "\x1b[0;5mz\x1b[0;53mo\x1b[0;4:3;58:5:196mc\x1b[0;4:3;58:2::1:2:3md"},
      {"wide character, its spacer writes nothing",
       "\xe4\xb8\xad"
       "x",
       "\xe4\xb8\xad"
       "x"},
  };
  // Each case gets its own terminal and painter, so no pen or row state carries over from the case
  // before.
  for (const Case& c : cases) {
    auto terminal = make_terminal(c.output);
    ScreenPainter painter = new_render_state();
    EXPECT_EQ(paint(painter, terminal.get(), true), whole_paint({c.row})) << c.name;
  }
}

// A whole paint leaves to the erase only what the erase itself makes: cells
// never written or erased in the default style, at the end of a row that
// does not wrap. Rows with nothing else are not even positioned.
TEST(Paint, TheBlankEndOfARowIsLeftToTheErase) {
  struct Case {
    const char* name;
    std::string output;
    std::string rows;  // what follows the erase
  };
  // The counts follow from 80 columns. In "a\x1b[1;6Hb" the b lands in column 6, so four blanks
  // lie between the letters; the coloured erase after one x covers the other 79 cells, which must
  // be written as spaces because the plain erase would leave them uncoloured.
  const Case cases[] = {
      {"blank rows between lines", "one\r\n\r\n\r\nfour", "\x1b[1;1Hone\x1b[4;1Hfour"},
      {"blanks inside a row stay", "a\x1b[1;6Hb", "\x1b[1;1Ha    b"},
      {"written spaces at the end stay", "ab   ", "\x1b[1;1Hab   "},
      {"a coloured erase stays", "x\x1b[44m\x1b[K\x1b[0m", "\x1b[1;1Hx\x1b[0;44m" + std::string(79, ' ')},
      {"an underlined blank stays", "x\x1b[4m \x1b[0m", "\x1b[1;1Hx\x1b[0;4m "},
      {"a link over a space stays", "x\x1b]8;;https://example.com/\x1b\\ \x1b]8;;\x1b\\",
       "\x1b[1;1Hx\x1b]8;;https://example.com/\x1b\\ \x1b]8;;\x1b\\"},
      {"a wrapping row goes to its end", std::string(80, 'w') + "yy", "\x1b[1;1H" + std::string(80, 'w') + "yy"},
      {"the row wrapped into keeps its first cell", std::string(80, 'w') + "y\b\x1b[K",
       "\x1b[1;1H" + std::string(80, 'w') + " "},
      {"a full row that does not wrap", std::string(80, 'f') + "\r\nnext",
       "\x1b[1;1H" + std::string(80, 'f') + "\x1b[2;1Hnext"},
  };
  for (const Case& c : cases) {
    auto terminal = make_terminal(c.output);
    ScreenPainter painter = new_render_state();
    std::vector<uint8_t> out;
    // Painted with wraps on, so a row that continues the line above gets no position: 80 w and
    // "yy" come out as one run. When the continued row was erased, one space is still written,
    // since the terminal only wraps when another character arrives. A full row ended by a line
    // break is followed by a positioned row.
    paint_screen_ansi(painter, terminal.get(), true, out, true);
    EXPECT_EQ(text(out), "\x1b[H\x1b[2J" + c.rows + "\x1b[0m") << c.name;
  }
}

TEST(Paint, SgrOfAStyleResetsFirst) {
  std::vector<uint8_t> out;
  // A default style gives the bare reset, the first four bytes of the expected text.
  write_sgr(CellStyle{}, out);
  CellStyle s;
  s.italic = true;
  s.background = CellColour{CellColour::rgb, 0, Rgb{0, 128, 255}};
  write_sgr(s, out);
  // Palette indices below 16 use the short codes: background 12 is bright colour 4, so 100 + 4
  // gives 104. Foreground 200 has no short code and becomes 38;5;200. The foreground is written
  // before the background.
  s.background = CellColour{CellColour::indexed, 12, {}};
  s.foreground = CellColour{CellColour::indexed, 200, {}};
  write_sgr(s, out);
  EXPECT_EQ(text(out), "\x1b[0m\x1b[0;3;48;2;0;128;255m\x1b[0;3;38;5;200;104m");
}

// A link is written around its cells and closed before the row ends.
TEST(Paint, HyperlinksAreRepaintedAndClosed) {
  // The link's id parameter does not come back in the repaint; only the address does.
  auto terminal = make_terminal("a\x1b]8;id=x;https://example.com/\x1b\\lnk\x1b]8;;\x1b\\b");
  ScreenPainter painter = new_render_state();
  EXPECT_EQ(paint(painter, terminal.get(), true),
            whole_paint({"a\x1b]8;;https://example.com/\x1b\\lnk\x1b]8;;\x1b\\b"}));
}

// A link the program still has open goes on over what it writes next,
// after a repaint as before it; a closed one does not.
TEST(Paint, ARepaintOpensTheLinkTheProgramLeftOpen) {
  for (bool open : {true, false}) {
    auto terminal = make_terminal(std::string("\x1b]8;;https://example.com/open\x1b\\still open") +
                                  (open ? "" : "\x1b]8;;\x1b\\"));
    std::vector<uint8_t> out;
    paint_terminal_state(terminal.get(), out);
    const std::string bytes = testing::text(out);
    // Searches from the end, because the link is also opened before its own text. Only an opener
    // after the last "still open" means the link is open again for later output.
    const size_t text = bytes.rfind("still open"), link = bytes.rfind("\x1b]8;;https://example.com/open\x1b\\");
    ASSERT_NE(text, std::string::npos);
    // The check for npos has to stay: npos is the largest size_t and would count as lying after
    // the text.
    EXPECT_EQ(link != std::string::npos && link > text, open) << ::testing::PrintToString(bytes);
  }
}

TEST(Paint, ModeTransitionsComeInTheirFixedOrder) {
  struct Case {
    const char* name;
    TerminalModes now;
    TerminalModes target;
    std::string bytes;
  };
  // Every flag starts false, so a case differs from `none` only in the flags set here.
  TerminalModes none;
  TerminalModes paste_keypad;
  paste_keypad.bracketed_paste = true;
  paste_keypad.keypad = true;
  TerminalModes all;
  // Includes the alternate screen, yet "everything on" expects no sequence for it. The private
  // modes come first in rising order, then insert mode, then the keypad.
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
  // Sets one mouse mode and one mouse encoding only, so a reader that mixed up neighbouring modes
  // would fail on the false ones. Autowrap is turned off because it is on in a fresh terminal.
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

  // The unnamed terminal lives until the end of this statement, which is long enough because the
  // modes are returned by value.
  TerminalModes fresh = read_terminal_modes(make_terminal("").get());
  TerminalModes expected;
  expected.autowrap = true;
  expected.cursor_visible = true;
  EXPECT_EQ(fresh, expected);
}

// What a program can tell of a terminal: the visible rows with their
// attributes, the cursor, the saved cursor and every state the repaint
// brings across; the palette unless `palette` is false.
std::string observe(const vt::Terminal* t, bool palette_too = true) {
  std::string o;
  vt::FormatterTerminalOptions options = vt::formatter_terminal_options_default();
  // VT output keeps colours and attributes in the text, so rows that differ only in style compare
  // as different.
  options.emit = vt::FORMAT_VT;
  vt::Formatter* f = nullptr;
  EXPECT_EQ(vt::formatter_terminal_new(&f, t, &options), vt::SUCCESS);
  uint8_t* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vt::formatter_format_alloc(f, &buf, &len), vt::SUCCESS);
  // Copies the text so that the buffer and the formatter can be released at once.
  std::string all(reinterpret_cast<const char*>(buf), len);
  vt::vt_free_buffer(buf, len);
  vt::formatter_free(f);
  uint16_t cols = 0, rows = 0, x = 0, y = 0;
  vt::terminal_get(t, vt::TERMINAL_DATA_COLS, &cols);
  vt::terminal_get(t, vt::TERMINAL_DATA_ROWS, &rows);
  vt::terminal_get(t, vt::TERMINAL_DATA_CURSOR_X, &x);
  vt::terminal_get(t, vt::TERMINAL_DATA_CURSOR_Y, &y);
  // The visible rows are the last ones; history differs and does not count.
  std::vector<std::string> lines;
  // Splits at line feeds. The piece after the last one is kept too, so even empty text gives one
  // line, and the loop ends there.
  for (size_t at = 0;;) {
    size_t nl = all.find('\n', at);
    lines.push_back(all.substr(at, nl == std::string::npos ? nl : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  // Sizes are unsigned, so the subtraction is made only when there are more lines than rows: 30
  // lines on 24 rows start at index 6, and 10 lines start at 0.
  for (size_t i = lines.size() > rows ? lines.size() - rows : 0; i < lines.size(); ++i) o += lines[i] + "|\n";
  TerminalModes m = read_terminal_modes(t);
  o += fmt::format("cursor {},{} modes alt{} ins{} ck{} kp{} wrap{} m{}{}{} utf{} sgr{} urxvt{} paste{} focus{} lnm{} "
                   "blink{} visible{}\n",
                   x, y, m.alternate_screen, m.insert, m.cursor_keys, m.keypad, m.autowrap, m.mouse_standard,
                   m.mouse_button, m.mouse_any, m.mouse_utf8, m.mouse_sgr, m.mouse_urxvt, m.bracketed_paste, m.focus,
                   m.newline, m.cursor_blink, m.cursor_visible);
  bool wrap = false, origin = false;
  vt::terminal_get(t, vt::TERMINAL_DATA_PENDING_WRAP, &wrap);
  // The number of the mode is passed in with the struct, here 6 for origin mode, and the answer is
  // read from `value`.
  vt::TerminalModeConfig om{6, false};
  vt::terminal_get(t, vt::TERMINAL_DATA_MODE, &om);
  origin = om.value;
  vt::ScrollRegion r{};
  vt::terminal_get(t, vt::TERMINAL_DATA_SCROLL_REGION, &r);
  vt::Charsets cs{};
  vt::terminal_get(t, vt::TERMINAL_DATA_CHARSETS, &cs);
  int style = 0;
  vt::terminal_get(t, vt::TERMINAL_DATA_CURSOR_STYLE, &style);
  o += fmt::format("pending {} origin {} region {}-{} {}-{} charsets {}{}{}{} gl{} ss{} style {}\ntabs", wrap, origin,
                   r.top, r.bottom, r.left, r.right, cs.g[0], cs.g[1], cs.g[2], cs.g[3], cs.gl, cs.single_shift,
                   style);
  // Tab stops are asked for one column at a time, and only columns with a stop are listed, counted
  // from zero.
  for (uint16_t c = 0; c < cols; ++c) {
    vt::TabStop stop{c, false};
    vt::terminal_get(t, vt::TERMINAL_DATA_TAB_STOP, &stop);
    if (stop.set) o += fmt::format(" {}", c);
  }
  vt::SavedCursorState saved{};
  vt::terminal_get(t, vt::TERMINAL_DATA_SAVED_CURSOR, &saved);
  // Clears whatever came with an invalid saved cursor, so two terminals without one compare equal.
  if (!saved.valid) saved = vt::SavedCursorState{};
  std::vector<uint8_t> pen, saved_pen;
  vt::PenStyle now{};
  vt::terminal_get(t, vt::TERMINAL_DATA_PEN, &now);
  // Both pens are compared as the sequence that would set them. The substr(1) further down drops
  // the escape byte, which keeps failure messages readable.
  write_sgr(cell_style(now), pen);
  write_sgr(cell_style(saved.pen), saved_pen);
  o += fmt::format("\npen {} saved {},{} wrap {} origin {} pen {} charsets {}{}{}{} gl{}", testing::text(pen).substr(1),
                   saved.x, saved.y, saved.pending_wrap, saved.origin, testing::text(saved_pen).substr(1),
                   saved.charsets.g[0], saved.charsets.g[1], saved.charsets.g[2], saved.charsets.g[3], saved.charsets.gl);
  if (!palette_too) return o + "\n";
  auto palette = std::make_unique<vt::Palette>();
  vt::terminal_get(t, vt::TERMINAL_DATA_PALETTE, palette.get());
  o += "\npalette";
  // Lists only entries marked as changed, so an untouched palette adds nothing but the heading.
  for (int i = 0; i < 256; ++i) {
    const auto& c = palette->colors[i];
    if (palette->changed[i]) o += fmt::format(" {}={:02x}{:02x}{:02x}", i, c.r, c.g, c.b);
  }
  return o + "\n";
}

// A fatal assertion needs a function returning void. It leaves only feed(), so the calling test
// goes on after a failed write.
void feed(vt::Terminal* t, std::string_view bytes) {
  ASSERT_EQ(vt::terminal_vt_write(t, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), vt::SUCCESS);
}
void feed(vt::Terminal* t, const std::vector<uint8_t>& bytes) {
  feed(t, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A real terminal some other program left in a state of its own.
constexpr std::string_view dirty_terminal =
    "\x1b[?1049h\x1b[5;10r\x1b[?6h\x1b[?1h\x1b=\x1b[?1000h\x1b[?1006h\x1b[?2004h\x1b[?1004h\x1b[4h\x1b[20h"
    "\x1b(0\x1b)0\x0e\x1b[3g\x1b]4;2;rgb:ff/00/00\x07\x1b[?25l\x1b[3 q\x1b[?12h\x1b[?69h\x1b[3;9s\x1b[31mjunk";

// The session's output before the re-attach, and what it writes after.
struct Program {
  const char* name;
  std::string before;
  // Brings out state that does not show on the screen. After 80 x the cursor waits at the last
  // column, for instance, and the Y must land at the start of the next row.
  std::string after;
};

// Every line begins with the line break, so the first one moves off the row the cursor is on and
// the last one leaves the cursor behind its text.
std::string many_lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\r\nmore " + std::to_string(i);
  return s;
}

// `before` leaves one kind of state behind and `after` depends on it. The 40 lines of the first
// entry run through rows 2 to 23, which are 22 rows, so they must scroll without moving header or
// footer. After the pending single shift only the first q may come from G2.
const Program programs[] = {
    {"scroll region", "\x1b[2J\x1b[1;1Hheader\x1b[24;1Hfooter\x1b[2;23r\x1b[23;1Hline 1\r\nline 2", many_lines(40)},
    {"alternate screen with its modes",
     "shell$ vi\r\n\x1b[?1049h\x1b[?1h\x1b=\x1b[?2004h\x1b[?1006h\x1b[?1002h\x1b[?1004h\x1b[H\x1b[2J~\r\n~ file",
     "\x1b[?1049l\x1b[?1l\x1b>\x1b[?2004l after"},
    {"pending wrap", std::string(80, 'x'), "Y"},
    {"pending wrap in an origin region", "\x1b[3;10r\x1b[?6h\x1b[8;1H" + std::string(80, 'z'), "W\r\nV"},
    {"pending wrap after a wide character", std::string(78, 'a') + "\xe4\xb8\xad", "Z"},
    {"line drawing and tab stops", "\x1b(0lqqk\x1b[3g\x1b[1;5H\x1bH\x1b[1;20H\x1bH\x1b[2;1H", "\tq\tqx"},
    {"G1 shifted in", "\x1b)0\x0e", "qx"},
    {"G2 single shift pending", "\x1b*0\x1bN", "qq"},
    {"palette, cursor shape, insert, hidden cursor",
     "\x1b]4;1;rgb:12/34/56\x07\x1b]4;200;rgb:ab/cd/ef\x07\x1b[5 q\x1b[?25l\x1b[4h\x1b[?12h\x1b[20hab\x1b[1;1H", "XY"},
    {"left and right margins", "\x1b[?69h\x1b[5;20s\x1b[3;8r\x1b[3;20H", "abcdefghij"},
    {"urxvt mouse, no autowrap", "\x1b[?1015h\x1b[?1003h\x1b[?7l\x1b[5;70H", std::string(20, 'n')},
    {"every attribute, colours as chosen",
     "\x1b[31mred\x1b[8mhidden\x1b[0;5;53;4:3;58;5;9mfancy\x1b[0;38;2;1;2;3;48;5;200mrgb\x1b[0;1;92m", "bold green"},
    {"saved cursor with its pen and character set",
     "\x1b[5;10H\x1b[1;31m\x1b(0\x1b" "7\x1b(B\x1b[0m\x1b[20;1Hprompt", "\x1b" "8qX"},
    {"saved cursor at a pending wrap in origin mode",
     "\x1b[3;10r\x1b[?6h\x1b[2;1H" + std::string(80, 's') + "\x1b" "7\x1b[?6l\x1b[r\x1b[1;1Hhome", "\x1b" "8W"},
    {"hyperlink", "\x1b]8;;https://example.com/\x1b\\link\x1b]8;;\x1b\\ plain", " more"},
    {"a full screen of lines with blank, spaced, coloured and wrapped ends",
     many_lines(30) + "\r\nspaces   \r\n\x1b[44mblue\x1b[K\x1b[0m\r\n\x1b[4m \x1b[0m\r\n" + std::string(80, 'w') +
         "y\b\x1b[K\r\n" + std::string(80, 'f') + "\r\n\r\n\r\n" + std::string(100, 'l') + "\r\n$ ",
     "ls\r\n" + many_lines(5)},
};

// Painted onto a terminal in any state, the snapshot gives a terminal that
// looks and behaves as the session's: also for what the program writes next.
// The same holds for the paint the session makes of its own terminal, and
// for a scratch terminal the paint is run through (the prompt's mirror).
TEST(Paint, RepaintFromAnyTerminalMatchesTheSession) {
  for (const Program& p : programs) {
    for (bool dirty : {false, true}) {
      auto session = make_terminal(p.before);
      std::vector<uint8_t> painted;
      // Taken before `after` is fed, since the paint has to describe the session at the moment of
      // the attach.
      paint_terminal_state(session.get(), painted);
      // Marks the bytes as a paint of 80 by 24 and not an encoded snapshot. The size is needed
      // because the mirror is a fresh terminal the paint is run through.
      const SnapshotKind kind{true, 80, 24};
      auto from_snapshot = make_terminal(dirty ? dirty_terminal : "");
      auto from_paint = make_terminal(dirty ? dirty_terminal : "");
      feed(from_snapshot.get(), snapshot_to_ansi(testing::snapshot_of(session.get()), {}));
      feed(from_paint.get(), snapshot_repaint(painted, kind, {}));
      auto mirror = snapshot_terminal(painted, kind);
      const std::string what = std::string(p.name) + (dirty ? " on a dirty terminal" : "");
      // The palette entries the user's terminal had stay; the session's own are set.
      const bool palette = !dirty;
      EXPECT_EQ(observe(from_snapshot.get(), palette), observe(session.get(), palette)) << what;
      EXPECT_EQ(observe(from_paint.get(), palette), observe(session.get(), palette)) << what << ", painted by the session";
      // The mirror starts fresh whatever `dirty` says, so its palette is compared every time.
      EXPECT_EQ(observe(mirror.get()), observe(session.get())) << what << ", as a mirror";
      // All three get the same bytes before any is compared again. A difference that appears only
      // now comes from state the first comparison does not cover.
      for (auto* t : {session.get(), from_snapshot.get(), from_paint.get()}) feed(t, p.after);
      EXPECT_EQ(observe(from_snapshot.get(), palette), observe(session.get(), palette)) << p.name << " after more output";
      EXPECT_EQ(observe(from_paint.get(), palette), observe(session.get(), palette))
          << p.name << " after more output, painted";
    }
  }
}

TEST(Paint, RepaintEndsWithTheTrailingBytes) {
  auto snapshot = snapshot_after("hi");
  // An unfinished title sequence: whatever the session sends next completes it, so nothing may be
  // written behind it.
  const std::string trailing = "\x1b]2;tit";
  std::string out = text(snapshot_to_ansi(
      snapshot, std::span(reinterpret_cast<const uint8_t*>(trailing.data()), trailing.size())));
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(out.rfind("\x18", 0), 0u) << "it starts by abandoning any unfinished sequence";
  EXPECT_EQ(out.substr(out.size() - trailing.size()), trailing);
}

// After the restore the terminal is as a fresh one but for its text, and
// the cursor is where the program left it.
TEST(Paint, RestoreGivesDefaultsBackAndKeepsTheCursor) {
  struct Case {
    const char* name;
    std::string program;
    bool alternate, origin;
    uint16_t x, y;
  };
  // The positions count from zero: "\x1b[4;7H" gives x 6 and y 3. On the alternate screen the
  // expected cursor is the one from before the switch, row 6 and column 3, not that of "vim". With
  // origin mode on the cursor given is not used, and the bottom row, 23, is expected.
  const Case cases[] = {
      {"a shell", "$ ls\r\nfile\r\n$ ", false, false, 2, 2},
      {"everything changed", std::string(dirty_terminal) + "\x1b[?6l\x1b[?69l\x1b[r\x1b[?1049l\x1b[4;7H", false, false,
       6, 3},
      {"left on the alternate screen", "\x1b[6;3H\x1b[?1049h\x1b[10;10Hvim", true, false, 2, 5},
      {"origin mode on", "\x1b[3;10r\x1b[?6h\x1b[2;2H", false, true, 0, 23},
  };
  for (const Case& c : cases) {
    auto outer = make_terminal(c.program);
    // The client knows the palette entries from the output it passed.
    QueryFilter filter;
    std::vector<uint8_t> out(c.program.begin(), c.program.end());
    filter.filter(out);
    // The program's output was needed only for the filter to see it. From here `out` collects what
    // is sent to the outer terminal, with the palette reset first.
    out.clear();
    filter.write_palette_reset(out);
    // The cursor as the terminal reports it once the primary screen is back.
    auto primary = make_terminal(c.program);
    std::vector<uint8_t> start;
    write_terminal_restore_start(c.alternate, c.origin, start);
    feed(primary.get(), start);
    uint16_t x = 0, y = 0;
    vt::terminal_get(primary.get(), vt::TERMINAL_DATA_CURSOR_X, &x);
    vt::terminal_get(primary.get(), vt::TERMINAL_DATA_CURSOR_Y, &y);
    write_terminal_restore(c.alternate, c.origin, 80, 24, std::make_pair(x, y), out);
    // The literal is split because a hex escape takes every hex digit that follows, and the 7
    // would become part of it.
    EXPECT_EQ(text(out).find("\x1b" "7"), std::string::npos) << c.name << ": the saved cursor is not touched";
    EXPECT_EQ(text(out).find("\x1b" "8"), std::string::npos) << c.name << ": the saved cursor is not used";
    feed(outer.get(), out);
    auto fresh = make_terminal("");
    // Drops the visible rows, which the restore leaves in place, and keeps everything from the
    // cursor line on, palette included.
    auto modes_only = [](std::string s) { return s.substr(s.find("|\ncursor")); };
    std::string want = modes_only(observe(fresh.get()));
    // Replaces the 10 characters of "cursor 0,0", the only part in which the restored terminal may
    // differ from a fresh one.
    want.replace(want.find("cursor 0,0"), 10, fmt::format("cursor {},{}", c.x, c.y));
    EXPECT_EQ(modes_only(observe(outer.get())), want) << c.name;
  }
}

TEST(Paint, ASnapshotThatIsNotOneFailsWithTheDecoderContext) {
  const std::vector<uint8_t> junk = {'n', 'o', 't', ' ', 'a', ' ', 's', 'n', 'a', 'p'};
  try {
    (void)snapshot_to_ansi(junk, {});
    FAIL() << "junk decoded";
  } catch (const base::Error& e) {
    // Either context is accepted, as the test does not fix the step at which junk is refused. At
    // least two entries in the chain mean the cause is kept beneath the context.
    EXPECT_TRUE(e.message() == "snapshot decoder" || e.message() == "snapshot decode")
        << e.one_line();
    EXPECT_GE(e.chain().size(), 2u);
  }
}

// Uses a check that does not return, since a fatal assertion cannot be used in a function with a
// result. On failure the zeroed struct is returned.
termios attributes(int fd) {
  termios t{};
  EXPECT_EQ(::tcgetattr(fd, &t), 0);
  return t;
}

// Compares the flag words and the two control characters that govern raw reads. Speeds and the
// other control characters are not looked at.
bool same(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// Owns both ends and closes them when it goes, so it must not be copied, or each descriptor would
// be closed twice. It has to outlive a guard on the slave, which needs the descriptor open to put
// the attributes back.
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
    // The character size is a field of several bits, so it is masked and compared as a whole.
    EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // Output processing stays on, so a plain line feed still returns to the first column.
    EXPECT_EQ(raw.c_oflag & (OPOST | ONLCR), static_cast<tcflag_t>(OPOST | ONLCR));
    // One byte and no timer: a read waits until at least one byte is there and then returns.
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
    // Without this a guard that changed nothing would pass the comparison at the end.
    ASSERT_FALSE(same(attributes(pty.slave), before));
    throw std::runtime_error("leaving");
  } catch (const std::runtime_error&) {
  }
  // The guard is gone before the handler runs, as unwinding destroys what the try block declared.
  EXPECT_TRUE(same(attributes(pty.slave), before));
}

TEST(RawMode, StandardInputFromAFileIsLeftAlone) {
  // A writable array, because mkstemp puts the name it chose in place of the X characters.
  char path[] = "/tmp/paint-raw-XXXXXX";
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  // enter_raw_mode() takes no descriptor, so the file has to stand in as descriptor 0. The
  // duplicate keeps the real standard input, which is put back before the result is checked.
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
