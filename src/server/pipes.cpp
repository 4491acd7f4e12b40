#include "server/pipes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/sleep.hpp"
#include "base/socket.hpp"
#include "core/log_targets.hpp"
#include "proto/records.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;
namespace vm = ferrowlight_proto::viewer_message;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// One pipe, shared by its task, the table entry and the messages it pushed.
// The socket and the buffer are touched only on the pipe's strand; the rest
// under `mu`.
struct PipeState {
  PipeState(asio::any_io_executor strand_, std::string host_, uint16_t port_, uint32_t id_,
            std::shared_ptr<PushQueue> pushes_)
      : strand(std::move(strand_)),
        host(std::move(host_)),
        port(port_),
        id(id_),
        pushes(std::move(pushes_)),
        socket(strand) {}

  asio::any_io_executor strand;
  const std::string host;
  const uint16_t port;
  const uint32_t id;
  std::shared_ptr<PushQueue> pushes;
  tcp::socket socket;
  std::vector<uint8_t> buf;
  asio::cancellation_signal cancel;
  std::atomic<bool> finished{false};

  std::mutex mu;
  std::deque<std::vector<uint8_t>> chunks;  // from the client, not yet written
  size_t chunk_bytes = 0;                   // of those, and of the one being written
  bool end_of_data = false;
  bool overflow = false;
  bool aborted = false;
  size_t to_client = 0;  // pushed, not yet written to the client
  base::detail::Wakeup* writer_wait = nullptr;
  base::detail::Wakeup* reader_wait = nullptr;
};

