#pragma once
// One machine of merged control mode, whatever carries it: the reader that
// cuts its output into lines, the wait for its greeting, the task that
// tells answers from notifications, and one command sent and answered.
// Answers pair with requests by order alone.
#include <utility>

#include <chrono>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/fd.hpp"
#include "base/oneshot.hpp"
#include "cc/merged_queue.hpp"
#include "daemon/byte_stream.hpp"

namespace zezozuzizovu {

struct MergeTimings {
  std::chrono::milliseconds greeting{10'000};
  std::chrono::milliseconds request{15'000};
};

inline constexpr size_t backend_read_bytes = 65'536;

struct BackendReply {
  bool ok = false;
  std::vector<std::string> lines;
};

// Answer slots of one machine, oldest first.
class PendingReplies {
 public:
  void push(base::OneshotSender<BackendReply> slot);
  std::optional<base::OneshotSender<BackendReply>> pop_front();
  // Set when the user detached: the machine's goodbye is then no news.
  std::atomic<bool> leaving{false};
  // Set once the machine has left the merged server; nothing is sent to
  // it any more, and what it still owed fails with `why`.
  void leave(const std::string& why);
  bool gone() const { return gone_; }
  // The machine's own window ids, as it announced them (or listed them
  // first), so that its leaving closes them.
  void window_added(uint64_t id);
  void window_closed(uint64_t id);
  std::vector<uint64_t> windows();

 private:
  std::mutex mu_;
  std::deque<base::OneshotSender<BackendReply>> slots_;
  std::set<uint64_t> windows_;
  std::atomic<bool> gone_{false};
};

// What carries one machine's control-mode stream: the SSH channel in the
// product, a tmux or any other control-mode peer in tests.
struct BackendStream {
  std::unique_ptr<ByteSource> reader;
  std::unique_ptr<ByteSink> writer;
  // Called once the stream has ended, to let go of what carried it.
  std::function<void()> disconnect;
};

struct Backend {
  std::string label;
  std::shared_ptr<MergeReceiver<std::string>> lines;
  std::shared_ptr<ByteSink> writer;
};

// Starts the reader task of `stream` on `ex`.
Backend start_backend(const boost::asio::any_io_executor& ex, std::string label, BackendStream stream);

// A stream over two descriptors (read side, write side; may be the same
// socket twice).
BackendStream fd_backend_stream(const boost::asio::any_io_executor& ex, base::UniqueFd read_fd,
                                base::UniqueFd write_fd, std::function<void()> disconnect);

boost::asio::awaitable<void> backend_reader_task(std::unique_ptr<ByteSource> reader, MergeSender<std::string> lines,
                                                 std::function<void()> disconnect);
// Fails with "backend hello timeout" or "backend closed".
boost::asio::awaitable<void> await_backend_greeting(Backend& backend, MergeTimings timings = {});
boost::asio::awaitable<void> backend_line_task(std::string label, std::shared_ptr<MergeReceiver<std::string>> lines,
                                               std::shared_ptr<PendingReplies> pending,
                                               MergeSender<std::string> notifications, uint64_t index);
// Never fails: a failed answer carries what went wrong as its only line.
boost::asio::awaitable<BackendReply> backend_request(std::vector<std::string> words, ByteSink& writer,
                                                     PendingReplies& pending, MergeTimings timings = {});

}  // namespace zezozuzizovu
