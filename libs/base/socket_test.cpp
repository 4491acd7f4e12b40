/*
 * Exercises the Unix, TCP and UDP socket helpers against real kernel sockets, checking
 * close-on-exec flags, peer data, descriptor identity and exact error texts. The fixture supplies
 * a directory for socket files and one io_context, which only run() drives. An accept queued by
 * start_accept() makes no progress until then, so a test queues the accept, runs the connecting
 * side and afterwards looks at the filled optional. Blocking calls on the same thread can finish
 * because the kernel has already queued the connection or the bytes they need.
 */
#include <utility>

#include "base/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/test_util.hpp"

namespace base {
namespace {

namespace asio = boost::asio;

using testing::has_cloexec;

// A test's local sockets and acceptors are destroyed before the fixture's members, so they close
// while io_ still exists.
class Sockets : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // reuse the name, so TearDown() has to remove the directory, socket files included.
    dir_ = std::filesystem::temp_directory_path() / ("socket_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the io_context until `body` and everything started before it
  // finish, failing after 10 s.
  void run(asio::awaitable<void> body) {
    // An io_context that ran out of work stays stopped, and a later run_for() would return at
    // once. Restarting lets one test call run() repeatedly, as the loop over refused paths does.
    io_.restart();
    // use_future carries an exception out of the coroutine to future.get() below, which rethrows
    // it in the test; the refused-path test depends on this.
    auto future = asio::co_spawn(io_, std::move(body), asio::use_future);
    io_.run_for(std::chrono::seconds(10));
    // A zero wait only polls. Without this check get() would block on an unfinished coroutine,
    // since nothing drives io_ any more.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "timed out";
    future.get();
  }

  // Starts an accept that finishes into `out` while the caller goes on.
  template <class Socket, class Acceptor>
  void start_accept(Acceptor& acceptor, std::optional<Socket>& out) {
    // The coroutine holds references, so `acceptor` and `out` must outlive it. Being detached, it
    // drops an exception from the accept: a failure shows only as an empty `out`, which callers
    // check before use.
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { out.emplace(co_await accept_cloexec_of(acceptor)); }, asio::detached);
  }
  static asio::awaitable<UnixSocket> accept_cloexec_of(UnixAcceptor& a) { return accept_unix(a); }
  static asio::awaitable<asio::ip::tcp::socket> accept_cloexec_of(asio::ip::tcp::acceptor& a) { return accept_tcp(a); }

  asio::io_context io_;
  std::filesystem::path dir_;
};

TEST_F(Sockets, UnixListenerAcceptsWithCloexecAndKnowsThePeer) {
  const std::string path = dir_ / "sock";
  UnixAcceptor acceptor = listen_unix(io_.get_executor(), path);
  EXPECT_TRUE(has_cloexec(acceptor.native_handle()));
  EXPECT_TRUE(std::filesystem::is_socket(path));

  // Accept first: the wait for readability must be what lets it finish.
  std::optional<UnixSocket> server, client;
  start_accept(acceptor, server);
  // The lambda is a temporary that lasts to the end of this full expression, so its captures are
  // still there while run() drives the coroutine.
  run([&]() -> asio::awaitable<void> {
    client.emplace(co_await connect_unix(path));
    co_await asio::async_write(*client, asio::buffer("ping", 4), asio::use_awaitable);
  }());
  ASSERT_TRUE(server && client);
  char buf[4];
  asio::read(*server, asio::buffer(buf));
  EXPECT_EQ(std::string_view(buf, 4), "ping");
  EXPECT_TRUE(has_cloexec(server->native_handle()));
  EXPECT_TRUE(has_cloexec(client->native_handle()));

  // Both ends belong to this process, so the peer's ids must equal our own.
  const PeerCredentials cred = peer_credentials(server->native_handle());
  EXPECT_EQ(cred.pid, ::getpid());
  EXPECT_EQ(cred.uid, ::getuid());
  EXPECT_EQ(cred.gid, ::getgid());
}

TEST_F(Sockets, AcceptsManyConnectionsInTurn) {
  const std::string path = dir_ / "sock";
  UnixAcceptor acceptor = listen_unix(io_.get_executor(), path);
  std::vector<UnixSocket> clients;
  // A Unix connect completes once the connection is in the listen queue, so three blocking
  // connects finish on this thread before any accept.
  for (int i = 0; i < 3; ++i) clients.push_back(connect_unix_blocking(io_.get_executor(), path));
  int accepted = 0;
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      UnixSocket s = co_await accept_unix(acceptor);
      // The bool adds 1 only for a socket with the flag, so a total of 3 proves both the count and
      // the flags.
      accepted += has_cloexec(s.native_handle());
    }
  }());
  EXPECT_EQ(accepted, 3);
  for (auto& c : clients) EXPECT_TRUE(has_cloexec(c.native_handle()));
}

TEST_F(Sockets, BindingAnExistingPathFailsWithThePath) {
  const std::string path = dir_ / "sock";
  // Binding creates the socket file, and its presence makes the second bind fail with EADDRINUSE,
  // 98 on Linux.
  UniqueFd first = bind_unix_listener(path);
  EXPECT_TRUE(has_cloexec(first.get()));
  EXPECT_TRUE(::fcntl(first.get(), F_GETFL) & O_NONBLOCK);
  try {
    bind_unix_listener(path);
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.one_line(), "binding " + path + ": Address already in use (os error 98)");
  }
}

