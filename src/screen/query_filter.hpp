#pragma once
// Session output on its way to the user's terminal keeps only what draws
// the session's screen. Requests go, since the session's own emulator has
// answered them already and a second answer would be typed into the
// program; so does everything that acts on the user's terminal or desktop
// beyond the screen: clipboard writes, titles, window operations, device
// control and application strings, and every mode the session's emulator
// does not keep (a repaint could not give it back, nor a detach take it
// away).
//
// The output is read by the emulator's own parser, the state machine a DEC
// terminal runs: a control inside a sequence is carried out and the
// sequence goes on, CAN and SUB abandon it, C1 controls count in UTF-8.
// What reaches the terminal is rebuilt from what was read: text (a byte
// that is no UTF-8 as U+FFFD, so no terminal reads it as a C1 control),
// the controls that draw, and the sequences let through, in their 7-bit
// form.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/stream.hpp"
#include "vt/parser.hpp"

namespace zezozuzizovu {

// Longest sequence kept across reads; a longer one is dropped whole.
inline constexpr size_t query_hold_limit = 8192;

// A string body the terminal reads to the terminator written after it:
// UTF-8 without controls, so no byte of it ends the string early or reads
// as a C1 control to a terminal that takes 8-bit controls.
bool terminal_string_safe(std::string_view body);

class QueryFilter final : private vt::detail::ParserSink {
 public:
  QueryFilter();
  QueryFilter(const QueryFilter&) = delete;
  QueryFilter& operator=(const QueryFilter&) = delete;
  ~QueryFilter() = default;

  // Keeps in `data` what may reach the terminal, and a sequence cut off at
  // its end for the next call. Output that passes as it came (text and the
  // sequences that draw) is neither copied nor moved.
  void filter(std::vector<uint8_t>& data);
  // Drops a held partial sequence (a repaint starts the stream afresh).
  void reset();

  // What the passed-through output last did to the two modes that decide
  // how the terminal is put back without losing the cursor.
  bool alternate_screen() const { return alternate_; }
  bool origin_mode() const { return origin_; }
  // The painter set them itself.
  void set_screen_state(bool alternate, bool origin) {
    alternate_ = alternate;
    origin_ = origin;
  }

  // All of it, for whoever writes to the same terminal next: the state
  // that travels with a terminal between client and daemon.
  using State = ferrowlight_proto::TerminalState;
  State state() const;
  void set_state(State s);

  // Palette entries the passed output set: what giving the terminal back
  // resets, so the user's own colours stay.
  const std::bitset<256>& palette_changed() const { return palette_; }
  // The resets of those entries, after which none is counted as set.
  void write_palette_reset(std::vector<uint8_t>& out);

 private:
  void print_ascii(const uint8_t* text, size_t len) override;
  void print(char32_t cp) override;
  void execute(uint8_t c0) override;
  void esc_dispatch(uint8_t inter, uint8_t final) override;
  void csi_dispatch(const vt::detail::Csi& csi) override;
  void osc_dispatch(std::string_view body, bool bel) override;
  void dcs_dispatch(const vt::detail::Csi& head, std::string_view data) override;
  // What a sequence read does: nothing reaches the terminal, it goes as it
  // was read, or in another form (only the modes kept, a character set as
  // the emulator took it).
  enum class Pass { drop, as_read, rewritten };
  Pass esc_pass(uint8_t inter, uint8_t final);
  Pass csi_pass(const vt::detail::Csi& csi);
  void mode_change(const vt::detail::Csi& csi);
  void write_csi(const vt::detail::Csi& csi);
  size_t pass_run(const uint8_t* p, size_t n);
  bool quick_sequence(const uint8_t* p, size_t n, size_t& length);

  void note_palette(std::string_view body);
  vt::detail::Parser parser_{*this};
  void append(std::string_view text);
  std::vector<uint8_t> out_;  // what passes, this call
  std::string utf8_;
  std::bitset<256> palette_;
  bool alternate_ = false;
  bool origin_ = false;
};

}  // namespace zezozuzizovu
