/*
 * Checks the id rewriting in both directions with plain strings, mostly as tables of input and
 * expected text. The cases pair ids that must move with lookalikes in names, pane output and
 * literals that must stay. Further tests cover the marks around format items, the report of ids at
 * or past the stride, the choice of machine from a target, and the layout checksum that the
 * expected layouts depend on.
 */
#include "cc/merged_ids.hpp"

#include <gtest/gtest.h>

namespace zezozuzizovu {
namespace {

// Index 2 adds 20000 to each id, index 1 adds 10000. The twenty-digit window id does not fit in 64
// bits, counts as 0 and so comes out as @10000. Layouts change their checksum along with the pane
// number, and for machine 0 a wrong checksum of 0000 is replaced although no number moves.
TEST(MergedIds, notifications_move_their_id_fields_and_nothing_else) {
  struct {
    uint64_t index;
    const char* from_machine;
    const char* merged;
  } cases[] = {
      {2, "%output %3 50%5 done", "%output %20003 50%5 done"},
      {2, "%window-add @3", "%window-add @20003"},
      {2, "%layout-change @3 b260,80x24,0,0,3 b260,80x24,0,0,3 *",
       "%layout-change @20003 fb82,80x24,0,0,20003 fb82,80x24,0,0,20003 *"},
      {2, "%output %5 ", "%output %20005"},
      {2, "%output %5", "%output %20005"},
      {1, "%extended-output %7 0 : a@1", "%extended-output %10007 0 : a@1"},
      // Pane output whose pane does not convert: nothing in it is an id.
      {1, "%output %x hi @2", "%output %x hi @2"},
      // A window's name is free text.
      {1, "%window-renamed @4 name50%5", "%window-renamed @10004 name50%5"},
      {1, "%window-renamed @4 c@12345 %7", "%window-renamed @10004 c@12345 %7"},
      {1, "%window-pane-changed @4 %4", "%window-pane-changed @10004 %10004"},
      {1, "%session-window-changed $0 @4", "%session-window-changed $0 @10004"},
      {1, "%pause %4", "%pause %10004"},
      {1, "%continue %4", "%continue %10004"},
      {1, "%window-add @99999999999999999999", "%window-add @10000"},
      {1, "%session-changed $3 x", "%session-changed $3 x"},
      {1, "%message x@5 y%7", "%message x@5 y%7"},
      {1, "b260,80x24,0,0,3 @3", "b260,80x24,0,0,3 @3"},
      // Not the single-pane shape, or an upper-case checksum: left alone.
      {1, "%layout-change @3 B260,80x24,0,0,3", "%layout-change @10003 B260,80x24,0,0,3"},
      // Machine 0: checksums recomputed, numbers unchanged.
      {0, "%layout-change @0 0000,80x24,0,0,0 0000,80x24,0,0,0 *",
       "%layout-change @0 b25d,80x24,0,0,0 b25d,80x24,0,0,0 *"},
  };
  // The input line is printed on failure, since all cases share this one check.
  for (const auto& c : cases) EXPECT_EQ(rewrite_merged_output(c.index, c.from_machine), c.merged) << c.from_machine;
}

TEST(MergedIds, only_targets_move_back_to_a_machine) {
  struct {
    std::vector<std::string> from_client;
    // The options of the command that take a value. They decide what is skipped: "-l" is not among
    // those given for send-keys, so the word after it is judged by itself, and stays because it
    // has no leading dash.
    std::string_view letters;
    std::vector<std::string> to_machine;
  } cases[] = {
      {{"send-keys", "-t", "%10012", "-l", "a%123456 @10003"}, "tFcxyNs",
       {"send-keys", "-t", "%12", "-l", "a%123456 @10003"}},
      {{"swap-pane", "-s", "@20003", "-t%10001", "@10005"}, "tFcxyNs", {"swap-pane", "-s", "@3", "-t%1", "@10005"}},
      {{"display-message", "-p", "-t", "@10003", "x%10003"}, "tFc", {"display-message", "-p", "-t", "@3", "x%10003"}},
      {{"refresh-client", "-A", "%10003:continue", "-C", "@20001:80x24"}, "fCABlrt",
       {"refresh-client", "-A", "%3:continue", "-C", "@1:80x24"}},
      {{"refresh-client", "-C", "80,24"}, "fCABlrt", {"refresh-client", "-C", "80,24"}},
      {{"kill-window", "-t", "@99999999999999999999"}, "t", {"kill-window", "-t", "@0"}},
      {{"rename-window", "-t", "$0:@10003", "w@10003"}, "t", {"rename-window", "-t", "$0:@3", "w@10003"}},
      {{"list-windows", "--", "-t", "@10003"}, "Ft", {"list-windows", "--", "-t", "@10003"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_command_words(c.from_client, c.letters), c.to_machine) << c.from_client[0];
  // Unlike the command rewriting, this moves ids in the middle of a word too: 123456 leaves 3456
  // after division by 10000. The session id has another sign and stays.
  EXPECT_EQ(rewrite_merged_line("@20003 %10012 a%123456 $0"), "@3 %12 a%3456 $0");
}

TEST(MergedIds, marked_format_items_carry_the_only_ids_of_a_reply) {
  // The window's name gets no marks because it is free text, and the escaped "##{pane_id}" gets
  // none because it is not an item.
  EXPECT_EQ(mark_format_ids("#{window_index}: #{window_name} [layout #{window_layout}] #{window_id}##{pane_id}"),
            "\x06#{window_index}\x02: #{window_name} [layout \x01#{window_layout}\x02] \x01#{window_id}\x02##{pane_id}");
  // Session items are marked only on request; by default the format comes back unchanged.
  EXPECT_EQ(mark_format_ids("#{session_name}"), "#{session_name}");
  EXPECT_EQ(mark_format_ids("#{session_name}: #{session_windows}", true), "\x07#{session_name}\x02: \x0e#{session_windows}\x02");
  // The name between the marks holds ids of its own: they stay.
  EXPECT_EQ(renumber_marked(1, "\x06" "3\x02: x@5 y%7 [layout \x01" "b260,80x24,0,0,3\x02] \x01@3\x02"),
            "10003: x@5 y%7 [layout eb82,80x24,0,0,10003] @10003");
  const MergedSession merged{"ferrowlight", 3};
  // Index 0 moves no number, so the changes seen here come from the session alone: its name
  // replaces "vm" and its count of 3 replaces the 1.
  EXPECT_EQ(renumber_marked(0, "\x07vm\x02: \x0e" "1\x02 windows", nullptr, &merged), "ferrowlight: 3 windows");
  std::optional<IdOutOfRange> bad;
  EXPECT_EQ(renumber_marked(1, "c@12345 \x01@3\x02", &bad), "c@12345 @10003");
  EXPECT_FALSE(bad) << "free text is not guarded";
  // Only the report matters here, so the rewritten text is ignored. `bad` is still empty after the
  // call above, which lets this id be the first one noted.
  renumber_marked(1, "\x01%12345\x02", &bad);
  // Stops the test when nothing was noted, as the next line dereferences `bad`.
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->message(), "id %12345 is at or past 10000, beyond the range merged mode gives one machine");
}

// 9999 is the last id that fits and 10000 the first that does not. Large numbers in pane output,
// window names, session ids and lines with no known keyword are not reported, because those parts
// are never read as ids.
TEST(MergedIds, ids_past_the_stride_are_reported_not_passed_as_the_next_machines) {
  struct {
    const char* line;
    std::optional<std::string> refused;
  } cases[] = {
      {"%window-add @9999", std::nullopt},
      {"%window-add @10003", "id @10003 is at or past 10000, beyond the range merged mode gives one machine"},
      {"%output %10000 hi", "id %10000 is at or past 10000, beyond the range merged mode gives one machine"},
      {"%output %3 50%77777", std::nullopt},
      {"%layout-change @1 b260,80x24,0,0,12345 b260,80x24,0,0,12345 *",
       "id %12345 is at or past 10000, beyond the range merged mode gives one machine"},
      {"%window-renamed @1 c@12345", std::nullopt},
      {"[layout b260,80x24,0,0,12345]", std::nullopt},
      {"%session-changed $12345 x", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new optional for each line, because an id noted earlier would be kept and hide the result
    // of the next case.
    std::optional<IdOutOfRange> out;
    rewrite_merged_output(1, c.line, &out);
    // Turned into optional messages, so that one comparison covers both the reported and the
    // unreported cases.
    EXPECT_EQ(out ? std::optional(out->message()) : std::nullopt, c.refused) << c.line;
  }
}

// The index is the id divided by 10000, so "@20004" belongs to machine 2 and "@3" to machine 0.
// The last three cases give no machine: a session, a name, and words without -t.
TEST(MergedIds, target_machine_reads_window_and_pane_targets) {
  struct {
    std::vector<std::string> words;
    std::pair<bool, uint64_t> machine;
  } cases[] = {
      {{"-t", "%10003"}, {true, 1}},
      {{"-t", "@20004"}, {true, 2}},
      {{"-t", "@3"}, {true, 0}},
      {{"-t", "$1"}, {false, 0}},
      {{"-t", "main"}, {false, 0}},
      {{"x"}, {false, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(target_machine(parse_cc_args(c.words, "t")), c.machine) << c.words[0];
}

// Fixed values for the checksum alone. The layouts expected in the tests above contain the same
// ones, so if this test fails too, look at the checksum before the rewriting.
TEST(MergedIds, layout_checksum_matches_tmux) {
  EXPECT_EQ(layout_checksum("80x24,0,0,0"), 0xb25d);
  EXPECT_EQ(layout_checksum("80x24,0,0,3"), 0xb260);
  EXPECT_EQ(layout_checksum("80x24,0,0,20003"), 0xfb82);
}

}  // namespace
}  // namespace zezozuzizovu
