#pragma once
// The threads beside a session thread: the PTY reader, the child waiter
// and the PTY writer, which takes input and terminal answers off the
// session thread so that a program that stops reading never blocks it.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "session/channel.hpp"

namespace zezozuzizovu {

inline constexpr size_t pty_read_chunk = 32768;
// A read of this much means output is streaming: the reader thread takes
// over, so parsing overlaps the next read. Less, and the session thread
// reads again, so a key's echo needs no hand-over between threads.
inline constexpr size_t pty_stream_read = 4096;

// Whose turn it is to read the PTY: the session thread's, or its reader
// thread's. Only one reads at a time, so output is fed in order. The
// session passes the turn with `reader_reads` and a wake-up; the reader
// gives it back by clearing `reader_reads` after its last chunk, and the
// session reads again once it has handled every chunk sent. A new reader
// starts with the turn.
struct PtyReadTurn {
  std::atomic<bool> reader_reads{true};
  std::atomic<uint64_t> chunks_sent{0};
};

// The session's end of a reader's stop flag and wake-up, an eventfd the
// reader polls (one descriptor for both ends). Dropping it lets the reader
// go: it raises the stop flag and wakes the reader, which then ends.
class ReaderWake {
 public:
  ReaderWake() = default;
  ReaderWake(std::shared_ptr<base::UniqueFd> fd, std::shared_ptr<std::atomic<bool>> stop)
      : fd_(std::move(fd)), stop_(std::move(stop)) {}
  ReaderWake(ReaderWake&&) noexcept = default;
  ReaderWake& operator=(ReaderWake&& other) noexcept;
  ~ReaderWake() { let_go(); }

  void wake() const;
  // Sets the stop flag, then wakes the reader.
  void request_stop() const;
  // Withdraws a stop request the reader has not acted on yet.
  void cancel_stop() const { stop_->store(false); }

 private:
  void let_go();
  std::shared_ptr<base::UniqueFd> fd_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// An eventfd for a reader's wake-up; throws when the system gives none.
std::shared_ptr<base::UniqueFd> make_reader_wake_fd();

// One running PTY reader as its session sees it. Each reader has its own
// stop flag, so stopping or restarting one never touches another.
struct PtyReader {
  uint64_t generation = 0;
  ReaderWake wake;
  std::shared_ptr<PtyReadTurn> turn;
  uint64_t chunks_handled = 0;  // by the session thread

  // The session thread may read the PTY itself.
  bool session_reads() const {
    return turn && !turn->reader_reads.load(std::memory_order_acquire) &&
           turn->chunks_sent.load(std::memory_order_acquire) == chunks_handled;
  }
  // Gives the reading to the reader thread.
  void hand_to_reader();

  void request_stop() const { wake.request_stop(); }
  void cancel_stop() const { wake.cancel_stop(); }
};

// Starts "pty-read-{id}" on the PTY master, which it shares with the
// session. Its messages carry `generation`.
PtyReader spawn_pty_reader(uint64_t id, std::shared_ptr<base::UniqueFd> fd, SessionSender sender,
                           uint64_t generation);

// Starts "pty-wait-{id}", which reaps `pid` and sends ChildExited.
void spawn_pty_waiter(uint64_t id, pid_t pid, SessionSender sender);

// Bytes still waiting for the program before further input is refused.
inline constexpr size_t pty_write_queue_bytes = 1u << 20;

// Writes bytes to the PTY in order without waiting: what the program does
// not take at once is queued for "pty-write-{id}", a thread that runs only
// while bytes wait. Stops when the handle goes; a write that the kernel
// holds because the program never reads ends once the child side closes.
class PtyWriter {
 public:
  PtyWriter(uint64_t id, base::UniqueFd fd);
  // On a descriptor shared with others (the session's PTY master).
  PtyWriter(uint64_t id, std::shared_ptr<base::UniqueFd> fd);
  ~PtyWriter();
  PtyWriter(const PtyWriter&) = delete;
  PtyWriter& operator=(const PtyWriter&) = delete;

  // Queues bytes without waiting; false (nothing queued) when they would
  // pass pty_write_queue_bytes.
  bool write(std::span<const uint8_t> bytes);
  // Bytes queued and not yet taken by the PTY.
  size_t pending() const;
  // After a refused write: true for the first refusal since bytes were
  // last taken, so a program that stops reading is reported once.
  bool first_refusal();

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// A viewer's way to type into the PTY straight from its connection, with no
// hop through the session thread. The session opens it only while the
// viewer's keys do nothing but reach the program (it is the writable
// controller of a child whose exit is not announced) and shuts it before
// that stops holding; a key is written under the same lock, so none slips
// past a change of control. Commands the connection sent through the
// session's channel are counted, and a key never overtakes one of them.
class InputGate {
 public:
  // True when the bytes went to the program (written, or queued for the
  // writer thread). False when the gate is shut, a command of the viewer
  // still waits in the channel or input waits already: the caller sends
  // them through the channel, where the session decides.
  bool try_write(std::span<const uint8_t> bytes);
  // Around a command of this viewer that goes through the channel.
  void sent_through_channel() { waiting_.fetch_add(1, std::memory_order_acq_rel); }
  void handled() { waiting_.fetch_sub(1, std::memory_order_acq_rel); }
  // Session thread only.
  void open(const PtyWriter& writer);
  void shut();

 private:
  std::mutex mu_;
  std::shared_ptr<PtyWriter::State> writer_;  // empty while shut
  std::atomic<uint64_t> waiting_{0};
};

// Duplicates a descriptor onto the lowest free number from 3 up,
// close-on-exec.
base::UniqueFd dup_above_stdio(int fd, const char* context);

}  // namespace zezozuzizovu
