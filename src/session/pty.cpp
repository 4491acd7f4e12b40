#include "session/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/syscall.hpp"
#include "base/thread.hpp"
#include "core/log_targets.hpp"
#include "session/launcher.hpp"

namespace zezozuzizovu {

namespace {

void write_wake_byte(int fd) {
  const char x = 'x';
  (void)base::retry_eintr([&] { return ::write(fd, &x, 1); });
}

std::pair<base::UniqueFd, base::UniqueFd> make_pipe(const char* context) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw base::os_error(context);
  return {base::UniqueFd(p[0]), base::UniqueFd(p[1])};
}

void pty_reader_thread(uint64_t generation, std::shared_ptr<base::UniqueFd> master,
                       std::shared_ptr<base::UniqueFd> wake,
                       std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<PtyReadTurn> turn,
                       SessionSender sender) {
  std::vector<uint8_t> buf(pty_read_chunk);
  const base::UniqueFd& fd = *master;
  for (;;) {
    // Not our turn: only the wake-up is watched (poll skips a negative fd).
    const bool mine = turn->reader_reads.load(std::memory_order_acquire);
    pollfd fds[2] = {{mine ? fd.get() : -1, POLLIN, 0}, {wake->get(), POLLIN, 0}};
    if (base::retry_eintr([&] { return ::poll(fds, 2, -1); }) < 0) {
      sender.send(message::PtyClosed{generation});
      return;
    }
    // Asked to stop, or let go (the session dropped its end).
    if (stop->load()) {
      sender.send(message::PtyReaderStopped{generation});
      return;
    }
    if (fds[1].revents & POLLIN) base::drain_eventfd(wake->get());
    if (!mine || fds[0].revents == 0) continue;
    const ssize_t n = base::retry_eintr([&] { return ::read(fd.get(), buf.data(), buf.size()); });
    if (n == 0) {
      sender.send(message::PtyClosed{generation});
      return;
    }
    if (n < 0) {
      if (errno == EAGAIN) continue;
      sender.send(message::PtyClosed{generation});
      return;
    }
    // The stream has paused: the session thread reads again once it has
    // handled this chunk. Given back before the chunk is sent, so the
    // session, woken by the chunk, finds the turn already its own.
    turn->chunks_sent.fetch_add(1, std::memory_order_release);
    if (static_cast<size_t>(n) < pty_stream_read) turn->reader_reads.store(false, std::memory_order_release);
    if (!sender.send_pty_data(generation, std::vector<uint8_t>(buf.begin(), buf.begin() + n))) return;
  }
}

void child_waiter_thread(pid_t pid, SessionSender sender) {
  std::optional<int32_t> code;
  try {
    code = base::wait_pid(pid).code();
  } catch (const base::Error&) {
  }
  sender.send(message::ChildExited{code});
}

}  // namespace

base::UniqueFd dup_above_stdio(int fd, const char* context) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) throw base::os_error(context);
  return base::UniqueFd(copy);
}

