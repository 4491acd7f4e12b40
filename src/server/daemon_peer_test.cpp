/*
 * Runs the daemon's side of peer connections against a real client endpoint on loopback and checks
 * what each end can observe. PeerFixture accepts connections and passes each to serve_incoming;
 * the tests dial it, look at the close code and reason, and poll the context's live_connections.
 * What the daemon logs is read back from one file shared by the whole process through LogFile.
 * Since lines of earlier tests stay in that file, most searches include the client's endpoint id,
 * which is random for each fixture.
 */
#include "daemon/byte_stream.hpp"
#include "daemon/peer.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/sleep.hpp"
#include "p2p/daemon_endpoint.hpp"
#include "p2p/test_util.hpp"
#include "proto/access_level.hpp"
#include "proto/reply.hpp"
#include "server/test_util.hpp"
#include "daemon/context.hpp"

namespace zezozuzizovu {
namespace {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::TestClient;

// The daemon's log lines are part of what is checked: the whole binary logs
// to one file, and each test looks for the lines that name its own peers.
class LogFile {
 public:
  // The function-local static makes the file sink go in once, on first use, however many tests ask
  // for it.
  static LogFile& get() {
    static LogFile f;
    return f;
  }
  ~LogFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

  // The first line that contains all of `texts`, waiting up to `limit`.
  std::optional<std::string> line_with(const std::vector<std::string>& texts,
                                       std::chrono::milliseconds limit = 5s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The file is opened and read from the top on each round, so lines written before the call
      // count as well. Texts that don't name a peer of the calling test can match a line from
      // another one.
      std::ifstream in(path_);
      for (std::string l; std::getline(in, l);)
        if (std::all_of(texts.begin(), texts.end(), [&](const auto& t) { return l.find(t) != std::string::npos; }))
          return l;
      // The deadline is checked after the scan, so even a limit of zero reads the file once.
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  LogFile() {
    char tmpl[] = "/tmp/daemon-peer-log-XXXXXX";
    // mkstemp creates the file and fills in the name. The descriptor isn't needed, since the sink
    // and the readers open the file by its path.
    const int fd = ::mkstemp(tmpl);
    ::close(fd);
    path_ = tmpl;
    base::log::init(true, std::nullopt);
    base::log::add_file_sink(path_);
  }
  std::string path_;
};

// The daemon's endpoint on loopback, each incoming connection handed to
// serve_incoming as the main loop does, and a client endpoint to dial it.
struct PeerFixture {
  // Member order matters: the endpoints are bound on the loop's executor, so the loop has to be
  // constructed before them and destroyed after them.
  p2p::testing::Loop loop;
  std::shared_ptr<DaemonContext> ctx = testing::test_context();
  p2p::Endpoint server, client;

  static p2p::EndpointOptions server_options() {
    p2p::EndpointOptions o = p2p::daemon_endpoint_options(p2p::random_secret_key(), std::nullopt);
    // Port 0 lets the system pick a free port; the tests learn it through server.addr().
    o.bind_addr = {asio::ip::address_v4::loopback(), 0};
    o.publish = false;
    // A peer that opens nothing is dropped sooner than in the daemon.
    o.first_stream_timeout = 500ms;
    return o;
  }
  static p2p::EndpointOptions client_options() {
    p2p::EndpointOptions o;
    o.secret = p2p::random_secret_key();
    o.bind_addr = {asio::ip::address_v4::loopback(), 0};
    return o;
  }

  // The endpoints are bound before the body runs, so the log file holds what is logged from the
  // accept loop on, not necessarily the binding itself.
  PeerFixture()
      : server(p2p::Endpoint::bind(loop.executor(), server_options())),
        client(p2p::Endpoint::bind(loop.executor(), client_options())) {
    LogFile::get();
    auto ex = loop.executor();
    // The accept loop holds its own copies of the endpoint handle and the context and ends when
    // accept yields nothing. Each connection is served on its own strand, so a slow one doesn't
    // hold up the next accept.
    asio::co_spawn(ex, [ex, server = server, ctx = ctx]() mutable -> asio::awaitable<void> {
      while (auto in = co_await server.accept())
        asio::co_spawn(asio::make_strand(ex), serve_incoming(std::move(*in), ctx), asio::detached);
    }, asio::detached);
  }
  ~PeerFixture() {
    // Closing has to be awaited, so the destructor runs the loop once more for it.
    loop.run([&]() -> asio::awaitable<void> {
      co_await client.close();
      co_await server.close();
    });
  }

