#pragma once
// The lexical layer of the control-mode command language: lines into
// commands and words with tmux's quoting, words into options the way tmux's
// getopt takes them, and tmux target texts.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/decimal.hpp"

namespace zezozuzizovu {

struct CommandArgs {
  std::vector<std::string> positionals;
  std::set<char32_t> flags;
  std::map<char32_t, std::string> values;
  bool flag(char32_t c) const { return flags.contains(c); }
};

namespace target_kind {
struct Pane {
  uint64_t id = 0;
};
struct Window {
  uint64_t id = 0;
};
struct Session {
  uint64_t id = 0;
};
struct Other {
  std::string text;
};
}  // namespace target_kind
using TargetKind = std::variant<target_kind::Pane, target_kind::Window, target_kind::Session, target_kind::Other>;

// Each command a non-empty list of words; a quoted empty word is a word.
std::vector<std::vector<std::string>> split_command_line(std::string_view line);
// The words of every command of `text`, in order.
std::vector<std::string> split_words(std::string_view text);
// `value_letters` lists the options that take a value.
CommandArgs parse_cc_args(const std::vector<std::string>& words, std::string_view value_letters);
std::optional<std::string> cc_arg_value(const CommandArgs& args, char32_t letter);
std::optional<std::string> chosen_format(const std::optional<std::string>& explicit_format, const CommandArgs& args);
TargetKind parse_target(std::string_view text);
// `Window(7)`, `Other("main")`.
std::string target_debug(const TargetKind& target);
// The window a `Pane` or `Window` target names.
std::optional<uint64_t> target_window(const TargetKind& target);

// Unsigned decimal with an optional leading `+`, no overflow.
using base::parse_decimal;

}  // namespace zezozuzizovu
