/*
 * Turns an argv into nested Matches, one per command level, or throws a ParseError holding both a
 * kind and the finished text. parse builds a Parser, whose parse_level walks the words, passes
 * values to store for conversion and recurses when a word names a subcommand. When a level's words
 * are used up, finish_level checks conflicts and missing arguments and then fills in defaults,
 * with the innermost level finished first. propagate_globals runs last, because it needs the
 * complete chain of levels to copy global options across. Arguments are handled as pointers into
 * the Command tree, so that tree must stay alive and unchanged during a parse.
 */
#include "cli/args.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "core/identity.hpp"

namespace zezozuzizovu::cli {

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// out a kind added without a phrase here.
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidValue: return "an invalid value";
    case ErrorKind::UnknownArgument: return "an unknown argument";
    case ErrorKind::InvalidSubcommand: return "an unknown subcommand";
    case ErrorKind::TooManyValues: return "too many values";
    case ErrorKind::ValueValidation: return "a value its type refuses";
    case ErrorKind::ArgumentConflict: return "an argument conflict";
    case ErrorKind::MissingRequiredArgument: return "a missing required argument";
    case ErrorKind::MissingSubcommand: return "a missing subcommand";
    case ErrorKind::InvalidUtf8: return "invalid UTF-8";
    case ErrorKind::DisplayHelp: return "help requested";
    case ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand:
      return "help requested for a missing argument or subcommand";
    case ErrorKind::DisplayVersion: return "version requested";
  }
  // Reached when the value matches none of the enumerators, for example after a cast from an
  // integer.
  return "unknown";
}

Arg flag(std::string id, std::string long_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.type = ValueType::Flag;
  a.help = std::move(help);
  return a;
}

Arg option(std::string id, std::string long_name, std::string value_name, ValueType type, std::string help) {
  // Starts from a flag to share the id, name and help, then overwrites the type; without that the
  // option would be parsed as taking no value.
  Arg a = flag(std::move(id), std::move(long_name), std::move(help));
  a.value_name = std::move(value_name);
  a.type = type;
  return a;
}

Arg positional(std::string id, std::string value_name, ValueType type, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.type = type;
  a.help = std::move(help);
  // Set by this helper alone: the parser fills positionals by their order in the command, and both
  // option lookups skip them.
  a.positional = true;
  return a;
}

const Command* Command::find_subcommand(std::string_view sub) const {
  for (const auto& c : subcommands) {
    // Points into this command's own vector, so the result is valid as long as the Command is and
    // its subcommands are not modified.
    if (c.name == sub) return &c;
  }
  return nullptr;
}

ParseError::ParseError(ErrorKind kind, std::string message, std::string text)
    : kind_(kind), message_(std::move(message)), text_(std::move(text)) {}

// Help shown because nothing was given is a different kind and counts as a refusal: it goes to
// stderr with exit code 2, while a typed --help goes to stdout with 0.
bool ParseError::to_stdout() const { return kind_ == ErrorKind::DisplayHelp || kind_ == ErrorKind::DisplayVersion; }

int ParseError::exit_code() const { return to_stdout() ? 0 : 2; }

void ParseError::exit() const {
  std::FILE* out = to_stdout() ? stdout : stderr;
  std::fwrite(text_.data(), 1, text_.size(), out);
  std::fflush(out);
  // std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
  std::exit(exit_code());
}

ParseError conversion_error(ErrorKind kind, std::string message) {
  // Built before message is moved into the error on the next line; the other way round the text
  // would lose its statement.
  std::string text = "error: " + message + "\n";
  return ParseError(kind, std::move(message), std::move(text));
}

std::string arg_display(const Arg& a) {
  // Angle brackets are used even for an optional positional, unlike in the help output.
  if (a.positional) return "<" + a.value_name + ">" + (a.many ? "..." : "");
  // The long name wins when both exist; an option with just the short name c and value DIR reads
  // "-c <DIR>".
  std::string s = a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name;
  if (a.type != ValueType::Flag) s += " <" + a.value_name + ">";
  return s;
}

// ---- values ----

