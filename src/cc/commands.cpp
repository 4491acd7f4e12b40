// The commands a control-mode client sends on attaching, typing and
// resizing; the ones that need several sessions, panes or buffers get
// tmux-like refusals so the client keeps working.
#include <algorithm>
#include <array>
#include <chrono>
#include <tuple>
#include <type_traits>
#include <variant>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/decimal.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/text.hpp"
#include "cc/commands.hpp"
#include "cc/control.hpp"
#include "cc/format.hpp"
#include "cc/options.hpp"
#include "cc/output.hpp"
#include "cc/parse.hpp"
#include "base/text.hpp"
#include "core/text.hpp"
#include "daemon/approval_table.hpp"
#include "proto/session_info.hpp"
#include "sandbox/session_sandbox.hpp"
#include "core/log_targets.hpp"
#include "daemon/context.hpp"
#include "proto/records.hpp"
#include "session/pane_state.hpp"
#include "session/registry.hpp"
#include "session/limits.hpp"
#include "session/session.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// How long capture_pane waits for the session's screen; past it the capture counts as failed.
constexpr auto capture_wait = std::chrono::seconds(10);


// Drops the command's own name. The vector must hold at least one word, since begin() + 1 is
// undefined on an empty one; run_cc_command has already read words.front() by the time a handler
// gets here.
std::vector<std::string> rest(const std::vector<std::string>& words) { return {words.begin() + 1, words.end()}; }

// A `-t` that names no window or pane falls back to the current window, so nullopt comes back only
// when there is no current window either. The id is not checked against c.windows: callers look it
// up themselves.
std::optional<uint64_t> resolve_target_pane(const ControlClient& c, const CommandArgs& args) {
  if (auto t = cc_arg_value(args, 't'))
    if (auto w = target_window(parse_target(*t))) return w;
  return c.current;
}

// An expansion is one line of the reply even when it is empty, as in tmux;
// a body's last line feed ends a line rather than starting one.
std::string one_line(std::string expansion) {
  // An empty text becomes "\n" and "a\n" becomes "a\n\n", while "a" stays as it is. Without this
  // an empty expansion could not be told from a reply with no lines.
  if (expansion.empty() || expansion.back() == '\n') expansion += '\n';
  return expansion;
}

// Expanded once and without a window, as there is one session to list.
CommandResult list_sessions(const ControlClient& c, const CommandArgs& args) {
  const std::string f = cc_arg_value(args, 'F').value_or(std::string(list_sessions_format));
  return cc_ok(one_line(expand_format(f, {&c, std::nullopt})));
}

// The `-t` window of a list command, when it names a pane or a window.
std::optional<uint64_t> listed_target(const CommandArgs& args) {
  if (auto t = cc_arg_value(args, 't')) return target_window(parse_target(*t));
  return std::nullopt;
}

// A target the client does not hold gives an empty list, so the list commands answer it with an
// empty success and not an error. The ids are copied out of the map because list_panes suspends
// between them, and the map may change meanwhile.
std::vector<uint64_t> listed_ids(const ControlClient& c, std::optional<uint64_t> only) {
  std::vector<uint64_t> ids;
  if (only) {
    if (c.windows.contains(*only)) ids.push_back(*only);
  } else {
    for (const auto& [id, w] : c.windows) ids.push_back(id);
  }
  return ids;
}

// No lines give an empty body, but a last line that is empty still counts: {"a", ""} joins to
// "a\n", and one_line makes it "a\n\n".
std::string join_lines(const std::vector<std::string>& lines) {
  std::string body;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) body += '\n';
    body += lines[i];
  }
  return lines.empty() ? body : one_line(std::move(body));
}

CommandResult list_windows(const ControlClient& c, const CommandArgs& args) {
  const std::string f = cc_arg_value(args, 'F').value_or(std::string(list_windows_format));
  std::vector<std::string> lines;
  // One counter shared by pointer among the rows, so the budget bounds the reply as a whole and
  // not each row by itself.
  uint64_t room = cc_reply_budget;
  for (uint64_t id : listed_ids(c, listed_target(args))) lines.push_back(expand_format(f, {&c, id, nullptr, &room}));
  return cc_ok(join_lines(lines));
}