namespace {

// Puts a message on the connection's queue; false when the connection has
// gone or the pipe was aborted (nothing may follow then).
bool push(const std::shared_ptr<PipeState>& st, proto::ViewerMessage message, size_t bytes = 0) {
  {
    std::lock_guard lk(st->mu);
    if (st->aborted) return false;
    st->to_client += bytes;
  }
  return st->pushes->push(PipePush{std::move(message), st, bytes});
}

// The error text, or nothing once connected. Every resolved address is
// tried in turn; the last failure is the one reported.
asio::awaitable<std::optional<std::string>> connect_any(std::shared_ptr<PipeState> st) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [ec, results] =
      co_await resolver.async_resolve(st->host, std::to_string(st->port), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ec.message();
  std::string last = "could not resolve to any address";
  for (const auto& entry : results) {
    tcp::socket socket = base::tcp_socket(ex, entry.endpoint().protocol());
    auto [cec] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    if (!cec) {
      st->socket = std::move(socket);
      co_return std::nullopt;
    }
    last = cec.message();
  }
  co_return last;
}

// Remote to client; the read error, or nothing at the end of the stream or
// when the connection has gone. Reading waits while the client's side of
// the budget has no room for a whole read.
asio::awaitable<std::optional<std::string>> read_half(std::shared_ptr<PipeState> st) {
  for (;;) {
    co_await base::detail::wait_for_value(st, st->mu, st->reader_wait, [&]() -> std::optional<bool> {
      if (st->aborted || st->to_client + pipe_read_bytes <= pipe_budget_bytes) return true;
      return std::nullopt;
    });
    auto [ec, n] = co_await st->socket.async_read_some(asio::buffer(st->buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::nullopt;
    if (ec) co_return ec.message();
    vm::PipeData data{st->id, std::vector<uint8_t>(st->buf.begin(), st->buf.begin() + std::ptrdiff_t(n))};
    if (!push(st, std::move(data), n)) co_return std::nullopt;
  }
}

// Remote to client once the client has closed its side: until the remote
// ends its side, unless it goes quiet for the idle limit or sends more than
// the drain budget. The reason a bound gave, or a read error's, or nothing.
asio::awaitable<std::optional<std::string>> drain_half(std::shared_ptr<PipeState> st) {
  size_t drained = 0;
  for (;;) {
    co_await base::detail::wait_for_value(st, st->mu, st->reader_wait, [&]() -> std::optional<bool> {
      if (st->aborted || st->to_client + pipe_read_bytes <= pipe_budget_bytes) return true;
      return std::nullopt;
    });
    // Only the remote's silence counts, not a client slow to take the bytes.
    auto r = co_await (st->socket.async_read_some(asio::buffer(st->buf), asio::as_tuple(asio::use_awaitable)) ||
                       base::sleep_for(pipe_drain_idle_limit));
    if (r.index() == 1)
      co_return fmt::format("the remote sent nothing for {} s after the client closed its side",
                            std::chrono::duration_cast<std::chrono::seconds>(pipe_drain_idle_limit).count());
    auto [ec, n] = std::get<0>(r);
    if (ec == asio::error::eof) co_return std::nullopt;
    if (ec) co_return "read: " + ec.message();
    if (drained + n > pipe_drain_budget_bytes)
      co_return fmt::format("the remote sent more than {} bytes after the client closed its side",
                            pipe_drain_budget_bytes);
    drained += n;
    vm::PipeData data{st->id, std::vector<uint8_t>(st->buf.begin(), st->buf.begin() + std::ptrdiff_t(n))};
    if (!push(st, std::move(data), n)) co_return std::nullopt;
  }
}

// Client to remote, chunk by chunk in order; the write error, or nothing
// after the end-of-data mark (the sending direction is then shut down).
asio::awaitable<std::optional<std::string>> write_half(std::shared_ptr<PipeState> st) {
  enum class Next { Chunk, End, Overflow };
  for (;;) {
    auto [next, chunk] = co_await base::detail::wait_for_value(
        st, st->mu, st->writer_wait, [&]() -> std::optional<std::pair<Next, std::vector<uint8_t>>> {
          if (st->overflow) return std::pair{Next::Overflow, std::vector<uint8_t>()};
          if (!st->chunks.empty()) {
            auto c = std::move(st->chunks.front());
            st->chunks.pop_front();
            return std::pair{Next::Chunk, std::move(c)};
          }
          if (st->end_of_data || st->aborted) return std::pair{Next::End, std::vector<uint8_t>()};
          return std::nullopt;
        });
    const auto overflowed = [] {
      return fmt::format("the client sent more than {} bytes ahead of what the remote took", pipe_budget_bytes);
    };
    if (next == Next::Overflow) co_return overflowed();
    if (next == Next::End) {
      boost::system::error_code ec;
      st->socket.shutdown(tcp::socket::shutdown_send, ec);
      if (ec && ec != asio::error::not_connected) co_return ec.message();
      co_return std::nullopt;
    }
    auto [ec, n] = co_await asio::async_write(st->socket, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A write the remote never takes is cut short by the overflow.
      std::lock_guard lk(st->mu);
      if (st->overflow) co_return overflowed();
      co_return ec.message();
    }
    std::lock_guard lk(st->mu);
    st->chunk_bytes -= chunk.size();
  }
}

asio::awaitable<void> pipe_task(std::shared_ptr<PipeState> st) {
  struct Finished {
    PipeState& st;
    ~Finished() { st.finished = true; }
  } finished{*st};
  const auto closed = [&](std::optional<std::string> reason) { push(st, vm::PipeClosed{st->id, std::move(reason)}); };

  auto connected = co_await (connect_any(st) || base::sleep_for(pipe_connect_timeout));
  if (connected.index() == 1) co_return closed(fmt::format("connect {}:{}: timed out", st->host, st->port));
  if (auto error = std::get<0>(connected))
    co_return closed(fmt::format("connect {}:{}: {}", st->host, st->port, *error));
  boost::system::error_code ignored;
  st->socket.set_option(tcp::no_delay(true), ignored);
  if (!push(st, vm::PipeOpened{st->id})) {
    st->socket.close(ignored);
    co_return;
  }

  st->buf.resize(pipe_read_bytes);
  std::optional<std::string> reason;
  auto first = co_await (read_half(st) || write_half(st));
  if (first.index() == 0) {
    if (auto error = std::get<0>(first)) reason = "read: " + *error;
  } else if (auto error = std::get<1>(first)) {
    reason = "write: " + *error;
  } else {
    // The client is done sending: what the remote still says reaches it.
    reason = co_await drain_half(st);
  }
  closed(std::move(reason));
  st->socket.close(ignored);
}

}  // namespace

void PipePush::written() const {
  if (!owner || bytes == 0) return;
  std::lock_guard lk(owner->mu);
  owner->to_client -= bytes;
  base::detail::wake(owner->reader_wait);
}

bool PushQueue::push(PipePush item) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  items_.push_back(std::move(item));
  base::detail::wake(waiter_);
  return true;
}

asio::awaitable<std::optional<PipePush>> PushQueue::next() {
  return base::detail::wait_for_value(shared_from_this(), mu_, waiter_, [this]() -> std::optional<std::optional<PipePush>> {
    if (!items_.empty()) {
      auto item = std::move(items_.front());
      items_.pop_front();
      return std::optional<PipePush>(std::move(item));
    }
    if (closed_) return std::optional<PipePush>();
    return std::nullopt;
  });
}

void PushQueue::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  items_.clear();
  base::detail::wake(waiter_);
}

