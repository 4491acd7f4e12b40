#include "screen/query_filter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zezozuzizovu {
namespace {

std::string run(QueryFilter& f, const std::string& chunk) {
  std::vector<uint8_t> data(chunk.begin(), chunk.end());
  f.filter(data);
  return std::string(data.begin(), data.end());
}

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

const Case kCases[] = {
    {"plain text", "hello world\r\n", "hello world\r\n"},
    {"DA1, DA2, DA3", "a\x1b[cb\x1b[0cc\x1b[>cd\x1b[>0ce\x1b[=cf", "abcdef"},
    {"DSR and CPR", "x\x1b[5n\x1b[6ny\x1b[?6nz", "xyz"},
    {"DECRQM both kinds", "\x1b[?2004$p\x1b[4$pok", "ok"},
    {"XTVERSION", "\x1b[>qv\x1b[>0q", "v"},
    {"DECRQSS and XTGETTCAP", "\x1bP$qm\x1b\\a\x1bP+q544e\x1b\\b", "ab"},
    {"window reports", "\x1b[18t\x1b[14t", ""},
    {"colour and clipboard queries", "\x1b]11;?\x07\x1b]4;1;?\x1b\\\x1b]52;c;?\x07\x1b]4;2;rgb:1/2/3\x07",
     "\x1b]4;2;rgb:1/2/3\x07"},
    {"DECID", "\x1bZq", "q"},
    {"output sequences stay", "\x1b[1;31mred\x1b[0m\x1b[2;5r\x1b[?1049h\x1b(0lqk\x1b(B\x1b" "7\x1b" "8\x1b[?1004h",
     "\x1b[1;31mred\x1b[0m\x1b[2;5r\x1b[?1049h\x1b(0lqk\x1b(B\x1b" "7\x1b" "8\x1b[?1004h"},
    {"cursor style is no request", "\x1b[4 q\x1b[0c", "\x1b[4 q"},
    {"a title that ends in a question mark", "a\x1b]2;why?\x07" "b", "ab"},
    {"colour changes", "\x1b]10;rgb:1/2/3\x07\x1b]11;#000\x1b\\\x1b]110\x07.", "."},
};

// What a session's program may and may not do to the user's terminal
// through the attached client.
const Case kPassThrough[] = {
    {"clipboard write (OSC 52)", "a\x1b]52;c;aGVsbG8=\x07" "b\x1b]52;p;eA==\x1b\\c", "abc"},
    {"titles (OSC 0, 1, 2)", "a\x1b]0;t0\x07\x1b]1;icon\x1b\\\x1b]2;title\x07" "b", "ab"},
    {"hyperlink (OSC 8)", "\x1b]8;id=1;https://example.com/\x1b\\link\x1b]8;;\x1b\\",
     "\x1b]8;id=1;https://example.com/\x1b\\link\x1b]8;;\x1b\\"},
    {"resize window (CSI 8 t)", "a\x1b[8;10;10tb", "ab"},
    {"resize window in pixels (CSI 4 t)", "a\x1b[4;100;100tb", "ab"},
    {"move, iconify, raise, title stack", "\x1b[3;0;0t\x1b[2t\x1b[5t\x1b[22;0t\x1b[23;0t\x1b[>2t.", "."},
    {"working directory, notifications", "\x1b]7;file:///tmp\x07\x1b]9;hi\x07\x1b]777;notify;a;b\x07.", "."},
    {"device control strings", "\x1bPtmux;hi\x1b\\\x1bP1$r0m\x1b\\\x1bPq#0;2;0;0;0\x1b\\.", "."},
    // An escape ends the string as it does in every terminal; the clipboard
    // write behind it goes too, and what is left does nothing.
    {"a clipboard write in a tmux passthrough", "\x1bPtmux;\x1b\x1b]52;c;eA==\x07\x1b\\.", "\x1b\x1b\\."},
    {"application strings", "\x1b_Gf=1;AAAA\x1b\\\x1b^pm\x1b\\\x1bXsos\x1b\\.", "."},
    {"palette changes draw", "\x1b]4;1;rgb:12/34/56\x07\x1b]104;1\x1b\\\x1b]104\x07",
     "\x1b]4;1;rgb:12/34/56\x07\x1b]104;1\x1b\\\x1b]104\x07"},
};

TEST(QueryFilter, RemovesRequestsAndKeepsEverythingElse) {
  for (const Case& c : kCases) {
    QueryFilter f;
    EXPECT_EQ(run(f, c.in), c.out) << c.name;
  }
}

TEST(QueryFilter, PassesOnlyWhatDrawsTheScreen) {
  for (const Case& c : kPassThrough) {
    QueryFilter f;
    EXPECT_EQ(run(f, c.in), c.out) << c.name;
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      QueryFilter g;
      std::string got = run(g, c.in.substr(0, cut));
      got += run(g, c.in.substr(cut));
      EXPECT_EQ(got, c.out) << c.name << " cut at " << cut;
    }
  }
}

