/*
 * Creates, binds, connects and accepts sockets whose descriptors are close-on-exec from the very
 * system call that makes them. A raw descriptor is first owned by a UniqueFd and then passed
 * through adopt to an Asio object, so an exception at any step closes it. Unix paths are checked
 * before they are turned into an address. Setup and accept failures are thrown with the operation
 * named, whereas send_with_fd and recv_with_fds return -1 and leave errno to the caller.
 */
#include "base/socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/syscall.hpp"

namespace base {
namespace {

namespace asio = boost::asio;

// Linux clamps the backlog to net.core.somaxconn.
constexpr int max_backlog = INT_MAX;

// A NUL inside the path would bind or connect to a shorter path than asked.
void check_unix_path(const std::string& path, size_t room) {
  // With an empty path sun_path would begin with a NUL, which Linux takes as an abstract address
  // and not as a file.
  if (path.empty()) throw Error("empty socket path");
  if (path.find('\0') != std::string::npos) throw Error("socket path contains a nul byte");
  // Equality is refused too, because the terminating NUL needs a byte: with Linux's 108-byte
  // sun_path, 107 characters fit and 108 do not.
  if (path.size() >= room) throw errorf("socket path {} is too long", path);
}

asio::local::stream_protocol::endpoint unix_endpoint(const std::string& path) {
  check_unix_path(path, sizeof(sockaddr_un::sun_path));
  return asio::local::stream_protocol::endpoint(path);
}

sockaddr_un unix_address(const std::string& path, socklen_t* len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  check_unix_path(path, sizeof addr.sun_path);
  // No terminator is copied: the zeroed structure supplies it and the length below counts it.
  // "/tmp/s" gives 2 + 6 + 1 = 9 bytes.
  std::memcpy(addr.sun_path, path.data(), path.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return addr;
}

// Hands an owned descriptor to an Asio object; on failure it is closed.
template <class Object, class Protocol>
void adopt(Object& object, const Protocol& protocol, UniqueFd fd) {
  boost::system::error_code ec;
  object.assign(protocol, fd.get(), ec);
  if (ec) throw Error({"registering a socket", ec.message()});
  // Ownership moves only after assign has succeeded. Releasing earlier would leak the descriptor
  // on failure, and not releasing it would close it twice.
  fd.release();
}

// Accepts first and waits only when the queue is empty, so a connection that is already pending
// costs no trip through the event loop. The acceptor is used again after each suspension and must
// outlive the coroutine.
template <class Socket, class Acceptor>
asio::awaitable<Socket> accept_cloexec(Acceptor& acceptor) {
  // accept4 must not block the thread: the wait below does the waiting.
  if (!acceptor.non_blocking()) acceptor.non_blocking(true);
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      UniqueFd owned(fd);
      Socket socket(acceptor.get_executor());
      // The protocol comes from the listener's own address, so one template serves Unix, IPv4 and
      // IPv6 listeners.
      adopt(socket, acceptor.local_endpoint().protocol(), std::move(owned));
      co_return socket;
    }
    const int err = errno;
    // A connection that went away before it was accepted is not the listener's fault.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) {
      // Only an empty queue is worth waiting for. After an interruption or an aborted connection
      // the next one may already be queued, so accept is tried again at once.
      if (err != EINTR && err != ECONNABORTED) co_await acceptor.async_wait(Acceptor::wait_read, asio::use_awaitable);
      continue;
    }
    throw os_error("accepting a connection", err);
  }
}

}  // namespace

UniqueFd open_socket(int domain, int type, bool nonblocking) {
  // The flag is set in the same call because a separate fcntl would leave a gap in which another
  // thread could fork and exec with the descriptor open.
  UniqueFd fd(::socket(domain, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
  if (!fd) throw os_error("creating a socket");
  return fd;
}

UniqueFd bind_unix_listener(const std::string& path) {
  socklen_t len = 0;
  // The path is checked here, before a socket exists. `len` is filled by the same call and is
  // needed by bind below.
  const sockaddr_un addr = unix_address(path, &len);
  UniqueFd fd = open_socket(AF_UNIX, SOCK_STREAM);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) < 0)
    throw os_error(fmt::format("binding {}", path));
  if (::listen(fd.get(), max_backlog) < 0) throw os_error(fmt::format("listening on {}", path));
  return fd;
}

UnixAcceptor unix_acceptor(const asio::any_io_executor& ex, UniqueFd listener) {
  UnixAcceptor acceptor(ex);
  adopt(acceptor, asio::local::stream_protocol(), std::move(listener));
  return acceptor;
}

UnixAcceptor listen_unix(const asio::any_io_executor& ex, const std::string& path) {
  return unix_acceptor(ex, bind_unix_listener(path));
}

