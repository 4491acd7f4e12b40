// The engine where tmux cannot be the oracle: answers to queries, 8-bit
// controls, UTF-8 replacement, margins, charsets beyond G0/G1, palette,
// hyperlinks, and the state a painter reads back.
#include <gtest/gtest.h>

#include <vector>

#include "version.hpp"
#include "vt/test_util.hpp"

namespace vt {
namespace {

using test::make_terminal;
using test::plain;
using test::write;

// Runs bytes through a fresh terminal and returns every reply it sends to the pty, joined in
// order. The callback has no captures, so it can be passed as a plain function pointer; the output
// string reaches it through the userdata pointer instead. Both are set before the write, because
// replies are produced while the input is parsed.
std::string answers(const std::string& bytes, uint16_t cols = 20, uint16_t rows = 5) {
  auto t = make_terminal(cols, rows);
  std::string out;
  terminal_set(t.get(), TERMINAL_OPT_USERDATA, &out);
  terminal_set_write_pty(t.get(), [](Terminal*, void* u, const uint8_t* d, size_t n) {
    static_cast<std::string*>(u)->append(reinterpret_cast<const char*>(d), n);
  });
  write(t.get(), bytes);
  return out;
}

TEST(Engine, QueriesAreAnsweredWithOurIdentity) {
  struct Q {
    const char* bytes;
    std::string want;
  };
  // Setup and query share one input, so only the query may produce output. Mode reports end in 1
  // for set, 2 for reset and 0 for unknown. Colour replies widen each component to 16 bits by
  // repeating its digits, so 10 becomes 1010 and f becomes ffff, and they end with the terminator
  // the query used, BEL or ST.
  const Q cases[] = {
      {"\x1b[c", "\x1b[?62;22c"},
      {"\x1b[0c", "\x1b[?62;22c"},
      {"\x1b[>c", "\x1b[>70;1;0c"},
      {"\x1b[=c", "\x1bP!|464C5754\x1b\\"},
      {"\x1b[>q", "\x1bP>|ferrowlight(" FERROWLIGHT_VERSION ")\x1b\\"},
      {"\x1b[5n", "\x1b[0n"},
      {"\x1b[2;7H\x1b[6n", "\x1b[2;7R"},
      {"\x1b[2;7H\x1b[?6n", "\x1b[?2;7R"},
      {"\x1b[3;5r\x1b[?6h\x1b[2;2H\x1b[6n", "\x1b[2;2R"},  // relative to the region
      {"\x1b[?2004h\x1b[?2004$p", "\x1b[?2004;1$y"},
      {"\x1b[?1049$p", "\x1b[?1049;2$y"},
      {"\x1b[?4242$p", "\x1b[?4242;0$y"},
      {"\x1b[4h\x1b[4$p", "\x1b[4;1$y"},
      {"\x1b[20$p", "\x1b[20;2$y"},
      {"\x1b]4;1;?\x07", "\x1b]4;1;rgb:cdcd/0000/0000\x07"},
      {"\x1b]4;1;#102030\x1b\\\x1b]4;1;?\x1b\\", "\x1b]4;1;rgb:1010/2020/3030\x1b\\"},
      {"\x1b]4;196;rgb:f/8/0\x07\x1b]4;196;?\x07", "\x1b]4;196;rgb:ffff/8888/0000\x07"},
      {"\x1b]4;1;#102030\x07\x1b]104;1\x07\x1b]4;1;?\x07", "\x1b]4;1;rgb:cdcd/0000/0000\x07"},
  };
  for (const Q& q : cases) EXPECT_EQ(answers(q.bytes), q.want) << testing::PrintToString(std::string(q.bytes));
}

TEST(Engine, EightBitControlsActAsTheirEscapeForms) {
  // C1 code points in UTF-8: CSI, OSC with ST, IND, NEL.
  auto t = make_terminal(20, 4);
  // The literals are split because a hex escape takes every hex digit after it, so "\x9b31" would
  // be read as one character. IND keeps the column, which puts b at column 4 under the end of
  // "reda"; NEL also returns to column 0, where c lands.
  write(t.get(), "\xc2\x9b" "31mred\xc2\x9b" "0m\xc2\x9d" "2;c1 title\xc2\x9c" "a\xc2\x84" "b\xc2\x85" "c");
  EXPECT_EQ(plain(t.get()), "reda\n    b\nc\n");
  String s{};
  terminal_get(t.get(), TERMINAL_DATA_TITLE, &s);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.ptr), s.len), "c1 title");
  EXPECT_EQ(test::format(t.get(), FORMAT_VT, true).substr(0, 12), "\x1b[0;31mred\x1b[");
}

