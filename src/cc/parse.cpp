/*
 * Turns a client's command line into commands, then into flags, values and targets. A scanner
 * splits the line into words under quoting rules and marks where a semicolon ends a command;
 * split_command_line groups those words. parse_cc_args then sorts one command's words into flags,
 * values and positionals, and parse_target reads a -t value. No step reports an error: unfinished
 * quotes, missing values and unknown targets all yield some result.
 */
#include "cc/parse.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/text.hpp"

namespace zezozuzizovu {

namespace {

// A scanned word, or a bare separator: in "a ;" the second record has no word and only ends the
// command.
struct Recorded {
  std::string word;
  bool ends_command = false;
  // A quoted word counts though it is empty ('' or ""), as in tmux.
  bool present = false;
};

std::vector<Recorded> scan_words(std::string_view line) {
  std::vector<Recorded> out;
  std::string buf;
  // Set once a word has begun. Quoted and plain stretches share one buffer until a blank or
  // separator, so a"b c"d is the single word ab cd.
  bool open = false;
  bool quoted = false;
  const auto record = [&](bool end) {
    // Must be worked out before buf is moved from on the next line.
    const bool present = quoted || !buf.empty();
    out.push_back({std::move(buf), end, present});
    buf.clear();
    open = false;
    quoted = false;
  };
  size_t pos = 0;
  const auto at = [&](size_t p, size_t& len) { return char_at(line, p, len); };
  while (pos < line.size()) {
    size_t len = 1;
    const char32_t c = at(pos, len);
    if (c == ' ' || c == '\t') {
      if (open) record(false);
      pos += len;
    } else if (c == '"') {
      open = quoted = true;
      pos += len;
      while (pos < line.size()) {
        const char32_t d = at(pos, len);
        if (d == '"') {
          pos += len;
          break;
        }
        if (d != '\\') {
          buf.append(line.substr(pos, len));
          pos += len;
          continue;
        }
        pos += len;
        // A backslash that ends the line inside double quotes is dropped. A missing closing quote
        // is accepted too, and the word ends with the line.
        if (pos >= line.size()) break;
        const char32_t e = at(pos, len);
        switch (e) {
          case '\\': buf += '\\'; break;
          case '`': buf += '`'; break;
          case '"': buf += '"'; break;
          case '$': buf += '$'; break;
          case 'n': buf += '\n'; break;
          case 't': buf += '\t'; break;
          default:
            // Other escapes keep their backslash, so "\x" inside double quotes stays \x.
            buf += '\\';
            buf.append(line.substr(pos, len));
        }
        pos += len;
      }
    } else if (c == '\'') {
      open = quoted = true;
      pos += len;
      while (pos < line.size()) {
        const char32_t d = at(pos, len);
        pos += len;
        if (d == '\'') break;
        // pos is already past the character, so the slice starts len back.
        buf.append(line.substr(pos - len, len));
      }
    } else if (c == '\\') {
      // The next character is taken literally, so \; is a word and not a separator. A lone
      // backslash at the end of the line opens a word with no text, which is recorded as not
      // present and later skipped.
      open = true;
      pos += len;
      if (pos < line.size()) {
        at(pos, len);
        buf.append(line.substr(pos, len));
        pos += len;
      }
    } else if (c == ';') {
      const size_t next = pos + len;
      // A semicolon separates only before a blank or the end of the line: "a; b" is two commands,
      // while "a;b" is one word.
      if (next >= line.size() || line[next] == ' ' || line[next] == '\t') {
        record(true);
      } else {
        buf += ';';
        open = true;
      }
      pos = next;
    } else {
      buf.append(line.substr(pos, len));
      open = true;
      pos += len;
    }
  }
  if (open) record(false);
  return out;
}

}  // namespace

std::vector<std::vector<std::string>> split_command_line(std::string_view line) {
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> current;
  for (auto& r : scan_words(line)) {
    if (r.present) current.push_back(std::move(r.word));
    // Empty commands are skipped, so "; ;" gives none. The clear makes current usable again after
    // the move.
    if (r.ends_command && !current.empty()) commands.push_back(std::move(current)), current.clear();
  }
  if (!current.empty()) commands.push_back(std::move(current));
  return commands;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  // Command boundaries vanish here: "a ; b" gives the words a and b.
  for (auto& command : split_command_line(text))
    for (auto& w : command) words.push_back(std::move(w));
  return words;
}

// Expects the words after the command name, since a leading name would become the first
// positional. Only letters in value_letters take a value; any other letter is a flag.
CommandArgs parse_cc_args(const std::vector<std::string>& words, std::string_view value_letters) {
  CommandArgs args;
  const auto takes_value = [&](char32_t c) {
    size_t pos = 0;
    while (pos < value_letters.size()) {
      size_t len = 1;
      if (char_at(value_letters, pos, len) == c) return true;
      pos += len;
    }
    return false;
  };
  bool rest_positional = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (rest_positional) {
      args.positionals.push_back(w);
    } else if (w == "--") {
      rest_positional = true;
    } else if (w.empty() || w == "-" || w.front() != '-' || (w.size() > 2 && w.starts_with("--"))) {
      args.positionals.push_back(w);
    } else {
      size_t pos = 1;
      while (pos < w.size()) {
        size_t len = 1;
        const char32_t c = char_at(w, pos, len);
        pos += len;
        if (!takes_value(c)) {
          args.flags.insert(c);
          continue;
        }
        // The value is the rest of this word or else the whole next word, even one starting with a
        // dash. With t taking a value, "-pt %3" and "-pt%3" both give flag p and t = %3. When
        // nothing follows, the value is empty, and a repeated letter keeps its last value.
        std::string value;
        if (pos < w.size()) value = w.substr(pos);
        else if (i + 1 < words.size()) value = words[++i];
        args.values[c] = std::move(value);
        break;
      }
    }
  }
  return args;
}