const Matches::Entry* Matches::typed(const std::string& id, bool want_number) const {
  auto it = entries_.find(id);
  // An absent id gives null, which the callers turn into nullopt or an empty list; a wrong type is
  // treated as a programming error instead.
  if (it == entries_.end()) return nullptr;
  bool is_number = it->second.type == ValueType::U16 || it->second.type == ValueType::U32 ||
                   it->second.type == ValueType::U64;
  bool is_flag = it->second.type == ValueType::Flag;
  // Text and Path both count as non-numbers and share the string alternative of Value. Flags are
  // refused here because they hold a bool, which std::get<std::string> could not return.
  if (is_flag || is_number != want_number) {
    std::string why = "field " + id + " is read back with the type its definition declares";
    base::invariant_failed(why.c_str(), __FILE__, __LINE__);
  }
  return &it->second;
}

std::optional<bool> Matches::flag(const std::string& id) const {
  auto it = entries_.find(id);
  // Flags of the parsed level are filled with false when not typed, but global ones are not, so an
  // untyped global flag comes back as nullopt.
  if (it == entries_.end()) return std::nullopt;
  if (it->second.type != ValueType::Flag) {
    std::string why = "field " + id + " is read back as the flag its definition declares";
    base::invariant_failed(why.c_str(), __FILE__, __LINE__);
  }
  return std::get<bool>(it->second.values.front());
}

std::optional<std::string> Matches::text(const std::string& id) const {
  const Entry* e = typed(id, false);
  if (!e || e->values.empty()) return std::nullopt;
  // Returns the first value, so for a repeatable option or a multi-word positional use texts to
  // get the rest.
  return std::get<std::string>(e->values.front());
}

std::optional<std::uint64_t> Matches::number(const std::string& id) const {
  const Entry* e = typed(id, true);
  if (!e || e->values.empty()) return std::nullopt;
  return std::get<std::uint64_t>(e->values.front());
}

std::vector<std::string> Matches::texts(const std::string& id) const {
  std::vector<std::string> out;
  if (const Entry* e = typed(id, false)) {
    for (const auto& v : e->values) out.push_back(std::get<std::string>(v));
  }
  return out;
}

// ---- the parser ----

namespace {

// Decimal digits with an optional sign, read the way the numeric value
// parsers do: the reason texts are those users know from them.
std::optional<std::string> parse_decimal(std::string_view raw, bool allow_minus, std::uint64_t max,
                                         std::uint64_t* out) {
  std::string_view s = raw;
  // U64 is parsed with allow_minus off, so there a leading '-' stays in the text and is judged by
  // base::decimal_error like other characters.
  const bool negative = allow_minus && !s.empty() && s[0] == '-';
  if (negative) {
    s.remove_prefix(1);
    // One sign at the most.
    if (s.empty() || s[0] == '+') return "invalid digit found in string";
  }
  // The narrow types are read as signed 64-bit numbers and then ranged.
  const std::uint64_t limit = allow_minus ? static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0) : UINT64_MAX;
  // For U16 and U32 the limit is the signed 64-bit range, not the type's own. So "70000" for a U16
  // passes here and is refused below as "70000 is not in 0..=65535".
  if (const char* why = base::decimal_error(s, limit)) {
    // The sign was stripped, so a magnitude beyond the limit is reported as too large; with a
    // minus in front the number is really too small.
    if (why == std::string_view("number too large to fit in target type") && negative)
      return "number too small to fit in target type";
    return why;
  }
  // Dereferenced without a test because decimal_error has just accepted the same text with the
  // same limit.
  const std::uint64_t v = *base::parse_decimal(s, limit);
  // "-0" is a negative number too, refused like the others.
  if (negative) return fmt::format("-{} is not in 0..={}", v, max);
  if (v > max) return fmt::format("{} is not in 0..={}", v, max);
  *out = v;
  return std::nullopt;
}

// What one command level accepts, as pointers into the definitions. An argument of the command
// itself comes before the inherited ones, which also sets the order of messages in finish_level.
struct Level {
  const Command* cmd;
  std::vector<const Arg*> args;  // own arguments, then the globals of the levels above
  std::vector<const Arg*> positionals;
};

}  // namespace

