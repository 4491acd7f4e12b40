#pragma once
// Session output on its way to the user's terminal loses every request
// whose answer would come back as input: the session's own emulator has
// answered it already, and a second answer would be typed into the program.
#include <cstddef>
#include <cstdint>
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
  State state() const { return State{held_, passing_string_, alternate_, origin_, false}; }
  void set_state(State s) {
    held_ = std::move(s.held);
    if (held_.size() >= query_hold_limit) held_.clear();  // never more than a request
    passing_string_ = s.passing_string;
    alternate_ = s.alternate_screen;
    origin_ = s.origin_mode;
  }

 private:
  enum class Kind { plain, query, partial };
  Kind classify(const uint8_t* p, const uint8_t* end, size_t& length);
  Kind classify_csi(const uint8_t* p, const uint8_t* end, size_t& length);
  Kind classify_string(const uint8_t* p, const uint8_t* end, size_t& length);

  std::vector<uint8_t> held_;
  // Inside an OSC/DCS string too long to be a request: pass it to its end.
  bool passing_string_ = false;
  bool alternate_ = false;
  bool origin_ = false;
};

}  // namespace zezozuzizovu
