#pragma once
// TCP pipes: a client connection asks the daemon to open a TCP connection
// to the one destination it relays to; the bytes travel both ways as
// pipeData, unchanged. Each pipe is a task of its own; the connection's
// request loop owns the table of open pipes and writes what they push.
#include <utility>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async_signal.hpp"
#include "proto/viewer_message.hpp"

namespace zezozuzizovu {

inline constexpr size_t max_open_pipes = 8;
// Why a carried connection's pipes closed: the reason a remote client's
// connection closes with at an upgrade.
inline constexpr std::string_view pipe_closed_upgrading = "upgrading";
inline constexpr size_t pipe_read_bytes = 65536;
// Per pipe and direction, what may wait for the slower side: reading from
// the remote stops while this much is queued for the client; a client that
// sends more than this ahead of the remote gets the pipe closed.
inline constexpr size_t pipe_budget_bytes = 1 << 20;
inline constexpr auto pipe_connect_timeout = std::chrono::seconds(20);
// After the client has closed its side, the remote's bytes still reach it
// until the remote ends its side, within these two bounds.
inline constexpr size_t pipe_drain_budget_bytes = size_t(64) << 20;
inline constexpr auto pipe_drain_idle_limit = std::chrono::seconds(5);


struct PipeState;

// One message of a pipe for the client. Once it is written, `written`
// gives its bytes back to the pipe's budget.
struct PipePush {
  ferrowlight_proto::ViewerMessage message;
  std::shared_ptr<PipeState> owner;
  size_t bytes = 0;
  void written() const;
};

// The connection's queue of pipe messages. It never makes a pipe wait:
// the pipes' budgets bound it.
class PushQueue : public std::enable_shared_from_this<PushQueue> {
 public:
  // False once the queue is closed: the connection has gone.
  bool push(PipePush item);
  // The next message; nothing once the queue is closed.
  boost::asio::awaitable<std::optional<PipePush>> next();
  void close();

 private:
  std::mutex mu_;
  std::deque<PipePush> items_;
  bool closed_ = false;
  base::detail::Wakeup* waiter_ = nullptr;
};

// The open pipes of one connection; dropping it aborts every pipe still
// running, which then pushes nothing more.
class PipeTable {
 public:
  PipeTable(std::shared_ptr<PushQueue> pushes, std::string peer_label);
  PipeTable(const PipeTable&) = delete;
  PipeTable& operator=(const PipeTable&) = delete;
  ~PipeTable();

  // The pipeClosed reason of a refusal, or nothing when the pipe's task
  // has started (it reports pipeOpened or pipeClosed itself).
  std::optional<std::string> open(const boost::asio::any_io_executor& ex, uint32_t id, const std::string& host,
                                  uint16_t port, bool read_only);
  void data(uint32_t id, std::vector<uint8_t> bytes);
  void close(uint32_t id);
  // Aborts every pipe; the ids of those that had not ended, for the
  // pipeClosed each is still owed.
  std::vector<uint32_t> abort_all();

 private:
  std::shared_ptr<PushQueue> pushes_;
  std::string peer_label_;
  std::map<uint32_t, std::shared_ptr<PipeState>> pipes_;
};

}  // namespace zezozuzizovu
