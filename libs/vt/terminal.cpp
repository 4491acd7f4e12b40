/*
 * Implements the interface functions around Terminal and the memory accounting that all terminals
 * of the process share. A write or resize first calls open_budget, which sets how large the
 * history may become, and afterwards settle_budget, which counts what was really made and drops
 * old history if needed. Bookings are a second, separate account: they record full screen sizes
 * per booker and never change counted_bytes. The destructor gives back both. The atomics carry the
 * count, while a mutex guards the map of bookings.
 */
#include "vt/terminal.hpp"

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstring>
#include <locale.h>
#include <mutex>
#include <new>
#include <unordered_map>

namespace vt {

using detail::Row;

namespace {

uint16_t clamp_size(uint16_t v, uint16_t max) { return v > max ? max : v; }

// A budget of 0 means no limit.
std::atomic<uint64_t> budget_bytes{0};
// Can pass the budget, since settle_budget and forced text counts add without asking.
std::atomic<uint64_t> counted_bytes{0};

// Takes `n` bytes of the budget, unless that would pass it.
bool reserve_budget(uint64_t n) {
  // Comparing n with budget - used avoids an overflow in used + n, and testing used > budget first
  // keeps that subtraction from wrapping. With a budget of 100 and 90 used, 10 fits and 11 does
  // not. A failed exchange reloads used, so the check runs again on the new count.
  uint64_t used = counted_bytes.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t budget = budget_bytes.load(std::memory_order_relaxed);
    if (budget != 0 && (used > budget || n > budget - used)) return false;
    if (counted_bytes.compare_exchange_weak(used, used + n, std::memory_order_relaxed)) return true;
  }
}

void release_budget(uint64_t n) { counted_bytes.fetch_sub(n, std::memory_order_relaxed); }

// The part of the budget one terminal's history may take at most.
constexpr uint64_t history_share = 4;

// What each booker's screens book at their full size; bookers with none
// are not kept.
std::mutex booked_mu;
// Each value is the sum of the booked bytes of the terminals under that booker. Booker 0 means
// none and has no entry.
std::unordered_map<uint64_t, uint64_t> booked_bytes;

// Moves `t`'s booking to `booker` at `bytes`; past the share only with `force`.
bool move_booking(Terminal& t, uint64_t booker, uint64_t bytes, bool force) {
  const uint64_t budget = budget_bytes.load(std::memory_order_relaxed);
  const uint64_t share = budget / booked_share_divisor;
  std::lock_guard lk(booked_mu);
  if (!force && budget != 0) {
    if (bytes > share) return false;
    if (booker != 0) {
      const auto it = booked_bytes.find(booker);
      uint64_t held = it == booked_bytes.end() ? 0 : it->second;
      // The terminal's own old booking is replaced, so it must not count against the new one. With
      // a share of 100 and 90 held, 30 of them its own, up to 40 fit. The min below covers a
      // booker that forced bookings took past the share.
      if (t.booker == booker) held -= t.booked;
      if (bytes > share - std::min(held, share)) return false;
    }
  }
  // Reached only once the new booking is accepted, so a refusal leaves the old one in place.
  if (t.booker != 0) {
    auto it = booked_bytes.find(t.booker);
    if (it != booked_bytes.end() && (it->second -= std::min(it->second, t.booked)) == 0) booked_bytes.erase(it);
  }
  t.booker = booker;
  t.booked = bytes;
  if (booker != 0) booked_bytes[booker] += bytes;
  return true;
}

// Whether `n` more bytes would fit now, taking nothing.
bool room_for(uint64_t n) {
  const uint64_t budget = budget_bytes.load(std::memory_order_relaxed);
  const uint64_t used = counted_bytes.load(std::memory_order_relaxed);
  return budget == 0 || (used <= budget && n <= budget - used);
}

// Character widths come from the C library's UTF-8 tables; the locale is
// switched for this thread only, for the length of a write.
locale_t utf8_locale() {
  // Made once and kept for the life of the process. If neither locale exists this stays null, and
  // terminal_vt_write leaves the thread's locale alone.
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (!l) l = ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", nullptr);
    return l;
  }();
  return loc;
}

}  // namespace

