/*
 * Creates a session's terminal within the daemon's memory budget, sets its history limits and
 * connects its callbacks to the session actor. new_session_terminal allocates the screen and then
 * books it, and the refusal texts turn a refusal of either step into numbers a user can read;
 * resize_session uses the same texts. Once setup_terminal_callbacks has run, bytes the terminal
 * emits go through write_to_pty, as viewer input does, while bell, title and folder changes are
 * appended to the actor's pending_events.
 */
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/decimal.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "proto/text.hpp"
#include "session/actor.hpp"
#include "core/log_targets.hpp"

namespace zezozuzizovu {

std::string vt_error_text(int result) { return vt::result_text(result); }

uint64_t set_session_memory_budget() {
  // Screens and scrollback may take a quarter of the machine: past that a
  // new screen is refused instead of the daemon, and every session with
  // it, being killed for want of memory.
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 when it cannot tell; 4 GiB is then assumed, which makes the budget 1 GiB.
  const uint64_t total = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : uint64_t{4} << 30;
  uint64_t budget = total / 4;
  // A smaller one may be asked for (MiB), never a larger one.
  if (const char* v = std::getenv("FERROWLIGHT_MEMORY_BUDGET_MIB"))
    if (auto mib = base::parse_decimal(v, budget >> 20); mib && *mib > 0) budget = *mib << 20;
  // A missing or unparsable setting, or 0, leaves the quarter in place.
  vt::set_memory_budget(budget);
  return budget;
}

namespace {

constexpr uint64_t mib = 1 << 20;

// A small screen in KiB: rounded up to a MiB it would look like a big one.
std::string screen_needs(uint16_t cols, uint16_t rows) {
  constexpr uint64_t kib = 1 << 10;
  const uint64_t need = vt::screen_bytes(cols, rows);
  // Both units round up, so a need is never understated: 1572864 bytes read as 2 MiB, 500000 bytes
  // as 489 KiB.
  return need >= mib ? fmt::format("{} MiB", (need + mib - 1) / mib) : fmt::format("{} KiB", (need + kib - 1) / kib);
}

}  // namespace

std::string screen_budget_refusal(uint16_t cols, uint16_t rows) {
  return fmt::format(
      "a {}x{} screen needs {}, more than is left of the daemon's memory budget for screens and scrollback "
      "({} of {} MiB in use)",
      cols, rows, screen_needs(cols, rows), (vt::memory_counted() + mib - 1) / mib, vt::memory_budget() / mib);
}

std::string screen_share_refusal(uint16_t cols, uint16_t rows, uint64_t booker) {
  const uint64_t share = vt::booked_share() / mib;
  // With booker 0 the text speaks of a session's share and gives no booked total.
  if (booker == 0)
    return fmt::format("a {}x{} screen needs {}, more than one session's share of the daemon's memory budget ({} MiB)",
                       cols, rows, screen_needs(cols, rows), share);
  return fmt::format(
      "a {}x{} screen needs {}, more than is left of one client's share of the daemon's memory budget "
      "({} of {} MiB booked by this client's screens)",
      cols, rows, screen_needs(cols, rows), (vt::booked_by(booker) + mib - 1) / mib, share);
}

vt::TerminalPtr new_session_terminal(uint16_t cols, uint16_t rows, uint64_t booker) {
  vt::Terminal* raw = nullptr;
  const int r = vt::terminal_new(&raw, cols, rows);
  if (r == vt::LIMIT_EXCEEDED) throw base::Error(screen_budget_refusal(cols, rows));
  if (r != vt::SUCCESS) throw base::Error({"Terminal::new", vt_error_text(r)});
  // Owned before the booking is tried, so the throw on a refused booking also releases the
  // terminal.
  vt::TerminalPtr terminal(raw);
  if (!vt::terminal_book(raw, booker, cols, rows)) throw base::Error(screen_share_refusal(cols, rows, booker));
  return terminal;
}

void apply_terminal_limits(vt::Terminal* terminal) {
  const uint64_t recorded = 1048576;
  const uint64_t scrollback_rows = 20000;
  const uint64_t scrollback_bytes = 67108864;
  struct Limit {
    vt::TerminalOption option;
    // The option is passed by address, so the values above must stay alive through the loop.
    const uint64_t* value;
    const char* context;
  };
  const Limit limits[] = {
      {vt::TERMINAL_OPT_RECORDED_OUTPUT_LIMIT, &recorded, "continuation"},
      {vt::TERMINAL_OPT_SCROLLBACK_ROWS, &scrollback_rows, "scrollback lines"},
      {vt::TERMINAL_OPT_SCROLLBACK_BYTES, &scrollback_bytes, "scrollback bytes"},
  };
  // The first option refused throws with its context, leaving the later ones unset.
  for (const auto& l : limits) {
    const int r = vt::terminal_set(terminal, l.option, l.value);
    if (r != vt::SUCCESS) throw base::Error({l.context, vt_error_text(r)});
  }
}

void write_to_pty(SessionActor& actor, std::span<const uint8_t> bytes) {
  if (!actor.writer || actor.writer->write(bytes)) return;
  // Only a refusal that first_refusal() reports is logged, so a program that stops reading does
  // not bring a warning per write.
  if (actor.writer->first_refusal())
    base::log::warn(log_target::session, "session {}: input dropped: the program is not reading ({} bytes waiting)",
                    actor.id, actor.writer->pending());
}

namespace {

// Valid only because setup_terminal_callbacks registers the actor's own address as userdata.
SessionActor& actor_of(void* userdata) { return *static_cast<SessionActor*>(userdata); }

void on_pty_write(vt::Terminal*, void* userdata, const uint8_t* data, size_t len) {
  write_to_pty(actor_of(userdata), {data, len});
}

void on_bell(vt::Terminal*, void* userdata) { actor_of(userdata).pending_events.emplace_back(session_event::Bell{}); }

// A failed query and text that is not valid UTF-8 both come back as nullopt; the title callback
// then reports an empty title, the folder callback no folder.
std::optional<std::string> text_query(vt::Terminal* t, vt::TerminalData key) {
  vt::String s{nullptr, 0};
  if (vt::terminal_get(t, key, &s) != vt::SUCCESS) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(s.ptr), s.len);
  if (!base::valid_utf8(text)) return std::nullopt;
  return text;
}

void on_title_changed(vt::Terminal* t, void* userdata) {
  actor_of(userdata).pending_events.emplace_back(session_event::TitleChanged{
      base::cut_utf8(text_query(t, vt::TERMINAL_DATA_TITLE).value_or(""), max_session_text_bytes)});
}

void on_pwd_changed(vt::Terminal* t, void* userdata) {
  auto pwd = text_query(t, vt::TERMINAL_DATA_PWD);
  // A cut folder would name another one: one longer than any path is none.
  if (pwd && (pwd->empty() || pwd->size() > max_session_text_bytes)) pwd.reset();
  // Sent even when pwd was reset, so listeners do not keep showing the previous folder.
  actor_of(userdata).pending_events.emplace_back(session_event::CwdChanged{std::move(pwd)});
}

}  // namespace

// The callbacks get the actor itself as userdata; it lives on the session
// thread's stack for as long as the terminal does.
void setup_terminal_callbacks(SessionActor& actor) {
  vt::Terminal* t = actor.terminal.get();
  // A failed registration is only logged: the session goes on without that callback.
  auto reg = [&](const char* name, int r_fn) {
    if (r_fn != vt::SUCCESS) base::log::warn(log_target::session, "session {}: {}: {}", actor.id, name, vt_error_text(r_fn));
  };
  // r is computed before this runs, so the callback is registered first and userdata set after it;
  // a userdata error takes precedence over r.
  auto with_userdata = [&](int r) {
    const int u = vt::terminal_set(t, vt::TERMINAL_OPT_USERDATA, &actor);
    return u != vt::SUCCESS ? u : r;
  };
  reg("on_pty_write", with_userdata(vt::terminal_set_write_pty(t, on_pty_write)));
  reg("on_bell", with_userdata(vt::terminal_set_bell(t, on_bell)));
  reg("on_title_changed", with_userdata(vt::terminal_set_title_changed(t, on_title_changed)));
  reg("on_pwd_changed", with_userdata(vt::terminal_set_pwd_changed(t, on_pwd_changed)));
}

}  // namespace zezozuzizovu