  // Returns a copy made under the lock, so callers can walk the list while the daemon goes on
  // changing it.
  std::vector<p2p::Connection> live() const {
    std::lock_guard lk(ctx->live_connections_mu);
    return ctx->live_connections;
  }
  // Waits up to 5 s for `n` live connections.
  asio::awaitable<bool> live_becomes(size_t n) {
    // 250 rounds of 20 ms make the 5 s. The count is compared once more after the last sleep, so a
    // change during that sleep still counts.
    for (int i = 0; i < 250; ++i) {
      if (live().size() == n) co_return true;
      co_await base::sleep_for(20ms);
    }
    co_return live().size() == n;
  }
  // The connection's close, or nullopt when it stays open for 10 s.
  static asio::awaitable<std::optional<p2p::CloseInfo>> close_of(p2p::Connection conn) {
    // Whichever finishes first wins and the other is cancelled. Index 0 of the resulting variant
    // is the close, index 1 the timer.
    auto r = co_await (conn.closed() || base::sleep_for(10s));
    if (r.index() != 0) co_return std::nullopt;
    co_return std::get<0>(r);
  }
  // A stream with an admitted client on it: a read-only ticket's hello.
  asio::awaitable<std::unique_ptr<TestClient>> admitted(p2p::Connection conn) {
    // The token is made with the context's own key, so the daemon accepts it without any earlier
    // exchange.
    auto ticket = issue_token(*ctx->token_key, 0, uint16_t(AccessLevel::ReadOnly), 60, ticket_mac_bytes, {});
    const proto::Request req = testing::hello(proto::auth::TicketOnly{ticket.bytes});
    auto bi = co_await conn.open_bi();
    auto c = std::make_unique<TestClient>(wrap_stream(std::move(bi)));
    co_await c->send(req);
    auto reply = co_await c->reply();
    // EXPECT is used since gtest's ASSERT macros return from the function with a plain return,
    // which a coroutine doesn't allow. Callers get the client even when the reply was wrong.
    EXPECT_TRUE(reply && std::holds_alternative<proto::reply::HelloOk>(*reply));
    co_return c;
  }
};

// The three cases run one after another over the same client endpoint, each on a new connection.
// They cover a refusal by protocol name, a refusal after the hello, and an end without any hello.
TEST(PeerEndpoint, TheCloseCodeAndReasonTellHowTheConnectionWasServed) {
  enum class Then { Nothing, LocalHello, EndStream };
  struct Case {
    std::string_view alpn;
    Then then;
    uint64_t code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {p2p::alpn_ssh, Then::Nothing, p2p::close_rejected, "rejected: ssh is not served by this daemon yet"},
      {p2p::alpn_client, Then::LocalHello, p2p::close_rejected, "rejected: local auth is only valid on the local socket"},
      // Not a refusal: the request server failed ("closed before hello").
      {p2p::alpn_client, Then::EndStream, p2p::close_ok, "bye"},
  };
  PeerFixture f;
  f.loop.run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto conn = co_await f.client.connect(f.server.addr(), c.alpn);
      // Declared outside the branches so that the stream lives until the close has been seen.
      // Dropped earlier, it could end the stream before the daemon has judged the hello.
      std::unique_ptr<TestClient> talker;
      if (c.then == Then::LocalHello) {
        const proto::Request req = testing::hello(proto::auth::Local{});
        auto bi = co_await conn.open_bi();
        talker = std::make_unique<TestClient>(wrap_stream(std::move(bi)));
        co_await talker->send(req);
      } else if (c.then == Then::EndStream) {
        auto bi = co_await conn.open_bi();
        // Finishing a stream that carried no bytes still announces it to the daemon, which then
        // reads end of stream where a hello was due.
        co_await bi.send.finish();
      }
      auto seen = co_await PeerFixture::close_of(conn);
      // A connection left open is recorded as a failure and the loop goes on, so one bad case
      // doesn't hide the others.
      if (!seen) {
        ADD_FAILURE() << c.reason << ": the daemon left the connection open";
        continue;
      }
      EXPECT_EQ(seen->kind, p2p::CloseInfo::Kind::Application) << c.reason;
      EXPECT_TRUE(seen->by_peer) << c.reason;
      EXPECT_EQ(seen->code, c.code) << c.reason;
      EXPECT_EQ(seen->reason, c.reason);
      // Waiting for the empty list also keeps the cases apart: the next connection starts with no
      // entry left over.
      EXPECT_TRUE(co_await f.live_becomes(0)) << c.reason << ": still " << f.live().size() << " live";
    }
  });
  const std::string id = p2p::endpoint_id_to_string(f.client.id());
  auto refused = LogFile::get().line_with({" INFO zezozuzizovu::daemon: ssh " + id + " via QUIC: refused: ssh is not served by this daemon yet"});
  EXPECT_TRUE(refused) << "no refusal line for the ssh connection";
}

