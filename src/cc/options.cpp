/*
 * Answers option queries and stores option changes for one control-mode client. Names starting
 * with @ live in the client's own maps, per pane with -p and per session otherwise; other names
 * come from a constant table that setting never alters. Both commands parse words and pick the
 * pane alike, so a stored value is read back with the same flags and target.
 */
#include "cc/options.hpp"

#include <map>

#include "cc/parse.hpp"

namespace zezozuzizovu {

namespace {

// The `-t` pane, else the current window; the window need not exist.
std::optional<uint64_t> target_pane(const ControlClient& c, const CommandArgs& args) {
  // A target that names a session or plain text falls through to the current window.
  if (auto t = cc_arg_value(args, 't'))
    if (auto w = target_window(parse_target(*t))) return w;
  return c.current;
}

}  // namespace

std::optional<std::string> cc_option_value(std::string_view name) {
  static const std::map<std::string_view, std::string_view> table = {
      {"status", "off"},
      {"set-titles", "off"},
      {"aggressive-resize", "off"},
      {"pane-border-status", "off"},
      {"status-left", ""},
      {"status-right", ""},
      {"get-clipboard", ""},
      {"set-clipboard", ""},
      {"pane-border-format", ""},
      {"message-style", "fg=black,bg=yellow"},
      {"history-limit", "20000"},
      {"status-interval", "15"},
      {"default-terminal", "xterm-256color"},
  };
  auto it = table.find(name);
  // A missing entry differs from an empty value: status-left is known and empty.
  if (it == table.end()) return std::nullopt;
  return std::string(it->second);
}

CommandResult cc_show_options(ControlClient& c, const std::vector<std::string>& words) {
  const CommandArgs args = parse_cc_args(words, "t");
  if (args.positionals.empty()) return cc_ok();
  const std::string& name = args.positionals.front();
  std::optional<std::string> value;
  // With -p only the pane's own value counts; the session's is no fallback.
  if (name.starts_with('@')) {
    if (args.flag('p')) {
      if (auto pane = target_pane(c, args))
        if (auto it = c.pane_options.find({*pane, name}); it != c.pane_options.end()) value = it->second;
    } else if (auto it = c.session_options.find(name); it != c.session_options.end()) {
      value = it->second;
    }
  } else {
    value = cc_option_value(name);
  }
  // For status this answers "status off", or just "off" with -v.
  if (value) return cc_ok(args.flag('v') ? *value : name + " " + *value);
  // An unset @ option succeeds with no text even without -q; an unknown server name needs -q to do
  // so.
  if (args.flag('q') || name.starts_with('@')) return cc_ok();
  return cc_fail("unknown option: " + name);
}

CommandResult cc_set_option(ControlClient& c, const std::vector<std::string>& words) {
  const CommandArgs args = parse_cc_args(words, "t");
  if (args.positionals.empty()) return cc_ok();
  const std::string& name = args.positionals[0];
  // Server options are the fixed table's; only the client's own change.
  if (!name.starts_with('@')) return cc_ok();
  // A name without a value stores an empty string, which counts as set when shown.
  std::string value = args.positionals.size() > 1 ? args.positionals[1] : std::string();
  if (args.flag('p')) {
    if (auto pane = target_pane(c, args)) c.pane_options[{*pane, name}] = std::move(value);
  } else {
    c.session_options[name] = std::move(value);
  }
  return cc_ok();
}

}  // namespace zezozuzizovu
