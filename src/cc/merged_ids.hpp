#pragma once
// Window and pane ids of several machines in one control-mode stream: each
// machine's ids move into a range of their own on the way to the local
// client, and back on the way to the machine. Pure text functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cc/parse.hpp"

namespace zezozuzizovu {

inline constexpr uint64_t MACHINE_ID_STRIDE = 10000;

// A line from a machine that carries an id at or past the stride: shown as
// it is, it would name a window of the next machine.
struct IdOutOfRange {
  char sign = '@';
  uint64_t id = 0;
  // "id @10003 is at or past 10000, ..."
  std::string message() const;
};

// A line from machine `index` as it is to appear in the merged stream.
// `out_of_range`, when given, gets the first id the line carries that does
// not fit below the stride.
std::string rewrite_merged_output(uint64_t index, std::string_view line,
                                  std::optional<IdOutOfRange>* out_of_range = nullptr);
// "%output %N data" with N moved by offset; none when the line is not one.
std::optional<std::string> renumber_output_line(std::string_view line, uint64_t offset, std::string_view prefix);
// A word of the merged stream as the machine is to see it.
std::string rewrite_merged_line(std::string_view text);
std::vector<std::string> rewrite_command_words(const std::vector<std::string>& words);
// Whether the command's -t names a window or pane, and the machine index.
std::pair<bool, uint64_t> target_machine(const CommandArgs& args);
// tmux's layout checksum.
uint16_t layout_checksum(std::string_view body);

}  // namespace zezozuzizovu