// State for a single parse. It keeps references to root and argv, so both must outlive it, and
// global_ids_ gathers across the levels the global options that were given.
class Parser {
 public:
  Parser(const Command& root, const std::vector<std::string>& argv) : root_(root), argv_(argv) {
    bin_ = argv.empty() ? std::string() : std::string(program_base_name(argv[0]));
    // An empty argv or an argv[0] without a usable last component falls back to the root command's
    // name, so usage lines still have a program name.
    if (bin_.empty()) bin_ = root.name;
  }

  Matches run() {
    Matches m;
    std::vector<const Arg*> globals;
    std::vector<const Command*> ancestors;
    // Parsing starts at index 1 because argv[0] is the program path.
    parse_level(root_, 1, globals, ancestors, m);
    propagate_globals(m);
    return m;
  }

 private:
  // For mistakes in how arguments are combined or named, where the usage line helps. The bare
  // message is kept apart from the printed text so callers can reuse it.
  [[noreturn]] void usage_error(ErrorKind kind, const std::string& message, const Command& cmd,
                                const std::vector<const Command*>& ancestors) {
    std::string text = "error: " + message + "\n\nUsage: " + render_usage(cmd, ancestors, bin_) +
                       "\n\nFor more information, try '--help'.\n";
    throw ParseError(kind, message, std::move(text));
  }
  // For values that fail conversion: the argument was recognised, so no usage line is printed and
  // neither the command nor its ancestors are needed.
  [[noreturn]] void value_error(ErrorKind kind, const std::string& message) {
    throw ParseError(kind, message, "error: " + message + "\n\nFor more information, try '--help'.\n");
  }
  [[noreturn]] void help(ErrorKind kind, const Command& cmd, const std::vector<const Command*>& ancestors) {
    throw ParseError(kind, "help", render_help(cmd, ancestors, bin_));
  }

