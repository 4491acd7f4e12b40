/*
 * Tests the daemon from outside, through its banner, its Unix socket and its network endpoint.
 * RunningDaemon runs it on a thread in this process with a temporary state directory; tests wait
 * for the banner, talk to the socket with blocking calls or dial the endpoint, and stop it with
 * SIGTERM. The Local tests skip the full daemon and drive the socket code directly, on an
 * io_context or a plain listener. State shared with the daemon thread is limited to a finished
 * flag and a failure text, which is read after the flag is set or the thread is joined.
 */
#include "daemon/byte_stream.hpp"
#include "daemon/daemon.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "core/identity.hpp"
#include "daemon/launch.hpp"
#include "daemon/peer.hpp"
#include "core/identity_key.hpp"
#include "daemon/local.hpp"
#include "p2p/endpoint.hpp"
#include "proto/access_level.hpp"
#include "proto/frame.hpp"
#include "proto/records.hpp"
#include "proto/reply.hpp"
#include "proto/request.hpp"
#include "proto/ticket.hpp"
#include "proto/wire_reply.hpp"
#include "proto/wire_request.hpp"
#include "core/tokens.hpp"
#include "version.hpp"
#include "server/test_util.hpp"
#include "server/viewer.hpp"
#include "daemon/context.hpp"

