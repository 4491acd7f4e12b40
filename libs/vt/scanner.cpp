/*
 * Runs a byte stream through a state machine, sending plain text straight to out_ and gathering
 * each escape sequence in seq_ until its end is seen. write() drives the states, and the finish
 * functions then pass the sequence on, rewrite it, answer it or drop it. State, seq_ and the
 * discard flag outlive a call, so input may be cut at any byte. out_ has to be flushed before any
 * other call to the sink, or the sink would act on a terminal that lags behind the stream. Replays
 * run with feeding_ off, which keeps the sink silent.
 */
#include "vt/scanner.hpp"

#include <cstring>
#include <vector>

namespace vt::detail {

namespace {

constexpr uint8_t kEsc = 0x1b;
// Tested after a whole run of text has been appended, so out_ may pass this size; it triggers a
// flush and is no cap.
constexpr size_t kFlushAt = 64 * 1024;

// Length of a UTF-8 sequence from its lead byte; 0 for a byte that is not one.
int utf8_len(uint8_t b) {
  // 0xc0 and 0xc1 could start only overlong forms, and bytes above 0xf4 would go past U+10FFFF.
  // They yield 0, so write() does not wait for continuation bytes after them.
  if (b >= 0xc2 && b <= 0xdf) return 2;
  if (b >= 0xe0 && b <= 0xef) return 3;
  if (b >= 0xf0 && b <= 0xf4) return 4;
  return 0;
}

// One top-level SGR parameter: its first number (-1 when empty) and whether
// sub-parameters follow it with ':'.
struct SgrParam {
  // A view into the caller's string, here seq_, so it must be used before seq_ is cleared.
  std::string_view text;
  long value;
  bool has_sub;
};

// Gives at least one entry: an empty string yields a single parameter with value -1.
std::vector<SgrParam> split_params(std::string_view params) {
  std::vector<SgrParam> out;
  size_t start = 0;
  // The <= lets a trailing ';' count: for "4;" start reaches 2, the size, and an empty parameter
  // follows the 4.
  while (start <= params.size()) {
    size_t end = params.find(';', start);
    if (end == std::string_view::npos) end = params.size();
    std::string_view text = params.substr(start, end - start);
    long value = -1;
    bool has_sub = false;
    for (char c : text) {
      if (c == ':') {
        has_sub = true;
        break;
      }
      if (c >= '0' && c <= '9') {
        if (value < 0) value = 0;
        // Digits stop counting once the value reaches 100000, so it peaks at 999999 and long input
        // cannot overflow it.
        if (value < 100000) value = value * 10 + (c - '0');
      }
    }
    out.push_back({text, value, has_sub});
    start = end + 1;
  }
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The array position is the bit number, so from_bits() must list the flags in the same order.
// Autowrap is at index 2, which makes the default modes 4. The scroll region is not part of the
// value.
uint32_t TrackedModes::bits() const {
  const bool flags[] = {cursor_keys,  origin,    autowrap, keypad,     insert,
                        mouse_standard, mouse_button, mouse_any, focus, mouse_utf8,
                        mouse_sgr,    bracketed_paste};
  uint32_t out = 0;
  for (size_t i = 0; i < std::size(flags); ++i) out |= uint32_t{flags[i]} << i;
  return out;
}

// The scroll region keeps its default, the full screen, and must be set separately; bits past the
// last flag are ignored.
TrackedModes TrackedModes::from_bits(uint32_t bits) {
  TrackedModes m;
  bool* flags[] = {&m.cursor_keys,  &m.origin,    &m.autowrap, &m.keypad,     &m.insert,
                   &m.mouse_standard, &m.mouse_button, &m.mouse_any, &m.focus, &m.mouse_utf8,
                   &m.mouse_sgr,    &m.bracketed_paste};
  for (size_t i = 0; i < std::size(flags); ++i) *flags[i] = (bits >> i) & 1;
  return m;
}

void Scanner::set_rows(uint16_t rows) {
  rows_ = rows;
  // A region that no longer fits is kept only as far as the screen goes.
  if (modes_.scroll_bottom > rows) modes_.scroll_bottom = rows;
  // A stored bottom of 0 stands for the last row, so the real one is worked out before the test.
  // With region 10 to 20 and 8 rows, bottom becomes 8, top 10 is past it, and the region falls
  // back to the full screen.
  uint16_t bottom = modes_.scroll_bottom ? modes_.scroll_bottom : rows;
  if (modes_.scroll_top >= bottom) {
    modes_.scroll_top = 0;
    modes_.scroll_bottom = 0;
  }
}

// With feeding_ off the bytes are thrown away, which is how a replay leaves no output behind.
void Scanner::flush() {
  if (!out_.empty()) {
    if (feeding_) sink_.feed(out_.data(), out_.size());
    out_.clear();
  }
}

// Replays the bytes through write() to rebuild state_, seq_ and utf8_need_. The replay starts from
// the current state and obeys limit_, so the scanner should be at rest with its limit already set.
bool Scanner::restore_held(std::string_view bytes, uint8_t discard_state) {
  if (discard_state != 0) {
    // Inside a sequence too long to keep: skip to its end.
    uint8_t state = discard_state & 0x0f, kind = discard_state >> 4;
    // The low four bits hold the state and the high ones the string kind: a DCS body being skipped
    // is 5 | 1 << 4, or 0x15. GROUND and UTF8 are refused because discarding does not occur in
    // them, and held() is empty while discarding, so bytes must be too.
    if (!bytes.empty() || state > STR_ESC || state == GROUND || state == UTF8 || kind > STR_OTHER) return false;
    state_ = static_cast<State>(state);
    str_kind_ = static_cast<StrKind>(kind);
    discarding_ = true;
    seq_.clear();
    return true;
  }
  feeding_ = false;
  write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  out_.clear();
  feeding_ = true;
  // The held bytes must again be exactly one unfinished sequence.
  return !discarding_ && seq_ == bytes;
}

// While discarding, bytes vanish here but the caller still changes state, so the end of the
// sequence is recognised.
void Scanner::put_seq_byte(uint8_t b) {
  if (discarding_) return;
  if (seq_.size() >= limit_) {
    // Too long to keep: the sequence is dropped whole, up to its end.
    discarding_ = true;
    seq_.clear();
    return;
  }
  seq_.push_back(static_cast<char>(b));
}

void Scanner::abort_seq() {
  // libvterm sees the same bytes it would have seen without us.
  if (!discarding_) out_.append(seq_);
  // Both seq_ and state_ are reset here, so a caller that starts a new sequence must set them
  // after this call.
  seq_.clear();
  discarding_ = false;
  state_ = GROUND;
}

// Each pass consumes input or changes state, so the loop moves on. Some branches leave the current
// byte unread so that the next state can interpret it.
void Scanner::write(const uint8_t* data, size_t len) {
  size_t i = 0;
  while (i < len) {
    switch (state_) {
      case GROUND: {
        const void* hit = std::memchr(data + i, kEsc, len - i);
        size_t end = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - data) : len;
        size_t text_end = end;
        if (!hit) {
          // Hold back a UTF-8 character cut at the end of this write.
          size_t back = 0;
          while (back < 3 && back < end - i && (data[end - 1 - back] & 0xc0) == 0x80) ++back;
          // If back covers the whole run there is no lead byte in it, and the stray continuation
          // bytes go through as they are.
          if (back < end - i) {
            uint8_t lead = data[end - 1 - back];
            int need = utf8_len(lead);
            // For e2 82 ac cut after 82, back is 1 and need is 3, which exceeds 2. Both bytes are
            // held and utf8_need_ becomes 1.
            if (need > 0 && static_cast<size_t>(need) > back + 1) {
              text_end = end - 1 - back;
              utf8_need_ = need - static_cast<int>(back) - 1;
            }
          }
        }
        out_.append(reinterpret_cast<const char*>(data + i), text_end - i);
        if (text_end < end) {
          seq_.assign(reinterpret_cast<const char*>(data + text_end), end - text_end);
          state_ = UTF8;
        }
        i = end;
        if (hit) {
          seq_.assign(1, static_cast<char>(kEsc));
          state_ = ESC;
          ++i;
        }
        if (out_.size() >= kFlushAt) flush();
        break;
      }
      case UTF8: {
        uint8_t b = data[i];
        if ((b & 0xc0) == 0x80) {
          seq_.push_back(static_cast<char>(b));
          ++i;
          if (--utf8_need_ == 0) {
            out_.append(seq_);
            seq_.clear();
            state_ = GROUND;
          }
        } else {
          out_.append(seq_);  // a broken character; libvterm replaces it
          seq_.clear();
          // i stays put, so the byte is read again in GROUND, where it may be an ESC.
          state_ = GROUND;
        }
        break;
      }
      case ESC:
      case ESC_INTER: {
        uint8_t b = data[i++];
        if (b == kEsc) {
          abort_seq();
          seq_.assign(1, static_cast<char>(kEsc));
          state_ = ESC;
        } else if (b == 0x18 || b == 0x1a) {
          // CAN and SUB cancel a sequence. The byte is added first so that libvterm sees the
          // cancel too; if discarding, abort_seq() drops it with the rest.
          seq_.push_back(static_cast<char>(b));
          abort_seq();
        } else if (b < 0x20 || b >= 0x7f) {
          // A control byte inside the sequence is kept in place and the state holds; a byte from
          // 0x7f up ends the sequence without interpreting it.
          put_seq_byte(b);
          if (b >= 0x7f) abort_seq();
        } else if (state_ == ESC && b == '[') {
          put_seq_byte(b);
          state_ = CSI;
        } else if (state_ == ESC && (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_')) {
          // These introducers count only right after ESC. After an intermediate, as in ESC ( P,
          // the same letter is a final byte and goes to finish_esc().
          put_seq_byte(b);
          str_kind_ = b == ']' ? STR_OSC : b == 'P' ? STR_DCS : STR_OTHER;
          state_ = STR;
        } else if (b < 0x30) {
          put_seq_byte(b);
          state_ = ESC_INTER;
        } else {
          put_seq_byte(b);
          finish_esc();
        }
        break;
      }
      case CSI: {
        // Parameters and intermediates in one go.
        size_t j = i;
        while (j < len && data[j] >= 0x20 && data[j] < 0x40) ++j;
        if (j > i) {
          // The run is measured whole before it is added, so seq_ does not grow past limit_ here.
          if (!discarding_ && seq_.size() + (j - i) <= limit_) {
            seq_.append(reinterpret_cast<const char*>(data + i), j - i);
          } else if (!discarding_) {
            discarding_ = true;
            seq_.clear();
          }
          i = j;
          if (i == len) break;
        }
        uint8_t b = data[i++];
        if (b == kEsc) {
          abort_seq();
          seq_.assign(1, static_cast<char>(kEsc));
          state_ = ESC;
        } else if (b == 0x18 || b == 0x1a) {
          seq_.push_back(static_cast<char>(b));
          abort_seq();
        } else if (b >= 0x40 && b <= 0x7e) {
          // The final byte must be in seq_ before finish_csi(), which reads it from the end.
          put_seq_byte(b);
          finish_csi();
        } else {
          put_seq_byte(b);
          if (b >= 0x7f) abort_seq();
        }
        break;
      }
      case STR: {
        // Fast path through the body of a string.
        size_t j = i;
        while (j < len && data[j] != kEsc && data[j] != 0x07 && data[j] != 0x18 && data[j] != 0x1a) ++j;
        if (!discarding_) {
          size_t n = j - i;
          // n may be 0, when the string resumes right at a stop byte.
          if (seq_.size() + n > limit_) {
            discarding_ = true;
            seq_.clear();
          } else {
            seq_.append(reinterpret_cast<const char*>(data + i), n);
          }
        }
        i = j;
        if (i == len) break;
        uint8_t b = data[i++];
        if (b == kEsc) {
          put_seq_byte(b);
          // This ESC may begin the terminator or a new sequence; the next byte decides, perhaps in
          // a later write.
          state_ = STR_ESC;
        } else if (b == 0x07 && str_kind_ == STR_OSC) {
          put_seq_byte(b);
          finish_str();
        } else if (b == 0x07) {
          // BEL ends an OSC only; in other strings it is part of the body.
          put_seq_byte(b);
        } else {
          seq_.push_back(static_cast<char>(b));
          abort_seq();
        }
        break;
      }
      case STR_ESC: {
        uint8_t b = data[i];
        if (b == '\\') {
          put_seq_byte(b);
          ++i;
          finish_str();
        } else {
          // The string ended without its terminator; its ESC starts the next
          // sequence, exactly as libvterm reads it.
          if (!discarding_ && !seq_.empty()) seq_.pop_back();
          // For ESC ] 0;a followed by ESC [ m, the string goes out without the second ESC, which
          // is then put back in seq_ to open the CSI. The '[' is not consumed, so the ESC state
          // reads it next.
          abort_seq();
          seq_.assign(1, static_cast<char>(kEsc));
          state_ = ESC;
        }
        break;
      }
    }
  }
  flush();
}

void Scanner::finish_esc() {
  state_ = GROUND;
  if (discarding_) {
    discarding_ = false;
    seq_.clear();
    return;
  }
  // Two bytes means no intermediates, so something like ESC ( 7 is not taken for a cursor save.
  if (seq_.size() == 2) {
    switch (seq_[1]) {
      case '=':
        modes_.keypad = true;
        break;
      case '>':
        modes_.keypad = false;
        break;
      case '7':
        // Earlier output must reach the sink first, so that it sees the cursor where the stream
        // has put it.
        flush();
        if (feeding_) sink_.saving_cursor();
        break;
      case 'c':
        modes_ = TrackedModes{};
        // The order matters: the sink hears of the clearing while the old screen still stands,
        // then gets the RIS bytes, then hard_reset().
        flush();
        if (feeding_) sink_.clearing_screen();
        out_.append(seq_);
        seq_.clear();
        flush();
        if (feeding_) sink_.hard_reset();
        return;
      default:
        break;
    }
  }
  out_.append(seq_);
  seq_.clear();
}

void Scanner::finish_csi() {
  state_ = GROUND;
  if (discarding_) {
    discarding_ = false;
    seq_.clear();
    return;
  }
  std::string_view s(seq_);
  char final = s.back();
  // Drops ESC, '[' and the final byte: ESC [ ?25h has six bytes, leaving the three of "?25".
  std::string_view body = s.substr(2, s.size() - 3);
  char leader = 0;
  if (!body.empty() && body[0] >= 0x3c && body[0] <= 0x3f) {
    leader = body[0];
    body.remove_prefix(1);
  }
  std::string_view inter;
  // Intermediates sit between the parameters and the final byte, so they are peeled off from the
  // back: "!" in ESC [ !p leaves an empty body.
  size_t pe = body.size();
  while (pe > 0 && body[pe - 1] >= 0x20 && body[pe - 1] <= 0x2f) --pe;
  inter = body.substr(pe);
  body = body.substr(0, pe);

  if ((final == 'h' || final == 'l') && inter.empty() && (leader == '?' || leader == 0)) {
    std::vector<SgrParam> params = split_params(body);
    bool old_alt = false;
    for (const SgrParam& p : params) {
      if (p.value < 0) continue;
      if (leader == '?' && p.value == 47) old_alt = true;
      if (leader == '?' && p.value == 1049 && final == 'h') {
        flush();
        if (feeding_) sink_.saving_cursor();
      }
      if (leader == '?') {
        dec_mode(static_cast<unsigned>(p.value), final == 'h');
      } else if (p.value == 4) {
        modes_.insert = final == 'h';
      }
    }
    if (old_alt) {
      // libvterm knows the alternate screen only as 1047.
      std::string rewritten = "\x1b[?";
      // ESC [ ?47;25h leaves as ESC [ ?1047;25h, with the other parameters kept in order.
      for (size_t k = 0; k < params.size(); ++k) {
        if (k) rewritten.push_back(';');
        rewritten.append(params[k].value == 47 ? std::string_view("1047") : params[k].text);
      }
      rewritten.push_back(final);
      out_.append(rewritten);
      seq_.clear();
      return;
    }
  } else if (final == 'r' && leader == 0 && inter.empty()) {
    decstbm();
  } else if (final == 'p' && leader == 0 && inter == "!") {
    soft_reset();
  } else if (final == 'm' && leader == 0 && inter.empty()) {
    sgr();
    // sgr() has already queued its own output; falling through would touch seq_ again.
    return;
  } else if (final == 'J' && leader == 0 && inter.empty() && (body == "2" || body == "3")) {
    flush();
    if (feeding_) body == "2" ? sink_.clearing_screen() : sink_.clearing_history();
  } else if (final == 's' && leader == 0 && inter.empty() && body.empty()) {
    flush();
    if (feeding_) sink_.saving_cursor();
  } else if (final == 'M' && leader == 0 && inter.empty()) {
    flush();
    // These bytes bypass out_, so the flush above is what keeps them in order.
    if (feeding_) sink_.feed_delete_lines(seq_.data(), seq_.size());
    seq_.clear();
    return;
  }
  out_.append(seq_);
  seq_.clear();
}

void Scanner::dec_mode(unsigned n, bool set) {
  switch (n) {
    case 1: modes_.cursor_keys = set; break;
    case 6: modes_.origin = set; break;
    case 7: modes_.autowrap = set; break;
    case 66: modes_.keypad = set; break;
    // Setting one clears the other two, but resetting clears just its own flag: with 1002 on, a
    // reset of 1000 leaves button tracking on.
    case 1000:
    case 1002:
    case 1003:
      // One tracking mode at a time, as xterm and tmux keep them.
      if (set) modes_.mouse_standard = modes_.mouse_button = modes_.mouse_any = false;
      (n == 1000 ? modes_.mouse_standard : n == 1002 ? modes_.mouse_button : modes_.mouse_any) = set;
      break;
    case 1004: modes_.focus = set; break;
    case 1005: modes_.mouse_utf8 = set; break;
    case 1006: modes_.mouse_sgr = set; break;
    case 2004: modes_.bracketed_paste = set; break;
    default: break;
  }
}

void Scanner::decstbm() {
  std::string_view s(seq_);
  std::vector<SgrParam> ps = split_params(s.substr(2, s.size() - 3));
  long top = ps.size() > 0 && ps[0].value > 0 ? ps[0].value : 1;
  long bottom = ps.size() > 1 && ps[1].value > 0 ? ps[1].value : -1;
  // Rows arrive one-based and inclusive, so only the top shifts: "5;10" becomes top 4 and
  // exclusive bottom 10.
  top -= 1;
  if (bottom > rows_) bottom = rows_;
  if (bottom >= 0 && top >= bottom) {
    // libvterm refuses an empty region and keeps the whole screen.
    modes_.scroll_top = 0;
    modes_.scroll_bottom = 0;
    return;
  }
  modes_.scroll_top = static_cast<uint16_t>(top);
  // A missing bottom or one at the last row is stored as 0 if top is 0, else as rows_. With 24
  // rows, "1;24" gives 0 and 0, while "5" gives 4 and 24.
  modes_.scroll_bottom = bottom < 0 || bottom == rows_ ? (top == 0 ? 0 : rows_) : static_cast<uint16_t>(bottom);
}

// Changes the tracked copy alone; finish_csi() still passes the sequence on.
void Scanner::soft_reset() {
  // What libvterm's soft reset clears.
  modes_.cursor_keys = false;
  modes_.origin = false;
  modes_.autowrap = true;
  modes_.keypad = false;
  modes_.insert = false;
  modes_.mouse_standard = modes_.mouse_button = modes_.mouse_any = false;
  modes_.mouse_utf8 = modes_.mouse_sgr = false;
  modes_.focus = false;
  modes_.bracketed_paste = false;
  modes_.scroll_top = 0;
  modes_.scroll_bottom = 0;
}

// Whether an SGR holds a parameter that libvterm cannot take as it is: a
// quick look, since nearly every SGR does not.
static bool sgr_needs_rewrite(std::string_view body) {
  long v = -1;
  bool sub = false;
  for (size_t k = 0; k <= body.size(); ++k) {
    // A ';' is imagined after the last byte so that the last parameter is tested too.
    char c = k < body.size() ? body[k] : ';';
    if (c == ';') {
      // This may say yes needlessly, as for the colour index in 38;5;2; sgr() then copies the
      // colour unchanged.
      if (!sub && (v == 2 || v == 8 || v == 22 || v == 28 || v == 53 || v == 55 || (v >= 10 && v <= 19)))
        return true;
      v = -1;
      sub = false;
    } else if (c == ':') {
      sub = true;
    } else if (c >= '0' && c <= '9' && !sub) {
      v = (v < 0 ? 0 : v) * 10 + (c - '0');
      if (v > 100000) v = 100000;
    }
  }
  return false;
}

// Takes out the attributes carried in the font number and adds that number at the end: from font
// 0, ESC [ 1;2m becomes ESC [ 1;11m.
void Scanner::sgr() {
  std::string_view s(seq_);
  std::string_view body = s.substr(2, s.size() - 3);
  if (!sgr_needs_rewrite(body)) {
    out_.append(seq_);
    seq_.clear();
    return;
  }
  std::vector<SgrParam> ps = split_params(body);
  // current_font() must reflect all earlier output, so that goes first.
  flush();
  int font = feeding_ ? sink_.current_font() : 0;
  std::string rewritten = "\x1b[";
  for (size_t k = 0; k < ps.size(); ++k) {
    const SgrParam& p = ps[k];
    // -2 matches no branch below, so a parameter with sub-parameters such as 4:3 is copied as it
    // is.
    long v = p.has_sub ? -2 : p.value;
    bool keep = true;
    if (v == 0 || (v == -1 && ps.size() == 1)) {
      font = 0;
    } else if (v == 2) {
      font |= FONT_FAINT, keep = false;
    } else if (v == 22) {
      // Kept, unlike 28 and 55, because 22 also turns off bold, which libvterm handles itself.
      font &= ~FONT_FAINT;
    } else if (v == 8) {
      font |= FONT_INVISIBLE, keep = false;
    } else if (v == 28) {
      font &= ~FONT_INVISIBLE, keep = false;
    } else if (v == 53) {
      font |= FONT_OVERLINE, keep = false;
    } else if (v == 55) {
      font &= ~FONT_OVERLINE, keep = false;
    } else if (v >= 10 && v <= 19) {
      // A font chosen by the program is dropped, since its number would be read back as attribute
      // bits.
      keep = false;
    }
    if (keep) {
      rewritten.append(p.text);
      rewritten.push_back(';');
      // Colour arguments travel with their introducer untouched.
      if ((v == 38 || v == 48 || v == 58) && k + 1 < ps.size()) {
        // 5 is followed by one index and 2 by three components, so two or four parameters are
        // copied along. Without this the 2 in 38;5;2 would turn on faint. A list cut short ends
        // the copy early.
        size_t extra = ps[k + 1].value == 5 ? 2 : ps[k + 1].value == 2 ? 4 : 0;
        for (size_t e = 1; e <= extra && k + 1 < ps.size(); ++e) {
          ++k;
          rewritten.append(ps[k].text);
          rewritten.push_back(';');
        }
      }
    }
  }
  // Written even when font is 0, as 10, so that cleared attributes are cleared in libvterm too.
  rewritten.append(std::to_string(10 + font));
  rewritten.push_back('m');
  out_.append(rewritten);
  seq_.clear();
}

void Scanner::finish_str() {
  state_ = GROUND;
  if (discarding_) {
    discarding_ = false;
    seq_.clear();
    return;
  }
  if (str_kind_ == STR_OSC) {
    std::string_view s(seq_);
    size_t term = s.back() == 0x07 ? 1 : 2;
    std::string_view body = s.substr(2, s.size() - 2 - term);
    if (body.substr(0, 2) == "7;") {
      osc7(body.substr(2));
      // OSC 7 ends here and is not passed to libvterm, even if osc7() ignored its URL.
      seq_.clear();
      return;
    }
  }
  out_.append(seq_);
  seq_.clear();
}

void Scanner::osc7(std::string_view url) {
  constexpr std::string_view scheme = "file://";
  if (url.substr(0, scheme.size()) != scheme) return;
  url.remove_prefix(scheme.size());
  size_t slash = url.find('/');
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
  std::string decoded;
  decoded.reserve(path.size());
  for (size_t k = 0; k < path.size(); ++k) {
    // Both digits must lie inside the path; a broken escape such as %zz is copied literally.
    if (path[k] == '%' && k + 2 < path.size()) {
      int hi = hexval(path[k + 1]);
      int lo = hexval(path[k + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        k += 2;
        continue;
      }
    }
    decoded.push_back(path[k]);
  }
  flush();
  if (feeding_) sink_.pwd_changed(std::move(decoded));
}

}  // namespace vt::detail
