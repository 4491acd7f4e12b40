/*
 * Feeds tables of byte strings to the text functions and compares whole results, so both what is
 * changed and what must be left alone are pinned down. Broken input is written as hex escapes, and
 * a literal is split where the next character would otherwise be read as another hex digit, as in
 * "\x9B" "2J". Encoding is checked by decoding the result again, and most rows pair a rule with a
 * near miss that must not trigger it.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace {

// Only the control or reordering character itself is replaced; the rest of an escape sequence
// stays as visible text, so ESC ]52 keeps its "]52".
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
  // Limits 3 and 4 both fall inside the check mark at bytes 2 to 4, so the cut drops back to 2;
  // limit 5 takes it whole.
  EXPECT_EQ(base::cut_utf8(s, 3), "ab");
  EXPECT_EQ(base::cut_utf8(s, 0), "");
  EXPECT_EQ(base::utf8_cut_length(s, 4), 2u);
  EXPECT_EQ(base::utf8_cut_length(s, 10), s.size());
}

// The values sit on both sides of each change of length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
// and 0x10000.
TEST(Text, EncodesEveryLengthAsTheDecoderReadsIt) {
  const struct {
    char32_t c;
    std::string bytes;
  } cases[] = {
      {U'a', "a"},           {0x7F, "\x7F"},         {0x80, "\xC2\x80"},         {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"}, {0x3000, "\xE3\x80\x80"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    // The existing "x" shows that append_utf8() adds to the string and does not overwrite it.
    std::string out = "x";
    base::append_utf8(c.c, out);
    EXPECT_EQ(out, "x" + c.bytes) << uint32_t(c.c);
    auto back = base::utf8_next(c.bytes, 0);
    // Must stop the test on failure, because the lines below dereference `back`.
    ASSERT_TRUE(back) << uint32_t(c.c);
    EXPECT_EQ(back->first, c.c);
    EXPECT_EQ(back->second, c.bytes.size());
  }
}

TEST(Text, StrictUtf8RefusesWhatIsNotUtf8) {
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong slash
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"ab\xE2\x9C", false},        // truncated
      {"\x80", false},              // stray continuation
  };
  for (const auto& c : cases) EXPECT_EQ(base::valid_utf8(c.in), c.valid) << c.in;
}

// The count of replacements is the point: the truncated F0 9F 98 is one valid prefix and gives
// one, whereas each byte of E0 80 AF stands alone and gives three. The valid C3 A9 right after a
// truncated sequence must survive.
TEST(Text, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x9C", r},                     // one truncated sequence, one replacement
      {"\xE2\x9C" "x", r + "x"},
      {"\xE0\x80\xAF", r + r + r},         // overlong: no valid prefix
      {"\xED\xA0\x80", r + r + r},         // surrogate
      {"\xF0\x9F\x98" "\xC3\xA9", r + "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::lossy_utf8(c.in), c.out) << c.in;
}

// A byte that does not decode stops the trimming from its side, so the spaces inside "\xFF a \xA0"
// stay although A0 alone is the code point of a no-break space.
TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b\t\n", "a b"},
      {"\xC2\xA0" "a\xE2\x80\x83", "a"},             // no-break space, em space
      {"\xE3\x80\x80" "a\xC2\x85", "a"},             // ideographic space, next line
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},      // zero width space is no white space
      {"\xFF a \xA0", "\xFF a \xA0"},                 // stray bytes are no white space
      {" \xC2", "\xC2"},
      {"\xE2\x80\x83", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::trim_white_space(c.in), c.out) << c.in;
  // The no-break space C2 A0 stays, as this trim knows only ASCII spaces.
  EXPECT_EQ(base::trim_ascii_space("\r\n\t a\xC2\xA0 \v\f"), "a\xC2\xA0");
  // C3 89 is a capital letter outside ASCII, so its bytes must come back unchanged.
  EXPECT_EQ(base::ascii_lower("X-GitHub-\xC3\x89"), "x-github-\xC3\x89");
}

TEST(Text, QuotedLiteralsEscapeEveryControlOneWay) {
  using namespace std::string_literals;
  // Expected texts are raw strings, so their backslashes are literal output. The input with a NUL
  // needs the s suffix, without which the string would end after "a".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"a\0b"s, R"("a\0b")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xC2\x85\xC2\x9B", R"("\u{85}\u{9b}")"},     // C1 controls
      {"caf\xC3\xA9\xC2\xA0", "\"caf\xC3\xA9\xC2\xA0\""},
      {"\xFFx", "\"\xEF\xBF\xBDx\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::quoted_literal(c.in), c.out) << c.in;
}

}  // namespace