TEST(Engine, MalformedUtf8BecomesReplacementCharacters) {
  struct U {
    const char* bytes;
    const char* want;
  };
  // A truncated but valid prefix yields one replacement, while a byte that can't continue a
  // sequence is replaced on its own. ED can't be followed by A0, so the surrogate gives three
  // marks, and F4 90 80 80 gives four.
  const U cases[] = {
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe4\xb8x", "\xef\xbf\xbdx"},                                   // cut short: one replacement
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                         // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},         // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
      {"\xe4\xb8\x1b[1mx", "\xef\xbf\xbdx"},                             // a control ends it
  };
  for (const U& u : cases) {
    auto t = make_terminal(30, 1);
    write(t.get(), u.bytes);
    EXPECT_EQ(plain(t.get()), u.want) << testing::PrintToString(std::string(u.bytes));
  }
}

TEST(Engine, ParametersAreCappedAndHugeValuesClamped) {
  auto t = make_terminal(20, 4);
  std::string many = "\x1b[";
  for (int i = 0; i < 500; ++i) many += "1;";
  many += "31mx";
  // The first count doesn't fit in 64 bits, yet the cursor must stop at the last column, where y
  // is printed. The oversized position then clamps to row 4, column 20 for z.
  write(t.get(), many + "\x1b[0m\x1b[99999999999999999999Cy\x1b[999999;999999Hz");
  EXPECT_EQ(plain(t.get()), "x                  y\n\n\n                   z");
}

TEST(Engine, LeftAndRightMarginsBoundWrappingScrollingAndEdits) {
  auto t = make_terminal(12, 4);
  // Margins only with DECLRMM; without it CSI s saves the cursor.
  write(t.get(), "\x1b[3;6s");
  ScrollRegion region{};
  terminal_get(t.get(), TERMINAL_DATA_SCROLL_REGION, &region);
  EXPECT_EQ(region.left, 0);
  EXPECT_EQ(region.right, 12);
  write(t.get(), "\x1b[?69h\x1b[3;6s");
  terminal_get(t.get(), TERMINAL_DATA_SCROLL_REGION, &region);
  // left and top are zero-based and inclusive, right and bottom exclusive, so columns 3 to 6 read
  // back as 2 and 6.
  EXPECT_EQ(region.left, 2);
  EXPECT_EQ(region.right, 6);
  EXPECT_EQ(region.top, 0);
  EXPECT_EQ(region.bottom, 4);
  // Text wraps at the right margin back to the left one, and the bottom
  // line feed scrolls only the columns inside.
  write(t.get(), "\x1b[1;1H" "ab\x1b[1;3H" "0123456789ABCDEFGHIJ");
  EXPECT_EQ(plain(t.get()), "ab4567\n  89AB\n  CDEF\n  GHIJ");
  // Inserting a blank before 9 pushes B off at the right margin, not into column 7. Deleting two
  // characters turns GHIJ into IJ, and the line inserted at row 3 then pushes that row out and
  // moves CDEF down to row 4.
  write(t.get(), "\x1b[2;4H\x1b[@\x1b[4;3H\x1b[2P\x1b[3;3H\x1b[L");
  EXPECT_EQ(plain(t.get()), "ab4567\n  8 9A\n\n  CDEF");
  write(t.get(), "\x1b[?69l");
  terminal_get(t.get(), TERMINAL_DATA_SCROLL_REGION, &region);
  EXPECT_EQ(region.right, 12);
}

TEST(Engine, CharsetsAndSingleShiftsAreKeptAndReadable) {
  auto t = make_terminal(20, 2);
  // ESC N and ESC O shift only the next character to G2 or G3, so each following dash prints as
  // itself. ESC n and ESC o lock the shift until SI selects G0 again, by then set to line drawing.
  write(t.get(), "\x1b*0\x1b+A\x1bNq-\x1bO#-\x1bnq\x1bo#\x1b(0\x0fq");
  EXPECT_EQ(plain(t.get()), "\xe2\x94\x80-\xc2\xa3-\xe2\x94\x80\xc2\xa3\xe2\x94\x80\n");
  Charsets cs{};
  ASSERT_EQ(terminal_get(t.get(), TERMINAL_DATA_CHARSETS, &cs), SUCCESS);
  EXPECT_EQ(cs.g[0], CHARSET_DEC_SPECIAL);
  EXPECT_EQ(cs.g[1], CHARSET_ASCII);
  EXPECT_EQ(cs.g[2], CHARSET_DEC_SPECIAL);
  EXPECT_EQ(cs.g[3], CHARSET_UK);
  EXPECT_EQ(cs.gl, 0);
  // With no character following, the shift stays pending and can be read back; the full reset
  // below must clear it.
  write(t.get(), "\x1bN");
  terminal_get(t.get(), TERMINAL_DATA_CHARSETS, &cs);
  EXPECT_EQ(cs.single_shift, 2);
  write(t.get(), "\x1b" "c");
  terminal_get(t.get(), TERMINAL_DATA_CHARSETS, &cs);
  EXPECT_EQ(cs.g[0], CHARSET_ASCII);
  EXPECT_EQ(cs.single_shift, 0);
}

