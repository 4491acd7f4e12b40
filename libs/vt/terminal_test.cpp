#include <fmt/format.h>
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vt/cell.hpp"
#include "vt/test_util.hpp"

// The C runtime's bounds of the program's data and zeroed data.
extern "C" char __data_start[];
extern "C" char _end[];

namespace vt {
namespace {

using test::make_terminal;
using test::plain;
using test::write;

struct Events {
  int bells = 0;
  int titles = 0;
  int pwds = 0;
  std::string pty;
};

void attach(Terminal* t, Events* e) {
  terminal_set(t, TERMINAL_OPT_USERDATA, e);
  terminal_set_bell(t, [](Terminal*, void* u) { ++static_cast<Events*>(u)->bells; });
  terminal_set_title_changed(t, [](Terminal*, void* u) { ++static_cast<Events*>(u)->titles; });
  terminal_set_pwd_changed(t, [](Terminal*, void* u) { ++static_cast<Events*>(u)->pwds; });
  terminal_set_write_pty(t, [](Terminal*, void* u, const uint8_t* d, size_t n) {
    static_cast<Events*>(u)->pty.append(reinterpret_cast<const char*>(d), n);
  });
}

std::string get_string(const Terminal* t, TerminalData key, int* rc = nullptr) {
  String s{};
  int r = terminal_get(t, key, &s);
  if (rc) *rc = r;
  return r == SUCCESS ? std::string(reinterpret_cast<const char*>(s.ptr), s.len) : std::string("<none>");
}

bool mode(const Terminal* t, uint16_t m) {
  TerminalModeConfig cfg{m, false};
  EXPECT_EQ(terminal_get(t, TERMINAL_DATA_MODE, &cfg), SUCCESS) << m;
  return cfg.value;
}

std::string recorded(const Terminal* t) {
  uint8_t buf[256];
  size_t len = 0;
  if (terminal_recorded_text(t, buf, sizeof buf, &len) != SUCCESS) return "<failed>";
  return std::string(reinterpret_cast<char*>(buf), len);
}

TEST(Terminal, TextWrapsAndUnwrapJoinsSoftWrappedRowsOnly) {
  auto t = make_terminal(10, 3);
  ASSERT_TRUE(t);
  write(t.get(), "hello\r\nworld 1234567890abc");
  EXPECT_EQ(plain(t.get()), "hello\nworld 1234\n567890abc");
  EXPECT_EQ(test::format(t.get(), FORMAT_PLAIN, true, true), "hello\nworld 1234567890abc");
  // A full row followed by an explicit new line is not a soft wrap.
  auto u = make_terminal(4, 3);
  write(u.get(), "abcd\r\nef");
  EXPECT_EQ(test::format(u.get(), FORMAT_PLAIN, true, true), "abcd\nef\n");
  // The column a wide character found too narrow is no text of the line,
  // on the screen and in the history, trimmed or not, plain or styled.
  for (const std::string after : {"", "\r\n1\r\n2\r\n3\r\n4"}) {
    auto w = make_terminal(20, 4);
    write(w.get(), std::string(19, 'B') + "\xe6\xbc\xa2" "end" + after);
    for (bool trim : {false, true})
      for (FormatterFormat emit : {FORMAT_PLAIN, FORMAT_VT}) {
        const std::string text = test::format(w.get(), emit, trim, true);
        EXPECT_NE(text.find(std::string(19, 'B') + "\xe6\xbc\xa2" "end"), std::string::npos)
            << text << (after.empty() ? " on the screen" : " in the history");
      }
  }
}

// Every split point of a sequence must give what the whole sequence gives.
template <typename Check>
void for_every_split(const std::string& bytes, Check check) {
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    for (size_t cut2 = cut; cut2 <= bytes.size(); cut2 += std::max<size_t>(1, bytes.size() / 5)) {
      auto t = make_terminal(40, 4);
      Events e;
      attach(t.get(), &e);
      write(t.get(), bytes.substr(0, cut));
      write(t.get(), bytes.substr(cut, cut2 - cut));
      write(t.get(), bytes.substr(cut2));
      SCOPED_TRACE("split at " + std::to_string(cut) + " and " + std::to_string(cut2));
      check(t.get(), e);
    }
  }
}

TEST(Terminal, TitleSplitAtEveryPointIsTheWholeTitle) {
  for (const char* bytes : {"ab\x1b]2;my title\x07" "cd", "ab\x1b]0;t\xc3\xa9l\x1b\\cd"}) {
    std::string whole = bytes;
    auto ref = make_terminal(40, 4);
    write(ref.get(), whole);
    std::string ref_title = get_string(ref.get(), TERMINAL_DATA_TITLE);
    EXPECT_TRUE(ref_title == "my title" || ref_title == "t\xc3\xa9l");
    for_every_split(whole, [&](Terminal* t, const Events& e) {
      EXPECT_EQ(get_string(t, TERMINAL_DATA_TITLE), ref_title);
      EXPECT_EQ(e.titles, 1);
      EXPECT_EQ(plain(t), "abcd\n\n\n");
      EXPECT_EQ(recorded(t), "");
    });
  }
}

TEST(Terminal, WorkingDirectorySplitAtEveryPointIsDecodedOnce) {
  std::string bytes = "x\x1b]7;file://host/home/us%20er/d%C3%A9j%zz\x1b\\y";
  for_every_split(bytes, [&](Terminal* t, const Events& e) {
    EXPECT_EQ(get_string(t, TERMINAL_DATA_PWD), "/home/us er/d\xc3\xa9j%zz");
    EXPECT_EQ(e.pwds, 1);
    EXPECT_EQ(plain(t), "xy\n\n\n");
  });
}

TEST(Terminal, DcsAndCsiSplitAnywhereLeaveTheScreenAsWhole) {
  // Whole, each CSI is taken in one pass; split, byte by byte: a control
  // inside one, a leader, an intermediate and a move read alike either way.
  std::string bytes = "a\x1bP+q544e\x1b\\b\x1b[1;31mc\x1b[0m\xe4\xb8\xad" "d"
                      "\x1b[3\x08;32me\x1b[3;5Hf\x1b[?7l\x1b[2 qg\x1b[38:2::1:2:3mh";
  auto ref = make_terminal(40, 4);
  write(ref.get(), bytes);
  std::string want = test::format(ref.get(), FORMAT_VT, true);
  for_every_split(bytes, [&](Terminal* t, const Events&) { EXPECT_EQ(test::format(t, FORMAT_VT, true), want); });
}

TEST(Terminal, WorkingDirectoryEdgeCases) {
  auto t = make_terminal(20, 2);
  Events e;
  attach(t.get(), &e);
  int rc = 0;
  get_string(t.get(), TERMINAL_DATA_PWD, &rc);
  EXPECT_EQ(rc, NO_VALUE);
  write(t.get(), "\x1b]7;file://host\x07");
  EXPECT_EQ(get_string(t.get(), TERMINAL_DATA_PWD), "");
  EXPECT_EQ(e.pwds, 1);
  write(t.get(), "\x1b]7;http://host/x\x07");  // not a file URL: ignored
  EXPECT_EQ(e.pwds, 1);
  write(t.get(), "\x1b]2;\x07");  // an empty title is still a change
  EXPECT_EQ(e.titles, 1);
  EXPECT_EQ(get_string(t.get(), TERMINAL_DATA_TITLE), "");
}

TEST(Terminal, RecordedOutputIsTheUnfinishedSequence) {
  auto t = make_terminal(20, 2);
  write(t.get(), "abc\x1b]2;par");
  EXPECT_EQ(recorded(t.get()), "\x1b]2;par");
  uint8_t small[3];
  size_t len = 0;
  EXPECT_EQ(terminal_recorded_text(t.get(), small, sizeof small, &len), OUT_OF_SPACE);
  EXPECT_EQ(len, 7u);
  write(t.get(), "t\x07" "d\xe4\xb8");
  EXPECT_EQ(get_string(t.get(), TERMINAL_DATA_TITLE), "part");
  EXPECT_EQ(recorded(t.get()), "\xe4\xb8");
  write(t.get(), "\xad");
  EXPECT_EQ(recorded(t.get()), "");
  EXPECT_EQ(plain(t.get()), "abcd\xe4\xb8\xad\n");
}

TEST(Terminal, OverlongSequenceIsDroppedAtTheLimit) {
  auto t = make_terminal(20, 2);
  Events e;
  attach(t.get(), &e);
  uint64_t limit = 16;
  ASSERT_EQ(terminal_set(t.get(), TERMINAL_OPT_RECORDED_OUTPUT_LIMIT, &limit), SUCCESS);
  write(t.get(), "\x1b]2;" + std::string(100, 'x'));
  EXPECT_EQ(recorded(t.get()), "");
  write(t.get(), std::string(100, 'y') + "\x07ok");
  EXPECT_EQ(e.titles, 0);
  EXPECT_EQ(plain(t.get()), "ok\n");
  // A CSI arriving whole is held to the same limit: one byte past it is
  // dropped, one at it applies.
  write(t.get(), "\x1b[" + std::string(11, '0') + "1;1HA" + "\x1b[" + std::string(10, '0') + "2;3Hx");
  EXPECT_EQ(plain(t.get()), "okA\n  x");
}

TEST(Terminal, TrackedModesFollowTheirSequences) {
  struct ModeCase {
    const char* bytes;
    uint16_t mode;
    bool want;
  };
  const ModeCase cases[] = {
      {"", 7, true},
      {"", 25, true},
      {"\x1b[?1h", 1, true},
      {"\x1b[?1h\x1b[?1l", 1, false},
      {"\x1b[?7l", 7, false},
      {"\x1b[?25l", 25, false},
      {"\x1b[?66h", 66, true},
      {"\x1b=", 66, true},
      {"\x1b=\x1b>", 66, false},
      {"\x1b[4h", 0x8004, true},
      {"\x1b[4h\x1b[4l", 0x8004, false},
      {"\x1b[?1000h", 1000, true},
      {"\x1b[?1000h\x1b[?1002h", 1000, false},
      {"\x1b[?1000h\x1b[?1002h", 1002, true},
      {"\x1b[?1003h", 1003, true},
      {"\x1b[?1005h", 1005, true},
      {"\x1b[?1006;2004h", 1006, true},
      {"\x1b[?1006;2004h", 2004, true},
      {"\x1b[?2004h\x1b[?2004l", 2004, false},
      {"\x1b[?1049h", 1049, true},
      {"\x1b[?47h", 47, true},
      {"\x1b[?1049h\x1b[?1049l", 1049, false},
      {"\x1b[?2004;1h\x1b[4h\x1b" "c", 2004, false},
      {"\x1b[?2004;1h\x1b" "c", 1, false},
      {"\x1b[?7l\x1b[!p", 7, true},
      {"\x1b[?1000h\x1b[!p", 1000, false},
  };
  for (const ModeCase& c : cases) {
    auto t = make_terminal(20, 4);
    write(t.get(), c.bytes);
    EXPECT_EQ(mode(t.get(), c.mode), c.want) << "mode " << c.mode << " after " << testing::PrintToString(c.bytes);
  }
  auto t = make_terminal(20, 4);
  TerminalModeConfig unknown{9999, false};
  EXPECT_EQ(terminal_get(t.get(), TERMINAL_DATA_MODE, &unknown), INVALID_VALUE);
  int screen = -1;
  write(t.get(), "\x1b[?1049h");
  ASSERT_EQ(terminal_get(t.get(), TERMINAL_DATA_ACTIVE_SCREEN, &screen), SUCCESS);
  EXPECT_EQ(screen, SCREEN_ALTERNATE);
}

TEST(Terminal, AnswersAndBellGoThroughTheCallbacks) {
  auto t = make_terminal(20, 5);
  Events e;
  attach(t.get(), &e);
  write(t.get(), "\x1b[3;4H\x1b[6n\x07\x07");
  EXPECT_EQ(e.pty, "\x1b[3;4R");
  EXPECT_EQ(e.bells, 2);
  uint16_t x = 0, y = 0;
  terminal_get(t.get(), TERMINAL_DATA_CURSOR_X, &x);
  terminal_get(t.get(), TERMINAL_DATA_CURSOR_Y, &y);
  EXPECT_EQ(x, 3);
  EXPECT_EQ(y, 2);
}

TEST(Terminal, SizesAreClampedAndZeroRefused) {
  Terminal* raw = nullptr;
  EXPECT_EQ(terminal_new(&raw, 0, 10), INVALID_VALUE);
  auto t = make_terminal(60000, 5000);
  ASSERT_TRUE(t);
  uint16_t cols = 0, rows = 0;
  terminal_get(t.get(), TERMINAL_DATA_COLS, &cols);
  terminal_get(t.get(), TERMINAL_DATA_ROWS, &rows);
  EXPECT_EQ(cols, max_cols);
  EXPECT_EQ(rows, max_rows);
  EXPECT_EQ(terminal_resize(t.get(), 20, 0, 0, 0), INVALID_VALUE);
  EXPECT_EQ(terminal_resize(t.get(), 2000, 3, 0, 0), SUCCESS);
  terminal_get(t.get(), TERMINAL_DATA_COLS, &cols);
  EXPECT_EQ(cols, max_cols);
}

TEST(Terminal, ResizeMovesRowsToAndFromTheHistory) {
  auto t = make_terminal(10, 4);
  write(t.get(), "1\r\n2\r\n3\r\n4");
  ASSERT_EQ(terminal_resize(t.get(), 10, 2, 0, 0), SUCCESS);
  EXPECT_EQ(plain(t.get()), "1\n2\n3\n4");
  EXPECT_EQ(test::last_lines(plain(t.get()), 2), "3\n4");
  uint64_t n = 0;
  terminal_get(t.get(), TERMINAL_DATA_SCROLLBACK_ROWS, &n);
  EXPECT_EQ(n, 2u);
  uint16_t y = 0;
  terminal_get(t.get(), TERMINAL_DATA_CURSOR_Y, &y);
  EXPECT_EQ(y, 1);
  ASSERT_EQ(terminal_resize(t.get(), 6, 4, 0, 0), SUCCESS);
  terminal_get(t.get(), TERMINAL_DATA_SCROLLBACK_ROWS, &n);
  EXPECT_EQ(n, 0u);
  terminal_get(t.get(), TERMINAL_DATA_CURSOR_Y, &y);
  EXPECT_EQ(y, 3);
  write(t.get(), "x");
  EXPECT_EQ(plain(t.get()), "1\n2\n3\n4x");
}

// The character under the cursor, read from the visible rows.
char cursor_char(const Terminal* t) {
  uint16_t x = 0, y = 0, rows = 0;
  terminal_get(t, TERMINAL_DATA_CURSOR_X, &x);
  terminal_get(t, TERMINAL_DATA_CURSOR_Y, &y);
  terminal_get(t, TERMINAL_DATA_ROWS, &rows);
  std::string screen = test::last_lines(test::format(t, FORMAT_PLAIN, false), rows) + "\n";
  for (uint16_t k = 0; k < y; ++k) screen.erase(0, screen.find('\n') + 1);
  const std::string line = screen.substr(0, screen.find('\n'));
  return x < line.size() ? line[x] : ' ';
}

// Whatever the sizes and wherever the cursor stands, on either screen, the
// cell under it holds the same character after a resize: the cursor's row
// and the rows above it that stay are never removed (rows below it go
// first, then rows above it, to the history on the primary screen).
TEST(Terminal, ResizeKeepsTheCharacterUnderTheCursor) {
  std::string rows;
  for (int i = 1; i <= 10; ++i) rows += fmt::format("{}row {:02} abcdefghijk", i > 1 ? "\r\n" : "", i);
  struct Size {
    uint16_t cols, rows;
  };
  const Size sizes[] = {{20, 6}, {20, 3}, {20, 1}, {12, 6}, {8, 10}, {8, 4}, {30, 5}, {20, 14}};
  for (bool alternate : {false, true}) {
    for (int cursor_row : {1, 3, 6, 10}) {
      for (const Size& to : sizes) {
        auto t = make_terminal(20, 10);
        write(t.get(), (alternate ? "\x1b[?1049h" : "") + rows + fmt::format("\x1b[{};6H", cursor_row));
        const char before = cursor_char(t.get());
        ASSERT_EQ(terminal_resize(t.get(), to.cols, to.rows, 0, 0), SUCCESS);
        EXPECT_EQ(cursor_char(t.get()), before) << (alternate ? "alternate" : "primary") << ", cursor on row "
                                                << cursor_row << ", 20x10 to " << to.cols << "x" << to.rows;
      }
    }
  }
  // Ten rows, the cursor on the third, four rows fewer: text written next
  // lands on the third row's line.
  for (bool alternate : {false, true}) {
    auto t = make_terminal(20, 10);
    write(t.get(), (alternate ? "\x1b[?1049h" : "") + rows + "\x1b[3;1H");
    ASSERT_EQ(terminal_resize(t.get(), 20, 6, 0, 0), SUCCESS);
    write(t.get(), "X");
    EXPECT_NE(plain(t.get()).find("Xow 03"), std::string::npos) << plain(t.get());
  }
}

TEST(Terminal, ScrollbackKeepsWithinItsRowAndByteLimits) {
  auto t = make_terminal(20, 3);
  uint64_t rows = 5;
  ASSERT_EQ(terminal_set(t.get(), TERMINAL_OPT_SCROLLBACK_ROWS, &rows), SUCCESS);
  for (int i = 0; i < 30; ++i) write(t.get(), "line " + std::to_string(i) + "\r\n");
  uint64_t n = 0;
  terminal_get(t.get(), TERMINAL_DATA_SCROLLBACK_ROWS, &n);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(plain(t.get()), "line 23\nline 24\nline 25\nline 26\nline 27\nline 28\nline 29\n");
  uint64_t bytes = 1;
  ASSERT_EQ(terminal_set(t.get(), TERMINAL_OPT_SCROLLBACK_BYTES, &bytes), SUCCESS);
  terminal_get(t.get(), TERMINAL_DATA_SCROLLBACK_ROWS, &n);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(terminal_set(t.get(), TERMINAL_OPT_SCROLLBACK_BYTES, nullptr), SUCCESS);
  write(t.get(), "a\r\nb\r\nc\r\n");
  terminal_get(t.get(), TERMINAL_DATA_SCROLLBACK_ROWS, &n);
  EXPECT_EQ(n, 3u);
}

// A row that scrolls off is packed into the history: whatever its width,
// its number of style runs and where its first wide or combined character
// stands, it reads back as the screen showed it, and through a snapshot.
TEST(Terminal, RowsReadBackFromTheHistoryAsTheScreenShowedThem) {
  auto colours = [](int n, const std::string& glyph) {
    std::string out;
    for (int i = 0; i < n; ++i) out += fmt::format("\x1b[3{};4{}m{}", i % 8, (i / 8) % 8, glyph);
    return out;
  };
  auto repeat = [](int n, const std::string& s) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const struct {
    const char* name;
    uint16_t cols;
    std::string bytes;
  } cases[] = {
      {"plain words", 120, "the quick brown fox"},
      {"a run per cell, more runs than the stack holds", 120, colours(110, "x")},
      {"wide characters after plain ones", 120, "abc \x1b[1m" + repeat(20, "\xe4\xb8\xad") + "\x1b[0m z"},
      {"combining marks among runs", 120, colours(30, "e\xcc\x81")},
      {"blanks beside written spaces", 120, "a b\x1b[4Cc  d"},
      {"a row wider than the stack, every cell its own run", 700, colours(699, "y")},
      {"a row wider than the stack, wide and combined", 700,
       repeat(150, "w\xe6\x96\x87") + colours(100, "o\xcc\x88") + repeat(40, "\x1b[7m \x1b[0m ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = make_terminal(c.cols, 2);
    ASSERT_EQ(write(t.get(), c.bytes), SUCCESS);
    const std::string shown = test::format(t.get(), FORMAT_VT, false);
    const std::string row = shown.substr(0, shown.find('\n'));
    ASSERT_EQ(write(t.get(), "\x1b[0m\r\n\r\n"), SUCCESS);
    uint64_t n = 0;
    terminal_get(t.get(), TERMINAL_DATA_SCROLLBACK_ROWS, &n);
    ASSERT_EQ(n, 1u);
    const std::string kept = test::format(t.get(), FORMAT_VT, false);
    EXPECT_EQ(kept.substr(0, kept.find('\n')), row);
    TerminalPtr decoded;
    ASSERT_EQ(test::decode(test::snapshot(t.get()), decoded), SUCCESS);
    EXPECT_EQ(test::format(decoded.get(), FORMAT_VT, false), kept);
  }
}

// A long line numbered so that any lost, doubled or reordered one shows;
// no spaces, which trimming would take from the ends of rows.
std::string numbered(int i, size_t width) {
  std::string text = "row" + std::to_string(i) + ":";
  while (text.size() < width) text += static_cast<char>('a' + (text.size() * 7 + i) % 26);
  return text;
}

std::string numbered_text(int from, int to, size_t width) {
  std::string out;
  for (int i = from; i < to; ++i) out += numbered(i, width) + "\n";
  return out;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Terminal, LongHistoriesKeepEveryLineInOrderThroughTrimsResizesAndSnapshots) {
  // Far more lines than one block of the history holds, so that blocks fill,
  // are given up at the front and reused.
  constexpr int line_count = 12000, keep = 3000, line_width = 180;
  auto t = make_terminal(200, 10);
  uint64_t rows = keep;
  ASSERT_EQ(terminal_set(t.get(), TERMINAL_OPT_SCROLLBACK_ROWS, &rows), SUCCESS);
  std::string bytes;
  for (int i = 0; i < line_count; ++i) {
    std::string text = numbered(i, line_width);
    for (size_t k = 0; k < text.size(); k += 16)
      bytes += "\x1b[3" + std::to_string((i + k) % 8) + "m" + text.substr(k, 16) + "\x1b[0m";
    bytes += "\r\n";
  }
  ASSERT_EQ(write(t.get(), bytes), SUCCESS);
  uint64_t n = 0;
  terminal_get(t.get(), TERMINAL_DATA_SCROLLBACK_ROWS, &n);
  EXPECT_EQ(n, uint64_t{keep});
  // The screen holds the last nine lines and the cursor's empty row.
  const std::string all = numbered_text(line_count - keep - 9, line_count, line_width);
  EXPECT_EQ(plain(t.get()), all);

  // A snapshot carries the same lines, and the decoded terminal writes the
  // same snapshot again.
  std::string snap = test::snapshot(t.get());
  TerminalPtr back;
  ASSERT_EQ(test::decode(snap, back), SUCCESS);
  EXPECT_EQ(test::format(back.get(), FORMAT_VT, false), test::format(t.get(), FORMAT_VT, false));
  EXPECT_EQ(test::snapshot(back.get()), snap);

  // Taller and wider: the screen takes the newest lines back from the
  // history, the rest are kept as they were.
  ASSERT_EQ(terminal_resize(t.get(), 220, 40, 0, 0), SUCCESS);
  terminal_get(t.get(), TERMINAL_DATA_SCROLLBACK_ROWS, &n);
  EXPECT_EQ(n, uint64_t{keep - 30});
  EXPECT_EQ(plain(t.get()), all);
  // Narrower: every line is rewrapped into two rows, and the history keeps
  // the newest of them within its row limit.
  ASSERT_EQ(terminal_resize(t.get(), 100, 40, 0, 0), SUCCESS);
  terminal_get(t.get(), TERMINAL_DATA_SCROLLBACK_ROWS, &n);
  EXPECT_EQ(n, uint64_t{keep});
  std::string kept = test::format(t.get(), FORMAT_PLAIN, true, true);
  EXPECT_GT(kept.size(), all.size() / 3);
  EXPECT_TRUE(ends_with(all, kept));

  // A byte limit drops the oldest rows: what stays is the newest ones.
  uint64_t limit = 200000;
  ASSERT_EQ(terminal_set(t.get(), TERMINAL_OPT_SCROLLBACK_BYTES, &limit), SUCCESS);
  terminal_get(t.get(), TERMINAL_DATA_SCROLLBACK_ROWS, &n);
  EXPECT_GT(n, 100u);
  EXPECT_LT(n, 2000u);
  std::string fewer = test::format(t.get(), FORMAT_PLAIN, true, true);
  EXPECT_LT(fewer.size(), kept.size());
  EXPECT_TRUE(ends_with(all, fewer));
}

TEST(Terminal, AlternateScreenFormatsWithoutHistory) {
  auto t = make_terminal(10, 2);
  write(t.get(), "a\r\nb\r\nc\x1b[?1049hALT");
  // 1049 keeps the cursor where it was.
  EXPECT_EQ(plain(t.get()), "\n ALT");
  write(t.get(), "\x1b[?1049l");
  EXPECT_EQ(plain(t.get()), "a\nb\nc");
}

TEST(Terminal, FormatterKeepsTrailingBlanksWithoutTrimAndEndsWithoutLineFeed) {
  auto t = make_terminal(4, 2);
  write(t.get(), "ab\r\n\x1b[1mc");
  EXPECT_EQ(test::format(t.get(), FORMAT_PLAIN, false), "ab  \nc   ");
  EXPECT_EQ(test::format(t.get(), FORMAT_VT, true), "ab\n\x1b[0;1mc\x1b[0m");
  FormatterTerminalOptions o = formatter_terminal_options_default();
  o.extra.palette = true;
  Formatter* f = nullptr;
  EXPECT_EQ(formatter_terminal_new(&f, t.get(), &o), INVALID_VALUE);
  o = formatter_terminal_options_default();
  o.size = 3;
  EXPECT_EQ(formatter_terminal_new(&f, t.get(), &o), INVALID_VALUE);
}

// What a painter reads: dirty marks, cells, styles, colours, widths, text.
struct Painted {
  int dirty = -1;
  std::vector<int> dirty_rows;
};

Painted read_dirty(RenderState* rs, RowIterator* it) {
  Painted p;
  render_state_get(rs, RENDER_STATE_DATA_DIRTY, &p.dirty);
  EXPECT_EQ(render_state_get(rs, RENDER_STATE_DATA_ROW_ITERATOR, &it), SUCCESS);
  int row = 0;
  while (render_state_row_iterator_next(it)) {
    bool d = false;
    render_state_row_get(it, ROW_DATA_DIRTY, &d);
    if (d) p.dirty_rows.push_back(row);
    bool clear = false;
    render_state_row_set(it, ROW_OPT_DIRTY, &clear);
    ++row;
  }
  int clean = DIRTY_FALSE;
  render_state_set(rs, RENDER_STATE_OPT_DIRTY, &clean);
  return p;
}

TEST(RenderState, DirtyMarksNameTheChangedRows) {
  auto t = make_terminal(10, 4);
  RenderState* rs_raw = nullptr;
  RowIterator* it_raw = nullptr;
  ASSERT_EQ(render_state_new(&rs_raw), SUCCESS);
  ASSERT_EQ(render_state_row_iterator_new(&it_raw), SUCCESS);
  RenderStatePtr rs(rs_raw);
  RowIteratorPtr it(it_raw);
  ASSERT_EQ(render_state_update(rs.get(), t.get()), SUCCESS);
  Painted first = read_dirty(rs.get(), it.get());
  EXPECT_EQ(first.dirty, DIRTY_FULL);
  EXPECT_EQ(first.dirty_rows.size(), 4u);
  render_state_update(rs.get(), t.get());
  EXPECT_EQ(read_dirty(rs.get(), it.get()).dirty, DIRTY_FALSE);
  write(t.get(), "\x1b[3;1Hx");
  render_state_update(rs.get(), t.get());
  Painted p = read_dirty(rs.get(), it.get());
  EXPECT_EQ(p.dirty, DIRTY_PARTIAL);
  EXPECT_EQ(p.dirty_rows, std::vector<int>{2});
  write(t.get(), "\x1b[?1049h");
  render_state_update(rs.get(), t.get());
  EXPECT_EQ(read_dirty(rs.get(), it.get()).dirty, DIRTY_FULL);
}

TEST(RenderState, CellsCarryStyleColourWidthAndGrapheme) {
  auto t = make_terminal(10, 2);
  write(t.get(),
        "\x1b[2;8;53;38;5;2mA\x1b[22mB\x1b[0;1;31;48;2;1;2;3mC\x1b[0m\xe4\xb8\xad" "e\xcc\x81\x1b[4:3;38;5;2mD");
  RenderState* rs_raw = nullptr;
  RowIterator* it_raw = nullptr;
  RowCells* cells_raw = nullptr;
  ASSERT_EQ(render_state_new(&rs_raw), SUCCESS);
  ASSERT_EQ(render_state_row_iterator_new(&it_raw), SUCCESS);
  ASSERT_EQ(render_state_row_cells_new(&cells_raw), SUCCESS);
  RenderStatePtr rs(rs_raw);
  RowIteratorPtr it(it_raw);
  RowCellsPtr cells(cells_raw);
  ASSERT_EQ(render_state_update(rs.get(), t.get()), SUCCESS);
  RowIterator* itp = it.get();
  ASSERT_EQ(render_state_get(rs.get(), RENDER_STATE_DATA_ROW_ITERATOR, &itp), SUCCESS);
  ASSERT_TRUE(render_state_row_iterator_next(it.get()));
  RowCells* cp = cells.get();
  ASSERT_EQ(render_state_row_get(it.get(), ROW_DATA_CELLS, &cp), SUCCESS);

  struct Seen {
    std::string text;
    int width;
    Style style;
    int fg_rc, bg_rc;
    ColorRgb fg, bg;
  };
  std::vector<Seen> seen;
  while (render_state_row_cells_next(cells.get())) {
    Seen s{};
    Cell raw = 0;
    ASSERT_EQ(render_state_row_cells_get(cells.get(), CELL_DATA_RAW, &raw), SUCCESS);
    ASSERT_EQ(cell_get(raw, CELL_KEY_WIDE, &s.width), SUCCESS);
    render_state_row_cells_get(cells.get(), CELL_DATA_STYLE, &s.style);
    s.fg_rc = render_state_row_cells_get(cells.get(), CELL_DATA_FG_COLOR, &s.fg);
    s.bg_rc = render_state_row_cells_get(cells.get(), CELL_DATA_BG_COLOR, &s.bg);
    uint8_t one[1];
    GraphemeBuf g{one, 1, 0};
    int rc = render_state_row_cells_get(cells.get(), CELL_DATA_GRAPHEME, &g);
    std::string big(g.len, '\0');
    if (rc == OUT_OF_SPACE) {
      g = {reinterpret_cast<uint8_t*>(big.data()), big.size(), 0};
      ASSERT_EQ(render_state_row_cells_get(cells.get(), CELL_DATA_GRAPHEME, &g), SUCCESS);
      s.text = big;
    } else {
      ASSERT_EQ(rc, SUCCESS);
      s.text.assign(reinterpret_cast<char*>(one), g.len);
    }
    seen.push_back(s);
  }
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[0].text, "A");
  EXPECT_TRUE(seen[0].style.faint && seen[0].style.invisible && seen[0].style.overline);
  EXPECT_EQ(seen[0].fg_rc, SUCCESS);  // palette 2, not faint from its argument
  EXPECT_FALSE(seen[1].style.faint);
  EXPECT_TRUE(seen[1].style.invisible && seen[1].style.overline);
  EXPECT_TRUE(seen[2].style.bold);
  EXPECT_FALSE(seen[2].style.invisible);
  EXPECT_EQ(seen[2].fg_rc, SUCCESS);
  EXPECT_EQ(seen[2].bg_rc, SUCCESS);
  EXPECT_EQ(seen[2].bg.r, 1);
  EXPECT_EQ(seen[2].bg.b, 3);
  EXPECT_EQ(seen[3].text, "\xe4\xb8\xad");
  EXPECT_EQ(seen[3].width, WIDTH_WIDE);
  EXPECT_EQ(seen[3].fg_rc, NO_VALUE);
  EXPECT_EQ(seen[4].width, WIDTH_SPACER_TAIL);
  EXPECT_EQ(seen[4].text, "");
  EXPECT_EQ(seen[5].text, "e\xcc\x81");
  EXPECT_EQ(seen[6].text, "D");
  EXPECT_EQ(seen[6].style.underline, 3);
  EXPECT_EQ(seen[7].text, "");
  bool has = false, visible = false;
  uint16_t cx = 0;
  render_state_get(rs.get(), RENDER_STATE_DATA_CURSOR_VIEWPORT_HAS_VALUE, &has);
  render_state_get(rs.get(), RENDER_STATE_DATA_CURSOR_VISIBLE, &visible);
  render_state_get(rs.get(), RENDER_STATE_DATA_CURSOR_VIEWPORT_X, &cx);
  EXPECT_TRUE(has && visible);
  EXPECT_EQ(cx, 7);
}

// The resident set of this process, from /proc.
uint64_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return n == 2 ? uint64_t{resident} * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

TEST(Terminal, BigScreensTakeMemoryOnlyForTheRowsWritten) {
  const uint64_t before = resident_bytes();
  std::vector<TerminalPtr> screens;
  for (int i = 0; i < 10; ++i) {
    screens.push_back(make_terminal(1000, 1000));
    ASSERT_TRUE(screens.back());
  }
  // What blank screens go through: clears, scrolling, the alternate
  // screen, a resize both ways, a snapshot.
  for (auto& t : screens) {
    write(t.get(), "\x1b[2J\x1b[H\x1b[1000;1H\n\n\x1b[?1049h\x1b[2J\x1b[?1049l\x1b[K");
    ASSERT_EQ(terminal_resize(t.get(), 999, 998, 0, 0), SUCCESS);
    ASSERT_EQ(terminal_resize(t.get(), 1000, 1000, 0, 0), SUCCESS);
  }
  std::string snap;
  terminal_snapshot_write(
      screens[0].get(),
      [](void* u, const uint8_t* d, size_t n) {
        static_cast<std::string*>(u)->append(reinterpret_cast<const char*>(d), n);
        return 0;
      },
      &snap);
  const uint64_t grown = resident_bytes() - before;
  EXPECT_LT(grown, uint64_t{10} << 20) << "ten blank 1000x1000 screens";
  // A written row is whole and reads back as written.
  write(screens[1].get(), "\x1b[500;990Hend of row\x1b[1;1Htop");
  const std::string text = plain(screens[1].get());
  EXPECT_EQ(text.substr(0, 5), "\n\ntop") << "two blank lines scrolled off first";
  EXPECT_NE(text.find(std::string(989, ' ') + "end of row"), std::string::npos);
}

TEST(Terminal, BlankRowsReadNoneOfTheDataStartUpMakesPresent) {
  // Start-up populates the program's data and zeroed data whole (the
  // prefault of every command): the blanks unwritten rows read must lie
  // elsewhere, or every process pays for them.
  detail::Row row;
  row.cells.resize(detail::Cells::max_shared);
  const auto* blanks = reinterpret_cast<const char*>(std::as_const(row.cells).data());
  EXPECT_FALSE(blanks < _end && blanks + detail::Cells::max_shared * sizeof(detail::GridCell) > __data_start);
  EXPECT_TRUE(std::as_const(row.cells)[detail::Cells::max_shared - 1].blank_default());
}

// What the heap holds now, to check that what a terminal counts is what it
// keeps.
int64_t heap_in_use() { return static_cast<int64_t>(::mallinfo2().uordblks); }

TEST(Terminal, LinksTitlesAndFoldersAreCappedCountedAndFreedWithTheirCells) {
  const uint64_t base = memory_counted();
  auto t = make_terminal(80, 24);
  ASSERT_TRUE(t);
  const int64_t heap0 = heap_in_use();
  const uint64_t counted0 = memory_counted();
  // Each link in a cell of its own, on lines that scroll into the history.
  auto links = [&](size_t bytes, int first, int count) {
    std::string out;
    for (int i = first; i < first + count; ++i) {
      std::string uri = "https://h/" + std::to_string(i) + "/";
      uri.resize(bytes, 'a');
      out += "\x1b]8;;" + uri + "\x1b\\x\x1b]8;;\x1b\\\r\n";
      if (out.size() > (4u << 20)) {
        write(t.get(), out);
        out.clear();
      }
    }
    write(t.get(), out);
  };
  // Heap the terminal holds beyond what it counts, in KiB.
  auto uncounted_kib = [&] {
    return (heap_in_use() - heap0 - static_cast<int64_t>(memory_counted() - counted0)) / 1024;
  };
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"4,096 links of 64 KiB", [&] { links(64 << 10, 0, 4096); }},
      {"a 1 MiB title", [&] { write(t.get(), "\x1b]2;" + std::string((1 << 20) - 16, 't') + "\x07"); }},
      {"a 1 MiB folder", [&] { write(t.get(), "\x1b]7;file://h/" + std::string((1 << 20) - 32, 'd') + "\x07"); }},
      {"4,096 links of 1 KiB", [&] { links(1 << 10, 10000, 4096); }},
  };
  for (const auto& c : cases) {
    c.run();
    EXPECT_LT(uncounted_kib(), 3072) << c.what << ": held beyond what is counted";
  }
  const uint64_t with_links = memory_counted() - counted0;
  EXPECT_GT(with_links, 4u << 20) << "4,096 links of 1 KiB count";
  // Cleared cells free their links: as many new ones take about the same.
  write(t.get(), "\x1b[2J\x1b[3J");
  links(1 << 10, 20000, 4096);
  EXPECT_LT(memory_counted() - counted0, with_links + (with_links >> 2)) << "the cleared links were freed";
  EXPECT_LT(uncounted_kib(), 3072);
  t.reset();
  EXPECT_EQ(memory_counted(), base);
}

