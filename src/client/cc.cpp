#include "client/cc.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/syscall.hpp"
#include "core/helpers.hpp"
#include "core/replies.hpp"
#include "cc/merged.hpp"
#include "client/client.hpp"
#include "proto/reply.hpp"
#include "screen/paint.hpp"

namespace zezozuzizovu {

namespace proto = ferrowlight_proto;

namespace {

constexpr size_t socket_read_bytes = 64 * 1024;
constexpr size_t stdin_read_bytes = 8 * 1024;

void write_all_fd(int fd, const uint8_t* data, size_t n, const char* what) {
  while (n > 0) {
    const ssize_t w = base::retry_eintr([&] { return ::write(fd, data, n); });
    if (w < 0) throw base::os_error(fmt::format("writing {}", what));
    if (w == 0) throw base::Error(fmt::format("writing {}: nothing written", what));
    data += w;
    n -= size_t(w);
  }
}

ssize_t read_fd(int fd, uint8_t* buf, size_t n) {
  for (;;) {
    const ssize_t r = base::retry_eintr([&] { return ::read(fd, buf, n); });
    return r;
  }
}

}  // namespace

void pump_control_mode(int socket_fd, int in_fd, int out_fd) {
  // The input side runs on a thread of its own: standard input may be a
  // file or a terminal, which no event loop can wait on alike. It is left
  // behind when the daemon ends the stream first.
  std::thread([socket_fd, in_fd] {
    std::vector<uint8_t> buf(stdin_read_bytes);
    for (;;) {
      const ssize_t r = read_fd(in_fd, buf.data(), buf.size());
      if (r <= 0) break;
      try {
        write_all_fd(socket_fd, buf.data(), size_t(r), "to the daemon");
      } catch (const base::Error&) {
        break;
      }
    }
    ::shutdown(socket_fd, SHUT_WR);
  }).detach();
  std::vector<uint8_t> buf(socket_read_bytes);
  for (;;) {
    const ssize_t r = read_fd(socket_fd, buf.data(), buf.size());
    if (r < 0) {
      if (errno == ECONNRESET) return;
      throw base::os_error("reading from the daemon");
    }
    if (r == 0) return;
    write_all_fd(out_fd, buf.data(), size_t(r), "standard output");
  }
}

boost::asio::awaitable<void> cmd_cc(const StateHome& home, commands::Cc cmd) {
  if (cmd.all) co_return co_await cc_merge_main(std::move(cmd.hosts), std::move(cmd.config));
  DaemonConnection conn = co_await connect_daemon(home);
  const std::string label = cmd.name ? *cmd.name : fmt::format("{} (cc)", client_label());
  const proto::Request request = proto::request::ControlMode{label};  // named: see run_rename
  co_await send_request(conn, request);
  ReceivedMessage message = co_await next_reply(conn);
  proto::Reply reply = decode_daemon_reply(message);
  if (!std::holds_alternative<proto::reply::ControlModeOk>(reply)) throw reply_to_error(std::move(reply));
  // From here the socket carries the control-mode stream.
  const std::vector<uint8_t> early = conn.frame_buf().take_buffered();
  base::UniqueFd socket(::fcntl(conn.socket().native_handle(), F_DUPFD_CLOEXEC, 0));
  if (!socket) throw base::os_error("taking over the daemon connection");
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags >= 0) ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK);
  auto saved = enter_raw_mode();
  try {
    if (!early.empty()) write_all_fd(1, early.data(), early.size(), "standard output");
    pump_control_mode(socket.get(), 0, 1);
  } catch (...) {
    if (saved) restore_terminal_mode(0, *saved);
    throw;
  }
  if (saved) restore_terminal_mode(0, *saved);
  // The input thread may still hold the descriptor's number; keep it open.
  (void)socket.release();
}

}  // namespace zezozuzizovu