TEST(Engine, StateForThePainterIsReadable) {
  auto t = make_terminal(20, 6);
  // col is the input and set the output of the same struct.
  auto stop = [&](uint16_t col) {
    TabStop s{col, false};
    EXPECT_EQ(terminal_get(t.get(), TERMINAL_DATA_TAB_STOP, &s), SUCCESS);
    return s.set;
  };
  EXPECT_TRUE(stop(8));
  EXPECT_FALSE(stop(3));
  write(t.get(), "\x1b[1;4H\x1bH\x1b[1;9H\x1b[g\x1b[5 q\x1b[2;5r\x1b[20h");
  EXPECT_TRUE(stop(3));
  EXPECT_FALSE(stop(8));
  EXPECT_TRUE(stop(16));
  // Columns are zero-based, so 20 is the first one outside a 20-column screen.
  TabStop past{20, false};
  EXPECT_EQ(terminal_get(t.get(), TERMINAL_DATA_TAB_STOP, &past), INVALID_VALUE);
  int style = 0;
  terminal_get(t.get(), TERMINAL_DATA_CURSOR_STYLE, &style);
  EXPECT_EQ(style, 5);
  ScrollRegion region{};
  terminal_get(t.get(), TERMINAL_DATA_SCROLL_REGION, &region);
  EXPECT_EQ(region.top, 1);
  EXPECT_EQ(region.bottom, 5);
  // The flag marks 20 as an ANSI mode, keeping it apart from a DEC private mode with the same
  // number.
  TerminalModeConfig lnm{static_cast<uint16_t>(mode_ansi_flag | 20), false};
  terminal_get(t.get(), TERMINAL_DATA_MODE, &lnm);
  EXPECT_TRUE(lnm.value);
  // Starts true so that the check passes only if the call really writes false.
  bool pending = true;
  terminal_get(t.get(), TERMINAL_DATA_PENDING_WRAP, &pending);
  EXPECT_FALSE(pending);
  // Filling the row exactly leaves the cursor on the last column, with the wrap put off until
  // another character arrives.
  write(t.get(), "\x1b[1;1H" + std::string(20, 'x'));
  terminal_get(t.get(), TERMINAL_DATA_PENDING_WRAP, &pending);
  EXPECT_TRUE(pending);
  // LNM: a line feed also returns the carriage.
  write(t.get(), "\x1b[3;5Hab\ncd");
  EXPECT_EQ(test::last_lines(plain(t.get()), 4), "    ab\ncd\n\n");
  Palette pal{};
  write(t.get(), "\x1b]4;3;#010203\x07");
  ASSERT_EQ(terminal_get(t.get(), TERMINAL_DATA_PALETTE, &pal), SUCCESS);
  EXPECT_TRUE(pal.changed[3]);
  EXPECT_FALSE(pal.changed[4]);
  EXPECT_EQ(pal.colors[3].b, 3);
  // 202 - 16 = 186 = 5*36 + 1*6 + 0, so green is at cube level 1, which is 95. Entry 244 is on the
  // grey ramp: 8 + 10 * (244 - 232) = 128.
  EXPECT_EQ(pal.colors[202].g, 95) << "xterm's 256-colour cube";
  EXPECT_EQ(pal.colors[244].r, 128);
  // Without an index, OSC 104 resets the whole palette.
  write(t.get(), "\x1b]104\x07");
  terminal_get(t.get(), TERMINAL_DATA_PALETTE, &pal);
  EXPECT_FALSE(pal.changed[3]);
  EXPECT_EQ(pal.colors[3].r, 205);
}

// Reads one row of a render state as (grapheme, hyperlink, fg index) triples.
struct SeenCell {
  std::string text, link;
  // -1 when the cell's foreground isn't a palette index.
  int fg_index;
  ColorRgb fg, ul;
  // Result code of the underline query, kept so that a cell without its own colour can be told
  // from a black one.
  int ul_rc;
};

