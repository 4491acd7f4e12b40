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

inline constexpr uint64_t machine_id_stride = 10000;

// A line from a machine that carries an id at or past the stride: shown as
// it is, it would name a window of the next machine.
struct IdOutOfRange {
  char sign = '@';
  uint64_t id = 0;
  // "id @10003 is at or past 10000, ..."
  std::string message() const;
};

// A notification line from machine `index` as it is to appear in the
// merged stream: only the id fields of the notifications that carry ids
// (pane output, windows, layouts, pauses) move; any other text, a window
// name or pane output included, stays as it is. `out_of_range`, when
// given, gets the first id of those fields that does not fit below the
// stride.
std::string rewrite_merged_output(uint64_t index, std::string_view line,
                                  std::optional<IdOutOfRange>* out_of_range = nullptr);
// "%output %N data" with N moved by offset; none when the line is not one.
std::optional<std::string> renumber_output_line(std::string_view line, uint64_t offset, std::string_view prefix);

// A format sent to a machine with its id items marked, so that the ids in
// the reply can be told from the text around them; `session` items too
// when the merge answers for its own session.
std::string mark_format_ids(std::string_view format, bool session = false);
// A reply line of a marked format from machine `index`: the marked ids
// moved into its range, the marks removed, the rest unchanged. The merged
// session's name and window count go where they were marked.
struct MergedSession {
  std::string_view name;
  uint64_t windows = 0;
};
std::string renumber_marked(uint64_t index, std::string_view line, std::optional<IdOutOfRange>* out_of_range = nullptr,
                            const MergedSession* session = nullptr);

// A word of the merged stream as the machine is to see it: every id in it
// moved back.
std::string rewrite_merged_line(std::string_view text);
// A command for a machine: only its targets move back (the values of `-t`
// and `-s`, and the target before the ':' of `-A` and `-C`); literals,
// formats and other words go as typed. `value_letters` are the command's.
std::vector<std::string> rewrite_command_words(const std::vector<std::string>& words,
                                               std::string_view value_letters = "t");
// Whether the command's -t names a window or pane, and the machine index.
std::pair<bool, uint64_t> target_machine(const CommandArgs& args);
// tmux's layout checksum.
uint16_t layout_checksum(std::string_view body);

}  // namespace zezozuzizovu
