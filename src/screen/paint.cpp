#include "screen/paint.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <string_view>
#include <utility>

namespace zezozuzizovu {

namespace {

void append(std::vector<uint8_t>& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

template <class... A>
void appendf(std::vector<uint8_t>& out, fmt::format_string<A...> f, A&&... args) {
  fmt::format_to(std::back_inserter(out), f, std::forward<A>(args)...);
}

void check(int result) {
  if (result != vt::SUCCESS) throw terminal_library_error(result);
}

// Absent when the library has no colour for the cell (the default).
std::optional<Rgb> read_colour(vt::RowCells* cells, vt::CellData key) {
  vt::ColorRgb c{};
  int rc = vt::render_state_row_cells_get(cells, key, &c);
  if (rc == vt::NO_VALUE || rc == vt::INVALID_VALUE) return std::nullopt;
  check(rc);
  return Rgb{c.r, c.g, c.b};
}

bool query_mode(const vt::Terminal* terminal, uint16_t mode) {
  vt::TerminalModeConfig config{mode, false};
  if (vt::terminal_get(terminal, vt::TERMINAL_DATA_MODE, &config) != vt::SUCCESS) return false;
  return config.value;
}

}  // namespace

base::Error terminal_library_error(int result) { return base::Error(vt::result_text(result)); }

ScreenPainter::ScreenPainter(vt::RenderStatePtr state, vt::RowIteratorPtr rows,
                             vt::RowCellsPtr cells)
    : state_(std::move(state)), rows_(std::move(rows)), cells_(std::move(cells)) {}

ScreenPainter::~ScreenPainter() {
  // The order the library's own bindings free them in.
  state_.reset();
  rows_.reset();
  cells_.reset();
}

ScreenPainter new_render_state() {
  vt::RenderState* state = nullptr;
  check(vt::render_state_new(&state));
  vt::RenderStatePtr state_ptr(state);
  vt::RowIterator* rows = nullptr;
  check(vt::render_state_row_iterator_new(&rows));
  vt::RowIteratorPtr rows_ptr(rows);
  vt::RowCells* cells = nullptr;
  check(vt::render_state_row_cells_new(&cells));
  return ScreenPainter(std::move(state_ptr), std::move(rows_ptr), vt::RowCellsPtr(cells));
}

void sgr_truecolor(const CellStyle& style, std::vector<uint8_t>& out) {
  append(out, "\x1b[0");
  if (style.bold) append(out, ";1");
  if (style.faint) append(out, ";2");
  if (style.italic) append(out, ";3");
  if (style.underline) append(out, ";4");
  if (style.inverse) append(out, ";7");
  if (style.strikethrough) append(out, ";9");
  if (style.foreground) {
    const Rgb& c = *style.foreground;
    appendf(out, ";38;2;{};{};{}", c.r, c.g, c.b);
  }
  if (style.background) {
    const Rgb& c = *style.background;
    appendf(out, ";48;2;{};{};{}", c.r, c.g, c.b);
  }
  out.push_back('m');
}

PaintedCursor paint_screen_ansi(ScreenPainter& painter, vt::Terminal* terminal, bool whole,
                                std::vector<uint8_t>& out) {
  vt::RenderState* state = painter.state();
  check(vt::render_state_update(state, terminal));
  int dirty = 0;
  check(vt::render_state_get(state, vt::RENDER_STATE_DATA_DIRTY, &dirty));
  if (dirty < vt::DIRTY_FALSE || dirty > vt::DIRTY_FULL)
    throw terminal_library_error(vt::INVALID_VALUE);

  if (whole) append(out, "\x1b[H\x1b[2J");
  const bool every_row = whole || dirty == vt::DIRTY_FULL;

  vt::RowIterator* rows = painter.rows();
  check(vt::render_state_get(state, vt::RENDER_STATE_DATA_ROW_ITERATOR, &rows));
  vt::RowCells* cells = painter.cells();

  CellStyle current;
  std::vector<uint8_t> text;
  bool first_row = true;
  unsigned row_number = 0;
  while (vt::render_state_row_iterator_next(rows)) {
    ++row_number;
    bool paint_row = every_row;
    if (!paint_row && dirty == vt::DIRTY_PARTIAL) {
      bool row_dirty = false;
      check(vt::render_state_row_get(rows, vt::ROW_DATA_DIRTY, &row_dirty));
      paint_row = row_dirty;
    }
    if (!paint_row) continue;

    appendf(out, "\x1b[{};1H", row_number);
    if (first_row) {
      // The real terminal's attributes are unknown until this point.
      sgr_truecolor(current, out);
      first_row = false;
    }
    check(vt::render_state_row_get(rows, vt::ROW_DATA_CELLS, &cells));
    while (vt::render_state_row_cells_next(cells)) {
      vt::Cell raw = 0;
      check(vt::render_state_row_cells_get(cells, vt::CELL_DATA_RAW, &raw));
      int width = 0;
      check(vt::cell_get(raw, vt::CELL_KEY_WIDE, &width));
      if (width < vt::WIDTH_NARROW || width > vt::WIDTH_SPACER_HEAD) {
        throw terminal_library_error(vt::INVALID_VALUE);
      }
      // The wide character before a spacer already covered its column.
      if (width == vt::WIDTH_SPACER_TAIL || width == vt::WIDTH_SPACER_HEAD) continue;

      vt::Style s{};
      check(vt::render_state_row_cells_get(cells, vt::CELL_DATA_STYLE, &s));
      CellStyle style;
      style.bold = s.bold;
      style.faint = s.faint;
      style.italic = s.italic;
      style.underline = s.underline != 0;
      style.inverse = s.inverse;
      style.strikethrough = s.strikethrough;
      style.foreground = read_colour(cells, vt::CELL_DATA_FG_COLOR);
      style.background = read_colour(cells, vt::CELL_DATA_BG_COLOR);
      if (!(style == current)) {
        sgr_truecolor(style, out);
        current = style;
      }

      if (text.empty()) text.resize(16);
      vt::GraphemeBuf buf{text.data(), text.size(), 0};
      int rc = vt::render_state_row_cells_get(cells, vt::CELL_DATA_GRAPHEME, &buf);
      if (rc == vt::OUT_OF_SPACE) {
        text.resize(buf.len);
        buf = vt::GraphemeBuf{text.data(), text.size(), 0};
        rc = vt::render_state_row_cells_get(cells, vt::CELL_DATA_GRAPHEME, &buf);
      }
      check(rc);
      if (buf.len == 0) {
        out.push_back(' ');
      } else {
        out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(buf.len));
      }
    }
    const bool clean = false;
    check(vt::render_state_row_set(rows, vt::ROW_OPT_DIRTY, &clean));
  }