asio::awaitable<CommandResult> list_panes(ControlClient& c, const CommandArgs& args) {
  const std::string f = cc_arg_value(args, 'F').value_or(std::string(list_panes_format));
  // Either flag overrides `-t`: with it the target is not even parsed and the client's windows are
  // all listed.
  const bool every = args.flag('s') || args.flag('a');
  // Decided once for the format, so a list that uses no terminal state costs no round trip to the
  // sessions.
  const bool needs_state = format_needs_pane_state(f);
  std::vector<std::string> lines;
  uint64_t room = cc_reply_budget;
  for (uint64_t id : listed_ids(c, every ? std::nullopt : listed_target(args))) {
    std::optional<PaneStateReply> state;
    // Suspends for each window in turn. A state that does not arrive leaves the optional empty,
    // and the row is then expanded with a null pointer in its place.
    if (needs_state) state = co_await cc_request(c, id);
    // The window may have gone while its state was fetched.
    lines.push_back(expand_format(f, {&c, id, state ? &*state : nullptr, &room}));
  }
  co_return cc_ok(join_lines(lines));
}

CommandResult list_clients(const ControlClient& c, const CommandArgs& args) {
  const std::string f = cc_arg_value(args, 'F').value_or(std::string(list_clients_format));
  return cc_ok(one_line(expand_format(f, {&c, std::nullopt})));
}

asio::awaitable<CommandResult> display_message(ControlClient& c, const CommandArgs& args) {
  std::optional<uint64_t> window = c.current;
  // A target replaces the current window even when the client does not hold it; one that names no
  // window leaves the current one in place.
  if (auto t = listed_target(args)) window = t;
  std::optional<std::string> first;
  // Only the first positional counts; later ones are ignored. When chosen_format finds nothing to
  // show, the command succeeds with an empty body.
  if (!args.positionals.empty()) first = args.positionals.front();
  const std::optional<std::string> chosen = chosen_format(first, args);
  if (!chosen) co_return cc_ok();
  const std::string& f = *chosen;
  std::optional<PaneStateReply> state;
  // Asked only when there is a window and the format uses its terminal state; otherwise the reply
  // needs no wait.
  if (window && format_needs_pane_state(f)) state = co_await cc_request(c, *window);
  co_return cc_ok(one_line(expand_format(f, {&c, window, state ? &*state : nullptr})));
}

asio::awaitable<CommandResult> new_window(ControlClient& c, const CommandArgs& args) {
  // The size used until c.size is set, which `refresh-client -C` without a window does. A stored
  // size is raised to at least 2 columns and 1 row.
  uint16_t cols = 120, rows = 36;
  if (c.size) {
    cols = std::max<uint16_t>(c.size->first, 2);
    rows = std::max<uint16_t>(c.size->second, 1);
  }
  std::optional<std::string> cwd;
  // A folder still holding "#{" is an unexpanded format, not a path. It is passed over, as an
  // empty one is, and the session is then created with no folder given.
  if (auto d = cc_arg_value(args, 'c'); d && !d->empty() && d->find("#{") == std::string::npos) cwd = *d;
  if (cwd) {
    // A client's word must not give a session the daemon's keys and tokens.
    // The same check a sandboxed session's start makes, so a daemon that
    // runs sessions without sandboxes refuses the same folders.
    std::optional<std::string> refusal;
    // The refusal is carried out of the handler as text, and the session is created only if none
    // was set. This has to come before create_session_blocking, which moves cwd away.
    try {
      ferrowlight_sandbox::check_workspace_allowed(*cwd, c.context ? c.context->home : std::filesystem::path());
    } catch (const base::Error& e) {
      refusal = e.one_line();
    }
    if (refusal) co_return cc_fail(fmt::format("spawn failed: {}", *refusal));
  }
  // Each positional is split into words again, because clients send a whole command line as one
  // argument: 'sh -c "echo hi; exec cat"' arrives as one word and becomes three. No positionals
  // leave argv empty, which the registry receives as it is.
  std::vector<std::string> argv;
  for (const auto& p : args.positionals)
    for (auto& w : split_words(p)) argv.push_back(std::move(w));
  SessionInfo info;
  // Both kinds of exception end up here as text, so a failed start answers this command with an
  // error instead of leaving the coroutine as an exception.
  std::optional<std::string> failure;
  SessionOptions options;
  try {
    info = co_await c.context->registry->create_session_blocking(std::move(argv), cols, rows, std::move(cwd), std::move(options),
                                                                   c.client_id);
  } catch (const base::Error& e) {
    failure = e.one_line();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) co_return cc_fail(fmt::format("spawn failed: {}", *failure));
  // The registry's own announcement may have added the window while this coroutine was suspended.
  // Without the check the client would be told of the same window twice.
  if (!c.windows.contains(info.id)) cc_add_window(c, info, true);
  // The new window becomes current before cc_show_modal runs, in the same order as in
  // select_window.
  c.current = info.id;
  cc_show_modal(c);
  if (!args.flag('P')) co_return cc_ok();
  // Expanded only now that the window is in c.windows, so that its window variables can be filled
  // in.
  const std::string f = cc_arg_value(args, 'F').value_or(std::string(new_window_format));
  co_return cc_ok(expand_format(f, {&c, info.id}));
}