ReaderWake& ReaderWake::operator=(ReaderWake&& other) noexcept {
  if (this != &other) {
    let_go();
    fd_ = std::move(other.fd_);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

void ReaderWake::wake() const {
  if (fd_) base::signal_eventfd(fd_->get());
}

void ReaderWake::let_go() {
  if (!fd_) return;
  if (stop_) stop_->store(true);
  base::signal_eventfd(fd_->get());
  fd_.reset();
  stop_.reset();
}

std::shared_ptr<base::UniqueFd> make_reader_wake_fd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw base::os_error("the pty reader's eventfd");
  return std::make_shared<base::UniqueFd>(fd);
}

void ReaderWake::request_stop() const {
  stop_->store(true);
  wake();
}

void PtyReader::hand_to_reader() {
  if (!turn || turn->reader_reads.exchange(true, std::memory_order_acq_rel)) return;
  wake.wake();
}

PtyReader spawn_pty_reader(uint64_t id, std::shared_ptr<base::UniqueFd> fd, SessionSender sender,
                           uint64_t generation) {
  auto wake = make_reader_wake_fd();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto turn = std::make_shared<PtyReadTurn>();
  base::spawn_detached("the pty reader", [id, generation, fd = std::move(fd), wake, stop, turn,
                                          sender = std::move(sender)]() mutable {
    set_thread_name(fmt::format("pty-read-{}", id));
    pty_reader_thread(generation, std::move(fd), std::move(wake), std::move(stop), std::move(turn),
                      std::move(sender));
  });
  return PtyReader{generation, ReaderWake(std::move(wake), std::move(stop)), std::move(turn)};
}

void spawn_pty_waiter(uint64_t id, pid_t pid, SessionSender sender) {
  base::spawn_detached("the child waiter", [id, pid, sender = std::move(sender)]() mutable {
    set_thread_name(fmt::format("pty-wait-{}", id));
    child_waiter_thread(pid, std::move(sender));
  });
}

// ---------------------------------------------------------------- writer

struct PtyWriter::State {
  mutable std::mutex mu;
  std::deque<std::vector<uint8_t>> chunks;
  size_t bytes = 0;  // queued, the chunk the thread is writing included
  bool stopping = false;
  bool refused = false;  // a write was refused since bytes were last taken
  bool thread_runs = false;
  bool broken = false;  // the PTY refuses writes: the child side is gone
  uint64_t id = 0;
  std::shared_ptr<base::UniqueFd> fd;  // non-blocking
  // Made with the first thread: a session whose program reads its input
  // as it comes never needs either.
  base::UniqueFd stop_read;
  base::UniqueFd stop_write;
};

namespace {

// Waits until `fd` takes bytes or the writer is stopped; false when stopped.
bool wait_writable(int fd, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    if (base::retry_eintr([&] { return ::poll(fds, 2, -1); }) < 0) return false;
    if (fds[1].revents) return false;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return false;
    return true;
  }
}

void pty_writer_thread(std::shared_ptr<PtyWriter::State> st) {
  const int fd = st->fd->get();
  for (;;) {
    std::vector<uint8_t> chunk;
    {
      std::unique_lock lk(st->mu);
      // Everything queued has gone: the thread ends until bytes wait again.
      if (st->stopping || st->chunks.empty()) {
        st->thread_runs = false;
        return;
      }
      chunk = std::move(st->chunks.front());
      st->chunks.pop_front();
    }
    size_t done = 0;
    bool failed = false;
    while (done < chunk.size()) {
      if (!wait_writable(fd, st->stop_read.get())) {
        std::lock_guard lk(st->mu);
        st->thread_runs = false;
        if (!st->stopping) {
          st->broken = true;
          st->chunks.clear();
          st->bytes = 0;
        }
        return;
      }
      // Small pieces: a PTY that reports room may hold little of it, and a
      // write larger than the room would wait for the program to read.
      const size_t piece = std::min<size_t>(chunk.size() - done, 1024);
      const ssize_t n = base::retry_eintr([&] { return ::write(fd, chunk.data() + done, piece); });
      if (n < 0) {
        if (errno == EAGAIN) continue;
        failed = true;  // the child side is gone; the reader reports the end
        break;
      }
      done += static_cast<size_t>(n);
    }
    std::lock_guard lk(st->mu);
    st->bytes -= chunk.size();
    if (failed) {
      st->chunks.clear();
      st->bytes = 0;
      st->broken = true;
    }
  }
}

// Writes what the PTY takes at once; the count written, or nullopt when
// the child side is gone.
std::optional<size_t> write_now(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = base::retry_eintr([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
    if (n < 0) {
      if (errno == EAGAIN) break;
      return std::nullopt;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

PtyWriter::PtyWriter(uint64_t id, base::UniqueFd fd) : PtyWriter(id, std::make_shared<base::UniqueFd>(std::move(fd))) {}

PtyWriter::PtyWriter(uint64_t id, std::shared_ptr<base::UniqueFd> fd) : state_(std::make_shared<State>()) {
  // Non-blocking, so a write from the caller never waits for the program;
  // the reader and the thread below both wait with poll() and take EAGAIN.
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK) != 0) throw base::os_error("pty writer");
  state_->fd = std::move(fd);
  state_->id = id;
}

PtyWriter::~PtyWriter() {
  std::lock_guard lk(state_->mu);
  state_->stopping = true;
  if (state_->stop_write) write_wake_byte(state_->stop_write.get());
}

namespace {

// Under st->mu: the thread that waits for the program to take the queue.
// False when the system gives no thread or no pipe for it.
bool start_writer_locked(const std::shared_ptr<PtyWriter::State>& st) {
  if (st->thread_runs) return true;
  try {
    if (!st->stop_read) {
      auto [r, w] = make_pipe("pty writer");
      st->stop_read = std::move(r);
      st->stop_write = std::move(w);
    }
    base::spawn_detached("the pty writer", [st]() mutable {
      set_thread_name(fmt::format("pty-write-{}", st->id));
      pty_writer_thread(std::move(st));
    });
  } catch (const base::Error& e) {
    base::log::warn(log_target::session, "session {}: input waits with no thread to write it: {}", st->id, e.one_line());
    return false;
  }
  st->thread_runs = true;
  return true;
}

// Under st->mu. Nothing queued, so nothing to overtake: the PTY takes a
// keystroke at once, without a hand-over to a thread. What it does not
// take at once is queued for the writer thread, started for it. False when
// the rest could not be queued.
bool write_or_queue_locked(const std::shared_ptr<PtyWriter::State>& st, std::span<const uint8_t> bytes) {
  if (st->broken) return true;  // as the thread does: the reader reports the end
  if (st->bytes == 0) {
    const auto done = write_now(st->fd->get(), bytes);
    if (!done) return true;  // as the thread does: the reader reports the end
    bytes = bytes.subspan(*done);
    if (bytes.empty()) return true;
  }
  if (!start_writer_locked(st)) return false;
  st->bytes += bytes.size();
  st->chunks.emplace_back(bytes.begin(), bytes.end());
  return true;
}

}  // namespace

bool PtyWriter::write(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return true;
  std::lock_guard lk(state_->mu);
  if (state_->bytes + bytes.size() > pty_write_queue_bytes) return false;
  state_->refused = false;
  return write_or_queue_locked(state_, bytes);
}

bool PtyWriter::first_refusal() {
  std::lock_guard lk(state_->mu);
  return !std::exchange(state_->refused, true);
}

bool InputGate::try_write(std::span<const uint8_t> bytes) {
  if (waiting_.load(std::memory_order_acquire) != 0) return false;
  std::lock_guard gate(mu_);
  if (!writer_) return false;
  auto& st = *writer_;
  std::lock_guard lk(st.mu);
  // Only an empty queue: a refusal, and its warning, stay the session's.
  if (st.stopping || st.bytes != 0 || bytes.size() > pty_write_queue_bytes) return false;
  st.refused = false;
  if (!bytes.empty()) return write_or_queue_locked(writer_, bytes);
  return true;
}

void InputGate::open(const PtyWriter& writer) {
  std::lock_guard gate(mu_);
  writer_ = writer.state();
}

void InputGate::shut() {
  std::lock_guard gate(mu_);
  writer_.reset();
}

size_t PtyWriter::pending() const {
  std::lock_guard lk(state_->mu);
  return state_->bytes;
}

}  // namespace zezozuzizovu