  // Converts raw by the argument's type and appends it to the entry for its id. Conversion comes
  // before the duplicate check, so "--cols 80 --cols x" is refused for the value x and not for the
  // repetition.
  void store(Matches& m, const Arg& a, const std::string& raw, const Command& cmd,
             const std::vector<const Command*>& ancestors) {
    Value v;
    switch (a.type) {
      case ValueType::Flag:
        v = true;
        break;
      case ValueType::Text:
        // Text must be UTF-8 while Path is kept byte for byte, since a file name need not be valid
        // UTF-8. An empty Text is accepted, an empty Path is not.
        if (!base::valid_utf8(raw)) value_error(ErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments");
        v = raw;
        break;
      case ValueType::Path:
        if (raw.empty())
          value_error(ErrorKind::InvalidValue, "a value is required for '" + arg_display(a) + "' but none was supplied");
        v = raw;
        break;
      case ValueType::U16:
      case ValueType::U32:
      case ValueType::U64: {
        std::uint64_t n = 0;
        // The upper bound for the range message, such as 65535 for U16. For U64 it is the whole
        // type, so the range test cannot fail there.
        std::uint64_t max = a.type == ValueType::U16 ? 0xFFFF : a.type == ValueType::U32 ? 0xFFFFFFFF : UINT64_MAX;
        if (auto why = parse_decimal(raw, a.type != ValueType::U64, max, &n)) {
          value_error(ErrorKind::ValueValidation,
                      "invalid value '" + raw + "' for '" + arg_display(a) + "': " + *why);
        }
        v = n;
        break;
      }
    }
    auto& e = m.entries_[a.id];
    // The entry belongs to one level's Matches, so a global option given once before and once
    // after a subcommand is not a repetition.
    if (e.explicit_ && !a.repeatable && !a.many) {
      usage_error(ErrorKind::ArgumentConflict, "the argument '" + arg_display(a) + "' cannot be used multiple times",
                  cmd, ancestors);
    }
    // Recorded so that propagate_globals visits just the global ids that were actually typed at
    // some level.
    if (a.global) global_ids_.insert(a.id);
    e.type = a.type;
    e.explicit_ = true;
    e.values.push_back(std::move(v));
  }

  const Arg* find_long(const Level& lv, std::string_view name) {
    for (const Arg* a : lv.args) {
      // The empty-name test keeps "--=x", whose name part is empty, from matching an option that
      // has just a short name.
      if (!a->positional && !a->long_name.empty() && a->long_name == name) return a;
    }
    return nullptr;
  }
  const Arg* find_short(const Level& lv, char c) {
    for (const Arg* a : lv.args) {
      if (!a->positional && a->short_name == c) return a;
    }
    return nullptr;
  }

  // A lone "-" is an ordinary word. "-5" and "--" do look like options, so a negative value has to
  // be attached, as in "--cols=-5", to reach the number check.
  static bool looks_like_option(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

  // Reads the words from pos on for cmd. globals and ancestors are taken by value, so what this
  // level adds is passed down but does not leak back to the caller.
  void parse_level(const Command& cmd, size_t pos, std::vector<const Arg*> globals,
                   std::vector<const Command*> ancestors, Matches& m) {
    Level lv{&cmd, {}, {}};
    std::set<std::string> own;
    for (const auto& a : cmd.args) {
      lv.args.push_back(&a);
      // Ids defined here hide inherited globals with the same id, so a command can redefine one.
      own.insert(a.id);
      if (a.positional) lv.positionals.push_back(&a);
    }
    for (const Arg* g : globals) {
      if (!own.count(g->id)) lv.args.push_back(g);
    }
    for (const auto& a : cmd.args) {
      // Extends the local list for the levels below; this level already has these arguments from
      // its own table.
      if (a.global) globals.push_back(&a);
    }

    size_t next_pos = 0;
    bool dashdash = false;
    bool trailing = false;
    bool any_given = false;
    // Stores w in the next free positional. A "many" positional does not advance next_pos, so it
    // keeps receiving words, and trailing then stops option parsing for the rest of argv.
    auto push_positional = [&](const std::string& w) {
      if (next_pos >= lv.positionals.size())
        usage_error(ErrorKind::UnknownArgument, "unexpected argument '" + w + "' found", cmd, ancestors);
      const Arg& a = *lv.positionals[next_pos];
      if (a.last && !dashdash)
        usage_error(ErrorKind::UnknownArgument, "unexpected argument '" + w + "' found", cmd, ancestors);
      store(m, a, w, cmd, ancestors);
      if (a.many) trailing = true;
      else ++next_pos;
    };

    for (size_t i = pos; i < argv_.size(); ++i) {
      const std::string& w = argv_[i];
      any_given = true;
      // A raw positional whose turn has come takes even "--help" and "--" literally, so this test
      // must stand before the option handling.
      bool raw_next = next_pos < lv.positionals.size() && lv.positionals[next_pos]->raw;
      if (trailing || dashdash || raw_next) {
        push_positional(w);
        continue;
      }
      if (w == "--") {
        // The first "--" is dropped and later ones are kept as values, since the branch above then
        // takes the words.
        dashdash = true;
        continue;
      }
      if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
        auto eq = w.find('=');
        // Splits at the first '=', so "--url=a=b" gives the name "url" and the value "a=b".
        std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        std::optional<std::string> attached;
        if (eq != std::string::npos) attached = w.substr(eq + 1);
        const Arg* a = find_long(lv, name);
        if (!a) {
          // The built-in options are tried after the table, so a command may define its own "help"
          // or "version".
          if (name == "help") help(ErrorKind::DisplayHelp, cmd, ancestors);
          if (name == "version" && cmd.version) throw_version(cmd);
          usage_error(ErrorKind::UnknownArgument, "unexpected argument '--" + name + "' found", cmd, ancestors);
        }
        if (a->type == ValueType::Flag) {
          // Even an empty attached value is refused: "--json=" has one, because attached is set
          // whenever an '=' was found.
          if (attached)
            usage_error(ErrorKind::TooManyValues,
                        "unexpected value '" + *attached + "' for '" + arg_display(*a) + "' found; no more were expected",
                        cmd, ancestors);
          store(m, *a, {}, cmd, ancestors);
          continue;
        }
        if (attached) {
          store(m, *a, *attached, cmd, ancestors);
        } else if (i + 1 < argv_.size() && !looks_like_option(argv_[i + 1])) {
          // Taking the value moves i forward, so the loop does not see that word again as a
          // positional or a subcommand.
          store(m, *a, argv_[++i], cmd, ancestors);
        } else {
          usage_error(ErrorKind::InvalidValue, "a value is required for '" + arg_display(*a) + "' but none was supplied",
                      cmd, ancestors);
        }
        continue;
      }
      if (looks_like_option(w)) {
        // Walks a cluster of short options. Flags may be chained, and the first option with a
        // value ends the cluster: if a is a flag and w takes a value, "-awdir" sets a and gives w
        // "dir".
        for (size_t j = 1; j < w.size(); ++j) {
          char c = w[j];
          const Arg* a = find_short(lv, c);
          if (!a) {
            if (c == 'h') help(ErrorKind::DisplayHelp, cmd, ancestors);
            if (c == 'V' && cmd.version) throw_version(cmd);
            usage_error(ErrorKind::UnknownArgument, std::string("unexpected argument '-") + c + "' found", cmd,
                        ancestors);
          }
          if (a->type == ValueType::Flag) {
            store(m, *a, {}, cmd, ancestors);
            continue;
          }
          std::string rest = w.substr(j + 1);
          // One '=' is dropped, so "-w=dir" and "-wdir" mean the same.
          if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
          // Tests the word's length and not rest, so "-w=" stores an empty value instead of taking
          // the following word.
          if (j + 1 < w.size()) {
            store(m, *a, rest, cmd, ancestors);
          } else if (i + 1 < argv_.size() && !looks_like_option(argv_[i + 1])) {
            store(m, *a, argv_[++i], cmd, ancestors);
          } else {
            usage_error(ErrorKind::InvalidValue,
                        "a value is required for '" + arg_display(*a) + "' but none was supplied", cmd, ancestors);
          }
          break;
        }
        continue;
      }
      // Subcommands are looked for just while no positional has been filled; after that the word
      // goes to the positionals even if it equals a subcommand's name.
      if (!cmd.subcommands.empty() && next_pos == 0) {
        std::vector<const Command*> below = ancestors;
        below.push_back(&cmd);
        if (w == "help") help_subcommand(cmd, i + 1, ancestors);
        if (const Command* sub = cmd.find_subcommand(w)) {
          m.sub_name_ = sub->name;
          m.sub_ = std::make_unique<Matches>();
          parse_level(*sub, i + 1, globals, below, *m.sub_);
          // The subcommand has consumed the rest of argv. Its level is finished before this one,
          // so its help requests and refusals come before this level's missing arguments.
          finish_level(lv, m, any_given, ancestors);
          return;
        }
        // With positionals defined, an unknown word may be a value for the first of them and falls
        // through.
        if (lv.positionals.empty())
          usage_error(ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + w + "'", cmd, ancestors);
      }
      push_positional(w);
    }
    finish_level(lv, m, any_given, ancestors);
  }

  [[noreturn]] void throw_version(const Command& cmd) {
    std::string text = cmd.name + " " + *cmd.version + "\n";
    throw ParseError(ErrorKind::DisplayVersion, "version", std::move(text));
  }

  // "help a b": the help of the subcommand those words name.
  [[noreturn]] void help_subcommand(const Command& cmd, size_t pos, std::vector<const Command*> ancestors) {
    const Command* cur = &cmd;
    for (size_t i = pos; i < argv_.size(); ++i) {
      const Command* sub = cur->find_subcommand(argv_[i]);
      if (!sub) usage_error(ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + argv_[i] + "'", *cur, ancestors);
      ancestors.push_back(cur);
      cur = sub;
    }
    help(ErrorKind::DisplayHelp, *cur, ancestors);
  }

  // Runs once a level's words are read. The order matters: conflicts and requirements look at what
  // the user typed, so defaults are filled in last.
  void finish_level(const Level& lv, Matches& m, bool any_given, const std::vector<const Command*>& ancestors) {
    const Command& cmd = *lv.cmd;
    if (!m.sub_name_) {
      if (cmd.arg_required_else_help && !any_given) help(ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, cmd, ancestors);
      if (!cmd.subcommands.empty() && cmd.subcommand_required) {
        std::string names;
        for (const auto& s : cmd.subcommands) {
          if (s.hidden) continue;
          names += (names.empty() ? "" : ", ") + s.name;
        }
        names += ", help";
        std::string path = bin_;
        // Starts at 1 because ancestors[0] is the root command, which bin_ stands for.
        for (size_t k = 1; k < ancestors.size(); ++k) path += " " + ancestors[k]->name;
        if (!ancestors.empty()) path += " " + cmd.name;
        usage_error(ErrorKind::MissingSubcommand,
                    "'" + path + "' requires a subcommand but one was not provided\n  [subcommands: " + names + "]",
                    cmd, ancestors);
      }
    }
    // True just for values typed at this level; a default does not count, as its explicit_ is
    // false.
    auto given = [&](const std::string& id) {
      auto it = m.entries_.find(id);
      return it != m.entries_.end() && it->second.explicit_;
    };
    auto by_id = [&](const std::string& id) -> const Arg* {
      for (const Arg* a : lv.args) {
        if (a->id == id) return a;
      }
      return nullptr;
    };
    for (const Arg* a : lv.args) {
      if (!given(a->id)) continue;
      for (const Arg* b : lv.args) {
        if (b == a || !given(b->id)) continue;
        bool excluded = false;
        // Both lists are searched, so declaring the conflict on one of the two arguments is
        // enough.
        for (const auto& c : a->conflicts) excluded |= c == b->id;
        for (const auto& c : b->conflicts) excluded |= c == a->id;
        if (excluded)
          usage_error(ErrorKind::ArgumentConflict,
                      "the argument '" + arg_display(*a) + "' cannot be used with '" + arg_display(*b) + "'", cmd,
                      ancestors);
      }
    }
    std::vector<std::string> missing;
    for (const Arg* a : lv.args) {
      // A default satisfies a required argument, which is why it is not listed as missing.
      if (a->required && !given(a->id) && !a->default_value) missing.push_back(arg_display(*a));
    }
    for (const Arg* a : lv.args) {
      if (!given(a->id)) continue;
      for (const auto& r : a->requires_) {
        const Arg* b = by_id(r);
        // Requirements are looked up among this level's arguments, inherited globals included; an
        // id found nowhere is a mistake in the table, not in the user's input.
        FL_INVARIANT(b != nullptr, "a required argument is defined on the same command");
        if (!given(r)) missing.push_back(arg_display(*b));
      }
    }
    // Missing arguments are collected first and refused together, so the user sees them in a
    // single message.
    if (!missing.empty()) {
      std::string msg = "the following required arguments were not provided:";
      for (const auto& s : missing) msg += "\n  " + s;
      usage_error(ErrorKind::MissingRequiredArgument, msg, cmd, ancestors);
    }
    for (const Arg* a : lv.args) {
      // Globals are left unset: the value may have been typed at another level, and
      // propagate_globals fills it in afterwards.
      if (given(a->id) || a->global) continue;
      if (a->type == ValueType::Flag) {
        m.entries_[a->id] = Matches::Entry{ValueType::Flag, {Value{false}}, false};
      } else if (a->default_value) {
        // The default passes through store as if typed, so its text must be valid for the type.
        // store marks the entry explicit, and the next line takes that back.
        store(m, *a, *a->default_value, cmd, ancestors);
        m.entries_[a->id].explicit_ = false;
      }
    }
  }

  // A global option given at several levels: the innermost value counts, and
  // every level sees it.
  void propagate_globals(Matches& root) const {
    std::vector<Matches*> chain;
    // Lists the levels from the root inwards; the search below runs backwards to meet the
    // innermost value first.
    for (Matches* m = &root; m; m = m->sub_.get()) chain.push_back(m);
    for (const auto& id : global_ids_) {
      const Matches::Entry* inner = nullptr;
      for (auto it = chain.rbegin(); it != chain.rend() && !inner; ++it) {
        auto e = (*it)->entries_.find(id);
        if (e != (*it)->entries_.end() && e->second.explicit_) inner = &e->second;
      }
      if (!inner) continue;
      Matches::Entry copy = *inner;
      // Replaces the whole entry and does not merge: for a repeatable global given at two levels,
      // the inner level's values replace the outer ones.
      for (Matches* m : chain) m->entries_[id] = copy;
    }
  }

  const Command& root_;
  const std::vector<std::string>& argv_;
  std::string bin_;
  std::set<std::string> global_ids_;
};

// The Parser lives just for this expression; the returned Matches holds its own strings and no
// references to root or argv.
Matches parse(const Command& root, const std::vector<std::string>& argv) { return Parser(root, argv).run(); }

}  // namespace zezozuzizovu::cli
