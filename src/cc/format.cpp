/*
 * Expands a format string into text for one client, optionally for one of its windows.
 * expand_format sets up one Expansion, and expand then walks the text, copying literal bytes and
 * handing each closed `#{...}` to item, which picks a conditional, an option or a variable.
 * Branches and `E:` values go back into expand one level deeper, so the functions recurse into
 * each other under a shared depth limit. The Expansion carries the brace table and the byte
 * allowance through all of them, and running out of allowance leaves by exception.
 */
#include "cc/format.hpp"

#include <unistd.h>

#include <functional>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cc/options.hpp"
#include "cc/output.hpp"
#include "core/text.hpp"
#include "proto/session_info.hpp"
#include "session/pane_state.hpp"

namespace zezozuzizovu {

namespace {

// As deep as tmux nests expansions (branches, conditions, `E:` values);
// deeper ones expand to nothing, so no format can exhaust the stack.
constexpr int max_depth = 100;

// The format being expanded: every text expanded below it is a piece of it
// (branches, conditions), but for option values. Where each `{` closes is
// found in one pass over the whole format, once, so that no text of
// unclosed items is scanned again from each of them.
struct Expansion {
  // Pieces are recognised by address, so they must be views into this same buffer, never copies of
  // it.
  std::string_view whole;
  std::vector<uint32_t> closing;  // index of the closing `}`, or none
  bool found = false;
  static constexpr uint32_t none = UINT32_MAX;
  // Every byte appended at any depth is counted, so what all the pieces
  // under way hold together never passes it.
  uint64_t* room = nullptr;

  // Compares before subtracting, so the unsigned counter cannot wrap. An exact fit passes: with 5
  // left, spending 5 leaves 0 and the next byte throws.
  void spend(uint64_t n) {
    if (n > *room) throw FormatOverBudget();
    *room -= n;
  }