// Takes a snapshot of the terminal, then walks to the zero-based row and copies out its cells. The
// owners free all three handles on return, so the result holds only copies.
std::vector<SeenCell> render_row(Terminal* t, int row) {
  RenderState* rs = nullptr;
  RowIterator* it = nullptr;
  RowCells* cells = nullptr;
  render_state_new(&rs);
  render_state_row_iterator_new(&it);
  render_state_row_cells_new(&cells);
  RenderStatePtr rs_owner(rs);
  RowIteratorPtr it_owner(it);
  RowCellsPtr cells_owner(cells);
  render_state_update(rs, t);
  render_state_get(rs, RENDER_STATE_DATA_ROW_ITERATOR, &it);
  // The iterator starts before the first row, so reaching row 0 already takes one step.
  for (int r = 0; r <= row; ++r) render_state_row_iterator_next(it);
  render_state_row_get(it, ROW_DATA_CELLS, &cells);
  std::vector<SeenCell> out;
  while (render_state_row_cells_next(cells)) {
    SeenCell c{};
    char buf[256];
    GraphemeBuf g{reinterpret_cast<uint8_t*>(buf), sizeof buf, 0};
    render_state_row_cells_get(cells, CELL_DATA_GRAPHEME, &g);
    c.text.assign(buf, g.len);
    // Rebuilt because the previous call stored its length in g; the text has been copied out, so
    // the buffer can be reused.
    g = {reinterpret_cast<uint8_t*>(buf), sizeof buf, 0};
    render_state_row_cells_get(cells, CELL_DATA_HYPERLINK, &g);
    c.link.assign(buf, g.len);
    uint8_t idx = 0;
    c.fg_index = render_state_row_cells_get(cells, CELL_DATA_FG_PALETTE, &idx) == SUCCESS ? idx : -1;
    render_state_row_cells_get(cells, CELL_DATA_FG_COLOR, &c.fg);
    c.ul_rc = render_state_row_cells_get(cells, CELL_DATA_UNDERLINE_COLOR, &c.ul);
    out.push_back(c);
  }
  return out;
}

TEST(Engine, HyperlinksPaletteIndicesAndUnderlineColourReachTheCells) {
  auto t = make_terminal(10, 2);
  // Cells 0 and 1 carry the first link, and the empty OSC 8 closes it before c. d is red through
  // palette entry 1, redefined just before, and has its own underline colour.
  write(t.get(), "\x1b]8;id=1;https://example.org/a\x1b\\ab\x1b]8;;\x1b\\c"
                 "\x1b]4;1;#0a0b0c\x07\x1b[31;4;58;2;7;8;9md\x1b[0m\x1b]8;;file:///x\x07" "e");
  auto row = render_row(t.get(), 0);
  ASSERT_EQ(row.size(), 10u);
  EXPECT_EQ(row[0].link, "https://example.org/a");
  EXPECT_EQ(row[1].link, "https://example.org/a");
  EXPECT_EQ(row[2].link, "");
  EXPECT_EQ(row[3].fg_index, 1);
  EXPECT_EQ(row[3].fg.r, 10) << "the palette as OSC 4 left it";
  EXPECT_EQ(row[3].ul_rc, SUCCESS);
  EXPECT_EQ(row[3].ul.b, 9);
  EXPECT_EQ(row[2].ul_rc, NO_VALUE);
  EXPECT_EQ(row[2].fg_index, -1);
  EXPECT_EQ(row[4].link, "file:///x");
}

TEST(Engine, ManyDistinctHyperlinksReuseIdsNoCellStillNeeds) {
  auto t = make_terminal(10, 2);
  // Each pass overwrites the same cell, so at the end only the last link is still on screen.
  for (int i = 0; i < 10000; ++i)
    write(t.get(), "\x1b[1;1H\x1b]8;;https://h/" + std::to_string(i) + "\x07x\x1b]8;;\x07");
  auto row = render_row(t.get(), 0);
  EXPECT_EQ(row[0].link, "https://h/9999");
}

TEST(Engine, RepeatAndBackspaceFollowTheLastGlyph) {
  auto t = make_terminal(10, 2);
  // The wide character and its repeat fill columns 4 to 7. Two backspaces return to column 6,
  // where z replaces the repeat and clears its other half; the next repeat copies z, the latest
  // glyph, twice.
  write(t.get(), "a\x1b[3b\xe4\xb8\xad\x1b[b\x08\x08z\x1b[2b");
  EXPECT_EQ(plain(t.get()), "aaaa\xe4\xb8\xadzzz\n");
}

}  // namespace
}  // namespace vt