// An unknown target is no error: the current window stays, the modal is shown again and the
// command succeeds.
CommandResult select_window(ControlClient& c, const CommandArgs& args) {
  if (auto t = listed_target(args); t && c.windows.contains(*t)) c.current = *t;
  cc_show_modal(c);
  return cc_ok();
}

// The name is only passed to the session, and whether it was taken is not checked. Nothing in
// c.windows changes here, so a format read straight after the reply can still show the old name.
// No positional sends an empty title.
CommandResult rename_window(ControlClient& c, const CommandArgs& args) {
  const std::string name = args.positionals.empty() ? std::string() : args.positionals.front();
  std::optional<uint64_t> window = c.current;
  if (auto t = listed_target(args)) window = t;
  auto it = window ? c.windows.find(*window) : c.windows.end();
  if (it == c.windows.end()) return cc_fail("can't find window");
  (void)it->second.session.sender.send(command::SetTitle{name});
  return cc_ok();
}

// The kill waits for the session's child off this thread; the window goes
// when the registry announces the removal.
asio::awaitable<CommandResult> kill_window(ControlClient& c, const CommandArgs& args) {
  // Stricter than the other window commands: a `-t` that names no held window fails instead of
  // falling back to the current one, so a mistyped target cannot kill the window in use. The error
  // shows the target as it was parsed, for example Window(9).
  std::optional<uint64_t> window = c.current;
  if (auto t = cc_arg_value(args, 't')) {
    const TargetKind target = parse_target(*t);
    window = target_window(target);
    if (!window || !c.windows.contains(*window))
      co_return cc_fail(fmt::format("can't find window: {}", target_debug(target)));
  } else if (!window) {
    co_return cc_fail("no current window");
  }
  (void)co_await c.context->registry->kill_session_blocking(*window);
  co_return cc_ok();
}

// A size a client gives, refused as tmux refuses it beyond what a window
// can be, then clamped to what a session's screen can hold.
constexpr uint64_t window_maximum = 10000;

// Returns the clamped number, or the refusal's text. "0" gives "width too small" and "10001" gives
// "width too large". The upper check must come before the casts: 70000 cut to 16 bits would pass
// as 4464.
std::variant<uint16_t, std::string> window_dimension(std::string_view text, std::string_view what, bool cols) {
  const auto v = parse_decimal(text);
  if (!v) return fmt::format("{} invalid", what);
  if (*v < 1) return fmt::format("{} too small", what);
  if (*v > window_maximum) return fmt::format("{} too large", what);
  return cols ? clamp_cols(uint16_t(*v)) : clamp_rows(uint16_t(*v));
}

// A size the memory budget has no room for fails the command with its text.
asio::awaitable<CommandResult> resize_window(ControlClient& c, const CommandArgs& args) {
  std::optional<uint16_t> x, y;
  // Each tuple carries a pointer to the variable it fills. Width comes first, so when both are bad
  // the width is the one reported.
  for (auto [letter, what, cols, out] : {std::tuple{'x', "width", true, &x}, std::tuple{'y', "height", false, &y}}) {
    auto v = cc_arg_value(args, letter);
    if (!v) continue;
    auto d = window_dimension(*v, what, cols);
    if (auto* refusal = std::get_if<std::string>(&d)) co_return cc_fail(std::move(*refusal));
    *out = std::get<uint16_t>(d);
  }
  // Both sizes are needed. With one of them the command succeeds and resizes nothing, though a bad
  // value has already been refused above.
  if (!x || !y) co_return cc_ok();
  const auto target = listed_target(args);
  if (target && !c.windows.contains(*target)) co_return cc_ok();
  // Without a target nullopt is passed on and cc_resize picks what to resize. An empty string
  // means it worked.
  std::string refusal = co_await cc_resize(c, target, *x, *y);
  co_return refusal.empty() ? cc_ok() : cc_fail(std::move(refusal));
}

}  // namespace