  const int clean = vt::DIRTY_FALSE;
  check(vt::render_state_set(state, vt::RENDER_STATE_OPT_DIRTY, &clean));
  append(out, "\x1b[0m");

  PaintedCursor cursor;
  bool has_position = false;
  check(
      vt::render_state_get(state, vt::RENDER_STATE_DATA_CURSOR_VIEWPORT_HAS_VALUE, &has_position));
  if (has_position) {
    check(vt::render_state_get(state, vt::RENDER_STATE_DATA_CURSOR_VIEWPORT_X, &cursor.col));
    check(vt::render_state_get(state, vt::RENDER_STATE_DATA_CURSOR_VIEWPORT_Y, &cursor.row));
  }
  check(vt::render_state_get(state, vt::RENDER_STATE_DATA_CURSOR_VISIBLE, &cursor.visible));
  return cursor;
}

TerminalModes read_terminal_modes(const vt::Terminal* terminal) {
  TerminalModes m;
  int screen = vt::SCREEN_PRIMARY;
  m.alternate_screen =
      vt::terminal_get(terminal, vt::TERMINAL_DATA_ACTIVE_SCREEN, &screen) == vt::SUCCESS &&
      screen == vt::SCREEN_ALTERNATE;
  m.insert = query_mode(terminal, vt::MODE_ANSI_FLAG | 4);
  m.cursor_keys = query_mode(terminal, 1);
  m.keypad = query_mode(terminal, 66);
  m.autowrap = query_mode(terminal, 7);
  m.mouse_standard = query_mode(terminal, 1000);
  m.mouse_button = query_mode(terminal, 1002);
  m.mouse_any = query_mode(terminal, 1003);
  m.mouse_utf8 = query_mode(terminal, 1005);
  m.mouse_sgr = query_mode(terminal, 1006);
  m.bracketed_paste = query_mode(terminal, 2004);
  return m;
}

void write_mode_transitions(const TerminalModes& now, const TerminalModes& target,
                            std::vector<uint8_t>& out) {
  struct Dec {
    bool TerminalModes::*field;
    unsigned number;
  };
  static constexpr Dec decs[] = {
      {&TerminalModes::cursor_keys, 1},       {&TerminalModes::autowrap, 7},
      {&TerminalModes::mouse_standard, 1000}, {&TerminalModes::mouse_button, 1002},
      {&TerminalModes::mouse_any, 1003},      {&TerminalModes::mouse_utf8, 1005},
      {&TerminalModes::mouse_sgr, 1006},      {&TerminalModes::bracketed_paste, 2004},
  };
  for (const Dec& d : decs) {
    if (now.*d.field != target.*d.field) {
      appendf(out, "\x1b[?{}{}", d.number, target.*d.field ? 'h' : 'l');
    }
  }
  if (now.insert != target.insert) append(out, target.insert ? "\x1b[4h" : "\x1b[4l");
  if (now.keypad != target.keypad) append(out, target.keypad ? "\x1b=" : "\x1b>");
}

vt::TerminalPtr decode_snapshot_terminal(std::span<const uint8_t> snapshot) {
  vt::SnapshotDecoder* raw_decoder = nullptr;
  int rc = vt::snapshot_decoder_new(&raw_decoder, snapshot.data(), snapshot.size(),
                                    vt::DEFAULT_SNAPSHOT_LIMIT);
  vt::SnapshotDecoderPtr decoder(raw_decoder);
  if (rc != vt::SUCCESS || !decoder) {
    throw terminal_library_error(rc != vt::SUCCESS ? rc : vt::INVALID_VALUE)
        .context("snapshot decoder");
  }
  vt::Terminal* raw_terminal = nullptr;
  rc = vt::snapshot_decode_terminal(decoder.get(), &raw_terminal);
  vt::TerminalPtr terminal(raw_terminal);
  if (rc != vt::SUCCESS || !terminal) {
    throw terminal_library_error(rc != vt::SUCCESS ? rc : vt::INVALID_VALUE)
        .context("snapshot decode");
  }
  return terminal;
}

std::vector<uint8_t> snapshot_to_ansi(std::span<const uint8_t> snapshot,
                                      const std::optional<TerminalModes>& current,
                                      std::span<const uint8_t> trailing) {
  vt::TerminalPtr terminal = decode_snapshot_terminal(snapshot);
  const TerminalModes modes = read_terminal_modes(terminal.get());
  std::vector<uint8_t> out;
  out.reserve(16384);
  // CAN abandons whatever sequence the real terminal was in the middle of.
  out.push_back(0x18);
  if (current && current->alternate_screen != modes.alternate_screen) {
    append(out, modes.alternate_screen ? "\x1b[?1049h" : "\x1b[?1049l");
  }
  append(out, "\x1b[?25l\x1b[0m");
  ScreenPainter painter = new_render_state();
  PaintedCursor cursor = paint_screen_ansi(painter, terminal.get(), true, out);
  if (current) write_mode_transitions(*current, modes, out);
  appendf(out, "\x1b[{};{}H", cursor.row + 1, cursor.col + 1);
  if (cursor.visible) append(out, "\x1b[?25h");
  out.insert(out.end(), trailing.begin(), trailing.end());
  return out;
}

std::optional<termios> enter_raw_mode_on(int fd) {
  if (!::isatty(fd)) return std::nullopt;
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return std::nullopt;
  termios raw = saved;
  ::cfmakeraw(&raw);
  // Newlines the client itself writes must still start a new line.
  raw.c_oflag |= OPOST | ONLCR;
  (void)::tcsetattr(fd, TCSANOW, &raw);
  return saved;
}

std::optional<termios> enter_raw_mode() { return enter_raw_mode_on(STDIN_FILENO); }

void restore_terminal_mode(int fd, const termios& saved) { (void)::tcsetattr(fd, TCSANOW, &saved); }

RawModeGuard::RawModeGuard(int fd) : fd_(fd), saved_(enter_raw_mode_on(fd)) {}

RawModeGuard::~RawModeGuard() { restore(); }

void RawModeGuard::restore() {
  if (saved_) {
    restore_terminal_mode(fd_, *saved_);
    saved_.reset();
  }
}

}  // namespace zezozuzizovu
