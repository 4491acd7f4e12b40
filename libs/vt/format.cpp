// The formatter: the history and the screen as text, optionally with SGR runs.
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/text.hpp"
#include "vt/terminal.hpp"

namespace vt {

using detail::CELL_SPACER;
using detail::Color;
using detail::GridCell;
using detail::Pen;
using detail::Row;

// Holds the terminal by pointer only, and formatter_free() deletes just this object, so the
// terminal must outlive it. The options are a copy taken at creation.
struct Formatter {
  const Terminal* terminal;
  FormatterTerminalOptions options;
};

namespace {

// Each branch starts with ';' because the caller has already written a first parameter. A default
// colour adds nothing and relies on the leading 0 of append_sgr(). With the foreground bases,
// index 1 gives ;31, index 9 gives ;91 (90 + 9 - 8) and index 208 gives ;38;5;208.
void append_color(std::string& out, const Color& c, int base, int bright_base, int ext) {
  if (c.kind == Color::INDEXED) {
    if (c.a < 8) {
      out += ';' + std::to_string(base + c.a);
    } else if (c.a < 16) {
      out += ';' + std::to_string(bright_base + c.a - 8);
    } else {
      out += ';' + std::to_string(ext) + ";5;" + std::to_string(c.a);
    }
  } else if (c.kind == Color::RGB) {
    out += ';' + std::to_string(ext) + ";2;" + std::to_string(c.a) + ';' + std::to_string(c.b) + ';' +
           std::to_string(c.c);
  }
}

// A spacer is not blank, so trimming stops at the second half of a wide character. A space that
// carries a combining mark is not blank either.
bool blank(const GridCell& c) { return c.width != CELL_SPACER && (c.ch[0] == 0 || (c.ch[0] == ' ' && c.ch[1] == 0)); }

// `joined`: the row's line goes on in the next row on the same line of text.
void format_row(std::string& out, const Row& row, const FormatterTerminalOptions& o, bool joined) {
  bool styled = o.emit == FORMAT_VT && o.extra.screen.style;
  size_t end = row.cells.size();
  // Goes even when `trim` is off: the cell stands for no text, and would leave a gap in the middle
  // of the joined line.
  if (joined && end > 0 && row.cells[end - 1].blank_default()) --end;
  if (o.trim) {
    while (end > 0) {
      const GridCell& c = row.cells[end - 1];
      // A blank cell with a background or inverse is visible as a coloured block, so styled output
      // keeps it where plain text drops it.
      bool shows_bg = c.pen.bg.kind != Color::DEFAULT || (c.pen.flags & detail::PEN_INVERSE);
      if (!blank(c) || (styled && shows_bg)) break;
      --end;
    }
  }
  Pen current;
  for (size_t i = 0; i < end; ++i) {
    const GridCell& c = row.cells[i];
    if (c.width == CELL_SPACER) continue;
    // A sequence is written only where the pen changes. `current` starts as the default pen in
    // each row, which holds because the row before ended with a reset if its last pen was not
    // default.
    if (styled && !(c.pen == current)) {
      append_sgr(out, c.pen);
      current = c.pen;
    }
    if (c.ch[0] == 0) {
      out.push_back(' ');
    } else {
      for (int k = 0; k < detail::max_cell_chars && c.ch[k]; ++k) base::append_utf8(c.ch[k], out);
    }
  }
  if (styled && !current.is_default()) out += "\x1b[0m";
}

}  // namespace

// Leads with 0, so the sequence states the whole pen and does not depend on what was set before:
// bold with foreground index 1 becomes ESC[0;1;31m.
void append_sgr(std::string& out, const Pen& pen) {
  out += "\x1b[0";
  if (pen.flags & detail::PEN_BOLD) out += ";1";
  if (pen.flags & detail::PEN_FAINT) out += ";2";
  if (pen.flags & detail::PEN_ITALIC) out += ";3";
  if (pen.underline == 1) out += ";4";
  if (pen.underline == 2) out += ";4:2";
  if (pen.underline >= 3) out += ";4:" + std::to_string(pen.underline);
  if (pen.flags & detail::PEN_BLINK) out += ";5";
  if (pen.flags & detail::PEN_INVERSE) out += ";7";
  if (pen.flags & detail::PEN_INVISIBLE) out += ";8";
  if (pen.flags & detail::PEN_STRIKE) out += ";9";
  if (pen.flags & detail::PEN_OVERLINE) out += ";53";
  append_color(out, pen.fg, 30, 90, 38);
  append_color(out, pen.bg, 40, 100, 48);
  if (pen.ul.kind == Color::INDEXED) {
    out += ";58:5:" + std::to_string(pen.ul.a);
  } else if (pen.ul.kind == Color::RGB) {
    out += ";58:2::" + std::to_string(pen.ul.a) + ':' + std::to_string(pen.ul.b) + ':' + std::to_string(pen.ul.c);
  }
  out += 'm';
}

FormatterTerminalOptions formatter_terminal_options_default() {
  FormatterTerminalOptions o{};
  o.size = sizeof(o);
  o.emit = FORMAT_VT;
  o.extra.size = sizeof(o.extra);
  o.extra.screen.size = sizeof(o.extra.screen);
  o.extra.screen.style = true;
  return o;
}

// The struct sizes must match exactly, which refuses a caller built against another layout.
// Options this formatter cannot honour are refused too, not ignored. Once `out` itself is valid,
// it is null after a failure.
int formatter_terminal_new(Formatter** out, const Terminal* terminal, const FormatterTerminalOptions* options) {
  if (!out) return INVALID_VALUE;
  *out = nullptr;
  if (!terminal || !options || options->size != sizeof(FormatterTerminalOptions) ||
      options->extra.size != sizeof(FormatterTerminalExtras) ||
      options->extra.screen.size != sizeof(FormatterScreenExtras))
    return INVALID_VALUE;
  const FormatterTerminalExtras& e = options->extra;
  if (options->emit != FORMAT_PLAIN && options->emit != FORMAT_VT) return INVALID_VALUE;
  if (e.palette || e.modes || e.scrolling_region || e.tabstops || e.pwd || e.keyboard || e.screen.hyperlink ||
      e.screen.protection || e.screen.kitty_keyboard || e.screen.charsets || options->selection)
    return INVALID_VALUE;
  auto* f = new (std::nothrow) Formatter{terminal, *options};
  if (!f) return OUT_OF_MEMORY;
  *out = f;
  return SUCCESS;
}

void formatter_free(Formatter* formatter) { delete formatter; }

// The caller gets a malloc'd buffer to release with vt_free_buffer(). A zero byte follows the text
// and is not counted in `out_len`.
int formatter_format_alloc(Formatter* f, uint8_t** out, size_t* out_len) {
  if (!f || !out || !out_len) return INVALID_VALUE;
  *out = nullptr;
  *out_len = 0;
  std::string text;
  try {
    const Terminal& t = *f->terminal;
    const FormatterTerminalOptions& o = f->options;
    // True while the next row needs no line feed before it. With `unwrap`, a wrapped row sets it
    // again, so rows "abc" (wrapped), "d" and "e" give "abcd\ne".
    bool first = true;
    const auto& scr = t.screen();
    // `blank_for_wide`: the row's last cell is the room a wide character
    // wrapped for want of, which joined text leaves out.
    auto emit_row = [&](const Row& row, bool blank_for_wide) {
      if (!first) text.push_back('\n');
      first = false;
      format_row(text, row, o, o.unwrap && blank_for_wide);
      // A soft-wrapped row continues on the same line.
      if (o.unwrap && row.wrapped) first = true;
    };
    if (!t.alt_active) {
      for (size_t i = 0; i < t.history.size(); ++i) {
        const detail::LineView line = t.history[i];
        const Row row = detail::expand_line(line, line.cols);
        // The last history line is continued by the first screen row, so that is the row it is
        // checked against.
        const bool blank = i + 1 < t.history.size() ? wide_wrap_blank(row, t.history[i + 1])
                                                    : !scr.empty() && wide_wrap_blank(row, scr[0]);
        emit_row(row, blank);
      }
    }
    for (size_t r = 0; r < scr.size(); ++r) emit_row(scr[r], r + 1 < scr.size() && wide_wrap_blank(scr[r], scr[r + 1]));
    if (o.extra.screen.cursor) {
      // The cursor is kept from 0 and the sequence counts from 1: y 2, x 4 gives ESC[3;5H.
      text += "\x1b[" + std::to_string(t.cur.y + 1) + ";" + std::to_string(t.cur.x + 1) + "H";
    }
  } catch (const std::bad_alloc&) {
    return OUT_OF_MEMORY;
  }
  auto* buf = static_cast<uint8_t*>(std::malloc(text.size() + 1));
  if (!buf) return OUT_OF_MEMORY;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  *out = buf;
  *out_len = text.size();
  return SUCCESS;
}

void vt_free_buffer(uint8_t* buf, size_t) { std::free(buf); }

}  // namespace vt