uint32_t detail::Modes::bits(bool origin) const {
  // A flag's index is its bit, so autowrap at index 2 gives 4. The order must match from_bits, and
  // a new flag belongs at the end, or the bits of existing ones would move. Origin is passed in
  // because it is kept with the cursor, and cursor_visible is not part of the bits.
  const bool flags[] = {cursor_keys, origin,     autowrap,  keypad,     insert,
                        mouse_standard, mouse_button, mouse_any, focus,  mouse_utf8,
                        mouse_sgr,   bracketed_paste, newline, mouse_urxvt, lr_margins, cursor_blink};
  uint32_t out = 0;
  for (size_t i = 0; i < std::size(flags); ++i) out |= uint32_t{flags[i]} << i;
  return out;
}

detail::Modes detail::Modes::from_bits(uint32_t bits, bool& origin) {
  Modes m;
  bool* flags[] = {&m.cursor_keys, &origin,     &m.autowrap,  &m.keypad,     &m.insert,
                   &m.mouse_standard, &m.mouse_button, &m.mouse_any, &m.focus, &m.mouse_utf8,
                   &m.mouse_sgr,   &m.bracketed_paste, &m.newline, &m.mouse_urxvt, &m.lr_margins,
                   &m.cursor_blink};
  // Bits past the list are ignored, and an absent bit clears its flag. Fields outside the list
  // keep their defaults.
  for (size_t i = 0; i < std::size(flags); ++i) *flags[i] = (bits >> i) & 1;
  return m;
}

// The ends of the region are exclusive: a terminal of 16 columns and 6 rows starts with right 16
// and bottom 6.
Terminal::Terminal(uint16_t c, uint16_t r) : cols(c), rows(r), bottom(r), right(c) {
  Row blank;
  blank.cells.resize(cols);
  blank.used = 0;
  primary.assign(rows, blank);
  alt.assign(rows, blank);
  dirty.assign(rows, 1);
  reset_tabs(0);
  for (int i = 0; i < 256; ++i) palette[i] = detail::default_palette(i);
}

Terminal::~Terminal() {
  release_budget(budget_screen + budget_history + budget_texts);
  // Forced, so that taking the booking off cannot be refused.
  move_booking(*this, 0, 0, true);
}

// Takes the new total, not the change: going from 100 to 160 counts 60 more and cuts a
// history_room of 200 to 140. A refusal leaves the old total standing; force counts past the
// budget.
bool Terminal::count_texts(uint64_t now, bool force) {
  if (now > budget_texts) {
    const uint64_t more = now - budget_texts;
    if (force)
      counted_bytes.fetch_add(more, std::memory_order_relaxed);
    else if (!reserve_budget(more))
      return false;
    // What the history may still take this write shrinks by as much.
    if (history_room != UINT64_MAX) history_room = history_room > more ? history_room - more : 0;
  } else if (now < budget_texts) {
    release_budget(budget_texts - now);
  }
  budget_texts = now;
  return true;
}

void Terminal::open_budget() {
  const uint64_t budget = budget_bytes.load(std::memory_order_relaxed);
  if (budget == 0) {
    history_room = UINT64_MAX;
    return;
  }
  // history_room is a total size, not an increase. With a budget of 400, 250 used and a history of
  // 50, the free 150 would allow 200, but the share caps it at 100. The outer max keeps the room
  // from falling below what the history already holds.
  const uint64_t used = counted_bytes.load(std::memory_order_relaxed);
  // No one history takes more than a share of the budget, so that others
  // still find room for their screens.
  history_room = std::max(budget_history, std::min(budget_history + (budget > used ? budget - used : 0),
                                                   budget / history_share));
}

// Rows are counted once made, whatever the budget: the program's output is
// on them. Past the budget, this terminal's own oldest history makes room;
// another's is never touched.
void Terminal::settle_budget(bool make_room) {
  const uint64_t made = screen_made();
  // What this terminal grew by since it last settled: all it may give back.
  const uint64_t grew =
      (made > budget_screen ? made - budget_screen : 0) +
      (history.bytes() > budget_history ? history.bytes() - budget_history : 0);
  if (made > budget_screen)
    counted_bytes.fetch_add(made - budget_screen, std::memory_order_relaxed);
  else if (made < budget_screen)
    release_budget(budget_screen - made);
  budget_screen = made;
  const uint64_t budget = budget_bytes.load(std::memory_order_relaxed);
  if (budget != 0 && make_room) {
    // The count still holds the old history size, so that is swapped for the present one. Say this
    // gives 130 on a budget of 100 and the terminal grew by 25: over is 25, not 30, and a history
    // of 60 is cut to 35 or less. A terminal that did not grow gives up nothing.
    const uint64_t used = counted_bytes.load(std::memory_order_relaxed) - budget_history + history.bytes();
    if (used > budget) {
      const uint64_t over = std::min(used - budget, grew);
      const uint64_t keep = history.bytes() > over ? history.bytes() - over : 0;
      while (!history.empty() && history.bytes() > keep) history.pop_front();
    }
  }
  // Read again after the trimming, so only the rows that remain are counted.
  const uint64_t now = history.bytes();
  if (now > budget_history)
    counted_bytes.fetch_add(now - budget_history, std::memory_order_relaxed);
  else if (now < budget_history)
    release_budget(budget_history - now);
  budget_history = now;
}

