// The terminal object behind the vt.hpp handle: libvterm's state layer with a
// screen of our own under it (cells, soft-wrap marks, change marks), the
// pre-scanner in front of it, and the compact scrollback.
#pragma once

#include <vterm.h>

#include <deque>
#include <string>
#include <vector>

#include "vt/cell.hpp"
#include "vt/scanner.hpp"
#include "vt/vt.hpp"

namespace vt {

struct Terminal final : detail::ScannerSink {
  Terminal(uint16_t cols, uint16_t rows);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // ScannerSink
  void feed(const char* data, size_t len) override;
  int current_font() override;
  void pwd_changed(std::string path) override;
  void hard_reset() override;
  void feed_delete_lines(const char* data, size_t len) override;
  void saving_cursor() override;
  void clearing_screen() override;
  void clearing_history() override;

  std::vector<detail::Row>& screen() { return alt_active ? alt : primary; }
  const std::vector<detail::Row>& screen() const { return alt_active ? alt : primary; }
  void mark_dirty(int row) {
    if (row >= 0 && static_cast<size_t>(row) < dirty.size()) dirty[row] = 1;
  }
  void mark_all_dirty() { full_dirty = true; }

  void push_history(const detail::Row& row);
  void trim_history();
  void resize(uint16_t new_cols, uint16_t new_rows);
  VTermPos cursor() const;
  bool mode(uint16_t number, bool* value) const;

  VTerm* vt = nullptr;
  VTermState* state = nullptr;
  uint16_t cols, rows;
  uint32_t cell_width_px = 0, cell_height_px = 0;

  std::vector<detail::Row> primary, alt;
  bool alt_active = false;
  bool cursor_visible = true;
  detail::Pen pen;
  // What libvterm's one saved-cursor slot holds, so a snapshot can refill it.
  bool saved_valid = false;
  uint16_t saved_x = 0, saved_y = 0;
  detail::Pen saved_pen;

  // Change marks of the active screen, taken over by a render state.
  std::vector<uint8_t> dirty;
  bool full_dirty = true;

  // Soft-wrap tracking: the last glyph reached the right margin, and where.
  bool margin_glyph = false;
  int glyph_row = -1, glyph_col = -1;

  std::deque<detail::HistoryLine> history;
  uint64_t history_bytes = 0;
  uint64_t history_row_limit = DEFAULT_SCROLLBACK_ROWS;
  uint64_t history_byte_limit = DEFAULT_SCROLLBACK_BYTES;

  std::string title;
  std::string pwd;
  bool pwd_set = false;

  void* userdata = nullptr;
  WritePtyFn on_write_pty = nullptr;
  BellFn on_bell = nullptr;
  TitleChangedFn on_title = nullptr;
  PwdChangedFn on_pwd = nullptr;

  detail::Scanner scanner{*this};
  bool in_write = false;
  bool deleting_lines = false;
  bool restoring = false;  // a snapshot is being replayed into libvterm
  bool failed = false;     // an allocation failed inside a libvterm callback
};

// A terminal built from decoded parts: libvterm is brought to the cursor,
// pen, modes and region given, and the cells are put in place afterwards.
struct RestoreParts {
  uint16_t cols, rows;
  uint32_t cell_width_px, cell_height_px;
  bool alt_active, cursor_visible, phantom;
  uint16_t cursor_x, cursor_y;
  detail::Pen pen;
  bool saved_valid;
  uint16_t saved_x, saved_y;
  detail::Pen saved_pen;
  detail::TrackedModes modes;
  std::vector<detail::Row> primary, alt;
  std::deque<detail::HistoryLine> history;
  uint64_t history_row_limit, history_byte_limit, recorded_limit;
  std::string title, pwd;
  bool pwd_set;
  std::string held;
  uint8_t discard_state;
};

int terminal_restore(RestoreParts&& parts, Terminal** out);
// Whether libvterm's cursor waits at the right margin to wrap.
bool terminal_phantom(const Terminal& t);
// The SGR sequence that selects a pen, with palette indices kept.
void append_sgr(std::string& out, const detail::Pen& pen);

}  // namespace vt
