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
    {"window reports", "\x1b[18t\x1b[14t\x1b[8;24;80t", "\x1b[8;24;80t"},
    {"colour and clipboard queries", "\x1b]11;?\x07\x1b]4;1;?\x1b\\\x1b]52;c;?\x07\x1b]10;rgb:1/2/3\x07",
     "\x1b]10;rgb:1/2/3\x07"},
    {"DECID", "\x1bZq", "q"},
    {"output sequences stay", "\x1b[1;31mred\x1b[0m\x1b[2;5r\x1b[?1049h\x1b(0lqk\x1b(B\x1b]0;title\x07",
     "\x1b[1;31mred\x1b[0m\x1b[2;5r\x1b[?1049h\x1b(0lqk\x1b(B\x1b]0;title\x07"},
    {"cursor style is no request", "\x1b[4 q\x1b[0c", "\x1b[4 q"},
    {"a title that ends in a question mark", "\x1b]2;why?\x07", "\x1b]2;why?\x07"},
};

TEST(QueryFilter, RemovesRequestsAndKeepsEverythingElse) {
  for (const Case& c : kCases) {
    QueryFilter f;
    EXPECT_EQ(run(f, c.in), c.out) << c.name;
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

// A long string is passed through as it comes, not held to its end.
TEST(QueryFilter, LongStringsPassThrough) {
  QueryFilter f;
  std::string start = "\x1b]52;c;" + std::string(query_hold_limit * 2, 'A');
  EXPECT_EQ(run(f, start), start);
  EXPECT_EQ(run(f, "BBB\x07" "after\x1b[c"), "BBB\x07" "after");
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