TEST(Terminal, OneMemoryBudgetCountsRowsAsMadeRefusesScreensWithoutRoomAndBoundsScrollback) {
  struct Restore {
    ~Restore() { set_memory_budget(0); }
  } restore;
  const uint64_t base = memory_counted();
  const uint64_t screen = screen_bytes(100, 50);
  set_memory_budget(base + 3 * screen + (256u << 10));
  // Idle screens book nothing: ten fit where three whole ones would.
  std::vector<TerminalPtr> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(make_terminal(100, 50));
    ASSERT_TRUE(idle.back()) << "idle screen " << i;
  }
  EXPECT_LT(memory_counted() - base, screen / 4) << "ten idle screens";
  // An earlier terminal's history is whole beside them.
  auto early = make_terminal(100, 50);
  ASSERT_TRUE(early);
  std::string some;
  for (int i = 0; i < 500; ++i) some += "early " + std::to_string(i) + "\r\n";
  write(early.get(), some);
  uint64_t early_kept = 0;
  terminal_get(early.get(), TERMINAL_DATA_SCROLLBACK_ROWS, &early_kept);
  EXPECT_EQ(early_kept, 451u);
  // Written rows count as they are made.
  auto a = make_terminal(100, 50);
  ASSERT_TRUE(a);
  const uint64_t before_rows = memory_counted();
  std::string full;
  for (int r = 0; r < 50; ++r) full += "\x1b[" + std::to_string(r + 1) + ";100H#";
  write(a.get(), full);
  EXPECT_GE(memory_counted() - before_rows, screen / 2 - screen / 20) << "a written screen counts";
  // Scrollback keeps its newest lines within its share of the budget.
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "line " + std::to_string(i) + " of output that scrolls off the top\r\n";
  write(a.get(), lines);
  EXPECT_LE(memory_counted(), memory_budget());
  uint64_t kept = 0;
  terminal_get(a.get(), TERMINAL_DATA_SCROLLBACK_ROWS, &kept);
  EXPECT_GT(kept, 100u);
  EXPECT_LT(kept, 20000u);
  EXPECT_NE(plain(a.get()).find("line 19999 of output"), std::string::npos);
  terminal_get(early.get(), TERMINAL_DATA_SCROLLBACK_ROWS, &early_kept);
  EXPECT_EQ(early_kept, 451u) << "another terminal's history gave way";
  // What is left has no room for a whole screen of this size, nor for a
  // resize to one: both are refused and the screen stays as it was.
  Terminal* raw = nullptr;
  ASSERT_GT(memory_counted() + screen_bytes(200, 100), memory_budget());
  EXPECT_EQ(terminal_new(&raw, 200, 100), LIMIT_EXCEEDED);
  EXPECT_EQ(raw, nullptr);
  write(early.get(), "\x1b[Hkept");
  EXPECT_EQ(terminal_resize(early.get(), 200, 100, 0, 0), LIMIT_EXCEEDED);
  uint16_t cols = 0, rows = 0;
  terminal_get(early.get(), TERMINAL_DATA_COLS, &cols);
  terminal_get(early.get(), TERMINAL_DATA_ROWS, &rows);
  EXPECT_EQ(cols, 100);
  EXPECT_EQ(rows, 50);
  EXPECT_NE(plain(early.get()).find("kept"), std::string::npos);
  // Everything comes back when the terminals go.
  idle.clear();
  early.reset();
  a.reset();
  EXPECT_EQ(memory_counted(), base);
}