// Both connections come from one endpoint and so share a remote id. The test shows that list
// entries stand for connections, not peers: removing one must leave the other in place and open.
TEST(PeerEndpoint, TwoConnectionsOfOnePeerAreTwoEntriesAndEachLeavesAlone) {
  PeerFixture f;
  f.loop.run([&]() -> asio::awaitable<void> {
    auto first = co_await f.client.connect(f.server.addr(), p2p::alpn_client);
    auto second = co_await f.client.connect(f.server.addr(), p2p::alpn_client);
    // Both are taken through the hello, so each has a client being served and isn't dropped by the
    // 500 ms limit on a first stream.
    auto c1 = co_await f.admitted(first);
    auto c2 = co_await f.admitted(second);
    EXPECT_TRUE(co_await f.live_becomes(2));
    auto entries = f.live();
    // Leaves early on a wrong count, since the next lines index both entries.
    if (entries.size() != 2) co_return;
    EXPECT_FALSE(entries[0] == entries[1]);
    for (const auto& e : entries) EXPECT_EQ(e.remote_id(), f.client.id());

    // The first one breaks off; the daemon's "bye" finds it gone already.
    first.close(p2p::close_ok, "done");
    EXPECT_TRUE(co_await f.live_becomes(1));
    // Index 1 means that the 300 ms timer ran out first, so the second connection was still open
    // after the first had left the list.
    auto still = co_await (second.closed() || base::sleep_for(300ms));
    EXPECT_EQ(still.index(), 1u) << "the other connection was closed too";

    // The second one ends its control stream: a plain end, closed with "bye".
    c2.reset();
    // Destroying the client above ends its stream while the connection object stays, so the close
    // seen here was made by the daemon.
    auto seen = co_await PeerFixture::close_of(second);
    EXPECT_TRUE(seen && seen->code == p2p::close_ok && seen->reason == "bye");
    EXPECT_TRUE(co_await f.live_becomes(0));
  });
}

// Two ways to fail before any request: a connection that opens no stream, and a handshake that
// breaks off. The first does enter the live list and must leave it again.
TEST(PeerEndpoint, NoControlStreamAndFailedHandshakesAreLoggedAndLeaveNoEntry) {
  PeerFixture f;
  f.loop.run([&]() -> asio::awaitable<void> {
    // Connects and opens nothing: the endpoint drops it, and the daemon
    // logs the missing control stream.
    auto quiet = co_await f.client.connect(f.server.addr(), p2p::alpn_client);
    // The entry appears as soon as the connection is served, before any stream exists, and this
    // check has to see it within the 500 ms first-stream limit.
    EXPECT_TRUE(co_await f.live_becomes(1));
    auto seen = co_await PeerFixture::close_of(quiet);
    // A Transport close tells the endpoint's own timeout from a close by daemon code, which would
    // arrive as Application with a code and a reason.
    EXPECT_TRUE(seen && seen->kind == p2p::CloseInfo::Kind::Transport) << (seen ? seen->to_string() : "open");
    EXPECT_TRUE(co_await f.live_becomes(0));

    // Dials the daemon's address with another id pinned: the dialer's TLS
    // refuses the daemon's certificate, so the daemon's handshake fails.
    base::EndpointAddr wrong = f.server.addr();
    // The address stays right and only the expected id changes, so packets do reach the daemon and
    // the failure happens in the handshake.
    wrong.id = p2p::public_key_of(p2p::random_secret_key());
    try {
      co_await f.client.connect(wrong, p2p::alpn_client);
      ADD_FAILURE() << "connected to an endpoint of another id";
    } catch (const base::Error&) {
    }
  });
  const std::string id = p2p::endpoint_id_to_string(f.client.id());
  EXPECT_TRUE(LogFile::get().line_with({" WARN zezozuzizovu::daemon: viewer " + id + ": no control stream: "}));
  EXPECT_TRUE(LogFile::get().line_with({" WARN zezozuzizovu::daemon: incoming connection failed: "}));
  EXPECT_TRUE(f.live().empty());
}