// Tries the named keys first, then a control form, then a meta form, and otherwise returns the
// word unchanged, so ordinary text needs no quoting or flag.
std::string key_name_bytes(std::string_view word) {
  // Built once on first use. The views point at string literals, which live as long as the
  // program.
  static const std::map<std::string_view, std::string_view> keys = {
      {"Enter", "\r"},        {"KPEnter", "\r"},      {"Tab", "\t"},          {"BTab", "\x1b[Z"},
      {"Space", " "},         {"Escape", "\x1b"},     {"BSpace", "\x7f"},     {"Up", "\x1b[A"},
      {"Down", "\x1b[B"},     {"Right", "\x1b[C"},    {"Left", "\x1b[D"},     {"Home", "\x1b[H"},
      {"End", "\x1b[F"},      {"IC", "\x1b[2~"},      {"DC", "\x1b[3~"},      {"PPage", "\x1b[5~"},
      {"PageUp", "\x1b[5~"},  {"NPage", "\x1b[6~"},   {"PageDown", "\x1b[6~"}, {"F1", "\x1bOP"},
      {"F2", "\x1bOQ"},       {"F3", "\x1bOR"},       {"F4", "\x1bOS"},       {"F5", "\x1b[15~"},
      {"F6", "\x1b[17~"},     {"F7", "\x1b[18~"},     {"F8", "\x1b[19~"},     {"F9", "\x1b[20~"},
      {"F10", "\x1b[21~"},    {"F11", "\x1b[23~"},    {"F12", "\x1b[24~"},
  };
  if (auto it = keys.find(word); it != keys.end()) return std::string(it->second);
  std::string_view ctl;
  if (word.starts_with("C-")) ctl = word.substr(2);
  else if (word.starts_with("^")) ctl = word.substr(1);
  if (ctl.size() == 1) {
    char ch = ctl[0];
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    // For "C-c" the letter is raised to 'C', 0x43, and 0x43 - 0x40 gives 0x03. "C-@" gives a zero
    // byte, hence the constructor that takes a count. "C-1" is outside the range and ends up typed
    // as the three characters it is.
    if (ch >= 0x40 && ch <= 0x5F) return std::string(1, char(ch - 0x40));
    if (ch == '?') return "\x7f";
  }
  // Recursion lets the prefixes stack: "M-C-a" is ESC followed by 0x01. Each step removes two
  // characters, so it ends; a bare "M-" gives ESC alone.
  if (word.size() >= 2 && word.starts_with("M-")) return "\x1b" + key_name_bytes(word.substr(2));
  return std::string(word);
}

// Skips from ESC [ through the first ASCII letter, so "\x1b[1;31mred" leaves "red". A sequence
// with no letter after it takes the rest of the text with it. An ESC not followed by [ is kept.
std::string strip_csi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && !((s[j] >= 'A' && s[j] <= 'Z') || (s[j] >= 'a' && s[j] <= 'z'))) ++j;
      // Lands on the final letter, and the loop's own increment steps past it. At the end of the
      // text this only ends the loop.
      i = j;
      continue;
    }
    out += s[i];
  }
  return out;
}