TEST(Terminal, OneBookerBooksAtMostItsShareOfTheBudgetAndAnotherStillGetsScreens) {
  struct Restore {
    ~Restore() { set_memory_budget(0); }
  } restore;
  const uint64_t screen = screen_bytes(100, 50);
  set_memory_budget(memory_counted() + booked_share_divisor * 3 * screen + screen / 2);
  ASSERT_GE(booked_share(), 3 * screen);
  ASSERT_LT(booked_share(), 4 * screen);
  // Booker 1 books three whole screens; a fourth is past its share, idle
  // as they all are.
  std::vector<TerminalPtr> ones;
  for (int i = 0; i < 4; ++i) ones.push_back(make_terminal(100, 50));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(terminal_book(ones[i].get(), 1, 100, 50)) << "screen " << i;
  EXPECT_FALSE(terminal_book(ones[3].get(), 1, 100, 50)) << "past the share";
  EXPECT_EQ(booked_by(1), 3 * screen);
  EXPECT_EQ(terminal_booker(ones[3].get()), 0u) << "a refused booking changes nothing";
  // Another booker's screen fits beside them; so does booker 1's own screen
  // booked again at its size.
  EXPECT_TRUE(terminal_book(ones[3].get(), 2, 100, 50));
  EXPECT_TRUE(terminal_book(ones[0].get(), 1, 100, 50));
  EXPECT_EQ(booked_by(1), 3 * screen);
  // Booker 2 takes a screen of booker 1's at another size: booker 1 has
  // room again.
  EXPECT_TRUE(terminal_book(ones[0].get(), 2, 50, 50));
  EXPECT_EQ(booked_by(1), 2 * screen);
  EXPECT_EQ(booked_by(2), screen + screen_bytes(50, 50));
  auto more = make_terminal(100, 50);
  EXPECT_TRUE(terminal_book(more.get(), 1, 100, 50));
  // One screen larger than a share is refused to anyone, even to no one;
  // put back by force it is kept.
  set_memory_budget(memory_counted() + booked_share_divisor * screen_bytes(100, 50) / 2);
  auto lone = make_terminal(100, 50);
  ASSERT_TRUE(lone);
  EXPECT_FALSE(terminal_book(lone.get(), 0, 100, 50));
  EXPECT_FALSE(terminal_book(lone.get(), 3, 100, 50));
  EXPECT_TRUE(terminal_book(lone.get(), 3, 100, 50, true));
  EXPECT_EQ(booked_by(3), screen);
  // Freed terminals free their bookings.
  ones.clear();
  more.reset();
  lone.reset();
  EXPECT_EQ(booked_by(1), 0u);
  EXPECT_EQ(booked_by(2), 0u);
  EXPECT_EQ(booked_by(3), 0u);
}

}  // namespace
}  // namespace vt
