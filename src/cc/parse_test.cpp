/*
 * Checks the command-line splitter, the option parser, target texts, output escaping, layout
 * strings and text cleaning by direct calls, with no connection or session. Expected values are
 * literals, often in tables whose failing input is printed with the mismatch.
 */
#include "cc/parse.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cc/output.hpp"
#include "core/text.hpp"

namespace zezozuzizovu {
namespace {

using Commands = std::vector<std::vector<std::string>>;

TEST(CcSplit, QuotingSemicolonsAndEscapesFollowTmux) {
  struct Case {
    std::string line;
    Commands want;
  };
  // A semicolon ends a command only at the end of a word: `a; b` gives two commands, while `a;b`
  // stays one word and `a ;b` keeps `;b` as a word. Empty commands are dropped, so `;` gives none.
  const std::vector<Case> cases = {
      {R"(send-keys -t %1 "echo hi" Enter)", {{"send-keys", "-t", "%1", "echo hi", "Enter"}}},
      {R"(send-keys -t %1 'a b'\ c)", {{"send-keys", "-t", "%1", "a b c"}}},
      {"a;b", {{"a;b"}}},
      {"a; b", {{"a"}, {"b"}}},
      {"a;", {{"a"}}},
      {"a ;b", {{"a", ";b"}}},
      {"a ; ; b", {{"a"}, {"b"}}},
      {";", {}},
      {R"("x\qy")", {{R"(x\qy)"}}},
      {R"("x\\y")", {{R"(x\y)"}}},
      {R"("a\nb")", {{"a\nb"}}},
      {R"("a\tb\$\`\"")", {{"a\tb$`\""}}},
      {R"("abc)", {{"abc"}}},
      {R"(ab"cd"ef)", {{"abcdef"}}},
      {R"("" '' x)", {{"", "", "x"}}},
      {"display-message -p ''", {{"display-message", "-p", ""}}},
      {"x \\", {{"x"}}},
      {"a\t\tb", {{"a", "b"}}},
      {"\xC3\xA9t\xC3\xA9 'caf\xC3\xA9'", {{"\xC3\xA9t\xC3\xA9", "caf\xC3\xA9"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.want) << c.line;
  EXPECT_EQ(split_words("vim 'my notes.txt'; ls"), (std::vector<std::string>{"vim", "my notes.txt", "ls"}));
}

TEST(CcArgs, ClustersValuesAndPositionalsLikeGetopt) {
  // Both letters take values, so `t` claims the rest of its cluster, `N`, and `5` is left as a
  // positional.
  auto a = parse_cc_args({"-tN", "5"}, "tN");
  EXPECT_EQ(cc_arg_value(a, 't'), "N");
  EXPECT_FALSE(cc_arg_value(a, 'N'));
  EXPECT_EQ(a.positionals, std::vector<std::string>{"5"});

  // A value option with nothing after it gets an empty value, not an absent one.
  a = parse_cc_args({"x", "-t"}, "t");
  EXPECT_EQ(cc_arg_value(a, 't'), "");
  EXPECT_EQ(a.positionals, std::vector<std::string>{"x"});

  a = parse_cc_args({"-lt", "%2", "word"}, "t");
  EXPECT_TRUE(a.flag('l'));
  EXPECT_EQ(cc_arg_value(a, 't'), "%2");
  EXPECT_EQ(a.positionals, std::vector<std::string>{"word"});

  a = parse_cc_args({"--", "-x", "--all", "-", ""}, "t");
  EXPECT_EQ(a.positionals, (std::vector<std::string>{"-x", "--all", "-", ""}));
  // Without a `--` before it, `--all` is a positional and options after it still count; the last
  // `-F` wins.
  a = parse_cc_args({"--all", "-F", "#{a}", "-F", "#{b}"}, "F");
  EXPECT_EQ(a.positionals, std::vector<std::string>{"--all"});
  EXPECT_EQ(cc_arg_value(a, 'F'), "#{b}");
  EXPECT_EQ(chosen_format(std::string("x"), a), "x");
  EXPECT_EQ(chosen_format(std::nullopt, a), "#{b}");
}

TEST(CcTarget, PanesWindowsSessionsAndOthers) {
  struct Case {
    std::string text;
    std::string debug;
  };
  // Ids must fit 64 bits: 18446744073709551615 is the largest accepted, and one more falls back to
  // `Other`. Outer white space is trimmed, so the last case loses its newline.
  const std::vector<Case> cases = {
      {"%5", "Pane(5)"},       {"@12", "Window(12)"},   {"$0:@12", "Window(12)"}, {"$3", "Session(3)"},
      {"$1:+", "Session(1)"},  {"$1:-", "Session(1)"},  {" @+7 ", "Window(7)"},   {"@-1", "Other(\"@-1\")"},
      {"@", "Other(\"@\")"},   {"5", "Other(\"5\")"},   {"main", "Other(\"main\")"}, {"$0:", "Other(\"$0:\")"},
      {"%18446744073709551616", "Other(\"%18446744073709551616\")"},
      {"%18446744073709551615", "Pane(18446744073709551615)"},
      {"a\"b\\\n", "Other(\"a\\\"b\\\\\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(target_debug(parse_target(c.text)), c.debug) << c.text;
}

TEST(CcOutput, EscapingMatchesTmux) {
  const auto escaped = [](std::string_view bytes) {
    std::string out;
    escape_output({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, out);
    return out;
  };
  // The literal is split because the hex escape would otherwise take the `b` as another digit.
  EXPECT_EQ(escaped("a\x1b" "b\\c"), "a\\033b\\134c");
  EXPECT_EQ(escaped("\t\n\x7f"), "\\011\\012\x7f");
  EXPECT_EQ(escaped("x\xffy"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(escaped("\xC3\x0A"), "\xEF\xBF\xBD\\012");
  EXPECT_EQ(escaped("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(escaped(std::string_view("\0", 1)), "\\000");
}

TEST(CcOutput, LayoutChecksumKeepsLeadingZeros) {
  EXPECT_EQ(window_layout(80, 24, 5), "b262,80x24,0,0,5");
  EXPECT_EQ(window_layout(200, 50, 12), "5681,200x50,0,0,12");
  EXPECT_EQ(window_layout(80, 24, 0), "b25d,80x24,0,0,0");
  // Tries pane ids until a checksum starts with 0; the comma at index 4 shows that it still has
  // four digits.
  bool small_seen = false;
  for (uint64_t pane = 0; pane < 100000 && !small_seen; ++pane) {
    const std::string l = window_layout(2, 1, pane);
    ASSERT_EQ(l[4], ',');
    small_seen = l[0] == '0';
  }
  EXPECT_TRUE(small_seen) << "no checksum below 0x1000 in the range tried";
}

TEST(CcText, ControlsInValuesCannotEndALine) {
  // U+0085, written as two bytes, counts as one control and gets one replacement character.
  EXPECT_EQ(clean_value("a\nb\r%end\x1b" "c\xC2\x85" "d\x7f"),
            "a\xEF\xBF\xBD" "b\xEF\xBF\xBD%end\xEF\xBF\xBD" "c\xEF\xBF\xBD" "d\xEF\xBF\xBD");
  EXPECT_EQ(clean_value("caf\xC3\xA9 \xE2\x9C\x93"), "caf\xC3\xA9 \xE2\x9C\x93");
  EXPECT_EQ(base::trim_white_space("\xE3\x80\x80 x y\t\xC2\xA0"), "x y");
  EXPECT_EQ(lossy_utf8(std::string_view("a\xE2\x82z")), "a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace zezozuzizovu
