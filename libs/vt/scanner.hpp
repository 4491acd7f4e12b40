// The pre-scanner in front of libvterm.
//


// getters for most modes, and has no faint, invisible or overline. So every
// byte passes through here first: an unfinished sequence is held back until
// it completes (the held bytes are the terminal's recorded output), the
// modes libvterm keeps to itself are tracked, OSC 7 is answered here, and SGR
// faint/invisible/overline are carried to libvterm in its font number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vt::detail {

struct TrackedModes {
  bool cursor_keys = false;  // DEC 1
  bool origin = false;       // DEC 6
  bool autowrap = true;      // DEC 7
  bool keypad = false;       // DEC 66, DECKPAM / DECKPNM
  bool insert = false;       // ANSI 4
  bool mouse_standard = false;  // DEC 1000
  bool mouse_button = false;    // DEC 1002
  bool mouse_any = false;       // DEC 1003
  bool focus = false;           // DEC 1004
  bool mouse_utf8 = false;      // DEC 1005
  bool mouse_sgr = false;       // DEC 1006
  bool bracketed_paste = false;  // DEC 2004
  // DECSTBM, zero-based top and exclusive bottom; bottom 0 is the full screen.
  uint16_t scroll_top = 0;
  uint16_t scroll_bottom = 0;

  uint32_t bits() const;
  static TrackedModes from_bits(uint32_t bits);
};

// Font numbers carry our attributes through libvterm (fonts are never drawn).
enum : int { FONT_FAINT = 1, FONT_INVISIBLE = 2, FONT_OVERLINE = 4 };

class ScannerSink {
 public:
  virtual void feed(const char* data, size_t len) = 0;  // to libvterm, in order
  virtual int current_font() = 0;                        // libvterm's pen font now
  virtual void pwd_changed(std::string path) = 0;
  virtual void hard_reset() = 0;                          // RIS was fed
  // Delete-line: libvterm scrolls for it, but those rows are gone, not history.
  virtual void feed_delete_lines(const char* data, size_t len) = 0;
  // The whole screen is about to be erased (ED 2, RIS), or the history (ED 3).
  virtual void clearing_screen() = 0;
  virtual void clearing_history() = 0;
  // The cursor is about to be saved (DECSC, SCOSC, DECSET 1049).
  virtual void saving_cursor() = 0;

 protected:
  ~ScannerSink() = default;
};

class Scanner {
 public:
  explicit Scanner(ScannerSink& sink) : sink_(sink) {}

  void write(const uint8_t* data, size_t len);

  const TrackedModes& modes() const { return modes_; }
  void set_modes(const TrackedModes& modes) { modes_ = modes; }
  void set_rows(uint16_t rows);

  // Bytes held back: the start of an unfinished sequence.
  std::string_view held() const { return discarding_ ? std::string_view{} : seq_; }
  // 0, or the state of a sequence being skipped for its length (the parse
  // state in the low bits, the kind of string above).
  uint8_t discard_state() const {
    return discarding_ ? static_cast<uint8_t>(state_ | str_kind_ << 4) : 0;
  }
  // Re-establishes the held sequence after a restore; nothing reaches
  // libvterm. False when the bytes are not one unfinished sequence.
  bool restore_held(std::string_view bytes, uint8_t discard_state);

  void set_limit(uint64_t limit) { limit_ = limit; }
  uint64_t limit() const { return limit_; }

 private:
  enum State : uint8_t { GROUND, UTF8, ESC, ESC_INTER, CSI, STR, STR_ESC };
  enum StrKind : uint8_t { STR_OSC, STR_DCS, STR_OTHER };

  void flush();
  void put_seq_byte(uint8_t b);
  void finish_esc();
  void finish_csi();
  void finish_str();
  void abort_seq();
  void sgr();
  void dec_mode(unsigned n, bool set);
  void decstbm();
  void soft_reset();
  void osc7(std::string_view url);

  ScannerSink& sink_;
  TrackedModes modes_;
  uint16_t rows_ = 24;
  uint64_t limit_ = 1u << 20;
  State state_ = GROUND;
  StrKind str_kind_ = STR_OSC;
  int utf8_need_ = 0;
  bool discarding_ = false;
  bool feeding_ = true;
  std::string seq_;  // the sequence in progress, from its ESC (or UTF-8 lead)
  std::string out_;  // bytes for libvterm not yet fed
};

}  // namespace vt::detail