namespace zezozuzizovu {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that can't be opened reads as empty, so polling the banner before anything is written
// gives no lines instead of an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

template <class F>
bool wait_until(F cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

// Returns a blocking, connected descriptor that the caller must close, or -1 when nothing accepts
// connections at the path.
int connect_unix(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most one byte less than the field is copied into a zeroed struct, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One complete framed request as raw bytes, so that the tests can send it with plain write() or
// over a QUIC stream.
std::vector<uint8_t> cli_hello_frame() {
  ferrowlight_proto::MessageBuilder m;
  ferrowlight_proto::write_cli_hello("test", m.initRoot<ferrowlight_proto::schema::Request>());
  std::vector<uint8_t> out;
  ferrowlight_proto::append_frame(m, out);
  return out;
}

// The daemon on a thread of its own, with a private state directory.
class RunningDaemon {
 public:
  // The order counts: the directory is made private, the banner file opened and the state
  // directory locked before the thread starts, because the daemon uses all three from its first
  // moment.
  RunningDaemon() {
    char tmpl[] = "/tmp/daemon-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0700);
    // Kept next to the state directory, not inside it, so the daemon finds nothing there that it
    // didn't put there itself.
    banner_path_ = dir_.string() + ".banner";
    banner_ = std::fopen(banner_path_.c_str(), "w+");
    // As `start` does before it runs the daemon.
    lock_ = lock_state_dir(home(), plain_identity());
    DaemonStart ds;
    ds.serve = serve_viewer;
    ds.home = home();
    ds.banner = banner_;
    // The start data is moved into the lambda, which is mutable so that it can be moved on into
    // the call.
    thread_ = std::thread([this, ds = std::move(ds)]() mutable {
      try {
        run_daemon_runtime(std::move(ds));
      } catch (const base::Error& e) {
        // The text is stored before finished_ is set. A test that has seen the atomic flag can
        // then read it without a lock.
        failure_ = e.one_line();
      }
      finished_ = true;
    });
  }
  ~RunningDaemon() {
    // The daemon must be gone before its banner file is closed and its directory removed. A test
    // that called stop() itself has already joined the thread.
    if (thread_.joinable()) stop();
    std::fclose(banner_);
    fs::remove(banner_path_);
    fs::remove_all(dir_);
  }
  StateHome home() const { return StateHome{dir_, std::nullopt}; }
  fs::path sock() const { return dir_ / "sock"; }
  std::vector<std::string> banner() const { return lines_of(read_file(banner_path_)); }
  // The banner has four lines, and the daemon counts as ready once all of them can be read from
  // the file.
  bool ready() const { return banner().size() >= 4; }
  // SIGTERM reaches the daemon's handler only while it runs.
  void stop() {
    // The signal goes to the whole process, as daemon and test share it. With no handler in place
    // its default action would end the test binary, hence the check of the flag.
    if (!finished_) ::kill(::getpid(), SIGTERM);
    thread_.join();
  }
  bool finished() const { return finished_; }
  const std::string& failure() const { return failure_; }

 private:
  fs::path dir_;
  std::string banner_path_;
  std::FILE* banner_ = nullptr;
  base::UniqueFd lock_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  std::string failure_;
};

// Dials the daemon with `alpn`, sends a hello on a first stream when asked,
// and reports how the daemon closed the connection.
p2p::CloseInfo dial(const ferrowlight_proto::ConnectTicket& ticket, std::string_view alpn, bool hello) {
  // A private io_context driven by the calling thread makes this a blocking call that can be used
  // from a plain test body.
  asio::io_context io;
  p2p::EndpointOptions o;
  o.secret = p2p::random_secret_key();
  auto client = p2p::Endpoint::bind(io.get_executor(), o);
  base::EndpointAddr addr;
  addr.id = ticket.address.id;
  // The ticket lists the machine's own addresses. Each is replaced by loopback with its port kept,
  // so the dial doesn't depend on the network, while the id still ties it to this daemon.
  for (const auto& a : ticket.address.direct_addresses)
    addr.direct_addresses.insert(p2p::SocketAddr(asio::ip::address_v4::loopback(), a.port()));
  auto talk = [&]() -> asio::awaitable<p2p::CloseInfo> {
    p2p::Connection conn = co_await client.connect(addr, alpn);
    // Kept open until the close: dropping it would reset the stream
    // under the hello.
    std::optional<p2p::BiStream> s;
    // Without a hello no stream is opened, and the call just waits for the daemon to close the
    // connection.
    if (hello) {
      s = co_await conn.open_bi();
      co_await s->send.write_all(std::span<const uint8_t>(cli_hello_frame()));
    }
    co_return co_await conn.closed();
  };
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<p2p::CloseInfo> {
        // The endpoint is closed however the talk ends: its socket would
        // otherwise keep io.run() going for ever.
        std::exception_ptr failed;
        p2p::CloseInfo info;
        try {
          info = co_await talk();
        } catch (...) {
          failed = std::current_exception();
        }
        co_await client.close();
        if (failed) std::rethrow_exception(failed);
        co_return info;
      },
      asio::use_future);
  io.run();
  // Rethrows here whatever the coroutine ended with, so a failed dial fails the calling test.
  return fut.get();
}

TEST(Daemon, StartsPrintsTheBannerServesLocalHellosAndShutsDownOnSigterm) {
  RunningDaemon d;
  // Waiting for either outcome means that a daemon which fails at startup is reported at once,
  // with its error text, instead of after the 10 s limit.
  ASSERT_TRUE(wait_until([&] { return d.ready() || d.finished(); })) << "the banner";
  ASSERT_TRUE(d.ready()) << d.failure();
  const auto banner = d.banner();
  EXPECT_EQ(banner[0], std::string("ferrowlight daemon ready (") + FERROWLIGHT_VERSION_TEXT + ")");
  const std::string open_prefix = std::string("open: ") + FERROWLIGHT_WEB_URL + "#t=";
  ASSERT_EQ(banner[1].rfind(open_prefix, 0), 0u) << banner[1];
  EXPECT_EQ(banner[2],
            "(tickets expire after 10 minutes; browsers exchange them for a credential; `ferrowlight ticket` mints "
            "more)");
  EXPECT_EQ(banner[3], "ssh: `ferrowlight enroll` prints the scp command for a client");

  // The ticket names this machine's key and grants read-write for 600 s.
  IdentitySecret secret = load_identity_key(d.home());
  // What follows the "#t=" prefix in the banner's link is the ticket itself.
  auto ticket = ferrowlight_proto::parse_ticket(banner[1].substr(open_prefix.size()));
  EXPECT_EQ(ticket.address.id, secret.public_key());
  // The token key derives from the identity seed, so the test can compute it from the state
  // directory and verify the token without asking the daemon.
  const TokenKey key = derive_token_key(secret.seed());
  EXPECT_EQ(verify_ticket_token(key, ticket.token), AccessLevel::ReadWrite);
  const uint64_t now = base::unix_seconds();
  // The ticket was made a little before now was read. If 3 s passed, expires is now + 597. The
  // lower bound allows for 10 s of delay, the upper one for a second of rounding.
  EXPECT_GE(ticket.expires, now + 590);
  EXPECT_LE(ticket.expires, now + 601);

  struct stat st{};
  ASSERT_EQ(::stat(d.sock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A local hello is welcomed with this daemon's details.
  int fd = connect_unix(d.sock());
  ASSERT_GE(fd, 0);
  const auto hello = cli_hello_frame();
  ASSERT_EQ(::write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  ferrowlight_proto::FrameBuffer frames;
  std::optional<ferrowlight_proto::FrameMessage> reply_frame;
  uint8_t buf[4096];
  // take() is tried before each read, so the loop stops as soon as one whole frame has arrived.
  // End of file or an error leaves reply_frame empty, which the assertion below catches.
  for (ssize_t n; !(reply_frame = frames.take()) && (n = ::read(fd, buf, sizeof buf)) > 0;)
    frames.append({buf, size_t(n)});
  ::close(fd);
  ASSERT_TRUE(reply_frame.has_value());
  auto reply = ferrowlight_proto::read_reply(reply_frame->root<ferrowlight_proto::schema::Reply>());
  ASSERT_TRUE(std::holds_alternative<ferrowlight_proto::reply::HelloOk>(reply));
  const auto& ok = std::get<ferrowlight_proto::reply::HelloOk>(reply);
  EXPECT_EQ(ok.role, AccessLevel::ReadWrite);
  EXPECT_EQ(ok.daemon->hostname, read_hostname());

  // Over the endpoint the same hello is refused, and the refusal becomes
  // the close reason.
  auto client = dial(ticket, p2p::alpn_client, true);
  EXPECT_EQ(client.code, p2p::close_rejected);
  EXPECT_EQ(client.reason, "rejected: local auth is only valid on the local socket");
  // No hello is needed here: the protocol name alone is enough for the daemon to refuse.
  auto ssh = dial(ticket, p2p::alpn_ssh, false);
  EXPECT_EQ(ssh.code, p2p::close_rejected);
  EXPECT_EQ(ssh.reason, std::string("rejected: ") + std::string(ssh_missing));

  // stop() returns after the thread is joined, so the failure text is final and the socket file
  // must be gone by then.
  d.stop();
  EXPECT_TRUE(d.failure().empty()) << d.failure();
  EXPECT_FALSE(fs::exists(d.sock()));
}

// Both guards against a second daemon are tried on a directory in use: the probe that only looks
// and the call that takes the lock. They must fail with the same text, which names the directory
// and the socket.
TEST(Daemon, ASecondStartOnTheSameStateDirectoryIsRefused) {
  RunningDaemon d;
  ASSERT_TRUE(wait_until([&] { return d.ready() || d.finished(); }));
  ASSERT_TRUE(d.ready()) << d.failure();
  const ProgramIdentity id = plain_identity();
  const std::string text = "a ferrowlight daemon is already running on " + d.home().home.string() + " (socket " +
                           d.sock().string() + ")";
  // The unary plus turns each lambda into a function pointer. Two lambdas have two different types
  // and couldn't share one list otherwise.
  for (auto probe : {+[](const StateHome& h, const ProgramIdentity& i) { refuse_running_daemon(h, i); },
                     +[](const StateHome& h, const ProgramIdentity& i) { lock_state_dir(h, i); }}) {
    try {
      probe(d.home(), id);
      ADD_FAILURE() << "not refused";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), text);
    }
  }
  // The first daemon still answers.
  int fd = connect_unix(d.sock());
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

TEST(Daemon, AStaleSocketFileMeansNoDaemonAndIsReplaced) {
  char tmpl[] = "/tmp/daemon-stale-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  const StateHome home{dir, std::nullopt};
  {
    // Leaving the block closes the descriptor, but closing a Unix socket doesn't remove its file.
    // That leaves what a killed daemon would leave.
    base::UniqueFd stale = bind_control_socket((dir / "sock").string());
  }
  ASSERT_TRUE(fs::exists(dir / "sock"));
  EXPECT_NO_THROW(refuse_running_daemon(home, plain_identity()));
  // A plain bind() on an existing path fails with "address in use", so success here shows that the
  // old file was replaced. The mode check then covers the new one.
  base::UniqueFd fresh = bind_control_socket((dir / "sock").string());
  struct stat st{};
  ASSERT_EQ(::stat((dir / "sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove_all(dir);
}

// The two openers differ only in their text, so one loop covers both. The error is expected when
// the coroutine runs, not when the opener is called.
TEST(Local, TheUnixSocketsRefuseExtraStreamsWithTheirTexts) {
  asio::io_context io;
  for (auto [opener, text] : {std::pair{refuse_control_stream(), "the local socket carries control only"},
                              std::pair{refuse_session_stream(), "the session socket carries control only"}}) {
    auto fut = asio::co_spawn(io, opener(), asio::use_future);
    // An io_context that ran out of work counts as stopped, and run() would return at once on the
    // second round without this.
    io.restart();
    io.run();
    try {
      fut.get();
      ADD_FAILURE() << "opened";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), text);
    }
  }
}

TEST(Local, APeerOfAnotherUserIsRefusedBeforeItsHello) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  char tmpl[] = "/tmp/daemon-uid-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0711);
  // The directory gets mode 0711 and the socket 0777, so file permissions don't keep the other
  // user out and the refusal has to come from local_peer_allowed. Clearing the listener's flags
  // makes it blocking, so accept4 waits for the child.
  const std::string path = (dir / "sock").string();
  base::UniqueFd listener = base::bind_unix_listener(path);
  ::chmod(path.c_str(), 0777);
  ::fcntl(listener.get(), F_SETFL, 0);
  // The first round connects as uid 65534 and expects a refusal; the second connects as the
  // current user and expects to be let in.
  for (uid_t uid : {uid_t(65534), ::geteuid()}) {
    pid_t child = ::fork();
    if (child == 0) {
      // Only the child changes its user, so the parent stays root. It leaves through _exit, which
      // keeps it from running the test program's own cleanup.
      if (uid != 0 && ::setuid(uid) != 0) ::_exit(2);
      int fd = connect_unix(path);
      ::_exit(fd >= 0 ? 0 : 1);
    }
    int conn = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(local_peer_allowed(conn, "local"), uid == ::geteuid()) << uid;
    ::close(conn);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  fs::remove_all(dir);
}

// The first reply on a blocking client socket, or nullopt when the daemon
// closed or said nothing for two seconds.
std::optional<ferrowlight_proto::Reply> first_reply(int fd) {
  // The limit holds for each read, not for the whole reply. A read that times out returns -1 and
  // is treated like a close.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ferrowlight_proto::FrameBuffer buf;
  std::vector<uint8_t> chunk(65536);
  for (;;) {
    if (auto m = buf.take()) return ferrowlight_proto::read_reply(m->root<ferrowlight_proto::schema::Reply>());
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n <= 0) return std::nullopt;
    buf.append({chunk.data(), size_t(n)});
  }
}

// Idle clients cannot take every descriptor: with every slot held by
// clients that said hello, the one quiet longest gives way to a new one;
// held by clients that never spoke, a new connection is told why and
// closed, and a slot frees when a client leaves.
TEST(Local, TheControlSocketGivesWayOrRefusesConnectionsPastItsCap) {
  namespace proto = ferrowlight_proto;
  char tmpl[] = "/tmp/daemon-cap-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  const std::string path = (dir / "sock").string();
  auto context = testing::test_context();
  // Set before the accept loop starts, as is the runtime, so the loop sees both from its first
  // connection.
  context->max_connections_per_socket = 3;
  asio::io_context io;
  context->runtime = io.get_executor();
  asio::co_spawn(io, accept_control(base::unix_acceptor(io.get_executor(), bind_control_socket(path)), context),
                 asio::detached);
  std::thread runner([&] { io.run(); });

  const std::vector<uint8_t> hello = cli_hello_frame();
  auto say_hello = [&](int fd) {
    EXPECT_EQ(::write(fd, hello.data(), hello.size()), ssize_t(hello.size()));
    return first_reply(fd);
  };
  // With the cap at 3 and, say, 2 reserved slots, 5 clients fit before one has to give way.
  const size_t all = 3 + context->reserved_local_connections;
  // The cap, and the few slots kept for the user's own commands.
  std::vector<int> held;
  for (size_t i = 0; i < all; ++i) {
    int fd = connect_unix(path);
    ASSERT_GE(fd, 0);
    // The hello's reply is awaited before the next client connects, so the clients go quiet in the
    // order of held and the first is the one quiet longest.
    auto r = say_hello(fd);
    ASSERT_TRUE(r && std::holds_alternative<proto::reply::HelloOk>(*r)) << i;
    held.push_back(fd);
  }
  {
    int fd = connect_unix(path);
    ASSERT_GE(fd, 0);
    auto r = say_hello(fd);
    EXPECT_TRUE(r && std::holds_alternative<proto::reply::HelloOk>(*r)) << "a new one past the cap";
    // The first, quiet since its hello, was let go.
    char byte;
    // A read of 0 is end of file: the daemon closed this client. Its hello reply had been read
    // already, so no data stands in front of the end.
    EXPECT_EQ(::read(held.front(), &byte, 1), 0);
    ::close(fd);
  }
  for (int fd : held) ::close(fd);
  held.clear();
  // Slots held by connections that never spoke: the next is refused.
  EXPECT_TRUE(wait_until([&] {
    // The daemon notices the closed clients a little later, so a new client is tried again until
    // one is welcomed. That shows the slots are free before the silent ones move in.
    int fd = connect_unix(path);
    auto r = say_hello(fd);
    ::close(fd);
    return r && std::holds_alternative<proto::reply::HelloOk>(*r);
  }));
  // These connect and send nothing, so no hello marks them as clients that may give way.
  for (size_t i = 0; i < all; ++i) held.push_back(connect_unix(path));
  {
    int fd = connect_unix(path);
    ASSERT_GE(fd, 0);
    // Nothing is sent first: the refusal has to come unasked, as soon as the connection is
    // accepted.
    auto r = first_reply(fd);
    ASSERT_TRUE(r && std::holds_alternative<proto::reply::Rejected>(*r));
    // The text names the configured cap of 3, not the larger number that includes the reserved
    // slots.
    EXPECT_EQ(std::get<proto::reply::Rejected>(*r).message,
              "too many connections to this daemon's local socket (at most 3)");
    ::close(fd);
  }
  ::close(held.back());
  // One silent client has left, so a newcomer fits again once the daemon has seen the close.
  // Polling covers that delay.
  held.pop_back();
  EXPECT_TRUE(wait_until([&] {
    int fd = connect_unix(path);
    auto r = say_hello(fd);
    ::close(fd);
    return r && std::holds_alternative<proto::reply::HelloOk>(*r);
  }));
  for (int fd : held) ::close(fd);
  // The accept loop has no end of its own, so run() returns only because of stop(). The thread
  // must be joined before io and the context go out of scope.
  io.stop();
  runner.join();
  fs::remove_all(dir);
}

TEST(Daemon, TheHostNameIsTrimmedOrLocalhost) {
  // The name depends on the machine, so only its form is checked: not empty, and no blank or line
  // end, such as the newline that ends a host name read from a file.
  const std::string h = read_hostname();
  EXPECT_FALSE(h.empty());
  EXPECT_EQ(h.find_first_of(" \t\r\n"), std::string::npos);
}

}  // namespace
}  // namespace zezozuzizovu
