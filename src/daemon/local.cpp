#include "daemon/local.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "daemon/byte_stream.hpp"
#include "proto/reply_writers.hpp"
#include "core/log_targets.hpp"
#include "daemon/context.hpp"
#include "session/registry.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto accept_backoff = std::chrono::milliseconds(200);

int64_t steady_ns() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// When a connection last moved a byte either way, and whether its client has
// said anything: what the slots ask when they must make room.
struct Activity {
  std::atomic<int64_t> last_ns{steady_ns()};
  std::atomic<bool> heard{false};
  void touch() { last_ns.store(steady_ns(), std::memory_order_relaxed); }
};

class UnixSource final : public ByteSource {
 public:
  explicit UnixSource(std::shared_ptr<base::UnixSocket> s, std::shared_ptr<Activity> a = nullptr)
      : s_(std::move(s)), activity_(std::move(a)) {}
  // recvmsg rather than read: a descriptor the client attaches (its
  // terminal) would be closed unseen by a plain read.
  asio::awaitable<size_t> read_some(std::span<uint8_t> buf) override {
    for (;;) {
      if (!s_->is_open()) throw base::Error("the socket is closed");
      const ssize_t n = base::recv_with_fds(s_->native_handle(), buf, fds_);
      if (n > 0 && activity_) {
        activity_->touch();
        activity_->heard.store(true, std::memory_order_relaxed);
      }
      if (n >= 0) co_return static_cast<size_t>(n);
      // A reset is a client that closed with bytes of ours still unread.
      if (errno == ECONNRESET) co_return 0;
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw base::os_error("reading from the client");
      boost::system::error_code ec;
      co_await s_->async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) throw base::Error(ec.message());
    }
  }
  std::optional<base::UniqueFd> take_received_fd() override {
    if (fds_.empty()) return std::nullopt;
    base::UniqueFd fd = std::move(fds_.front());
    fds_.erase(fds_.begin());
    return fd;
  }

 private:
  std::shared_ptr<base::UnixSocket> s_;
  std::shared_ptr<Activity> activity_;
  std::vector<base::UniqueFd> fds_;
};

class UnixSink final : public ByteSink {
 public:
  explicit UnixSink(std::shared_ptr<base::UnixSocket> s, std::shared_ptr<Activity> a = nullptr)
      : s_(std::move(s)), activity_(std::move(a)) {}
  ~UnixSink() override { shut(); }
  asio::awaitable<void> write_all(std::span<const uint8_t> data) override {
    if (activity_) activity_->touch();
    boost::system::error_code ec;
    co_await asio::async_write(*s_, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset) throw PeerClosed(ec.message());
    if (ec) throw base::Error(ec.message());
  }
  asio::awaitable<void> finish() override {
    shut();
    co_return;
  }
  int native_fd() const override { return s_->is_open() ? s_->native_handle() : -1; }

 private:
  void shut() {
    boost::system::error_code ec;
    if (s_->is_open()) s_->shutdown(asio::socket_base::shutdown_send, ec);
  }
  std::shared_ptr<base::UnixSocket> s_;
  std::shared_ptr<Activity> activity_;
};

asio::awaitable<ByteStream> refuse_with(std::string_view text) {
  throw base::Error(std::string(text));
  co_return ByteStream{};
}

// The lambda only makes the coroutine; it holds nothing the coroutine reads.
StreamOpener refusing_opener(std::string_view text) {
  return [text] { return refuse_with(text); };
}

// Connections a listener serves at once. Each one costs a descriptor and
// memory, so a client that opens them without end must not take them all.
// A few slots past the limit are kept for the user's own commands, so that
// `ls`, `kill` and `attach` still get in while the limit is held: a
// connection in one of them that goes quiet after its hello is let go. When
// every slot is taken, the connection quiet longest since its client last
// spoke gives way to the new one (all are of this daemon's user).
class ConnectionSlots {
 public:
  struct Entry {
    // Keeps the descriptor open, so that a shut never reaches another one.
    std::shared_ptr<base::UnixSocket> socket;
    int fd = -1;
    std::shared_ptr<Activity> activity = std::make_shared<Activity>();
    bool reserve = false;
  };

  ConnectionSlots(size_t limit, size_t reserve) : limit_(limit), reserve_(reserve) {}
  size_t limit() const { return limit_; }

  // A slot for a new connection, or none.
  std::shared_ptr<Entry> admit(std::shared_ptr<base::UnixSocket> socket) {
    auto entry = std::make_shared<Entry>();
    entry->socket = std::move(socket);
    entry->fd = entry->socket->native_handle();
    std::lock_guard lock(mu_);
    if (entries_.size() < limit_ + reserve_) {
      entry->reserve = entries_.size() >= limit_;
      entries_.push_back(entry);
      return entry;
    }
    auto idlest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!(*it)->activity->heard.load(std::memory_order_relaxed)) continue;
      if (idlest == entries_.end() || (*it)->activity->last_ns.load(std::memory_order_relaxed) <
                                          (*idlest)->activity->last_ns.load(std::memory_order_relaxed))
        idlest = it;
    }
    if (idlest == entries_.end()) return nullptr;
    // Its task sees the end of its socket and leaves; the slot is the new
    // connection's from now on.
    ::shutdown((*idlest)->fd, SHUT_RDWR);
    entry->reserve = (*idlest)->reserve;
    *idlest = entry;
    return entry;
  }
  void release(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mu_);
    std::erase(entries_, entry);
  }
  // True once per run of refusals, so a flood writes one log line.
  bool first_refusal() { return !refusing_.exchange(true); }
  void below_limit() { refusing_ = false; }

 private:
  const size_t limit_;
  const size_t reserve_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::atomic<bool> refusing_{false};
};

