// Help and usage output of the parser, in the layout users of such tools
// expect: about, usage, then the commands, arguments and options.
#include <algorithm>
#include <utility>

#include "cli/args.hpp"

namespace zezozuzizovu::cli {
namespace {

std::string command_path(const Command& cmd, const std::vector<const Command*>& ancestors, const std::string& bin) {
  std::string s = bin;
  // The root's own name is skipped because bin stands for it: with ancestors root and github, the
  // command login gives "bin github login".
  for (size_t k = 1; k < ancestors.size(); ++k) s += " " + ancestors[k]->name;
  if (!ancestors.empty()) s += " " + cmd.name;
  return s;
}

// The visible arguments of a level: its own, then the globals from above.
std::vector<const Arg*> visible_args(const Command& cmd, const std::vector<const Command*>& ancestors) {
  std::vector<const Arg*> out;
  for (const auto& a : cmd.args) {
    if (!a.hidden) out.push_back(&a);
  }
  for (const Command* up : ancestors) {
    for (const auto& a : up->args) {
      if (!a.global || a.hidden) continue;
      // Mirrors the parser, where an own id hides an inherited global. Hidden own arguments count
      // too, so the global they replace is not shown by mistake.
      bool own = std::any_of(cmd.args.begin(), cmd.args.end(), [&](const Arg& b) { return b.id == a.id; });
      if (!own) out.push_back(&a);
    }
  }
  return out;
}

// Brackets mark what may be left out, separator included: an optional "last" positional CMD with
// many words reads "[-- <CMD>...]", a required one "-- <CMD>...".
std::string positional_usage(const Arg& a) {
  std::string name = "<" + a.value_name + ">";
  if (a.last) {
    std::string inner = "-- " + name + (a.many ? "..." : "");
    return a.required ? inner : "[" + inner + "]";
  }
  if (a.required) return name + (a.many ? "..." : "");
  return "[" + a.value_name + "]" + (a.many ? "..." : "");
}

// The left column of the Arguments section; it leaves out the "--" that the usage line shows.
std::string positional_help_name(const Arg& a) {
  if (a.required) return "<" + a.value_name + ">" + (a.many ? "..." : "");
  return "[" + a.value_name + "]" + (a.many ? "..." : "");
}

std::string option_spec(const Arg& a) {
  // The four spaces are as wide as "-x, ", so long names line up whether or not an option has a
  // short one.
  std::string s = a.short_name ? std::string("-") + a.short_name + (a.long_name.empty() ? "" : ", ") : "    ";
  if (!a.long_name.empty()) s += "--" + a.long_name;
  if (a.type != ValueType::Flag) s += " <" + a.value_name + ">";
  return s;
}

// Removes the column padding from rows that have no help text.
std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Appends a titled table, or nothing at all when rows is empty. The right column starts two spaces
// after the longest left cell: beside "-V, --version" (13 characters), "-h, --help" (10) gets 3
// more spaces.
void section(std::string& out, const char* title, const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return;
  size_t w = 0;
  for (const auto& r : rows) w = std::max(w, r.first.size());
  out += "\n";
  out += title;
  out += ":\n";
  for (const auto& [left, right] : rows) {
    out += rtrim("  " + left + std::string(w - left.size(), ' ') + "  " + right) + "\n";
  }
}

std::string help_with_default(const Arg& a) {
  std::string h = a.help;
  // For a default of 80 the help "Width" becomes "Width [default: 80]"; flags get no such note.
  if (a.default_value && a.type != ValueType::Flag) {
    if (!h.empty()) h += " ";
    h += "[default: " + *a.default_value + "]";
  }
  return h;
}

}  // namespace

std::string render_usage(const Command& cmd, const std::vector<const Command*>& ancestors, const std::string& bin) {
  std::string s = command_path(cmd, ancestors, bin);
  auto args = visible_args(cmd, ancestors);
  // Counts inherited globals but not the built-in -h and -V, so a command with just those shows no
  // "[OPTIONS]".
  if (std::any_of(args.begin(), args.end(), [](const Arg* a) { return !a->positional; })) s += " [OPTIONS]";
  for (const auto& a : cmd.args) {
    if (a.positional && !a.hidden) s += " " + positional_usage(a);
  }
  if (!cmd.subcommands.empty()) s += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return s;
}

std::string render_help(const Command& cmd, const std::vector<const Command*>& ancestors, const std::string& bin) {
  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += "Usage: " + render_usage(cmd, ancestors, bin) + "\n";

  std::vector<std::pair<std::string, std::string>> commands;
  for (const auto& s : cmd.subcommands) {
    if (!s.hidden) commands.emplace_back(s.name, s.about);
  }
  // The parser handles the word "help" itself wherever subcommands exist, so it has no Command to
  // list and gets its row here.
  if (!cmd.subcommands.empty()) commands.emplace_back("help", "Print this message or the help of the given subcommand(s)");
  section(out, "Commands", commands);

  std::vector<std::pair<std::string, std::string>> positionals, options;
  for (const Arg* a : visible_args(cmd, ancestors)) {
    if (a->positional) positionals.emplace_back(positional_help_name(*a), help_with_default(*a));
    else options.emplace_back(option_spec(*a), help_with_default(*a));
  }
  // Also built into the parser and added by hand; because of this row the Options section is never
  // empty.
  options.emplace_back("-h, --help", "Print help");
  // Shown under the same condition as the parser accepts it: the command itself must have a
  // version.
  if (cmd.version) options.emplace_back("-V, --version", "Print version");
  section(out, "Arguments", positionals);
  section(out, "Options", options);
  return out;
}

}  // namespace zezozuzizovu::cli