namespace {

CommandResult send_keys(ControlClient& c, const CommandArgs& args) {
  const auto pane = resolve_target_pane(c, args);
  if (!pane) return cc_fail("no target");
  // Stays valid down to the send at the end, because this function is no coroutine and nothing in
  // between changes the map.
  auto it = c.windows.find(*pane);
  if (it == c.windows.end()) return cc_fail(fmt::format("can't find pane: %{}", *pane));
  std::string bytes;
  // Wins over `-l` when both are given. Words that are not a hex value up to FF are skipped, so
  // "1b 5b 41 zz" sends ESC [ A.
  if (args.flag('H')) {
    for (const auto& w : args.positionals)
      if (auto b = base::parse_hex(w, 0xFF)) bytes += char(*b);
  } else if (args.flag('l')) {
    // Words are taken as they stand, key names included, and joined by single spaces.
    for (size_t i = 0; i < args.positionals.size(); ++i) {
      if (i) bytes += ' ';
      bytes += args.positionals[i];
    }
  } else {
    for (const auto& w : args.positionals) {
      // A code point rather than a byte: 0xe9 is sent as the UTF-8 bytes C3 A9. Surrogates, values
      // above 0x10FFFF and bad digits fail the test and drop to key_name_bytes, which types the
      // word literally.
      if (w.size() > 2 && (w.starts_with("0x") || w.starts_with("0X"))) {
        if (auto v = base::parse_hex(std::string_view(w).substr(2), 0xFFFFFFFF);
            v && *v <= 0x10FFFF && !(*v >= 0xD800 && *v <= 0xDFFF)) {
          base::append_utf8(char32_t(*v), bytes);
          continue;
        }
      }
      bytes += key_name_bytes(w);
    }
  }
  uint64_t repeat = 1;
  if (auto n = cc_arg_value(args, 'N')) {
    const auto r = parse_decimal(*n);
    if (!r) return cc_fail("repeat count invalid");
    if (*r < 1) return cc_fail("repeat count too small");
    if (*r > UINT32_MAX) return cc_fail("repeat count too large");
    repeat = *r;
  }
  // A repeat of nothing is nothing. The count is the client's to choose,
  // the work is not: a count far beyond any real typing is cut at what one
  // input line could carry, before anything is built.
  if (bytes.empty()) return cc_ok();
  // Bytes is not empty here, so the division is defined. With a limit of 100 and 30 bytes at most
  // 3 repeats remain. The inner max keeps one repeat for input that is longer than the limit by
  // itself.
  repeat = std::min<uint64_t>(repeat, std::max<uint64_t>(1, cc_max_line_bytes / bytes.size()));
  std::vector<uint8_t> out;
  out.reserve(repeat * bytes.size());
  for (uint64_t i = 0; i < repeat; ++i) out.insert(out.end(), bytes.begin(), bytes.end());
  // Typing at a join request shown on this pane answers it, never the
  // session. Only a key sent on its own counts, and not while the box is
  // new: typing meant for the session must not grant a sandbox.
  if (c.modal_window == *pane && !c.modal.joins.empty()) {
    const bool settled = std::chrono::steady_clock::now() - c.modal_since >= cc_prompt_grace;
    // Taken after repeating, so `-N 2 y` or "yes" is no answer. The zero byte stands for "no
    // single key" and matches none of the four letters.
    const char key = out.size() == 1 ? char(out[0]) : '\0';
    if (settled && c.context && c.context->approvals && (key == 'y' || key == 'Y' || key == 'n' || key == 'N')) {
      // Only the first waiting request is answered; the others need a key of their own.
      const uint64_t id = c.modal.joins.front().request_id;
      const bool allow = key == 'y' || key == 'Y';
      // Its resolved event takes the box down (or shows the next request).
      if (c.context->approvals->resolve(id, allow, c.label))
        base::log::info(log_target::cc, "cc {}: join request {} {}", c.label, id, allow ? "approved" : "denied");
    }
    // Reached for other keys and for keys typed too early as well: while a request is shown on
    // this pane nothing typed at it reaches the session, and the client still gets a plain
    // success.
    return cc_ok();
  }
  (void)it->second.session.sender.send(command::Input{std::move(out), c.client_id});
  return cc_ok();
}

// Splits at 'x' or ',' and drops pieces that are no number, so "70,21" gives {70, 21} and "90x"
// gives {90}. The caller acts on exactly two numbers and ignores other counts. The index runs to
// text.size() so that the end closes the last piece.
std::vector<uint64_t> size_pieces(std::string_view text) {
  std::vector<uint64_t> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != 'x' && text[i] != ',') continue;
    if (auto v = parse_decimal(text.substr(start, i - start))) out.push_back(*v);
    start = i + 1;
  }
  return out;
}

// The options are handled one after the other, `-B` last, so an error can follow changes that stay
// in force: `-f pause-after=1 -B x:y` sets the pause and then fails.
asio::awaitable<CommandResult> refresh_client(ControlClient& c, const CommandArgs& args) {
  // After the items are read, both shared values are rewritten from pause_after even if none of
  // the items mentioned it. They are reached through pointers, so output code that reads them sees
  // the change at once, for panes already attached too.
  if (auto f = cc_arg_value(args, 'f')) {
    std::string_view items = *f;
    size_t start = 0;
    for (size_t i = 0; i <= items.size(); ++i) {
      if (i < items.size() && items[i] != ',') continue;
      const std::string_view item = items.substr(start, i - start);
      start = i + 1;
      // Other client flags, such as no-output, are passed over without an error.
      if (!item.starts_with("pause-after=")) continue;
      // 12 is the length of "pause-after=". Zero, text that is no number and values past 32 bits
      // switch the pause off.
      auto v = parse_decimal(item.substr(12), UINT32_MAX);
      if (v && *v > 0) c.pause_after = uint32_t(*v);
      else c.pause_after.reset();
    }
    *c.extended_output = c.pause_after.has_value();
    *c.pause_age = c.pause_after.value_or(0);
  }
  // Kept until the end, so that a resize refused for lack of room does not keep a `-A` in the same
  // command from being applied.
  std::string refusal;
  if (auto value = cc_arg_value(args, 'C')) {
    std::string_view v = *value;
    std::optional<TargetKind> target;
    // "@3:90x20" sizes one window; without a colon the size is the client's.
    if (auto colon = v.find(':'); colon != std::string_view::npos) {
      target = parse_target(v.substr(0, colon));
      v = v.substr(colon + 1);
    }
    auto pieces = size_pieces(v);
    // As tmux: a size no window can have is refused; one the screen
    // cannot hold is clamped.
    if (pieces.size() == 2 && (pieces[0] < 1 || pieces[1] < 1 || pieces[0] > window_maximum ||
                               pieces[1] > window_maximum))
      co_return cc_fail("size too small or too big");
    if (pieces.size() == 2) {
      // The casts lose nothing, as both numbers were found to lie between 1 and 10000.
      const uint16_t cols = clamp_cols(uint16_t(pieces[0])), rows = clamp_rows(uint16_t(pieces[1]));
      const auto window = target ? target_window(*target) : std::nullopt;
      // Remembered even if the resize below is refused; new_window starts later sessions at this
      // size. A target that names no window counts as none.
      if (!window) c.size = std::pair{cols, rows};
      if (!window || c.windows.contains(*window)) refusal = co_await cc_resize(c, window, cols, rows);
    }
  }
  if (auto value = cc_arg_value(args, 'A')) {
    std::string_view v = *value;
    const size_t colon = v.find(':');
    // Without a colon the whole value is the target and the action is empty, which does nothing.
    const auto target = parse_target(v.substr(0, colon));
    const std::string_view action = colon == std::string_view::npos ? std::string_view() : v.substr(colon + 1);
    // Only a pane target such as %3 is acted on; other kinds and unknown actions are ignored
    // without an error.
    if (auto* p = std::get_if<target_kind::Pane>(&target)) {
      if (action == "on" || action == "continue") cc_resume_pane(c, p->id);
      else if (action == "off" || action == "pause") cc_pause_pane(c, p->id);
    }
  }
  // The flag is in the values when something follows it and a bare flag otherwise, so both places
  // are checked.
  if (args.values.contains('B') || args.flag('B')) co_return cc_fail("subscriptions are not supported");
  co_return refusal.empty() ? cc_ok() : cc_fail(std::move(refusal));
}