// A connection in a reserved slot keeps it only while it is busy.
constexpr auto reserve_quiet_limit = std::chrono::seconds(2);
constexpr auto reserve_check = std::chrono::milliseconds(250);

asio::awaitable<void> watch_reserved(std::weak_ptr<ConnectionSlots::Entry> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(reserve_check);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto entry = weak.lock();
    if (!entry) co_return;
    const auto quiet = std::chrono::nanoseconds(steady_ns() - entry->activity->last_ns.load(std::memory_order_relaxed));
    // One that never spoke is the hello deadline's to end.
    if (entry->activity->heard.load(std::memory_order_relaxed) && quiet >= reserve_quiet_limit) {
      ::shutdown(entry->fd, SHUT_RDWR);
      co_return;
    }
  }
}

struct SlotHold {
  SlotHold(std::shared_ptr<ConnectionSlots> s, std::shared_ptr<ConnectionSlots::Entry> e)
      : slots(std::move(s)), entry(std::move(e)) {}
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() {
    slots->release(entry);
    slots->below_limit();
  }
  std::shared_ptr<ConnectionSlots> slots;
  std::shared_ptr<ConnectionSlots::Entry> entry;
};

asio::awaitable<void> serve_local_connection(ViewerConnection conn, std::shared_ptr<ConnectionSlots> slots,
                                             std::shared_ptr<ConnectionSlots::Entry> entry) {
  if (entry->reserve)
    asio::co_spawn(co_await asio::this_coro::executor, watch_reserved(entry), asio::detached);
  SlotHold hold(std::move(slots), std::move(entry));
  // Whatever the server returns is only the peer-to-peer close reason.
  std::shared_ptr<DaemonContext> context = conn.context;
  (void)co_await context->serve_connection(std::move(conn));
}

// Refused sockets read to their end for a moment at most, and only this
// many at once: a flood of them must not hold descriptors of its own.
constexpr auto refusal_drain = std::chrono::milliseconds(250);
constexpr int max_draining = 64;
std::atomic<int> draining{0};

// Reads whatever the refused client sends (its hello) until it closes or the
// moment is over: a close with its bytes unread would reset the connection,
// and the client could lose the refusal waiting for it.
asio::awaitable<void> drain_refused(base::UnixSocket sock) {
  asio::steady_timer timer(co_await asio::this_coro::executor, refusal_drain);
  auto read_to_end = [&]() -> asio::awaitable<void> {
    std::array<char, 4096> sink{};
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) co_return;
    }
  };
  (void)co_await (read_to_end() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  boost::system::error_code ec;
  sock.close(ec);
  draining.fetch_sub(1);
}

