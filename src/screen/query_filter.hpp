#pragma once
// Session output on its way to the user's terminal keeps only what draws
// the session's screen. Requests go, since the session's own emulator has
// answered them already and a second answer would be typed into the
// program; so does everything that acts on the user's terminal or desktop
// beyond the screen: clipboard writes, titles, window operations, device
// control and application strings.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/stream.hpp"

namespace zezozuzizovu {

// Longest request kept whole across reads; anything longer is no request.
inline constexpr size_t query_hold_limit = 256;

class QueryFilter {
 public:
  // Removes the complete requests from `data` in place and keeps a sequence
  // cut off at its end for the next call. Plain text is neither copied nor
  // moved.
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
  enum class Kind { plain, removed, partial };
  enum class Str : uint8_t { none, pass, drop };
  Kind classify(const uint8_t* p, const uint8_t* end, size_t& length);
  Kind classify_csi(const uint8_t* p, const uint8_t* end, size_t& length);
  Kind classify_string(const uint8_t* p, const uint8_t* end, size_t& length);

  std::vector<uint8_t> held_;
  void note_palette(std::string_view body);
  // Inside a string too long to hold: passed or dropped to its end.
  Str string_ = Str::none;
  std::bitset<256> palette_;
  bool alternate_ = false;
  bool origin_ = false;
};

}  // namespace zezozuzizovu
