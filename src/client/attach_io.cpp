/*
 * Turns terminal input, daemon frames and signals into events on one shared hub, and carries
 * writes the other way, to the terminal and the daemon. The input and connection readers wait for
 * room in the hub's queue before each read, so a slow loop holds them back, while signals are
 * pushed at once. Pausing the input watch leaves the terminal's bytes to the daemon until it is
 * resumed. Failed daemon writes come back as false, but failed terminal writes throw.
 */
#include "client/attach_io.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/socket.hpp"
#include "base/syscall.hpp"
#include "proto/wire_stream.hpp"
#include "core/log_targets.hpp"

namespace zezozuzizovu::attach_detail {

namespace si = proto::stream_input;

// Throws if the descriptor cannot be polled; epoll refuses a regular file, for instance.
StdinWatch::StdinWatch(const asio::any_io_executor& ex, int fd) : fd_(fd), epoll_(ex), resume_(ex) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) throw base::os_error("watching standard input");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(ep);
    throw base::os_error("watching standard input", e);
  }
  epoll_.assign(ep);
}

// Ends next() in either of its waits: closing cancels the epoll wait, and the timer wakes a paused
// one, which then finds the descriptor closed.
void StdinWatch::close() {
  boost::system::error_code ec;
  epoll_.close(ec);
  resume_.cancel();
}

// While the daemon reads the terminal itself, nothing is read here.
// Out of the epoll set meanwhile: a key that arrives must not wake this
// process at all.
void StdinWatch::pause() {
  if (paused_ || !epoll_.is_open()) return;
  paused_ = true;
  ::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_DEL, fd_, nullptr);
  boost::system::error_code ec;
  // Ends a wait already under way without closing the descriptor, so next() goes round and parks
  // on the timer.
  epoll_.cancel(ec);
}

void StdinWatch::resume() {
  if (!paused_) return;
  paused_ = false;
  if (epoll_.is_open()) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd_;
    ::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_ADD, fd_, &ev);
  }
  resume_.cancel();
}