TEST_F(Sockets, ConnectingToNothingFailsWithThePath) {
  const std::string path = dir_ / "absent";
  try {
    connect_unix_blocking(io_.get_executor(), path);
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.one_line(), "connecting to " + path + ": No such file or directory (os error 2)");
  }
}

TEST_F(Sockets, UnusablePathsAreRefusedBeforeAnyCall) {
  // The explicit length 2 keeps the nul; built from a plain C string, the suffix would be empty
  // and the path valid.
  const std::string with_nul = (dir_ / "a").string() + std::string("\0b", 2);
  // The 120-byte name alone exceeds the 108 bytes Linux gives sun_path, whatever the temporary
  // directory is.
  const std::string too_long = (dir_ / std::string(120, 'x')).string();
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {"", "empty socket path"},
      {with_nul, "socket path contains a nul byte"},
      {too_long, "socket path " + too_long + " is too long"},
  };
  for (const auto& c : cases) {
    for (int op = 0; op < 3; ++op) {
      try {
        if (op == 0) bind_unix_listener(c.path);
        if (op == 1) connect_unix_blocking(io_.get_executor(), c.path);
        // Here the error is thrown inside a coroutine and reaches the catch below through the
        // future in run().
        if (op == 2) run([&]() -> asio::awaitable<void> { co_await connect_unix(c.path); }());
        FAIL() << "no throw for op " << op;
      } catch (const Error& e) {
        EXPECT_EQ(e.one_line(), c.error) << op;
      }
    }
  }
  // Passed on as a C string, the path with the nul would have ended there and left a socket named
  // "a".
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
}

TEST_F(Sockets, SocketPairsAreCloexec) {
  auto [a, b] = unix_socketpair_fds();
  EXPECT_TRUE(has_cloexec(a.get()));
  EXPECT_TRUE(has_cloexec(b.get()));
  auto [sa, sb] = unix_socketpair(io_.get_executor());
  EXPECT_TRUE(has_cloexec(sa.native_handle()));
  EXPECT_TRUE(has_cloexec(sb.native_handle()));
  asio::write(sa, asio::buffer("x", 1));
  char c = 0;
  asio::read(sb, asio::buffer(&c, 1));
  EXPECT_EQ(c, 'x');
}

TEST_F(Sockets, TcpListenerAndSocketsAreCloexec) {
  // Port 0 lets the kernel choose a free port; local_endpoint() then gives the number to connect
  // to.
  asio::ip::tcp::acceptor acceptor =
      listen_tcp(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_TRUE(has_cloexec(acceptor.native_handle()));
  const auto where = acceptor.local_endpoint();
  EXPECT_NE(where.port(), 0);
  std::optional<asio::ip::tcp::socket> server;
  start_accept(acceptor, server);
  asio::ip::tcp::socket client = tcp_socket(io_.get_executor(), asio::ip::tcp::v4());
  // The member async_connect opens a new descriptor only when the socket has none, so an unchanged
  // number shows it used the one from tcp_socket().
  const int before = client.native_handle();
  run([&]() -> asio::awaitable<void> { co_await client.async_connect(where, asio::use_awaitable); }());
  EXPECT_EQ(client.native_handle(), before) << "connect must keep our descriptor";
  ASSERT_TRUE(server);
  EXPECT_TRUE(has_cloexec(server->native_handle()));
  EXPECT_TRUE(has_cloexec(client.native_handle()));
  EXPECT_EQ(server->remote_endpoint(), client.local_endpoint());
}

TEST_F(Sockets, UdpSocketsAreBoundAndCloexec) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    asio::ip::udp::socket a = bind_udp(io_.get_executor(), {asio::ip::make_address(host), 0});
    asio::ip::udp::socket b = bind_udp(io_.get_executor(), {asio::ip::make_address(host), 0});
    EXPECT_TRUE(has_cloexec(a.native_handle()));
    EXPECT_NE(a.local_endpoint().port(), 0);
    // b is bound to the loopback address itself, not to a wildcard, so the sender that a sees
    // equals b.local_endpoint().
    b.send_to(asio::buffer("hi", 2), a.local_endpoint());
    char buf[2];
    asio::ip::udp::endpoint from;
    EXPECT_EQ(a.receive_from(asio::buffer(buf), from), 2u);
    EXPECT_EQ(from, b.local_endpoint());
  }
}

TEST_F(Sockets, AdoptedListenerKeepsAccepting) {
  const std::string path = dir_ / "sock";
  UniqueFd raw = bind_unix_listener(path);
  // Noted before `raw` is moved from; the same number afterwards shows that the acceptor took over
  // this descriptor and not a duplicate.
  const int number = raw.get();
  UnixAcceptor acceptor = unix_acceptor(io_.get_executor(), std::move(raw));
  EXPECT_EQ(acceptor.native_handle(), number);
  UnixSocket c = connect_unix_blocking(io_.get_executor(), path);
  std::optional<UnixSocket> s;
  run([&]() -> asio::awaitable<void> { s.emplace(co_await accept_unix(acceptor)); }());
  ASSERT_TRUE(s);
  EXPECT_TRUE(has_cloexec(s->native_handle()));
}

}  // namespace
}  // namespace base
