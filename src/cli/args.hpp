#pragma once
// A small table-driven command-line parser: commands with typed arguments,
// nested subcommands, global options, generated help and version output,
// and refusals that carry a kind the caller looks at before printing.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zezozuzizovu::cli {

enum class ErrorKind {
  InvalidValue,      // a value is missing or empty where one is needed
  UnknownArgument,   // an option or word this command does not take
  InvalidSubcommand, // a word in the subcommand place that names none
  TooManyValues,     // a value given to a flag
  ValueValidation,   // a value its type refuses (numbers)
  ArgumentConflict,  // two excluded arguments, or one single option twice
  MissingRequiredArgument,
  MissingSubcommand,
  InvalidUtf8,
  DisplayHelp,
  DisplayHelpOnMissingArgumentOrSubcommand,
  DisplayVersion,
};

std::string_view kind_name(ErrorKind kind);

enum class ValueType { Flag, Text, Path, U16, U32, U64 };

// One argument of a command. Built with the helpers below and the chained
// setters, so a command's table reads like its help.
struct Arg {
  std::string id;
  std::string long_name;  // without "--"; empty for a positional
  char short_name = 0;
  std::string value_name;
  ValueType type = ValueType::Flag;
  std::string help;
  std::optional<std::string> default_value;
  bool positional = false;
  bool required = false;
  bool repeatable = false;  // option: every occurrence adds a value
  bool many = false;        // positional: one or more words; once started it takes every word
  bool last = false;        // positional: only the words after "--"
  bool hidden = false;
  bool global = false;      // accepted on every subcommand below, at any depth
  bool raw = false;         // positional: takes every word from its place on, as typed
  std::vector<std::string> conflicts;  // ids; the exclusion holds both ways
  std::vector<std::string> requires_;  // ids

  Arg& short_(char c) { short_name = c; return *this; }
  Arg& def(std::string text) { default_value = std::move(text); return *this; }
  Arg& req() { required = true; return *this; }
  Arg& repeat() { repeatable = true; return *this; }
  Arg& multi() { many = true; return *this; }
  Arg& after_dashdash() { last = true; return *this; }
  Arg& hide() { hidden = true; return *this; }
  Arg& global_() { global = true; return *this; }
  Arg& raw_words() { raw = true; many = true; return *this; }
  Arg& conflicts_with(std::vector<std::string> ids) { conflicts = std::move(ids); return *this; }
  Arg& requires_arg(std::vector<std::string> ids) { requires_ = std::move(ids); return *this; }
};

Arg flag(std::string id, std::string long_name, std::string help = {});
Arg option(std::string id, std::string long_name, std::string value_name, ValueType type, std::string help = {});
Arg positional(std::string id, std::string value_name, ValueType type, std::string help = {});

struct Command {
  std::string name;
  std::string about;
  std::optional<std::string> version;  // -V/--version on this command only
  bool hidden = false;
  bool subcommand_required = false;
  bool arg_required_else_help = false;  // nothing given at this level: the help, as a refusal
  std::vector<Arg> args;
  std::vector<Command> subcommands;

  const Command* find_subcommand(std::string_view sub) const;
};

// A refusal, or a help/version request, with the text the parser prints.
class ParseError : public std::exception {
 public:
  ParseError(ErrorKind kind, std::string message, std::string text);

  ErrorKind kind() const { return kind_; }
  // The short statement, without "error: " and usage ("unexpected argument 'x' found").
  const std::string& message() const { return message_; }
  // Everything the parser prints for it.
  const std::string& text() const { return text_; }
  bool to_stdout() const;
  int exit_code() const;  // 0 for help and version, 2 for the rest
  // Prints the text where it belongs and ends the process.
  [[noreturn]] void exit() const;
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  ErrorKind kind_;
  std::string message_;
  std::string text_;
};

// A refusal found after the parse (a conversion), rendered without usage.
ParseError conversion_error(ErrorKind kind, std::string message);

using Value = std::variant<bool, std::string, std::uint64_t>;

// The result of a successful parse of one command level.
class Matches {
 public:
  bool contains(const std::string& id) const { return entries_.count(id) != 0; }
  // Flags: absent from the result only when the definition lacks them.
  std::optional<bool> flag(const std::string& id) const;
  std::optional<std::string> text(const std::string& id) const;  // text and path values
  std::optional<std::uint64_t> number(const std::string& id) const;
  std::vector<std::string> texts(const std::string& id) const;

  const std::string* subcommand_name() const { return sub_name_ ? &*sub_name_ : nullptr; }
  const Matches* subcommand() const { return sub_.get(); }

 private:
  friend class Parser;
  struct Entry {
    ValueType type;
    std::vector<Value> values;
    bool explicit_ = false;
  };
  const Entry* typed(const std::string& id, bool number) const;
  std::map<std::string, Entry> entries_;
  std::optional<std::string> sub_name_;
  std::unique_ptr<Matches> sub_;
};

// Parses argv (program path first) against `root`. Usage lines name the
// program by the last component of argv[0]. Throws ParseError.
Matches parse(const Command& root, const std::vector<std::string>& argv);

// Help of `cmd` reached through `path` (program name first, then the
// subcommand names), as the parser prints it.
std::string render_help(const Command& cmd, const std::vector<const Command*>& ancestors, const std::string& bin);
std::string render_usage(const Command& cmd, const std::vector<const Command*>& ancestors, const std::string& bin);
// How an argument is named in messages: "--cols <COLS>", "--bash", "<ID>".
std::string arg_display(const Arg& a);

}  // namespace zezozuzizovu::cli