// A line of `-S` or `-E`, from the screen's top row (negative into the
// history), in the range tmux takes (INT_MIN to SHRT_MAX).
std::optional<int64_t> capture_line(std::string_view text) {
  const bool back = text.starts_with('-');
  if (back) text.remove_prefix(1);
  // The minus is already removed, so "-+5" would leave "+5" for parse_decimal; it is refused here
  // whatever that would make of it.
  if (back && text.starts_with('+')) return std::nullopt;
  // The limit goes by sign: 2147483648 going back, 32767 going forward. The 64-bit result holds
  // the negated limit without overflow.
  const auto n = parse_decimal(text, back ? uint64_t{1} << 31 : 32767);
  if (!n) return std::nullopt;
  return back ? -int64_t(*n) : int64_t(*n);
}

asio::awaitable<CommandResult> capture_pane(ControlClient& c, const CommandArgs& args) {
  const auto pane = resolve_target_pane(c, args);
  if (!pane) co_return cc_fail("no target");
  // Turns a missing window and a failed capture into empty successes. Having no target at all is
  // an error even so.
  const bool quiet = args.flag('q');
  auto it = c.windows.find(*pane);
  if (it == c.windows.end()) co_return quiet ? cc_ok() : cc_fail(fmt::format("can't find pane: %{}", *pane));
  // Answers from the text in the pane's state and ignores the range and the screen. If the state
  // does not arrive the reply is empty, not an error.
  if (args.flag('P')) {
    auto state = co_await cc_request(c, *pane);
    const std::string raw = state ? state->text : std::string();
    std::string body;
    if (args.flag('C')) escape_output({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()}, body);
    else body = lossy_utf8(raw);
    co_return cc_ok(std::move(body));
  }
  // "-" is the history's start or the screen's end; a number tmux would
  // refuse stands for the screen's top row (-S) or its last row (-E).
  CaptureRange range;
  // `-S -5` starts five lines into the history, `-S abc` at row 0, and `-S -` leaves the start
  // open.
  if (auto s = cc_arg_value(args, 'S'))
    range.first = *s == "-" ? std::nullopt : std::optional(capture_line(*s).value_or(0));
  if (auto e = cc_arg_value(args, 'E'); e && *e != "-") range.last = capture_line(*e);
  auto [tx, rx] = base::oneshot<std::vector<uint8_t>>();
  std::optional<std::vector<uint8_t>> screen;
  // The iterator was found without a suspension since, so it is still valid. When the send fails
  // there is no wait and the screen stays empty.
  if (it->second.session.sender.send(command::Capture{range, args.flag('a'), std::move(tx)})) {
    asio::steady_timer timer(c.executor, capture_wait);
    // Whichever finishes first cancels the other; index 0 is the session's answer. as_tuple makes
    // the timer report its error as a value instead of throwing.
    auto r = co_await (rx.recv() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) screen = std::get<0>(std::move(r));
  }
  if (!screen) co_return quiet ? cc_ok() : cc_fail("capture failed");
  std::string body;
  // Escapes the bytes as they came, before the filter below, so control bytes show up escaped
  // instead of being dropped.
  if (args.flag('C')) {
    escape_output(*screen, body);
    co_return cc_ok(std::move(body));
  }
  std::vector<uint8_t> kept;
  kept.reserve(screen->size());
  // Drops control bytes such as the carriage return but keeps tab, line feed and ESC. ESC has to
  // survive this step, because strip_csi finds sequences by it and `-e` sends them on.
  for (uint8_t b : *screen)
    if (b >= 0x20 || b == 0x09 || b == 0x0A || b == 0x1B) kept.push_back(b);
  body = lossy_utf8(kept);
  if (!args.flag('e')) body = strip_csi(body);
  co_return cc_ok(std::move(body));
}

}  // namespace