// Answers the client's hello before it is sent: a refusal the client reads
// as its first reply. Only the sending side is shut, so the client's hello
// still finds a reader. The frame is small enough for an empty socket
// buffer, so the write never waits.
void refuse_over_limit(base::UnixSocket sock, ConnectionSlots& slots, const std::string& label) {
  const std::string text = fmt::format("too many connections to this daemon's {} socket (at most {})", label,
                                       slots.limit());
  if (slots.first_refusal()) base::log::warn(log_target::local, "{}: refusing connections: {}", label, text);
  std::vector<uint8_t> frame;
  proto::write_rejected(frame, text);
  (void)::send(sock.native_handle(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ec;
  sock.shutdown(asio::socket_base::shutdown_send, ec);
  if (draining.fetch_add(1) >= max_draining) {
    draining.fetch_sub(1);
    sock.close(ec);
    return;
  }
  auto strand = asio::make_strand(sock.get_executor());
  asio::co_spawn(strand, drain_refused(std::move(sock)), asio::detached);
}

// Takes a slot for `sock` and serves it there, or refuses it.
void serve_or_refuse(base::UnixSocket sock, const std::shared_ptr<ConnectionSlots>& slots, const std::string& label,
                     ConnectionOrigin origin, StreamOpener opener, std::shared_ptr<DaemonContext> context) {
  auto shared = std::make_shared<base::UnixSocket>(std::move(sock));
  auto entry = slots->admit(shared);
  if (!entry) {
    refuse_over_limit(std::move(*shared), *slots, label);
    return;
  }
  const int raw = entry->fd;
  auto ex = shared->get_executor();
  ViewerConnection conn{std::move(origin), label, raw, std::make_unique<UnixSource>(shared, entry->activity),
                        std::make_unique<UnixSink>(shared, entry->activity), std::move(opener), std::move(context)};
  asio::co_spawn(asio::make_strand(ex), serve_local_connection(std::move(conn), slots, std::move(entry)),
                 asio::detached);
}

// Backs off after a failed accept without blocking a thread.
asio::awaitable<void> pause_after_accept_error() {
  asio::steady_timer t(co_await asio::this_coro::executor, accept_backoff);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

struct SessionListener {
  SessionListener(asio::any_io_executor ex, size_t limit)
      : strand(asio::make_strand(ex)), slots(std::make_shared<ConnectionSlots>(limit, 0)) {}
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<ConnectionSlots> slots;
  std::optional<base::UnixAcceptor> acceptor;
  std::atomic<bool> stopped{false};
};

asio::awaitable<void> accept_session_socket(std::shared_ptr<DaemonContext> context, uint64_t session,
                                            base::UniqueFd fd, std::shared_ptr<SessionListener> l) {
  auto ex = l->strand.get_inner_executor();
  if (l->stopped) co_return;
  try {
    l->acceptor.emplace(base::unix_acceptor(ex, std::move(fd)));
  } catch (const std::exception& e) {
    base::log::warn(log_target::local, "session {}: socket: {}", session, e.what());
    co_return;
  }
  for (;;) {
    std::optional<base::UnixSocket> sock;
    std::string failure;
    try {
      sock.emplace(co_await base::accept_unix(*l->acceptor));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!sock) {
      if (l->stopped) co_return;
      base::log::warn(log_target::local, "session {}: accept: {}", session, failure);
      co_await pause_after_accept_error();
      if (l->stopped) co_return;
      continue;
    }
    const std::string label = fmt::format("session {}", session);
    if (!local_peer_allowed(sock->native_handle(), label)) continue;
    serve_or_refuse(std::move(*sock), l->slots, label, origin::Session{session}, refuse_session_stream(), context);
  }
}

}  // namespace

ByteStream split_unix_socket(base::UnixSocket socket) {
  auto shared = std::make_shared<base::UnixSocket>(std::move(socket));
  return {std::make_unique<UnixSource>(shared), std::make_unique<UnixSink>(shared)};
}

StreamOpener refuse_control_stream() { return refusing_opener("the local socket carries control only"); }
StreamOpener refuse_session_stream() { return refusing_opener("the session socket carries control only"); }

bool local_peer_allowed(int fd, const std::string& socket_label) {
  const uid_t me = ::geteuid();
  try {
    const base::PeerCredentials cred = base::peer_credentials(fd);
    if (cred.uid == me) return true;
    base::log::warn(log_target::local, "{}: refused a connection from uid {} (pid {}): not this daemon's user",
                    socket_label, cred.uid, cred.pid);
  } catch (const base::Error& e) {
    base::log::warn(log_target::local, "{}: refused a connection: {}", socket_label, e.one_line());
  }
  return false;
}

base::UniqueFd bind_control_socket(const std::string& path) {
  // A stale socket of an earlier daemon goes; anything else at that name is
  // somebody's file and stays.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      throw base::errorf("binding {}: the file there is not a socket; move it away and start again", path);
    if (::unlink(path.c_str()) < 0 && errno != ENOENT) throw base::os_error(fmt::format("removing {}", path));
  }
  // The socket file exists for a moment before the chmod: make it private
  // from the start.
  const mode_t old = ::umask(077);
  base::UniqueFd fd;
  try {
    fd = base::bind_unix_listener(path);
  } catch (...) {
    ::umask(old);
    throw;
  }
  ::umask(old);
  (void)::chmod(path.c_str(), 0600);
  return fd;
}

asio::awaitable<void> accept_control(base::UnixAcceptor listener, std::shared_ptr<DaemonContext> context) {
  auto slots = std::make_shared<ConnectionSlots>(context->max_connections_per_socket, context->reserved_local_connections);
  for (;;) {
    std::optional<base::UnixSocket> sock;
    std::string failure;
    try {
      sock.emplace(co_await base::accept_unix(listener));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!sock) {
      base::log::warn(log_target::local, "local accept: {}", failure);
      co_await pause_after_accept_error();
      continue;
    }
    if (!local_peer_allowed(sock->native_handle(), "local")) continue;
    serve_or_refuse(std::move(*sock), slots, "local", origin::Local{}, refuse_control_stream(), context);
  }
}

SocketTask spawn_session_accept(std::shared_ptr<DaemonContext> context, uint64_t session, base::UniqueFd listener) {
  auto ex = context->runtime;
  auto l = std::make_shared<SessionListener>(ex, context->max_connections_per_socket);
  asio::co_spawn(l->strand, accept_session_socket(std::move(context), session, std::move(listener), l),
                 asio::detached);
  return SocketTask{[l] {
    l->stopped = true;
    asio::post(l->strand, [l] {
      boost::system::error_code ec;
      if (l->acceptor) l->acceptor->close(ec);
    });
  }};
}

}  // namespace zezozuzizovu