// The next read of standard input; nullopt once the watch is closed.
asio::awaitable<std::optional<StdinRead>> StdinWatch::next() {
  for (;;) {
    if (!epoll_.is_open()) co_return std::nullopt;
    if (paused_) {
      // The timer never expires by itself; it stands in for a condition that resume() or close()
      // signals by cancelling, and the loop then checks the state afresh.
      resume_.expires_at(asio::steady_timer::time_point::max());
      co_await resume_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto [ec] = co_await epoll_.async_wait(asio::posix::descriptor_base::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
    // Tested before ec: pause() cancels the wait, and that error would otherwise pass for the end
    // of input.
    if (paused_) continue;
    if (ec || !epoll_.is_open()) co_return std::nullopt;
    epoll_event ev{};
    const int ready = ::epoll_wait(epoll_.native_handle(), &ev, 1, 0);
    if (ready <= 0) continue;  // taken by someone else meanwhile
    int held = 0;
    if (::ioctl(fd_, FIONREAD, &held) != 0) held = 0;
    // Nothing held and no hang-up: the bytes went to another reader.
    if (held <= 0 && !(ev.events & (EPOLLHUP | EPOLLERR))) continue;
    // With 20000 bytes held this reads 8192, and the level-triggered epoll reports the rest next
    // time. A hang-up with nothing held still asks for one byte, so that read can report the end
    // or the error.
    buf_.resize(std::clamp<size_t>(static_cast<size_t>(std::max(held, 1)), 1, stdin_buffer));
    ssize_t n = base::retry_eintr([&] { return ::read(fd_, buf_.data(), buf_.size()); });
    StdinRead r;
    if (n < 0) r.error = errno;
    else r.data.assign(buf_.begin(), buf_.begin() + n);
    co_return r;
  }
}

asio::awaitable<void> read_stdin(std::shared_ptr<Hub> hub, std::shared_ptr<StdinWatch> watch) {
  for (;;) {
    co_await hub->wait_space();
    std::optional<StdinRead> r = co_await watch->next();
    if (!r) co_return;
    const bool last = r->error || r->data.empty();
    hub->push(std::move(*r));
    if (last) co_return;
  }
}

void write_terminal(int fd, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = base::retry_eintr([&] { return ::write(fd, data.data() + done, data.size() - done); });
    // A write of zero sets no errno, so EIO stands in; retrying it could loop for ever.
    if (n <= 0) throw base::os_error("writing to the terminal", n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
}
void write_terminal(int fd, std::string_view text) {
  write_terminal(fd, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

asio::awaitable<void> read_connection(std::shared_ptr<Hub> hub, std::shared_ptr<DaemonConnection> conn,
                                      uint64_t generation, bool session) {
  for (;;) {
    co_await hub->wait_space();
    // The generation may have moved on during the wait. A frame whose read is already under way is
    // still pushed under its old number, so the receiver must compare too.
    if (hub->generation != generation) co_return;
    std::optional<proto::FrameMessage> message;
    try {
      message.emplace(co_await read_daemon_message(*conn));
    } catch (const std::exception& e) {
      base::log::debug(log_target::cli, "{} connection ended: {}", session ? "session" : "event", e.what());
    }
    bool ended = !message;
    // A lost connection is pushed as well, as an empty message, before the reader stops.
    if (session) hub->push(SessionFrame{generation, std::move(message)});
    else hub->push(EventFrame{generation, std::move(message)});
    if (ended) co_return;
  }
}

asio::awaitable<void> watch_signals(std::shared_ptr<Hub> hub, std::shared_ptr<asio::signal_set> set, bool winch) {
  for (;;) {
    auto [ec, signo] = co_await set->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (winch) hub->push(Winch{});
    else hub->push(TermSignal{signo});
  }
}

asio::awaitable<bool> send_input(DaemonConnection& conn, const proto::StreamInput& input) {
  try {
    proto::frame_stream_input(conn.write_buf(), input);
    co_await flush_connection(conn);
    co_return true;
  } catch (const base::Error& e) {
    base::log::debug(log_target::cli, "session write failed: {}", e.one_line());
    co_return false;
  }
}

asio::awaitable<bool> send_terminal(DaemonConnection& conn, int terminal_fd) {
  try {
    // Earlier frames must leave first, so that the descriptor travels with the start of its own
    // frame.
    co_await flush_connection(conn);
    std::vector<uint8_t> frame;
    proto::frame_stream_input(frame, si::HandTerminal{});
    for (;;) {
      const ssize_t n = base::send_with_fd(conn.socket().native_handle(), frame, terminal_fd);
      if (n >= 0) {
        // The descriptor went with the first bytes, so the remainder is sent as plain data: if 10
        // of 24 bytes were taken, 14 are left to flush.
        conn.write_buf().assign(frame.begin() + n, frame.end());
        co_await flush_connection(conn);
        co_return true;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw base::os_error("writing to the daemon");
      auto [ec] = co_await conn.socket().async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec) throw base::os_error("writing to the daemon", ec.value());
    }
  } catch (const base::Error& e) {
    base::log::debug(log_target::cli, "handing the terminal failed: {}", e.one_line());
    co_return false;
  }
}

bool one_terminal(TerminalIo io) {
  struct stat in {}, out {};
  if (!::isatty(io.in_fd) || !::isatty(io.out_fd)) return false;
  if (::fstat(io.in_fd, &in) != 0 || ::fstat(io.out_fd, &out) != 0) return false;
  // Compares the device, not the open file, so one terminal opened twice still matches.
  return in.st_rdev == out.st_rdev;
}

OverlaySink overlay_output_sink(std::shared_ptr<PostBox> box, uint64_t overlay) {
  // Returns false once the box is closed. The overlay number lets the loop drop chunks from an
  // overlay since replaced.
  return [box, overlay](std::vector<uint8_t> chunk) { return box->post(OverlayChunk{overlay, std::move(chunk)}); };
}

}  // namespace zezozuzizovu::attach_detail
