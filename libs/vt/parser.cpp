/*
 * Turns a stream of terminal output bytes into calls on a sink. write hands out plain text in runs
 * and whole CSI sequences in one pass; other sequences, and those cut between writes, go through
 * step, which moves state_ and gathers their bytes in seq_. A finished sequence puts the parser
 * back in ground before the sink hears of it. restore replays held bytes through the same write
 * with muted_ set, so seq_ has to hold what a replay needs to reach the same state.
 */
#include "vt/parser.hpp"

#include <cstring>
#include <utility>

namespace vt::detail {

namespace {

constexpr uint8_t ESC = 0x1b, BEL = 0x07, CAN = 0x18, SUB = 0x1a;
constexpr char32_t REPLACEMENT = 0xfffd;

}  // namespace

void Parser::reset() {
  to_ground();
  utf8_need_ = 0;
}

// Clears discarding_ and csi_bad_, so callers must decide whether to dispatch before calling this.
// csi_ keeps its values until clear_params.
void Parser::to_ground() {
  state_ = GROUND;
  seq_.clear();
  discarding_ = false;
  csi_bad_ = false;
}

void Parser::clear_params() {
  // The slots of p need no clearing: param_byte writes -1 into a slot when it opens it.
  csi_.n = 0;
  csi_.sub = 0;
  csi_.leader = 0;
  csi_.inter = 0;
  csi_.final = 0;
  csi_bad_ = false;
}

void Parser::append(const uint8_t* p, size_t n) {
  if (discarding_) return;
  // A sequence of exactly limit_ bytes still fits. Beyond that the states keep moving with nothing
  // stored, so the rest of the sequence is not printed as text.
  if (seq_.size() + n > limit_) {
    // Too long to keep: skipped to its end and dropped whole.
    discarding_ = true;
    seq_.clear();
    seq_.shrink_to_fit();
    return;
  }
  seq_.append(reinterpret_cast<const char*>(p), n);
}

void Parser::start_escape(const uint8_t* raw, size_t raw_len) {
  // Drops whatever was unfinished. raw must not point into seq_, which is cleared here before the
  // bytes are copied.
  to_ground();
  clear_params();
  state_ = ESCAPE;
  append(raw, raw_len);
}

void Parser::start_string(Kind kind) {
  kind_ = kind;
  state_ = kind == KIND_OSC ? OSC_STRING : SOS_STRING;
  // The introducer stays in seq_ for held(), so the body is found by offset: 2 after ESC ].
  body_start_ = seq_.size();
}

void Parser::end_string(bool bel) {
  Kind kind = kind_;
  bool dispatch = !discarding_ && !muted_ && !csi_bad_ && kind != KIND_OTHER;
  std::string seq;
  size_t start = body_start_;
  // The bytes are moved out before to_ground clears seq_. The view given to the sink points into
  // this local string and is good only during the call.
  if (dispatch) seq.swap(seq_);
  Csi head = csi_;
  to_ground();
  if (!dispatch) return;
  size_t end = seq.size();
  if (!bel && end > start && static_cast<uint8_t>(seq[end - 1]) == ESC) --end;
  std::string_view body = std::string_view(seq).substr(start, end - start);
  if (kind == KIND_OSC)
    sink_.osc_dispatch(body, bel);
  else
    sink_.dcs_dispatch(head, body);
}

void Parser::c1(char32_t cp, const uint8_t* raw, size_t raw_len) {
  // 8-bit controls arrive as their code points (UTF-8 encoded), as xterm
  // reads them in UTF-8 mode; each is its 7-bit ESC form.
  uint8_t fe = static_cast<uint8_t>(cp - 0x40);
  switch (fe) {
    case '[':
    case ']':
    case 'P':
    case 'X':
    case '^':
    case '_':
      start_escape(raw, raw_len);
      // Not recorded, since raw already stands in seq_ for both the ESC and this byte.
      escape_byte(fe, false);
      return;
    case '\\':
      return;
    default:
      if (!muted_) sink_.esc_dispatch(0, fe);
  }
}

void Parser::ground_utf8(const uint8_t* data, size_t len, size_t& i) {
  uint8_t b = data[i];
  int need;
  char32_t cp;
  // The range applies to the second byte only and is widened after it. The narrower bounds below
  // shut out overlong forms, surrogates and values above U+10FFFF.
  uint8_t lo = 0x80, hi = 0xbf;
  if (b >= 0xc2 && b <= 0xdf) {
    need = 1, cp = b & 0x1f;
  } else if (b >= 0xe0 && b <= 0xef) {
    need = 2, cp = b & 0x0f;
    if (b == 0xe0) lo = 0xa0;
    if (b == 0xed) hi = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    need = 3, cp = b & 0x07;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;
  } else {
    // A stray continuation byte or an impossible lead byte is used up alone, one replacement for
    // each.
    ++i;
    if (!muted_) sink_.print(REPLACEMENT);
    return;
  }
  // E2 82 AC starts with cp 0x02 and need 2, then goes to 0x82 and to 0x20ac.
  size_t start = i++;
  while (need > 0) {
    if (i == len) {
      // Cut at the end of this write: held until the next one.
      seq_.assign(reinterpret_cast<const char*>(data + start), i - start);
      // The range is saved with the rest because the second byte may still be to come: after a
      // lone F0 the next write must begin with 90 to bf.
      state_ = UTF8;
      utf8_need_ = need;
      utf8_cp_ = cp;
      utf8_lo_ = lo;
      utf8_hi_ = hi;
      return;
    }
    uint8_t c = data[i];
    if (c < lo || c > hi) {
      // The maximal valid prefix becomes one replacement; `c` starts afresh.
      if (!muted_) sink_.print(REPLACEMENT);
      return;
    }
    cp = cp << 6 | (c & 0x3f);
    lo = 0x80, hi = 0xbf;
    ++i, --need;
  }
  // The lead byte checks keep cp at 0x80 or above, so this picks out exactly the C1 controls.
  if (cp < 0xa0)
    c1(cp, data + start, i - start);
  else if (!muted_)
    sink_.print(cp);
}

void Parser::escape_byte(uint8_t b, bool record) {
  if (record) append(b);
  // These bytes are introducers only right after the ESC. After an intermediate, '[' is an
  // ordinary final byte.
  if (state_ == ESCAPE) {
    switch (b) {
      case '[':
        clear_params();
        state_ = CSI_ENTRY;
        return;
      case ']':
        start_string(KIND_OSC);
        return;
      case 'P':
        clear_params();
        // start_string is not used here: a DCS has parameters first, and its body begins after the
        // final byte, where step sets body_start_.
        kind_ = KIND_DCS;
        state_ = DCS_ENTRY;
        return;
      case 'X':
      case '^':
      case '_':
        start_string(KIND_OTHER);
        return;
      default:
        break;
    }
  }
  if (b >= 0x20 && b <= 0x2f) {
    // A second intermediate spoils the sequence, but it is still read to its final byte so that
    // its tail does not show as text.
    if (csi_.inter) csi_bad_ = true;
    csi_.inter = b;
    state_ = ESCAPE_INTER;
    return;
  }
  uint8_t inter = csi_.inter;
  bool dispatch = !discarding_ && !csi_bad_ && !muted_;
  to_ground();
  if (dispatch) sink_.esc_dispatch(inter, b);
}

size_t Parser::whole_csi(const uint8_t* data, size_t len, size_t i) {
  // What the state machine would do with these bytes one by one, done in
  // one pass: most sequences are an SGR or a cursor move that arrives
  // whole. Anything else (an intermediate, a control inside, the end of the
  // write, a sequence past the recorded-output limit) takes the long way.
  if (muted_ || i + 2 >= len || data[i + 1] != '[') return 0;
  // A return of 0 further down can leave csi_ half filled; start_escape, which write calls next,
  // clears it.
  clear_params();
  size_t j = i + 2;
  if (data[j] >= 0x3c && data[j] <= 0x3f) csi_.leader = data[j++];
  // '0' to ';' takes in the digits, ':' and ';'. For ESC [ 1;31 m at i = 0, j stops at 6 on the
  // 'm' and the result is 7.
  for (; j < len && data[j] >= '0' && data[j] <= ';'; ++j) csi_.param_byte(data[j]);
  if (j == len || data[j] < 0x40 || data[j] > 0x7e || j + 1 - i > limit_) return 0;
  csi_.final = data[j];
  return j + 1;
}

bool Parser::step(uint8_t b) {
  bool in_string = state_ == OSC_STRING || state_ == SOS_STRING || state_ == DCS_PASS || state_ == STRING_ESC;
  // Aborts any sequence, strings included, and the byte itself is not executed. In ground, write
  // executes it like other controls.
  if (b == CAN || b == SUB) {
    to_ground();
    return true;
  }
  if (state_ == STRING_ESC) {
    if (b == '\\') {
      end_string(false);
      return true;
    }
    // The string ended without its terminator: it is dropped, and its ESC
    // begins the next sequence.
    to_ground();
    uint8_t esc = ESC;
    start_escape(&esc, 1);
    // write passes the same byte to step again, now in ESCAPE. ESC ] x ESC [ m thus loses the OSC
    // but keeps the CSI.
    return false;
  }
  if (in_string) {
    if (b == ESC) {
      append(b);
      state_ = STRING_ESC;
    } else if (b == BEL && state_ == OSC_STRING) {
      // 0x9c also occurs inside ordinary characters, such as E2 9C 93, so it ends the string only
      // after a 0xc2.
      end_string(true);
    } else if (b == 0x9c && !seq_.empty() && static_cast<uint8_t>(seq_.back()) == 0xc2) {
      seq_.pop_back();  // ST as a C1 code point
      end_string(false);
    } else if (b >= 0x20 || state_ != OSC_STRING) {
      append(b);
    }
    return true;
  }
  if (b == ESC) {
    start_escape(&b, 1);
    return true;
  }
  // A control inside a sequence takes effect at once and is not recorded, so a replay cannot
  // repeat it; the sequence goes on around it.
  if (b < 0x20) {
    if (!muted_) sink_.execute(b);
    return true;
  }
  if (b >= 0x80) {
    // Not part of any sequence: it aborts this one and is text again.
    to_ground();
    return false;
  }
  if (b == 0x7f) return true;
  switch (state_) {
    case ESCAPE:
    case ESCAPE_INTER:
      escape_byte(b, true);
      return true;
    case CSI_ENTRY:
    case CSI_PARAM:
    case CSI_INTER:
    case CSI_IGNORE:
    case DCS_ENTRY:
    case DCS_PARAM:
    case DCS_INTER: {
      append(b);
      // Relies on the order of State: the DCS states come after the CSI ones.
      bool dcs = state_ >= DCS_ENTRY;
      bool ignore = state_ == CSI_IGNORE;
      if (b >= 0x40) {
        if (dcs) {
          csi_.final = b;
          // A bad head still enters the body, which has to be read to its terminator; end_string
          // then drops it because csi_bad_ is set.
          state_ = DCS_PASS;
          body_start_ = seq_.size();
          return true;
        }
        csi_.final = b;
        bool dispatch = !ignore && !csi_bad_ && !discarding_ && !muted_;
        Csi csi = csi_;
        to_ground();
        if (dispatch) sink_.csi_dispatch(csi);
        return true;
      }
      if (ignore) return true;
      if (b >= 0x20 && b <= 0x2f) {
        if (csi_.inter) csi_bad_ = true;
        csi_.inter = b;
        state_ = dcs ? DCS_INTER : CSI_INTER;
        return true;
      }
      bool inter = state_ == CSI_INTER || state_ == DCS_INTER;
      // A leader counts only as the first byte. Later it spoils the sequence: a CSI is ignored up
      // to its final byte, while a DCS is only marked, as its body must still be skipped.
      if (b >= 0x3c && b <= 0x3f) {
        if (state_ == CSI_ENTRY || state_ == DCS_ENTRY) {
          csi_.leader = b;
          state_ = dcs ? DCS_PARAM : CSI_PARAM;
        } else if (dcs) {
          csi_bad_ = true;
        } else {
          state_ = CSI_IGNORE;
        }
        return true;
      }
      if (inter) {
        // A parameter after an intermediate makes the sequence invalid.
        if (dcs)
          csi_bad_ = true;
        else
          state_ = CSI_IGNORE;
        return true;
      }
      // An omitted parameter stays -1: ";5" gives p[0] = -1, p[1] = 5 and n = 2.
      csi_.param_byte(b);
      state_ = dcs ? DCS_PARAM : CSI_PARAM;
      return true;
    }
    default:
      return true;
  }
}

void Parser::write(const uint8_t* data, size_t len) {
  size_t i = 0;
  while (i < len) {
    switch (state_) {
      case GROUND: {
        size_t j = i + printable_run(data + i, len - i);
        if (j > i) {
          if (!muted_) sink_.print_ascii(data + i, j - i);
          i = j;
          if (i == len) return;
        }
        uint8_t b = data[i];
        if (b == ESC) {
          if (size_t end = whole_csi(data, len, i)) {
            // No muted_ check is needed, as whole_csi returns 0 while muted. seq_ was not touched
            // and the state is still GROUND.
            sink_.csi_dispatch(csi_);
            i = end;
            break;
          }
          start_escape(&b, 1);
          ++i;
        } else if (b < 0x20) {
          if (!muted_) sink_.execute(b);
          ++i;
        } else if (b == 0x7f) {
          ++i;
        } else {
          ground_utf8(data, len, i);
        }
        break;
      }
      case UTF8: {
        uint8_t c = data[i];
        if (c < utf8_lo_ || c > utf8_hi_) {
          seq_.clear();
          state_ = GROUND;
          if (!muted_) sink_.print(REPLACEMENT);
          break;  // `c` again, in ground
        }
        seq_.push_back(static_cast<char>(c));
        utf8_cp_ = utf8_cp_ << 6 | (c & 0x3f);
        utf8_lo_ = 0x80, utf8_hi_ = 0xbf;
        ++i;
        if (--utf8_need_ == 0) {
          std::string raw;
          // c1 may reach start_escape, which clears seq_ before it copies raw, so the bytes must
          // be moved out first.
          raw.swap(seq_);
          state_ = GROUND;
          if (utf8_cp_ < 0xa0)
            c1(utf8_cp_, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
          else if (!muted_)
            sink_.print(utf8_cp_);
        }
        break;
      }
      case OSC_STRING:
      case SOS_STRING:
      case DCS_PASS: {
        // The body of a string in one piece up to anything that may end it.
        size_t j = i;
        while (j < len && data[j] >= 0x20 && data[j] != 0x9c) ++j;
        if (j > i) {
          append(data + i, j - i);
          i = j;
          if (i == len) return;
        }
        if (step(data[i])) ++i;
        break;
      }
      default:
        if (step(data[i])) ++i;
        break;
    }
  }
}

uint8_t Parser::discard_state() const {
  if (!discarding_) return 0;
  uint8_t kind = static_cast<uint8_t>(kind_ << 4);
  switch (state_) {
    case ESCAPE:
    // No kind is added here or for a CSI: kind_ may be left over from an earlier string, and
    // restore rejects one for these.
    case ESCAPE_INTER: return 3;
    case CSI_ENTRY:
    case CSI_PARAM:
    case CSI_INTER:
    case CSI_IGNORE: return 4;
    case STRING_ESC: return static_cast<uint8_t>(6 | kind);
    case DCS_ENTRY:
    case DCS_PARAM:
    // A skipped head is reported as a body, since both are dropped: the value is 5 | 1 << 4, or
    // 0x15.
    case DCS_INTER: return static_cast<uint8_t>(5 | KIND_DCS << 4);
    default: return static_cast<uint8_t>(5 | kind);
  }
}

bool Parser::restore(std::string_view held, uint8_t discard) {
  reset();
  if (discard != 0) {
    uint8_t st = discard & 0x0f, kind = discard >> 4;
    if (!held.empty() || kind > KIND_OTHER) return false;
    clear_params();
    kind_ = static_cast<Kind>(kind);
    switch (st) {
      case 2:
      case 3:
        if (kind) return false;
        state_ = ESCAPE_INTER;
        break;
      case 4:
        if (kind) return false;
        state_ = CSI_IGNORE;
        break;
      case 5: state_ = kind == KIND_OSC ? OSC_STRING : kind == KIND_DCS ? DCS_PASS : SOS_STRING; break;
      case 6: state_ = STRING_ESC; break;
      default: return false;
    }
    discarding_ = true;
    return true;
  }
  // Replays the bytes to rebuild state_, csi_ and body_start_ with no call on the sink.
  muted_ = true;
  write(reinterpret_cast<const uint8_t*>(held.data()), held.size());
  muted_ = false;
  // ESC [ 3 is still in seq_ afterwards and passes; ESC [ 3 m completes, leaves seq_ empty and
  // fails. Text before the sequence fails too, while empty input passes and stays in ground.
  if (discarding_ || seq_ != held) {
    reset();
    return false;
  }
  return true;
}

}  // namespace vt::detail
