#pragma once
// Sockets handed to Asio already close-on-exec. Asio opens and accepts with
// plain socket()/accept(), so a descriptor it made would leak into every
// child and into the next executable of an upgrade; these helpers open with
// SOCK_CLOEXEC and accept with accept4 instead.
#include <sys/types.h>

#include <span>
#include <string>
#include <vector>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/fd.hpp"

namespace base {

using UnixSocket = boost::asio::local::stream_protocol::socket;
using UnixAcceptor = boost::asio::local::stream_protocol::acceptor;

// socket(2) with SOCK_CLOEXEC (and SOCK_NONBLOCK when `nonblocking`).
UniqueFd open_socket(int domain, int type, bool nonblocking = true);

// A non-blocking Unix stream listener bound to `path`, listening with the
// largest backlog the system allows. The path must not exist.
UniqueFd bind_unix_listener(const std::string& path);
// An owned listening descriptor (bound here or inherited) as an acceptor.
UnixAcceptor unix_acceptor(const boost::asio::any_io_executor& ex, UniqueFd listener);
UnixAcceptor listen_unix(const boost::asio::any_io_executor& ex, const std::string& path);

// Connects to the Unix stream socket at `path`.
boost::asio::awaitable<UnixSocket> connect_unix(std::string path);
UnixSocket connect_unix_blocking(const boost::asio::any_io_executor& ex, const std::string& path);

// One non-blocking sendmsg of `data` with `fd` attached (SCM_RIGHTS): the
// bytes taken, or -1 with errno (EAGAIN when the socket is full).
ssize_t send_with_fd(int socket, std::span<const uint8_t> data, int fd);
// One non-blocking recvmsg: the bytes read, or -1 with errno. Descriptors
// that came with them are appended to `fds`, close-on-exec; beyond
// `max_fds` held there, they are closed.
ssize_t recv_with_fds(int socket, std::span<uint8_t> buf, std::vector<UniqueFd>& fds, size_t max_fds = 1);

// Two connected Unix stream descriptors, both close-on-exec.
std::pair<UniqueFd, UniqueFd> unix_socketpair_fds();
std::pair<UnixSocket, UnixSocket> unix_socketpair(const boost::asio::any_io_executor& ex);

// A UDP socket bound to `addr` (port 0 picks one).
boost::asio::ip::udp::socket bind_udp(const boost::asio::any_io_executor& ex,
                                      const boost::asio::ip::udp::endpoint& addr);
// A TCP listener bound to `addr` with SO_REUSEADDR.
boost::asio::ip::tcp::acceptor listen_tcp(const boost::asio::any_io_executor& ex,
                                          const boost::asio::ip::tcp::endpoint& addr);
// An open, unconnected TCP socket of `protocol` for async_connect, which
// keeps an already open descriptor.
boost::asio::ip::tcp::socket tcp_socket(const boost::asio::any_io_executor& ex,
                                        const boost::asio::ip::tcp& protocol);

// Waits for and accepts one connection with accept4(SOCK_CLOEXEC).
boost::asio::awaitable<UnixSocket> accept_unix(UnixAcceptor& acceptor);
boost::asio::awaitable<boost::asio::ip::tcp::socket> accept_tcp(boost::asio::ip::tcp::acceptor& acceptor);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
// The credentials the kernel recorded for the peer of a Unix socket when it
// connected (SO_PEERCRED).
PeerCredentials peer_credentials(int fd);

}  // namespace base