uint64_t Terminal::screen_made() const {
  // Covers the row records of both screens. The cells are added by capacity, which is the memory
  // they really hold.
  uint64_t n = 2 * uint64_t{rows} * sizeof(Row);
  for (const auto* scr : {&primary, &alt})
    for (const auto& row : *scr) n += row.cells.capacity() * sizeof(detail::GridCell);
  return n;
}

// ---------------------------------------------------------------- interface

void set_memory_budget(uint64_t bytes) { budget_bytes.store(bytes, std::memory_order_relaxed); }
uint64_t memory_budget() { return budget_bytes.load(std::memory_order_relaxed); }
uint64_t memory_counted() { return counted_bytes.load(std::memory_order_relaxed); }

// The upper bound for both screens. Clamping first gives the size that a terminal would really
// get, and the 64-bit casts keep the product from overflowing.
uint64_t screen_bytes(uint16_t cols, uint16_t rows) {
  cols = clamp_size(cols, max_cols);
  rows = clamp_size(rows, max_rows);
  return 2 * uint64_t{rows} * (uint64_t{cols} * sizeof(detail::GridCell) + sizeof(Row));
}

bool terminal_book(Terminal* t, uint64_t booker, uint16_t cols, uint16_t rows, bool force) {
  if (!t) return false;
  return move_booking(*t, booker, screen_bytes(cols, rows), force);
}

uint64_t terminal_booker(const Terminal* t) { return t ? t->booker : 0; }

uint64_t booked_by(uint64_t booker) {
  std::lock_guard lk(booked_mu);
  const auto it = booked_bytes.find(booker);
  return it == booked_bytes.end() ? 0 : it->second;
}

// Without a budget this is 0, but move_booking then sets no limit at all.
uint64_t booked_share() { return budget_bytes.load(std::memory_order_relaxed) / booked_share_divisor; }

const char* result_text(int result) {
  switch (result) {
    case SUCCESS: return "success";
    case OUT_OF_MEMORY: return "out of memory";
    case INVALID_VALUE: return "invalid value";
    case OUT_OF_SPACE: return "out of space";
    case NO_VALUE: return "no value";
    case LIMIT_EXCEEDED: return "limit exceeded";
    case CALLBACK_IO: return "callback i/o error";
    default: return "unknown error";
  }
}

int terminal_new(Terminal** out, uint16_t cols, uint16_t rows) { return detail::new_terminal(out, cols, rows, true); }

int detail::new_terminal(Terminal** out, uint16_t cols, uint16_t rows, bool within_budget) {
  // Past this check, *out is null on each failure, so the caller never sees a stale pointer.
  if (!out) return INVALID_VALUE;
  *out = nullptr;
  if (cols == 0 || rows == 0) return INVALID_VALUE;
  // A new screen needs room for all its rows now, but counts only those it
  // makes: idle screens book nothing.
  if (within_budget && !room_for(screen_bytes(cols, rows))) return LIMIT_EXCEEDED;
  try {
    *out = new Terminal(clamp_size(cols, max_cols), clamp_size(rows, max_rows));
  } catch (const std::bad_alloc&) {
    return OUT_OF_MEMORY;
  }
  (*out)->settle_budget();
  return SUCCESS;
}

void terminal_free(Terminal* terminal) { delete terminal; }

int terminal_vt_write(Terminal* t, const uint8_t* data, size_t len) {
  if (!t || (!data && len)) return INVALID_VALUE;
  // Refuses a nested call on the same terminal, for example from a callback, while the parser is
  // in the middle of its input.
  if (t->in_write) return INVALID_VALUE;
  t->in_write = true;
  t->open_budget();
  int rc = SUCCESS;
  locale_t loc = utf8_locale();
  locale_t old = loc ? ::uselocale(loc) : nullptr;
  try {
    t->parser.write(data, len);
  } catch (const std::bad_alloc&) {
    rc = OUT_OF_MEMORY;
  }
  // Runs after the catch, so the thread gets its own locale back even when memory ran out.
  if (old) ::uselocale(old);
  // Reports an allocation failure that was noted without reaching the catch, and clears it so that
  // the next write starts afresh.
  if (t->failed) {
    t->failed = false;
    rc = OUT_OF_MEMORY;
  }
  t->settle_budget();
  t->in_write = false;
  return rc;
}

