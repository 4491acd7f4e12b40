#include "cc/merged_ids.hpp"

#include <gtest/gtest.h>

namespace zezozuzizovu {
namespace {

TEST(MergedIds, lines_from_a_machine_move_into_its_range) {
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
      // An output line whose pane does not convert: everything renumbered.
      {1, "%output %x hi @2", "%output %x hi @10002"},
      {1, "%window-renamed @4 50%5", "%window-renamed @10004 50%10005"},
      {1, "%window-add @99999999999999999999", "%window-add @10000"},
      {1, "%session-changed $3 x", "%session-changed $3 x"},
      // Not the single-pane shape, or an upper-case checksum: left alone.
      {1, "B260,80x24,0,0,3", "B260,80x24,0,0,3"},
      {1, "b260,80x24,0,0", "b260,80x24,0,0"},
      // Machine 0: checksums recomputed, numbers unchanged.
      {0, "0: x (1 panes) [80x24] [layout 0000,80x24,0,0,0] @0", "0: x (1 panes) [80x24] [layout b25d,80x24,0,0,0] @0"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_merged_output(c.index, c.from_machine), c.merged) << c.from_machine;
}

TEST(MergedIds, words_to_a_machine_move_back) {
  const std::vector<std::string> from_client{"@20003", "%10012", "a%123456", "$0", "-t", "@99999999999999999999"};
  const std::vector<std::string> to_machine{"@3", "%12", "a%3456", "$0", "-t", "@0"};
  EXPECT_EQ(rewrite_command_words(from_client), to_machine);
}

TEST(MergedIds, ids_past_the_stride_are_reported_not_passed_as_the_next_machines) {
  struct {
    const char* line;
    std::optional<std::string> refused;
  } cases[] = {
      {"%window-add @9999", std::nullopt},
      {"%window-add @10003", "id @10003 is at or past 10000, beyond the range merged mode gives one machine"},
      {"%output %10000 hi", "id %10000 is at or past 10000, beyond the range merged mode gives one machine"},
      {"%output %3 50%77777", std::nullopt},
      {"[layout b260,80x24,0,0,12345]", "id %12345 is at or past 10000, beyond the range merged mode gives one machine"},
      {"%session-changed $12345 x", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<IdOutOfRange> out;
    rewrite_merged_output(1, c.line, &out);
    EXPECT_EQ(out ? std::optional(out->message()) : std::nullopt, c.refused) << c.line;
  }
}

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

TEST(MergedIds, layout_checksum_matches_tmux) {
  EXPECT_EQ(layout_checksum("80x24,0,0,0"), 0xb25d);
  EXPECT_EQ(layout_checksum("80x24,0,0,3"), 0xb260);
  EXPECT_EQ(layout_checksum("80x24,0,0,20003"), 0xfb82);
}

}  // namespace
}  // namespace zezozuzizovu