// A request cut by a read at any byte is still removed, and nothing else is
// lost or reordered.
TEST(QueryFilter, SplitAtEveryByte) {
  for (const Case& c : kCases) {
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      QueryFilter f;
      std::string got = run(f, c.in.substr(0, cut));
      got += run(f, c.in.substr(cut));
      EXPECT_EQ(got, c.out) << c.name << " cut at " << cut;
    }
    QueryFilter f;
    std::string got;
    for (char ch : c.in) got += run(f, std::string(1, ch));
    EXPECT_EQ(got, c.out) << c.name << " byte by byte";
  }
}

TEST(QueryFilter, PlainOutputIsNotMoved) {
  QueryFilter f;
  std::string text(65536, 'x');
  for (size_t i = 80; i < text.size(); i += 81) text[i] = '\n';
  std::vector<uint8_t> data(text.begin(), text.end());
  const uint8_t* before = data.data();
  f.filter(data);
  EXPECT_EQ(data.data(), before);
  EXPECT_EQ(std::string(data.begin(), data.end()), text);
}

// A long string is passed or dropped as it comes, not held to its end,
// also across a hand-over of the terminal in the middle of it.
TEST(QueryFilter, LongStringsPassOrDropAsTheyCome) {
  QueryFilter f;
  std::string link = "\x1b]8;;https://example.com/" + std::string(query_hold_limit * 2, 'A');
  EXPECT_EQ(run(f, link), link);
  EXPECT_EQ(run(f, "BBB\x07" "after\x1b[c"), "BBB\x07" "after");

  QueryFilter g;
  EXPECT_EQ(run(g, "x\x1b]52;c;" + std::string(query_hold_limit * 2, 'A')), "x");
  QueryFilter h;
  h.set_state(g.state());
  EXPECT_EQ(run(h, std::string(100000, 'B')), "");
  EXPECT_EQ(run(h, "CC\x1b\\after"), "after");
}

// The entries a session set are known, across a hand-over too, and reset
// alone: the user's own palette stays.
TEST(QueryFilter, ResetsOnlyThePaletteEntriesTheOutputSet) {
  QueryFilter f;
  run(f, "\x1b]4;1;rgb:ff/00/00;200;#00ff00\x07\x1b]4;7;rgb:1/2/3\x1b\\\x1b]104;7\x07\x1b]4;3;?\x07");
  QueryFilter g;
  g.set_state(f.state());
  std::vector<uint8_t> out;
  g.write_palette_reset(out);
  EXPECT_EQ(std::string(out.begin(), out.end()), "\x1b]104;1;200\x1b\\");
  out.clear();
  g.write_palette_reset(out);
  EXPECT_TRUE(out.empty());
  run(g, "\x1b]4;5;red\x07\x1b]104\x07");
  EXPECT_TRUE(g.palette_changed().none());
}

TEST(QueryFilter, FollowsTheScreenAndOriginModes) {
  QueryFilter f;
  run(f, "\x1b[?1049h\x1b[2;5r\x1b[?6h");
  EXPECT_TRUE(f.alternate_screen());
  EXPECT_TRUE(f.origin_mode());
  run(f, "\x1b[?6;1049");
  run(f, "l");
  EXPECT_FALSE(f.alternate_screen());
  EXPECT_FALSE(f.origin_mode());
  run(f, "\x1b[?47h\x1b" "c");
  EXPECT_FALSE(f.alternate_screen());
}

TEST(QueryFilter, ResetDropsAHeldSequence) {
  QueryFilter f;
  EXPECT_EQ(run(f, "a\x1b[6"), "a");
  f.reset();
  EXPECT_EQ(run(f, "nb"), "nb");
}

}  // namespace
}  // namespace zezozuzizovu