PipeTable::PipeTable(std::shared_ptr<PushQueue> pushes, std::string peer_label)
    : pushes_(std::move(pushes)), peer_label_(std::move(peer_label)) {}

PipeTable::~PipeTable() { (void)abort_all(); }

std::vector<uint32_t> PipeTable::abort_all() {
  std::vector<uint32_t> open;
  for (auto& [id, st] : std::exchange(pipes_, {})) {
    if (!st->finished.load()) open.push_back(id);
    {
      std::lock_guard lk(st->mu);
      st->aborted = true;
      base::detail::wake(st->writer_wait);
      base::detail::wake(st->reader_wait);
    }
    asio::post(st->strand, [st = st] {
      st->cancel.emit(asio::cancellation_type::terminal);
      boost::system::error_code ignored;
      st->socket.close(ignored);
    });
  }
  return open;
}

std::optional<std::string> PipeTable::open(const asio::any_io_executor& ex, uint32_t id, const std::string& host,
                                           uint16_t port, bool read_only) {
  std::erase_if(pipes_, [](const auto& entry) { return entry.second->finished.load(); });
  if (read_only) return "read-only";
  if (!proto::is_pipe_destination(host, port)) return fmt::format("{}:{} is not a destination this daemon relays to", host, port);
  if (pipes_.contains(id)) return "pipe id in use";
  if (pipes_.size() >= max_open_pipes) return "too many pipes open";
  base::log::debug(log_target::viewer, "viewer {}: pipe {} to {}:{}", peer_label_, id, host, port);
  auto st = std::make_shared<PipeState>(asio::make_strand(ex), host, port, id, pushes_);
  asio::co_spawn(st->strand, pipe_task(st), asio::bind_cancellation_slot(st->cancel.slot(), [st](std::exception_ptr) {}));
  pipes_.emplace(id, std::move(st));
  return std::nullopt;
}

void PipeTable::data(uint32_t id, std::vector<uint8_t> bytes) {
  auto it = pipes_.find(id);
  if (it == pipes_.end()) return;
  auto& st = *it->second;
  std::lock_guard lk(st.mu);
  if (st.end_of_data || st.overflow || st.finished) return;
  if (st.chunk_bytes + bytes.size() > pipe_budget_bytes) {
    st.overflow = true;
    // The writer may be held in a write the remote does not take: ending
    // the sending side fails that write, and the reading side is left be.
    asio::post(st.strand, [pipe = it->second] {
      boost::system::error_code ec;
      pipe->socket.shutdown(tcp::socket::shutdown_send, ec);
    });
  } else {
    st.chunk_bytes += bytes.size();
    st.chunks.push_back(std::move(bytes));
  }
  base::detail::wake(st.writer_wait);
}

void PipeTable::close(uint32_t id) {
  auto it = pipes_.find(id);
  if (it == pipes_.end()) return;
  std::lock_guard lk(it->second->mu);
  it->second->end_of_data = true;
  base::detail::wake(it->second->writer_wait);
}

}  // namespace zezozuzizovu
