#pragma once
// The user's terminal around an attachment: raw mode while it lasts, and
// the modes, palette and cursor given back however it ends.
#include <termios.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "client/attach.hpp"
#include "screen/query_filter.hpp"

namespace zezozuzizovu::attach_detail {

// The saved attributes come back however the attachment ends.
class SavedTerminal {
 public:
  explicit SavedTerminal(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) throw base::Error("stdin is not a terminal");
    termios raw = saved_;
    ::cfmakeraw(&raw);
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) throw base::Error("cannot put the terminal into raw mode");
  }
  SavedTerminal(const SavedTerminal&) = delete;
  SavedTerminal& operator=(const SavedTerminal&) = delete;
  ~SavedTerminal() { restore(); }
  void restore() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
    active_ = false;
  }

 private:
  int fd_;
  termios saved_{};
  bool active_ = true;
};

// Writes `before` and asks the terminal where its cursor is (zero-based
// column and row); none when it does not answer within a second. Keys read
// meanwhile are dropped: the user is leaving.
std::optional<std::pair<uint16_t, uint16_t>> ask_cursor(TerminalIo io, const std::vector<uint8_t>& before);

// Undoes what the session's output left on the terminal (modes, palette,
// screen) and puts the cursor back where it was; `hung_up` asks nothing of
// a terminal that is gone.
void restore_user_terminal(TerminalIo io, QueryFilter& filter, bool hung_up);

}  // namespace zezozuzizovu::attach_detail