int terminal_resize(Terminal* t, uint16_t cols, uint16_t rows, uint32_t cell_width_px, uint32_t cell_height_px) {
  if (!t || cols == 0 || rows == 0) return INVALID_VALUE;
  if (t->in_write) return INVALID_VALUE;
  // A bigger screen needs room for the rows it adds, as a new one does.
  const uint64_t was = screen_bytes(t->cols, t->rows), want = screen_bytes(cols, rows);
  if (want > was && !room_for(want - was)) return LIMIT_EXCEEDED;
  t->open_budget();
  try {
    t->resize(clamp_size(cols, max_cols), clamp_size(rows, max_rows));
  } catch (const std::bad_alloc&) {
    // The resize may have changed rows before it failed, so the count is settled here too. The
    // cell sizes keep their old values.
    t->settle_budget();
    return OUT_OF_MEMORY;
  }
  t->settle_budget();
  t->cell_width_px = cell_width_px;
  t->cell_height_px = cell_height_px;
  return SUCCESS;
}

int terminal_set(Terminal* t, TerminalOption option, const void* value) {
  if (!t) return INVALID_VALUE;
  // For the limits, value points at a number and null picks the default. For the user data and the
  // callbacks, value is itself the pointer to keep.
  const auto* u64 = static_cast<const uint64_t*>(value);
  switch (option) {
    case TERMINAL_OPT_USERDATA:
      t->userdata = const_cast<void*>(value);
      return SUCCESS;
    case TERMINAL_OPT_WRITE_PTY:
      t->on_write_pty = reinterpret_cast<WritePtyFn>(value);
      return SUCCESS;
    case TERMINAL_OPT_BELL:
      t->on_bell = reinterpret_cast<BellFn>(value);
      return SUCCESS;
    case TERMINAL_OPT_TITLE_CHANGED:
      t->on_title = reinterpret_cast<TitleChangedFn>(value);
      return SUCCESS;
    case TERMINAL_OPT_PWD_CHANGED:
      t->on_pwd = reinterpret_cast<PwdChangedFn>(value);
      return SUCCESS;
    case TERMINAL_OPT_SCROLLBACK_BYTES:
      t->history_byte_limit = u64 ? *u64 : default_scrollback_bytes;
      // A lower limit takes effect at once, and settling then returns the freed bytes to the
      // shared count.
      t->trim_history();
      t->settle_budget();
      return SUCCESS;
    case TERMINAL_OPT_SCROLLBACK_ROWS:
      t->history_row_limit = u64 ? *u64 : default_scrollback_rows;
      t->trim_history();
      t->settle_budget();
      return SUCCESS;
    case TERMINAL_OPT_RECORDED_OUTPUT_LIMIT:
      t->parser.set_limit(u64 ? *u64 : default_recorded_output_limit);
      return SUCCESS;
  }
  return INVALID_VALUE;
}

