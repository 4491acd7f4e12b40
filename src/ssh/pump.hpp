#pragma once
// One step of carrying a non-blocking socket's bytes into an SSH channel,
// for the thread that polls both (the server's and the merged client's).
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <libssh/libssh.h>

#include "base/syscall.hpp"

namespace zezozuzizovu::ssh {

inline constexpr size_t channel_pump_bytes = 32'768;

enum class PumpStep {
  more,          // written, or nothing to read yet
  channel_gone,  // the channel or the session took no more
  ended,         // the socket ended or failed
};

inline PumpStep pump_to_channel(int fd, ssh_channel channel) {
  uint8_t buf[channel_pump_bytes];
  ssize_t r = base::retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
  if (r < 0 && errno == EAGAIN) return PumpStep::more;
  if (r <= 0) return PumpStep::ended;
  if (ssh_channel_is_open(channel) && ssh_channel_write(channel, buf, uint32_t(r)) == int(r)) return PumpStep::more;
  return PumpStep::channel_gone;
}

}  // namespace zezozuzizovu::ssh
