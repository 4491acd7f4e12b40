#include "base/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, ControlsAndBrokenBytesAreShownNotObeyed) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain title", "plain title"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
      {"a\nb\rc\td", "a" + r + "b" + r + "c" + r + "d"},
      {"\x1b]52;c;aGk=\x07", r + "]52;c;aGk=" + r},
      {"x\xC2\x9B" "2J", "x" + r + "2J"},  // C1 CSI in UTF-8
      {"\x7f", r},
      {"\xFF\xC3", r + r},
      {"\xC0\xAF", r + r},  // overlong
      {"evil\xE2\x80\xAEtxt.exe", "evil" + r + "txt.exe"},  // right-to-left override
      {"\xE2\x81\xA6x\xE2\x81\xA9", r + "x" + r},          // isolates
      {"a\xE2\x80\x8F" "b\xD8\x9C", "a" + r + "b" + r},     // RLM, Arabic letter mark
      {"a\xE2\x80\xA8" "b", "a" + r + "b"},                   // line separator
      {"\xE2\x80\x8D", "\xE2\x80\x8D"},                    // a joiner reorders nothing
  };
  for (const auto& c : cases) EXPECT_EQ(base::printable_text(c.in), c.out) << c.in;
}

TEST(Text, CutsNeverSplitACharacter) {
  const std::string s = "ab\xE2\x9C\x93" "c";  // a, b, a 3-byte check mark, c
  EXPECT_EQ(base::cut_utf8(s, 10), s);
  EXPECT_EQ(base::cut_utf8(s, 5), "ab\xE2\x9C\x93");
  EXPECT_EQ(base::cut_utf8(s, 4), "ab");
  EXPECT_EQ(base::cut_utf8(s, 3), "ab");
  EXPECT_EQ(base::cut_utf8(s, 0), "");
}

}  // namespace
