/*
 * Turns a terminal into what a pane's reader asks for: a range of its lines as styled text, or its
 * text together with size, cursor, modes and tab stops. capture_screen formats the terminal
 * through the vt library and lets capture_lines cut the result, while pane_state gathers single
 * queries. The terminal is only read, and failed queries yield defaults or empty results rather
 * than exceptions.
 */
#include "session/pane.hpp"

#include <algorithm>
#include <string>

#include "screen/paint.hpp"

namespace zezozuzizovu {

std::string recorded_text(const vt::Terminal* terminal);

namespace {

// A failed query counts as the primary screen.
bool alternate_active(const vt::Terminal* t) {
  int screen = vt::SCREEN_PRIMARY;
  if (vt::terminal_get(t, vt::TERMINAL_DATA_ACTIVE_SCREEN, &screen) != vt::SUCCESS) return false;
  return screen == vt::SCREEN_ALTERNATE;
}

uint16_t u16_query(const vt::Terminal* t, vt::TerminalData key, uint16_t fallback) {
  uint16_t v = 0;
  return vt::terminal_get(t, key, &v) == vt::SUCCESS ? v : fallback;
}

// False both for a mode that is off and for a failed query.
bool mode(const vt::Terminal* t, uint16_t number) {
  vt::TerminalModeConfig q{number, false};
  return vt::terminal_get(t, vt::TERMINAL_DATA_MODE, &q) == vt::SUCCESS && q.value;
}

}  // namespace

std::string capture_lines(std::string_view text, uint64_t rows, CaptureRange range) {
  std::vector<std::string_view> pieces;
  for (size_t from = 0;;) {
    const size_t lf = text.find('\n', from);
    // Even empty text yields one piece, so `last` can't underflow; a final newline adds an empty
    // line that counts.
    pieces.push_back(text.substr(from, lf == std::string_view::npos ? std::string_view::npos : lf - from));
    if (lf == std::string_view::npos) break;
    from = lf + 1;
  }
  const uint64_t last = pieces.size() - 1;
  const uint64_t history = pieces.size() - std::min<uint64_t>(rows, pieces.size());
  const auto line = [&](std::optional<int64_t> at, uint64_t absent) -> uint64_t {
    if (!at) return absent;
    // The inner min bounds the offset before the addition, so a huge number can't overflow and
    // lands on the last line.
    if (*at >= 0) return std::min(last, history + std::min<uint64_t>(uint64_t(*at), last));
    // Adding 1 before negating keeps the smallest int64_t from overflowing; -1 gives 1.
    const uint64_t back = uint64_t(-(*at + 1)) + 1;
    return back > history ? 0 : history - back;
  };
  uint64_t top = line(range.first, 0), bottom = line(range.last, last);
  if (bottom < top) std::swap(top, bottom);
  std::string out;
  for (uint64_t i = top; i <= bottom; ++i) {
    if (i > top) out += '\n';
    out += pieces[i];
  }
  return out;
}

std::vector<uint8_t> capture_screen(const vt::Terminal* terminal, CaptureRange range, bool alternate) {
  // Only the active screen can be captured; asking for the other one gives an empty result.
  if (alternate_active(terminal) != alternate) return {};
  vt::FormatterTerminalOptions opts = vt::formatter_terminal_options_default();
  opts.emit = vt::FORMAT_VT;
  opts.unwrap = true;
  opts.trim = false;
  opts.extra.palette = false;
  opts.extra.modes = false;
  opts.extra.scrolling_region = false;
  opts.extra.tabstops = false;
  opts.extra.pwd = false;
  opts.extra.keyboard = false;
  opts.extra.screen.style = true;
  opts.extra.screen.cursor = false;
  opts.extra.screen.hyperlink = false;
  opts.extra.screen.protection = false;
  opts.extra.screen.kitty_keyboard = false;
  opts.extra.screen.charsets = false;
  opts.selection = nullptr;
  vt::Formatter* raw = nullptr;
  if (vt::formatter_terminal_new(&raw, terminal, &opts) != vt::SUCCESS) return {};
  vt::FormatterPtr formatter(raw);
  uint8_t* buf = nullptr;
  size_t len = 0;
  if (vt::formatter_format_alloc(formatter.get(), &buf, &len) != vt::SUCCESS) return {};
  const uint16_t rows = u16_query(terminal, vt::TERMINAL_DATA_ROWS, 24);
  // `kept` is a copy of its own, so the formatter's buffer can be freed right after.
  const std::string kept = capture_lines(std::string_view(reinterpret_cast<const char*>(buf), len), rows, range);
  vt::vt_free_buffer(buf, len);
  return {kept.begin(), kept.end()};
}

PaneStateReply pane_state(const vt::Terminal* t) {
  PaneStateReply r;
  r.text = recorded_text(t);
  r.cols = u16_query(t, vt::TERMINAL_DATA_COLS, 0);
  r.rows = u16_query(t, vt::TERMINAL_DATA_ROWS, 0);
  r.cursor_x = u16_query(t, vt::TERMINAL_DATA_CURSOR_X, 0);
  r.cursor_y = u16_query(t, vt::TERMINAL_DATA_CURSOR_Y, 0);
  // Assigning through the base fills only the mode fields and leaves the text, size and cursor set
  // above.
  static_cast<TerminalModes&>(r) = read_terminal_modes(t);
  r.cursor_visible = mode(t, 25);
  // Columns count from 0, so stops at 8 and 16 give "8,16"; a failed width query leaves cols at 0
  // and the list empty.
  for (uint16_t x = 0; x < r.cols; ++x) {
    vt::TabStop stop{x, false};
    if (vt::terminal_get(t, vt::TERMINAL_DATA_TAB_STOP, &stop) == vt::SUCCESS && stop.set) {
      if (!r.tabs.empty()) r.tabs += ',';
      r.tabs += std::to_string(x);
    }
  }
  vt::SavedPosition saved{false, 0, 0};
  // Stays absent when the terminal reports no valid saved position, which keeps that apart from a
  // cursor saved at 0,0.
  if (vt::terminal_get(t, vt::TERMINAL_DATA_ALT_SAVED_CURSOR, &saved) == vt::SUCCESS && saved.valid)
    r.alternate_saved = std::pair{saved.x, saved.y};
  return r;
}

}  // namespace zezozuzizovu
