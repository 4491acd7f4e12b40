// The byte parser: the VT500-series state machine with UTF-8 in ground.
//
// A sequence may be split across writes anywhere: the bytes of one still
// unfinished are kept (they are the terminal's recorded output) and nothing
// of it is applied until it completes. Parameters, OSC and DCS bodies have
// hard caps; a sequence longer than the recorded-output limit is skipped to
// its end and dropped whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vt::detail {

// How many bytes from `p` are printable ASCII (0x20..0x7e), eight at a time:
// most output is text.
inline size_t printable_run(const uint8_t* p, size_t len) {
  constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // A byte at 0x80 or above sets its own high bit; with none of those, a
    // byte below 0x20 sets it in w - 0x20.. (the lowest such one at least)
    // and 0x7f does in w + 1...
    if ((w | (w - 0x20 * ones) | (w + ones)) & highs) break;
  }
  while (i < len && p[i] >= 0x20 && p[i] < 0x7f) ++i;
  return i;
}

// CSI (and DCS head) parameters; -1 is an omitted one. `sub` has bit i set
// when parameter i followed a ':' (a sub-parameter of the one before).
struct Csi {
  static constexpr int max_params = 32;
  static constexpr int32_t max_value = 65535;
  int32_t p[max_params];
  uint32_t sub = 0;
  int n = 0;
  uint8_t leader = 0;  // '<', '=', '>', '?' or 0
  uint8_t inter = 0;   // the one intermediate byte, or 0
  uint8_t final = 0;

  int32_t at(int i, int32_t def) const { return i < n && p[i] >= 0 ? p[i] : def; }
  // Like `at`, but 0 also means the default (counts and positions).
  int32_t count(int i, int32_t def = 1) const {
    int32_t v = at(i, def);
    return v == 0 ? def : v;
  }
  bool is_sub(int i) const { return i < n && (sub >> i) & 1; }
  // A digit, ';' or ':' of the parameters; false for any other byte.
  // Inlined: it runs for every parameter byte.
  [[gnu::always_inline]] inline bool param_byte(uint8_t b) {
    if (b >= '0' && b <= '9') {
      if (n == 0) {
        n = 1;
        p[0] = -1;
      }
      int32_t& v = p[n - 1];
      v = v < 0 ? 0 : v;
      v = v * 10 + (b - '0');
      if (v > Csi::max_value) v = Csi::max_value;
      return true;
    }
    if (b == ';' || b == ':') {
      if (n == 0) {
        n = 1;
        p[0] = -1;
      }
      if (n < Csi::max_params) {
        p[n] = -1;
        if (b == ':') sub |= 1u << n;
        ++n;
      } else {
        // Past the cap the rest share the last slot.
        p[n - 1] = -1;
      }
      return true;
    }
    return false;
  }
};

class ParserSink {
 public:
  virtual void print_ascii(const uint8_t* text, size_t len) = 0;  // 0x20..0x7e only
  virtual void print(char32_t cp) = 0;
  virtual void execute(uint8_t c0) = 0;
  virtual void esc_dispatch(uint8_t inter, uint8_t final) = 0;
  virtual void csi_dispatch(const Csi& csi) = 0;
  // OSC body without its introducer and terminator; `bel` when BEL ended it.
  virtual void osc_dispatch(std::string_view body, bool bel) = 0;
  virtual void dcs_dispatch(const Csi& head, std::string_view data) = 0;

 protected:
  ~ParserSink() = default;
};

class Parser {
 public:
  explicit Parser(ParserSink& sink) : sink_(sink) {}

  void write(const uint8_t* data, size_t len);
  // Back to ground, forgetting any unfinished sequence.
  void reset();

  // The unfinished sequence's bytes; empty while one is being skipped.
  std::string_view held() const { return discarding_ ? std::string_view{} : std::string_view(seq_); }
  // 0, or where a sequence being skipped for its length stands (kept in
  // snapshots): 4 in CSI, 5 in a string, 6 in a string after its ESC, with
  // the string's kind (0 OSC, 1 DCS, 2 other) in the high nibble.
  uint8_t discard_state() const;
  // Re-establishes an unfinished sequence after a restore; nothing is
  // applied. False when the bytes are not exactly one unfinished sequence.
  bool restore(std::string_view held, uint8_t discard_state);

  void set_limit(uint64_t limit) { limit_ = limit; }
  uint64_t limit() const { return limit_; }

 private:
  enum State : uint8_t {
    GROUND,
    UTF8,
    ESCAPE,
    ESCAPE_INTER,
    CSI_ENTRY,
    CSI_PARAM,
    CSI_INTER,
    CSI_IGNORE,
    DCS_ENTRY,
    DCS_PARAM,
    DCS_INTER,
    DCS_PASS,
    OSC_STRING,
    SOS_STRING,
    STRING_ESC,  // an ESC inside a string: ST or the end of it
  };
  enum Kind : uint8_t { KIND_OSC, KIND_DCS, KIND_OTHER };

  // Returns false when the byte must be looked at again in ground.
  bool step(uint8_t b);
  // The end of a CSI that starts at data[i] (an ESC) and lies whole in
  // data, its parameters in csi_; 0 when it must go byte by byte.
  size_t whole_csi(const uint8_t* data, size_t len, size_t i);
  void ground_utf8(const uint8_t* data, size_t len, size_t& i);
  void c1(char32_t cp, const uint8_t* raw, size_t raw_len);
  void start_escape(const uint8_t* raw, size_t raw_len);
  void escape_byte(uint8_t b, bool record);
  void start_string(Kind kind);
  void end_string(bool bel);
  void clear_params();
  void append(const uint8_t* p, size_t n);
  void append(uint8_t b) { append(&b, 1); }
  void to_ground();

  ParserSink& sink_;
  State state_ = GROUND;
  Kind kind_ = KIND_OSC;
  bool discarding_ = false;
  bool muted_ = false;  // replaying held bytes after a restore
  uint64_t limit_ = 1u << 20;
  int utf8_need_ = 0;
  char32_t utf8_cp_ = 0;
  uint8_t utf8_lo_ = 0x80, utf8_hi_ = 0xbf;  // allowed range of the next byte
  size_t body_start_ = 0;  // where a string's body begins in seq_
  Csi csi_;
  bool csi_bad_ = false;  // too many intermediates or a misplaced leader
  std::string seq_;  // bytes of the sequence in progress, from its start
};

}  // namespace vt::detail