int terminal_get(const Terminal* t, TerminalData key, void* out) {
  if (!t || !out) return INVALID_VALUE;
  switch (key) {
    case TERMINAL_DATA_COLS:
      *static_cast<uint16_t*>(out) = t->cols;
      return SUCCESS;
    case TERMINAL_DATA_ROWS:
      *static_cast<uint16_t*>(out) = t->rows;
      return SUCCESS;
    case TERMINAL_DATA_CURSOR_X:
      *static_cast<uint16_t*>(out) = t->cur.x;
      return SUCCESS;
    case TERMINAL_DATA_CURSOR_Y:
      *static_cast<uint16_t*>(out) = t->cur.y;
      return SUCCESS;
    case TERMINAL_DATA_CURSOR_VISIBLE:
      *static_cast<bool*>(out) = t->modes.cursor_visible;
      return SUCCESS;
    case TERMINAL_DATA_ACTIVE_SCREEN:
      *static_cast<int*>(out) = t->alt_active ? SCREEN_ALTERNATE : SCREEN_PRIMARY;
      return SUCCESS;
    case TERMINAL_DATA_TITLE:
      *static_cast<String*>(out) = {reinterpret_cast<const uint8_t*>(t->title.data()), t->title.size()};
      return SUCCESS;
    case TERMINAL_DATA_PWD:
      if (!t->pwd_set) return NO_VALUE;
      *static_cast<String*>(out) = {reinterpret_cast<const uint8_t*>(t->pwd.data()), t->pwd.size()};
      return SUCCESS;
    case TERMINAL_DATA_PEN_HYPERLINK: {
      auto* g = static_cast<GraphemeBuf*>(out);
      const uint16_t id = t->cur.pen.link;
      std::string_view link = id < t->links.size() && t->links[id] ? std::string_view(*t->links[id]) : std::string_view();
      // Skips what stands before the first semicolon: in id=7;uri it is found at 4 and the rest
      // starts at 5. With no semicolon, npos + 1 wraps to 0 and the whole text stays. An unknown
      // link gives an empty result.
      const std::string_view uri = link.substr(std::min(link.find(';') + 1, link.size()));
      // Set before the size check, so after OUT_OF_SPACE the caller knows how much to provide.
      g->len = uri.size();
      if (uri.size() > g->cap) return OUT_OF_SPACE;
      if (!uri.empty()) std::memcpy(g->ptr, uri.data(), uri.size());
      return SUCCESS;
    }
    case TERMINAL_DATA_SCROLLBACK_ROWS:
      *static_cast<uint64_t*>(out) = t->history.size();
      return SUCCESS;
    case TERMINAL_DATA_MODE: {
      auto* cfg = static_cast<TerminalModeConfig*>(out);
      // The struct goes both ways: the caller fills in the mode number and gets the value back.
      return t->mode(cfg->mode, &cfg->value) ? SUCCESS : INVALID_VALUE;
    }
    case TERMINAL_DATA_PENDING_WRAP:
      *static_cast<bool*>(out) = t->cur.pending_wrap;
      return SUCCESS;
    case TERMINAL_DATA_SCROLL_REGION:
      *static_cast<ScrollRegion*>(out) = {t->top, t->bottom, t->left, t->right};
      return SUCCESS;
    case TERMINAL_DATA_CHARSETS: {
      const detail::CharsetState& c = t->cur.charsets;
      *static_cast<Charsets*>(out) = {{c.g[0], c.g[1], c.g[2], c.g[3]}, c.gl, c.single};
      return SUCCESS;
    }
    case TERMINAL_DATA_TAB_STOP: {
      auto* stop = static_cast<TabStop*>(out);
      if (stop->column >= t->cols) return INVALID_VALUE;
      stop->set = t->tabs[stop->column] != 0;
      return SUCCESS;
    }
    case TERMINAL_DATA_ALT_SAVED_CURSOR: {
      auto* pos = static_cast<SavedPosition*>(out);
      *pos = {t->alt_saved.valid, t->alt_saved.c.x, t->alt_saved.c.y};
      return SUCCESS;
    }
    case TERMINAL_DATA_PALETTE: {
      auto* p = static_cast<Palette*>(out);
      for (int i = 0; i < 256; ++i) {
        p->colors[i] = t->palette[i];
        p->changed[i] = t->palette_changed[i];
      }
      return SUCCESS;
    }
    case TERMINAL_DATA_CURSOR_STYLE:
      *static_cast<int*>(out) = t->cursor_style;
      return SUCCESS;
    case TERMINAL_DATA_PEN:
      *static_cast<PenStyle*>(out) = pen_style(t->cur.pen);
      return SUCCESS;
    case TERMINAL_DATA_SAVED_CURSOR: {
      const detail::Cursor& c = t->saved.c;
      const detail::CharsetState& cs = c.charsets;
      *static_cast<SavedCursorState*>(out) = {t->saved.valid, c.x, c.y, c.pending_wrap, c.origin, pen_style(c.pen),
                                             {{cs.g[0], cs.g[1], cs.g[2], cs.g[3]}, cs.gl, cs.single}};
      return SUCCESS;
    }
  }
  return INVALID_VALUE;
}

int terminal_recorded_text(const Terminal* t, uint8_t* buf, size_t cap, size_t* out_len) {
  // A null buffer with a capacity of 0 is allowed, as a way to ask for the length alone.
  if (!t || !out_len || (!buf && cap)) return INVALID_VALUE;
  std::string_view held = t->parser.held();
  *out_len = held.size();
  if (held.size() > cap) return OUT_OF_SPACE;
  if (!held.empty()) std::memcpy(buf, held.data(), held.size());
  return SUCCESS;
}

}  // namespace vt