std::optional<std::string> cc_arg_value(const CommandArgs& args, char32_t letter) {
  auto it = args.values.find(letter);
  if (it == args.values.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> chosen_format(const std::optional<std::string>& explicit_format, const CommandArgs& args) {
  // An explicit format wins even if it is empty.
  if (explicit_format) return explicit_format;
  return cc_arg_value(args, 'F');
}

TargetKind parse_target(std::string_view text) {
  const std::string_view trimmed = base::trim_white_space(text);
  std::string_view part = trimmed;
  // Only the part after the last colon counts, so $1:@5 is window 5. With a colon at the very end,
  // the text stays whole.
  if (auto colon = trimmed.rfind(':'); colon != std::string_view::npos && colon + 1 < trimmed.size())
    part = trimmed.substr(colon + 1);
  if (!part.empty() && (part[0] == '@' || part[0] == '%' || part[0] == '$')) {
    if (auto n = parse_decimal(part.substr(1))) {
      if (part[0] == '@') return target_kind::Window{*n};
      if (part[0] == '%') return target_kind::Pane{*n};
      return target_kind::Session{*n};
    }
  }
  // A relative part such as + cannot be resolved here, so $3:+ falls back to session 3.
  if ((part == "+" || part == "-") && trimmed.starts_with('$')) {
    std::string_view body = trimmed.substr(1);
    body = body.substr(0, body.find(':'));
    if (auto n = parse_decimal(body)) return target_kind::Session{*n};
  }
  // Keeps the whole trimmed text, not just the part after the colon.
  return target_kind::Other{std::string(trimmed)};
}

std::string target_debug(const TargetKind& target) {
  return std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, target_kind::Pane>) return fmt::format("Pane({})", t.id);
        else if constexpr (std::is_same_v<T, target_kind::Window>) return fmt::format("Window({})", t.id);
        else if constexpr (std::is_same_v<T, target_kind::Session>) return fmt::format("Session({})", t.id);
        else {
          return "Other(" + base::quoted_literal(t.text) + ")";
        }
      },
      target);
}

std::optional<uint64_t> target_window(const TargetKind& target) {
  // Panes and windows share one numbering, so %5 and @5 both give 5. A session or other text gives
  // no window, and the caller must choose.
  if (auto* p = std::get_if<target_kind::Pane>(&target)) return p->id;
  if (auto* w = std::get_if<target_kind::Window>(&target)) return w->id;
  return std::nullopt;
}

}  // namespace zezozuzizovu