namespace {

// A command as its handler sees it: its words and, on demand, its
// arguments parsed with the flags that take a value.
struct Call {
  // Borrowed, not copied: the vector must outlive the handler, across its suspensions too.
  const std::vector<std::string>& words;
  std::string_view letters;
  // Parses afresh on each call, so a handler that needs the result across a suspension has to hold
  // it.
  CommandArgs args() const { return parse_cc_args(rest(words), letters); }
};

enum class ReadOnly : uint8_t { Refused, Allowed };

// Entries are built by with_args and with_words, which set one of the two pointers and leave the
// other null; run_cc_command relies on that when it calls the second without testing it.
struct CcCommand {
  std::string_view names;    // the name and its aliases, space-separated
  std::string_view letters;  // the flags that take a value
  ReadOnly read_only;        // from a read-only client
  // One of the two: answered at once, or after a wait.
  CommandResult (*now)(ControlClient&, const Call&);
  asio::awaitable<CommandResult> (*waits)(ControlClient&, const Call&);
};

// One instance per handler, which gives handlers with parsed arguments the single pointer type the
// table holds. The temporary arguments live until the call returns, which is enough for a handler
// that never suspends.
template <auto F>
CommandResult now_with_args(ControlClient& c, const Call& call) {
  return F(c, call.args());
}
// A coroutine itself: the arguments must live as long as the handler runs.
template <auto F>
asio::awaitable<CommandResult> waits_with_args(ControlClient& c, const Call& call) {
  const CommandArgs args = call.args();
  co_return co_await F(c, args);
}

// A command whose handler takes its parsed arguments.
template <auto F>
constexpr CcCommand with_args(std::string_view names, std::string_view letters, ReadOnly read_only) {
  // Chosen by the handler's return type, so turning a plain handler into a coroutine needs no
  // change in the table.
  if constexpr (std::is_same_v<decltype(F(std::declval<ControlClient&>(), std::declval<const CommandArgs&>())),
                               asio::awaitable<CommandResult>>)
    return {names, letters, read_only, nullptr, &waits_with_args<F>};
  else
    return {names, letters, read_only, &now_with_args<F>, nullptr};
}

// A command answered from its words alone.
constexpr CcCommand with_words(std::string_view names, CommandResult (*f)(ControlClient&, const Call&),
                               ReadOnly read_only) {
  // No letters, since these handlers read call.words directly and leave any parsing to the
  // functions they call.
  return {names, {}, read_only, f, nullptr};
}

// Capped as a window's title is: formats repeat it.
CommandResult rename_session(ControlClient& c, const Call& call) {
  // The last word is the name, so `rename-session -t x new name` gives "name". It is stored for
  // this client only, which fits the command being open to read-only clients.
  c.session_name = base::cut_utf8(call.words.back(), max_session_text_bytes);
  return cc_ok();
}
CommandResult show_options(ControlClient& c, const Call& call) { return cc_show_options(c, rest(call.words)); }
CommandResult set_option(ControlClient& c, const Call& call) { return cc_set_option(c, rest(call.words)); }
CommandResult detach_client(ControlClient& c, const Call&) {
  cc_request_detach(c, "detached");
  return cc_ok();
}
// For commands that have nothing to do here: they succeed without looking at their arguments, so
// `has-session -t nosuch` succeeds too.
CommandResult accepted(ControlClient&, const Call&) { return cc_ok(); }
CommandResult no_buffers(ControlClient&, const Call&) { return cc_fail("no buffers"); }
// Repeats the name as it was typed, so an alias comes back as the alias.
CommandResult one_session(ControlClient&, const Call& call) {
  return cc_fail(fmt::format("{}: ferrowlight serves one session", call.words.front()));
}
CommandResult not_supported(ControlClient&, const Call& call) {
  return cc_fail(fmt::format("{}: not supported by ferrowlight", call.words.front()));
}
CommandResult single_pane(ControlClient&, const Call&) {
  return cc_fail("ferrowlight sessions have a single pane; use new-window");
}

// Every command the interpreter knows, and whether a read-only client may
// run it.
constexpr CcCommand cc_commands[] = {
    with_args<list_sessions>("list-sessions ls", "F", ReadOnly::Allowed),
    with_args<list_windows>("list-windows lsw", "Ft", ReadOnly::Allowed),
    with_args<list_panes>("list-panes lsp", "Ft", ReadOnly::Allowed),
    with_args<list_clients>("list-clients lsc", "Ft", ReadOnly::Allowed),
    with_args<display_message>("display-message display", "tFc", ReadOnly::Allowed),
    with_args<capture_pane>("capture-pane capturep", "tSEb", ReadOnly::Allowed),
    with_args<send_keys>("send-keys send", "tN", ReadOnly::Refused),
    with_args<new_window>("new-window neww", "tcnFe", ReadOnly::Refused),
    with_args<select_window>("select-window selectw", "t", ReadOnly::Allowed),
    with_args<rename_window>("rename-window renamew", "t", ReadOnly::Refused),
    with_words("rename-session rename", rename_session, ReadOnly::Allowed),
    with_args<kill_window>("kill-window killw kill-pane killp unlink-window unlinkw", "t", ReadOnly::Refused),
    with_args<resize_window>("resize-window resizew", "txy", ReadOnly::Allowed),
    with_args<refresh_client>("refresh-client refresh", "fCABlrt", ReadOnly::Allowed),
    with_words("show-options show-option show show-window-options showw", show_options, ReadOnly::Allowed),
    with_words("set-option set set-window-option setw", set_option, ReadOnly::Allowed),
    with_words("detach-client detach", detach_client, ReadOnly::Allowed),
    with_words("has-session has select-pane selectp resize-pane resizep list-keys lsk copy-mode clear-history "
               "clearhist kill-pane-all",
               accepted, ReadOnly::Allowed),
    with_words("set-buffer setb show-buffer showb load-buffer loadb paste-buffer pasteb list-buffers lsb", no_buffers,
               ReadOnly::Allowed),
    with_words("new-session new attach-session attach kill-session kill-server", one_session, ReadOnly::Allowed),
    with_words("swap-pane swapp swap-window swapw move-pane movep move-window movew link-window linkw join-pane joinp "
               "break-pane breakp select-layout selectl",
               not_supported, ReadOnly::Allowed),
    with_words("split-window splitw", single_pane, ReadOnly::Allowed),
};

// Compares whole words, so "kill" does not match "killw". In "list-sessions ls" the first word
// ends at 13 and the next starts at 14; after the last word start passes names.size() and the loop
// ends.
bool names_include(std::string_view names, std::string_view name) {
  for (size_t start = 0; start <= names.size();) {
    size_t end = names.find(' ', start);
    if (end == std::string_view::npos) end = names.size();
    if (names.substr(start, end - start) == name) return true;
    start = end + 1;
  }
  return false;
}

// The pointer leads into the constant table and stays valid for the whole run; null means no entry
// has that name.
const CcCommand* find_cc_command(std::string_view name) {
  for (const auto& command : cc_commands)
    if (names_include(command.names, name)) return &command;
  return nullptr;
}

}  // namespace

// There must be at least one word. Both references are used after suspensions, so the caller has
// to keep words and client alive until the coroutine is done.
asio::awaitable<CommandResult> run_cc_command(const std::vector<std::string>& words, ControlClient& c) {
  const std::string& name = words.front();
  const CcCommand* command = find_cc_command(name);
  if (!command) co_return cc_fail(fmt::format("unknown command: {}", name));
  // Checked before the arguments are parsed, so a refused client learns nothing about whether its
  // target exists. An unknown command is reported as unknown even to a read-only client.
  if (command->read_only == ReadOnly::Refused && c.read_only) co_return cc_fail("read-only client");
  // Lives in this coroutine's frame, so the reference given to a waiting handler holds until it
  // finishes.
  const Call call{words, command->letters};
  // Set when a format grows past its budget, which turns the whole reply into an error. Other
  // exceptions are not caught here and go to the caller.
  std::optional<std::string> over;
  try {
    if (command->now) co_return command->now(c, call);
    co_return co_await command->waits(c, call);
  } catch (const FormatOverBudget& e) {
    over = e.what();
  }
  co_return cc_fail(*over);
}

}  // namespace zezozuzizovu