  // The index in `f` of the `}` closing the `{` at `open`, if any.
  std::optional<size_t> close(std::string_view f, size_t open) {
    // std::less_equal orders pointers even into unrelated buffers, where the built-in `<=` gives
    // no specified result.
    const std::less_equal<const char*> at_most;
    const bool inside = at_most(whole.data(), f.data()) && at_most(f.data() + f.size(), whole.data() + whole.size());
    // Option values live in strings of their own, so the table says nothing about them and they
    // are scanned directly. So is a format too long for its positions to fit in 32 bits beside
    // `none`.
    if (!inside || whole.size() >= none) {
      int depth = 0;
      for (size_t i = open; i < f.size(); ++i) {
        if (f[i] == '{') ++depth;
        else if (f[i] == '}' && --depth == 0) return i;
      }
      return std::nullopt;
    }
    // Built on the first `#{` met, so plain text never pays for the table.
    if (!found) {
      found = true;
      closing.assign(whole.size(), none);
      // A stack of braces still open. In `a{b{c}d}` the `}` at 5 closes the `{` at 3, then the one
      // at 7 closes the `{` at 1. A stray `}` finds the stack empty and is skipped.
      std::vector<uint32_t> open_at;
      for (size_t i = 0; i < whole.size(); ++i) {
        if (whole[i] == '{') {
          open_at.push_back(uint32_t(i));
        } else if (whole[i] == '}' && !open_at.empty()) {
          closing[open_at.back()] = uint32_t(i);
          open_at.pop_back();
        }
      }
    }
    // A match inside the piece is the match in the whole; one beyond it is none.
    const size_t base = size_t(f.data() - whole.data());
    // In `#{?x,#{a},b}` the piece `#{a}` has base 5 and open 1: closing[6] is 8, which is below 5
    // + 4, so the result is 3 within the piece.
    const uint32_t end = closing[base + open];
    if (end == none || end >= base + f.size()) return std::nullopt;
    return end - base;
  }
};

std::string expand(std::string_view f, const FormatContext& ctx, Expansion& e, int depth);

// Takes the first word and drops its directory: `/usr/bin/vim -R x` gives `vim`.
std::string current_command(const std::string& command) {
  const std::string_view word = [&] {
    std::string_view s = base::trim_white_space(command);
    return s.substr(0, s.find_first_of(" \t\n"));
  }();
  const size_t slash = word.rfind('/');
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

// Lookups run from what needs least to what needs most: constants, the client, the window's id,
// then its session info. An unknown name gives an empty string, which item_value takes as leave to
// try pane_variable. The client must be set for anything past the constants and `pid`.
std::string variable(std::string_view name, const FormatContext& ctx) {
  static const std::map<std::string_view, std::string_view> fixed = {
      {"version", "3.4"},        {"session_id", "$0"},        {"socket_path", "/tmp/ferrowlight"},
      {"client_name", "ferrowlight"}, {"pane_tty", "/dev/pts/0"}, {"history_limit", "20000"},
      {"pane_active", "1"},      {"session_attached", "1"},   {"client_control_mode", "1"},
      {"window_panes", "1"},     {"pane_pid", "0"},           {"pane_index", "0"},
      {"history_size", "0"},     {"pane_in_mode", "0"},       {"window_zoomed_flag", "0"},
      {"scroll_region_upper", "0"}, {"pane_key_mode", ""},
  };
  if (auto it = fixed.find(name); it != fixed.end()) return std::string(it->second);
  if (name == "pid") return std::to_string(::getpid());
  const ControlClient& c = *ctx.client;
  if (name == "session_name") return clean_value(c.session_name);
  if (name == "session_windows") return std::to_string(c.windows.size());
  if (name == "window_active") return c.current == ctx.window ? "1" : "0";
  if (name == "window_flags" || name == "window_raw_flags") return c.current == ctx.window ? "*" : "";
  // Everything below is about a window. The names built from the id alone are answered even if the
  // client's map has no such window.
  if (!ctx.window) return {};
  const uint64_t id = *ctx.window;
  if (name == "pane_id") return fmt::format("%{}", id);
  if (name == "window_id") return fmt::format("@{}", id);
  if (name == "window_index") return std::to_string(id);
  auto it = c.windows.find(id);
  if (it == c.windows.end()) return {};
  const SessionInfo& info = *it->second.info;
  if (name == "pane_title") return clean_value(info.title);
  if (name == "window_name") {
    std::string out;
    // Backslashes are doubled here but not in `pane_title`: `a\b` comes out as `a\\b`.
    for (char ch : clean_value(info.title)) {
      out += ch;
      if (ch == '\\') out += '\\';
    }
    return out;
  }
  if (name == "pane_width" || name == "window_width") return std::to_string(info.cols);
  if (name == "pane_height" || name == "window_height") return std::to_string(info.rows);
  if (name == "window_layout" || name == "window_visible_layout") return window_layout(info.cols, info.rows, id);
  if (name == "pane_dead") return info.exited ? "1" : "0";
  if (name == "pane_dead_status") return info.exited ? std::to_string(*info.exited) : std::string();
  if (name == "pane_current_path") return info.cwd ? clean_value(*info.cwd) : std::string();
  if (name == "pane_current_command") return clean_value(current_command(info.command));
  return {};
}

std::string pane_variable(std::string_view name, const PaneStateReply& p) {
  if (name == "cursor_x") return std::to_string(p.cursor_x);
  if (name == "cursor_y") return std::to_string(p.cursor_y);
  // The last row counted from zero: 24 rows give 23, and zero rows stay at 0 instead of going
  // below it.
  if (name == "scroll_region_lower") return std::to_string(p.rows == 0 ? 0 : p.rows - 1);
  if (name == "pane_tabs") return p.tabs;
  // tmux shows a position never saved as its unsigned "none".
  if (name == "alternate_saved_x") return p.alternate_saved ? std::to_string(p.alternate_saved->first) : "4294967295";
  if (name == "alternate_saved_y") return p.alternate_saved ? std::to_string(p.alternate_saved->second) : "4294967295";
  static const std::map<std::string_view, bool TerminalModes::*> flags = {
      {"alternate_on", &TerminalModes::alternate_screen},
      {"insert_flag", &TerminalModes::insert},
      {"keypad_cursor_flag", &TerminalModes::cursor_keys},
      {"keypad_flag", &TerminalModes::keypad},
      {"wrap_flag", &TerminalModes::autowrap},
      {"mouse_standard_flag", &TerminalModes::mouse_standard},
      {"mouse_button_flag", &TerminalModes::mouse_button},
      {"mouse_any_flag", &TerminalModes::mouse_any},
      {"mouse_utf8_flag", &TerminalModes::mouse_utf8},
      {"mouse_sgr_flag", &TerminalModes::mouse_sgr},
      {"bracket_paste_flag", &TerminalModes::bracketed_paste},
  };
  if (name == "cursor_flag") return digit_string(p.cursor_visible);
  if (auto it = flags.find(name); it != flags.end()) return digit_string(p.*(it->second));
  return {};
}

std::string item_value(std::string_view inner, const FormatContext& ctx, Expansion& e, int depth) {
  if (inner.starts_with("T:")) return cc_option_value(inner.substr(2)).value_or(std::string());
  if (inner.starts_with("E:")) {
    const std::string value = cc_option_value(inner.substr(2)).value_or(std::string());
    // Counts as a level, so an option whose value names itself through `E:` ends at max_depth.
    return expand(value, ctx, e, depth + 1);
  }
  // A hyphen without an underscore marks an option name; variable names here are written with
  // underscores.
  if (inner.find('-') != std::string_view::npos && inner.find('_') == std::string_view::npos)
    return cc_option_value(inner).value_or(std::string());
  std::string v = variable(inner, ctx);
  if (v.empty() && ctx.pane_state) v = pane_variable(inner, *ctx.pane_state);
  return v;
}

std::string item(std::string_view inner, const FormatContext& ctx, Expansion& e, int depth);

std::string conditional(std::string_view inner, const FormatContext& ctx, Expansion& e, int depth) {
  std::vector<std::string_view> parts;
  int braces = 0;
  size_t start = 0;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '{') ++braces;
    else if (inner[i] == '}') --braces;
    else if (inner[i] == ',' && braces == 0) {
      parts.push_back(inner.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(inner.substr(start));
  // The condition is the item "#{" + part + "}": a part split at the top
  // level of a matched item has its braces matched, so that item's text is
  // the part itself.
  const std::string cond = depth + 1 >= max_depth ? std::string() : item(parts[0], ctx, e, depth + 1);
  // Only an empty value and exactly `0` are false; `00` is true.
  const bool truth = !cond.empty() && cond != "0";
  const size_t chosen = truth ? 1 : 2;
  // Only the chosen branch is expanded. A missing one gives nothing, and parts after the third are
  // ignored.
  return chosen < parts.size() ? expand(parts[chosen], ctx, e, depth + 1) : std::string();
}

std::string item(std::string_view inner, const FormatContext& ctx, Expansion& e, int depth) {
  if (inner.starts_with('?')) return conditional(inner.substr(1), ctx, e, depth);
  return item_value(inner, ctx, e, depth);
}

std::string expand(std::string_view f, const FormatContext& ctx, Expansion& e, int depth) {
  if (depth >= max_depth) return {};
  std::string out;
  size_t i = 0;
  while (i < f.size()) {
    // Tested before `#{`, so `##{a}` yields the literal text `#{a}`.
    if (f[i] == '#' && i + 1 < f.size() && f[i + 1] == '#') {
      e.spend(1);
      out += '#';
      i += 2;
      continue;
    }
    if (f[i] == '#' && i + 1 < f.size() && f[i + 1] == '{') {
      if (const auto end = e.close(f, i + 1)) {
        const std::string value = item(f.substr(i + 2, *end - i - 2), ctx, e, depth);
        // Text from a branch was already charged inside it and is charged again here: a literal
        // branch of 10 bytes costs 20 at the outer level.
        e.spend(value.size());
        out += value;
        i = *end + 1;
        continue;
      }
    }
    // An unclosed `#{` also lands here and is copied as it stands.
    e.spend(1);
    out += f[i++];
  }
  return out;
}

}  // namespace

FormatOverBudget::FormatOverBudget()
    : std::runtime_error(fmt::format("reply too long (more than {} bytes)", cc_reply_budget)) {}

std::string expand_format(std::string_view f, const FormatContext& ctx) {
  uint64_t own = cc_reply_budget;
  Expansion e{f, {}};
  // With a shared allowance, what this call spends stays spent for the caller's next expansion.
  e.room = ctx.room ? ctx.room : &own;
  return expand(f, ctx, e, 0);
}

bool format_needs_pane_state(std::string_view f) {
  // A plain substring test, so it may say yes needlessly, as for `window_flags`. Any name added to
  // pane_variable must contain one of these parts.
  for (std::string_view part : {"cursor_", "alternate_", "_flag", "scroll_region", "pane_tabs"})
    if (f.find(part) != std::string_view::npos) return true;
  return false;
}

}  // namespace zezozuzizovu