// The path is taken by value: it is read again after the suspension, when a caller's string might
// be gone.
asio::awaitable<UnixSocket> connect_unix(std::string path) {
  UnixSocket socket(co_await asio::this_coro::executor);
  adopt(socket, asio::local::stream_protocol(), open_socket(AF_UNIX, SOCK_STREAM));
  const auto endpoint = unix_endpoint(path);
  try {
    co_await socket.async_connect(endpoint, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    // Asio's exception is replaced by one that names the path. A cancelled connect comes through
    // here as well, with ECANCELED.
    throw os_error(fmt::format("connecting to {}", path), e.code().value());
  }
  co_return socket;
}

UnixSocket connect_unix_blocking(const asio::any_io_executor& ex, const std::string& path) {
  UnixSocket socket(ex);
  // The descriptor is left blocking so that connect waits in the kernel when the listener's
  // backlog is full; a non-blocking Unix socket would get EAGAIN. The calling thread is held up
  // meanwhile.
  adopt(socket, asio::local::stream_protocol(), open_socket(AF_UNIX, SOCK_STREAM, false));
  boost::system::error_code ec;
  socket.connect(unix_endpoint(path), ec);
  if (ec) throw os_error(fmt::format("connecting to {}", path), ec.value());
  return socket;
}

// `data` needs at least one byte, since Linux does not pass a descriptor over a stream socket
// without any. If fewer bytes are taken than given, the descriptor has gone with them, and the
// rest must be sent without it.
ssize_t send_with_fd(int socket, std::span<const uint8_t> data, int fd) {
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  // CMSG_SPACE includes the padding after the payload and CMSG_LEN does not: on 64-bit Linux the
  // buffer is 24 bytes while cmsg_len is 20.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  // MSG_DONTWAIT makes this one call non-blocking whatever the socket's mode, and MSG_NOSIGNAL
  // turns a closed peer into EPIPE where SIGPIPE could end the process.
  return base::retry_eintr([&] { return ::sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL); });
}

ssize_t recv_with_fds(int socket, std::span<uint8_t> buf, std::vector<UniqueFd>& fds, size_t max_fds) {
  iovec iov{buf.data(), buf.size()};
  // Room for four descriptors per call; the kernel discards those that do not fit.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = base::retry_eintr([&] { return ::recvmsg(socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
  // On failure `fds` is left as it was.
  if (n < 0) return n;
  // Every descriptor received is owned at once, so none leaks whatever is kept.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The header's length is taken off before dividing: on 64-bit Linux two descriptors give (24 -
    // 16) / 4 = 2.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      UniqueFd owned(fd);
      // The limit is on the vector's total, including what it held before. With one held, a limit
      // of 2 and three arriving, the first is kept and `owned` closes the other two.
      if (fds.size() < max_fds) fds.push_back(std::move(owned));
    }
  }
  return n;
}

std::pair<UniqueFd, UniqueFd> unix_socketpair_fds() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) throw os_error("creating a socket pair");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::pair<UnixSocket, UnixSocket> unix_socketpair(const asio::any_io_executor& ex) {
  auto [a, b] = unix_socketpair_fds();
  UnixSocket sa(ex), sb(ex);
  // If either adopt throws, the descriptors are still closed, each by whichever of the socket or
  // the UniqueFd owns it then.
  adopt(sa, asio::local::stream_protocol(), std::move(a));
  adopt(sb, asio::local::stream_protocol(), std::move(b));
  return {std::move(sa), std::move(sb)};
}

asio::ip::udp::socket bind_udp(const asio::any_io_executor& ex, const asio::ip::udp::endpoint& addr) {
  asio::ip::udp::socket socket(ex);
  // The address decides the family, since an IPv6 address cannot be bound on an IPv4 socket.
  adopt(socket, addr.protocol(), open_socket(addr.protocol().family(), SOCK_DGRAM));
  boost::system::error_code ec;
  socket.bind(addr, ec);
  if (ec) throw os_error(fmt::format("binding {}:{}", addr.address().to_string(), addr.port()), ec.value());
  return socket;
}

asio::ip::tcp::acceptor listen_tcp(const asio::any_io_executor& ex, const asio::ip::tcp::endpoint& addr) {
  asio::ip::tcp::acceptor acceptor(ex);
  adopt(acceptor, addr.protocol(), open_socket(addr.protocol().family(), SOCK_STREAM));
  const std::string where = fmt::format("{}:{}", addr.address().to_string(), addr.port());
  boost::system::error_code ec;
  // The option has to be set before bind, which is where it counts: it allows the bind while old
  // connections on the port linger in TIME_WAIT. If setting it fails, bind is skipped so that `ec`
  // keeps the first error.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(addr, ec);
  if (ec) throw os_error(fmt::format("binding {}", where), ec.value());
  acceptor.listen(max_backlog, ec);
  if (ec) throw os_error(fmt::format("listening on {}", where), ec.value());
  return acceptor;
}

asio::ip::tcp::socket tcp_socket(const asio::any_io_executor& ex, const asio::ip::tcp& protocol) {
  asio::ip::tcp::socket socket(ex);
  adopt(socket, protocol, open_socket(protocol.family(), SOCK_STREAM));
  return socket;
}

asio::awaitable<UnixSocket> accept_unix(UnixAcceptor& acceptor) {
  return accept_cloexec<UnixSocket>(acceptor);
}

asio::awaitable<asio::ip::tcp::socket> accept_tcp(asio::ip::tcp::acceptor& acceptor) {
  return accept_cloexec<asio::ip::tcp::socket>(acceptor);
}

PeerCredentials peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // On success these are values from connection time, so the process may have exited since and its
  // pid may belong to another.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) throw os_error("reading peer credentials");
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace base