// Checks that logging is limited by address: 300 connections must leave at least one line and at
// most five.
TEST(PeerEndpoint, APeerThatChurnsConnectionsFromOneAddressWritesAFewLogLinesNotOnePerConnection) {
  PeerFixture f;
  const int connections = 300;
  f.loop.run([&]() -> asio::awaitable<void> {
    // Each connects, opens nothing and leaves at once.
    for (int i = 0; i < connections; ++i) {
      auto conn = co_await f.client.connect(f.server.addr(), p2p::alpn_client);
      conn.close(p2p::close_ok, "bye");
    }
    // Waits for the daemon to finish with the connections before the log is read, since the count
    // below is taken once, without retrying.
    EXPECT_TRUE(co_await f.live_becomes(0));
  });
  const std::string id = p2p::endpoint_id_to_string(f.client.id());
  // Each connection's line comes before it leaves the live list.
  std::ifstream in(LogFile::get().path());
  size_t lines = 0;
  // Each comparison adds 0 or 1. The id in the text keeps lines about quiet connections of other
  // tests out of the count.
  for (std::string l; std::getline(in, l);) lines += l.find("viewer " + id + ": no control stream") != std::string::npos;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 5u) << "for " << connections << " connections from one address";
}

// Uses bare endpoints without serve_incoming, so the test holds the server's side of the
// connection itself and can call the opener on it directly.
TEST(PeerEndpoint, TheOpenerOpensStreamsThePeerAcceptsAndFailsUnderOpenBiOnceClosed) {
  p2p::testing::Loop loop;
  auto options = PeerFixture::server_options();
  // The client opens no stream in this test, so the fixture's 500 ms limit could drop the
  // connection in the middle of it.
  options.first_stream_timeout = 10s;
  auto server = p2p::Endpoint::bind(loop.executor(), options);
  auto client = p2p::Endpoint::bind(loop.executor(), PeerFixture::client_options());
  loop.run([&]() -> asio::awaitable<void> {
    // Both sides are awaited together, as connecting and accepting are two halves of one
    // handshake. complete() then yields the server's connection.
    auto [conn, in] = co_await (client.connect(server.addr(), p2p::alpn_client) && server.accept());
    auto served = co_await in->complete();
    StreamOpener opener = open_endpoint_stream(served);
    {
      auto [reader, writer] = co_await opener();
      const std::string text = "from the daemon";
      // The bytes are written before the client accepts, because in QUIC a peer learns of a new
      // stream from the first frame sent on it. Awaiting accept_bi first would wait for ever.
      co_await writer->write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      co_await writer->finish();
      auto bi = co_await conn.accept_bi();
      std::string got(64, '\0');
      // The buffer starts at 64 bytes and is cut to what the read returned, 15 for this text, so
      // the comparison sees no padding.
      got.resize(co_await bi.recv.read_some(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
      EXPECT_EQ(got, text);
    }
    conn.close(p2p::close_ok, "done");
    // The client's close takes time to arrive. Without this wait the server could still open a
    // stream on a connection it believes to be open.
    co_await served.closed();
    try {
      co_await opener();
      ADD_FAILURE() << "opened a stream on a closed connection";
    } catch (const base::Error& e) {
      // message() holds the outermost context alone, while one_line() appends the cause after a
      // colon.
      EXPECT_EQ(e.message(), "open_bi");
      EXPECT_EQ(e.one_line(), "open_bi: connection lost: closed by peer with code 0: done");
    }
    co_await client.close();
    co_await server.close();
  });
}

// Goes through bind_endpoint itself instead of the fixture's options, so the startup lines of the
// daemon's own binding are checked.
TEST(PeerEndpoint, BindingLogsTheIdAndTheAddressesItIsOnlineVia) {
  p2p::testing::Loop loop;
  LogFile::get();
  IdentitySecret secret(p2p::random_secret_key());
  auto endpoint = bind_endpoint(loop.executor(), std::nullopt, secret);
  EXPECT_EQ(endpoint.id(), secret.public_key());
  const std::string id = p2p::endpoint_id_to_string(secret.public_key());
  EXPECT_TRUE(LogFile::get().line_with({" INFO zezozuzizovu::daemon: endpoint id " + id}));
  // Bound on every interface: online via each interface's address.
  const std::string port = ":" + std::to_string(endpoint.local_address().port()) + "\"";
  // Both texts must stand in the same line, as the order and number of the listed addresses depend
  // on the machine's interfaces.
  EXPECT_TRUE(LogFile::get().line_with({" INFO zezozuzizovu::daemon: online via [\"", "127.0.0.1" + port}));
  loop.run([&]() -> asio::awaitable<void> { co_await endpoint.close(); });
}

}  // namespace
}  // namespace zezozuzizovu
