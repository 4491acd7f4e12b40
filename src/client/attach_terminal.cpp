/*
 * Puts the user's terminal back in order when an attachment ends, with blocking poll and read on
 * plain descriptors. restore_user_terminal builds the first restoring bytes, has ask_cursor send
 * them together with a cursor query, then writes the palette and mode resets with the reported
 * place. Raw mode must still be on at that point: the reply carries no newline, so in line mode it
 * would not reach read.
 */
#include "client/attach_terminal.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "base/syscall.hpp"
#include "client/attach_io.hpp"
#include "core/helpers.hpp"
#include "screen/paint.hpp"

namespace zezozuzizovu::attach_detail {

std::optional<std::pair<uint16_t, uint16_t>> ask_cursor(TerminalIo io, const std::vector<uint8_t>& before) {
  std::vector<uint8_t> ask = before;
  static constexpr std::string_view cpr = "\x1b[6n";
  ask.insert(ask.end(), cpr.begin(), cpr.end());
  write_terminal(io.out_fd, ask);
  // One deadline covers every round, so input that trickles in cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::string got;
  while (got.size() < 4096) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{io.in_fd, POLLIN, 0};
    const int ready = base::retry_eintr([&] { return ::poll(&p, 1, static_cast<int>(left)); });
    if (ready <= 0 || !(p.revents & POLLIN)) break;
    char buf[256];
    const ssize_t n = base::retry_eintr([&] { return ::read(io.in_fd, buf, sizeof buf); });
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    // ESC [ row ; col R
    for (size_t at = got.find("\x1b["); at != std::string::npos; at = got.find("\x1b[", at + 1)) {
      // All of `got` is scanned again after each read, as the reply may follow typed keys or
      // arrive in pieces. "ESC[12;40R" gives row 12 and col 40, returned as (39, 11).
      unsigned row = 0, col = 0;
      size_t i = at + 2;
      bool semi = false, digits = false;
      for (; i < got.size() && i < at + 16; ++i) {
        const char c = got[i];
        if (c >= '0' && c <= '9') {
          unsigned& v = semi ? col : row;
          v = v * 10 + static_cast<unsigned>(c - '0');
          digits = true;
        } else if (c == ';' && !semi) {
          semi = true;
        } else {
          break;
        }
      }
      if (i < got.size() && got[i] == 'R' && semi && digits && row >= 1 && col >= 1 && row <= 65535 && col <= 65535)
        return std::make_pair(static_cast<uint16_t>(col - 1), static_cast<uint16_t>(row - 1));
    }
  }
  return std::nullopt;
}

void restore_user_terminal(TerminalIo io, QueryFilter& filter, bool hung_up) {
  try {
    auto size = terminal_size(io.out_fd).value_or(std::make_pair<uint16_t, uint16_t>(80, 24));
    std::vector<uint8_t> restore;
    write_terminal_restore_start(filter.alternate_screen(), filter.origin_mode(), restore);
    // The cursor's place, to come back to after the resets that move it.
    std::optional<std::pair<uint16_t, uint16_t>> cursor;
    if (!filter.origin_mode() && !hung_up) {
      cursor = ask_cursor(io, restore);
      // ask_cursor has already written these bytes; kept, they would go out twice. When the query
      // is skipped they stay and lead the final write.
      restore.clear();
    }
    filter.write_palette_reset(restore);
    write_terminal_restore(false, filter.origin_mode(), size.first, size.second, cursor, restore);
    write_terminal(io.out_fd, restore);
  } catch (const base::Error&) {
  }
}

}  // namespace zezozuzizovu::attach_detail
