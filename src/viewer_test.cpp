/*
 * Drives the viewer protocol from the client's side, over a local connection and over real QUIC on
 * the loopback interface. Each test sends a hello, then requests, and checks the replies in order,
 * so a reply too many or too few shows up at the next read. Together they cover who is admitted,
 * what each kind of client may ask for, and which mistakes end the connection. The server side and
 * the client run on the same loop, so the waits in a test are co_awaits inside loop.run.
 */
#include "viewer.hpp"

#include <gtest/gtest.h>

#include "daemon_peer.hpp"
#include "p2p/test_util.hpp"
#include "viewer_test_util.hpp"

namespace zezozuzizovu {
namespace {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;
namespace rq = ferrowlight_proto::request;
using namespace std::chrono_literals;
using testing::hello;
using testing::serve_local;
using testing::test_context;
using testing::TestClient;

// Throws when the connection ended or another reply came, which stops the test there. The
// reference points into r, so callers that pass a temporary copy what they need within the same
// statement.
template <class T>
const T& as(const std::optional<proto::Reply>& r) {
  if (!r) throw std::runtime_error("the connection ended");
  if (auto* v = std::get_if<T>(&*r)) return *v;
  throw std::runtime_error("another reply: " + std::to_string(r->index()));
}

// The text is compared whole, so rewording an error message in the server breaks these tests.
void expect_error(const std::optional<proto::Reply>& r, proto::ErrorCode code, const std::string& text) {
  const auto& e = as<proto::viewer_message::Error>(r);
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.message, text);
}

// Requests, replies and auth methods with strings or byte lists are named
// before a co_await takes them: g++ 12 frees such temporaries twice.

TEST(Hello, FirstFrameThatIsNotHelloClosesWithoutReply) {
  p2p::testing::Loop loop;
  auto ctx = test_context();
  struct Case {
    proto::Request first;
    std::string error;
  };
  // Every case gets its own connection but shares ctx, so the count checked after the loop covers
  // them all.
  for (auto& c : std::vector<Case>{{rq::Ping{7}, "first frame was not hello"},
                                   {rq::ListSessions{}, "first frame was not hello"}}) {
    auto pair = serve_local(loop.executor(), ctx);
    loop.run([&]() -> asio::awaitable<void> {
      co_await pair.client.send(c.first);
      EXPECT_FALSE(co_await pair.client.frame());
    });
    EXPECT_FALSE(pair.result.get());
  }
  EXPECT_EQ(ctx->active_local_connections.load(), 0u);
}

TEST(Hello, LateHelloIsDropped) {
  p2p::testing::Loop loop;
  auto pair = serve_local(loop.executor(), test_context());
  const auto start = std::chrono::steady_clock::now();
  // The client says nothing at all. It waits up to 8 seconds, longer than the server should, so
  // that the close comes from the server; the check below makes sure it did not come before 4.9
  // seconds.
  loop.run([&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await pair.client.frame(8s)); });
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
  EXPECT_FALSE(pair.result.get());
}

TEST(RequestLoop, LocalClientIsServed) {
  p2p::testing::Loop loop;
  auto ctx = test_context();
  auto pair = serve_local(loop.executor(), ctx);
  auto& c = pair.client;
  // Asks for a size of 0 by 0; the reply below shows it raised to 2 columns and 1 row.
  const proto::Request new_cat = rq::NewSession{0, 0, {"/bin/cat"}, std::nullopt, {}};
  loop.run([&]() -> asio::awaitable<void> {
    co_await c.send(hello(proto::auth::Local{}));
    auto ok = as<proto::reply::HelloOk>(co_await c.reply());
    EXPECT_EQ(ok.role, AccessLevel::ReadWrite);
    EXPECT_EQ(ok.protocol_version, 2);
    EXPECT_TRUE(ok.flag);
    EXPECT_EQ(ok.daemon.version, "0.0.1");
    EXPECT_EQ(ok.daemon.hostname, "testhost");
    EXPECT_FALSE(ok.credential);
    // The connection is counted while it is served; the last check of the test expects the count
    // back at 0.
    EXPECT_EQ(ctx->active_local_connections.load(), 1u);

    co_await c.send(rq::Ping{7});
    EXPECT_EQ(as<proto::reply::Pong>(co_await c.reply()).value, 7u);

    co_await c.send(new_cat);
    auto info = as<proto::reply::SessionCreated>(co_await c.reply()).info;
    EXPECT_EQ(info.cols, 2);
    EXPECT_EQ(info.rows, 1);
    co_await c.send(rq::ListSessions{});
    auto list = as<proto::reply::Sessions>(co_await c.reply()).sessions;
    EXPECT_EQ(list.size(), 1u);
    // EXPECT_EQ does not stop the test, and the ASSERT macros use a plain return, which a
    // coroutine may not contain. Leaving by hand keeps list[0] from reading an empty list.
    if (list.empty()) co_return;
    EXPECT_EQ(list[0].id, info.id);

    // Only one session exists, so its id plus 100 names none.
    const proto::Request rename = rq::RenameSession{info.id + 100, "x"};
    co_await c.send(rename);
    expect_error(co_await c.reply(), proto::ErrorCode::NotFound, fmt::format("no session {}", info.id + 100));
    co_await c.send(rq::GithubStatus{});
    EXPECT_FALSE(as<proto::viewer_message::GithubLoginResolved>(co_await c.reply()).ok);
    co_await c.send(rq::Ticket{AccessLevel::ReadOnly, 60});
    // No minter in this context: an operation that failed, never a ticket.
    EXPECT_EQ(as<proto::viewer_message::Error>(co_await c.reply()).code, proto::ErrorCode::Failed);
    // An unknown request is answered with an error and does not end the connection, as the
    // requests after it show.
    co_await c.send_raw(testing::unknown_request_frame(23));
    expect_error(co_await c.reply(), proto::ErrorCode::InvalidInput, "unsupported request 23");
    // Two kills but one reply: a kill that succeeds sends nothing, so the reply read next belongs
    // to the second, which no longer finds the session.
    co_await c.send(rq::KillSession{info.id});
    co_await c.send(rq::KillSession{info.id});
    expect_error(co_await c.reply(), proto::ErrorCode::NotFound, fmt::format("no session {}", info.id));
    // A second hello is not allowed once the connection is admitted; it closes without a reply.
    co_await c.send(hello(proto::auth::Local{}));
    EXPECT_FALSE(co_await c.reply());
  });
  EXPECT_FALSE(pair.result.get());
  EXPECT_EQ(ctx->active_local_connections.load(), 0u);
}

TEST(RequestLoop, SessionSocketMayOnlyListPingAndAttachGranted) {
  p2p::testing::Loop loop;
  auto pair = serve_local(loop.executor(), test_context(), origin::Session{9});
  auto& c = pair.client;
  loop.run([&]() -> asio::awaitable<void> {
    co_await c.send(hello(proto::auth::Local{}));
    // The value is not needed; the call is made because it throws if the hello was not accepted.
    as<proto::reply::HelloOk>(co_await c.reply());
    const proto::Request create = rq::NewSession{80, 24, {}, std::nullopt, {}};
    co_await c.send(create);
    expect_error(co_await c.reply(), proto::ErrorCode::Refused, "not available from inside a session");
    co_await c.send(rq::AttachInline{1, 9});
    expect_error(co_await c.reply(), proto::ErrorCode::Refused, "session 9 was not granted to you");
    // The refusals before this leave the connection open, so a ping is still answered.
    co_await c.send(rq::Ping{3});
    EXPECT_EQ(as<proto::reply::Pong>(co_await c.reply()).value, 3u);
  });
}

// A real loopback QUIC connection whose first stream is served by
// serve_viewer, as the daemon's endpoint serves it.
struct QuicFixture {
  // The loop is declared before the endpoints because they are bound to its executor. Members are
  // destroyed in reverse order, so it also outlives them.
  p2p::testing::Loop loop;
  std::shared_ptr<DaemonContext> ctx = test_context();
  p2p::Endpoint server, client;

  static p2p::EndpointOptions options(bool serve) {
    p2p::EndpointOptions o;
    o.secret = p2p::random_secret_key();
    // Only the accepting side registers the protocol; the client names it when it connects.
    if (serve) o.alpns = {std::string(p2p::ALPN_CLIENT)};
    // Port 0 lets the system pick a free one, so tests can run side by side; the client takes the
    // real address from server.addr().
    o.bind_addr = {asio::ip::address_v4::loopback(), 0};
    return o;
  }
  QuicFixture()
      : server(p2p::Endpoint::bind(loop.executor(), options(true))),
        client(p2p::Endpoint::bind(loop.executor(), options(false))) {}
  // Closing is asynchronous, so it has to run on the loop before the members are destroyed.
  ~QuicFixture() {
    loop.run([&]() -> asio::awaitable<void> {
      co_await client.close();
      co_await server.close();
    });
  }

  // Connects, says hello with `auth` and returns the client with its reply.
  asio::awaitable<std::pair<std::unique_ptr<TestClient>, std::optional<proto::Reply>>> connect(
      proto::AuthMethod auth) {
    auto ex = co_await asio::this_coro::executor;
    auto conn = co_await client.connect(server.addr(), p2p::ALPN_CLIENT);
    auto in = co_await server.accept();
    auto served = co_await in->complete();
    auto bi = co_await conn.open_bi();
    auto c = std::make_unique<TestClient>(wrap_stream(std::move(bi)));
    // The hello must go out before accept_bi: in QUIC the peer learns of a new stream only when
    // something arrives on it, so accepting first would wait forever.
    co_await c->send(hello(std::move(auth)));
    auto control = co_await served.accept_bi();
    auto [r, w] = wrap_stream(std::move(control));
    ViewerConnection vc{origin::Peer{}, "peer", std::nullopt, std::move(r), std::move(w),
                        open_endpoint_stream(served), ctx};
    // Serving runs detached beside the test, because the reply awaited next can only come while
    // serve_viewer is running.
    asio::co_spawn(ex, [vc = std::move(vc), served]() mutable -> asio::awaitable<void> {
      co_await serve_viewer(std::move(vc));
    }, asio::detached);
    auto reply = co_await c->reply();
    // Kept so that a test can accept the streams the server opens later; the newest connection is
    // at the back.
    conns.push_back(conn);
    co_return std::make_pair(std::move(c), std::move(reply));
  }
  std::vector<p2p::Connection> conns;
};

TEST(Hello, TicketIsExchangedForACredentialThatAdmits) {
  QuicFixture f;
  f.loop.run([&]() -> asio::awaitable<void> {
    auto ticket = issue_token(*f.ctx->token_key, 0, uint16_t(AccessLevel::ReadOnly), 60, ticket_mac_bytes, {});
    proto::AuthMethod by_ticket = proto::auth::Ticket{ticket.bytes};
    auto [c1, r1] = co_await f.connect(std::move(by_ticket));
    auto ok = as<proto::reply::HelloOk>(r1);
    EXPECT_EQ(ok.role, AccessLevel::ReadOnly);
    EXPECT_TRUE(ok.credential);
    // The 10 seconds allow for the time between issuing the credential and this check.
    EXPECT_GT(ok.credential_expires, unix_now() + credential_ttl_seconds - 10);
    proto::AuthMethod by_credential = proto::auth::Credential{*ok.credential};
    auto [c2, r2] = co_await f.connect(std::move(by_credential));
    auto ok2 = as<proto::reply::HelloOk>(r2);
    EXPECT_EQ(ok2.role, AccessLevel::ReadOnly);
    // Signing in with a credential neither gives a new one nor extends the old: the expiry stays
    // what the ticket exchange set.
    EXPECT_FALSE(ok2.credential);
    EXPECT_EQ(ok2.credential_expires, ok.credential_expires);
    EXPECT_GT(ok2.viewer_id, ok.viewer_id);
  });
}

TEST(Hello, BadTokensAndLocalAuthAreRejectedOverQuic) {
  QuicFixture f;
  const TokenKey& key = *f.ctx->token_key;
  // A key other than the server's, for tokens that are well formed but issued elsewhere.
  TokenKey other;
  other.bytes.fill(0x5a);
  // The lifetime is 2^64 - 100, which acts as -100 in unsigned arithmetic: added to the current
  // time, it wraps round to 100 seconds ago.
  auto expired = issue_token(key, 0, 0, UINT64_MAX - 99, ticket_mac_bytes, {}).bytes;
  auto foreign = issue_token(other, 0, 0, 60, ticket_mac_bytes, {}).bytes;
  auto forged = issue_token(key, 0, 0, 60, ticket_mac_bytes, {}).bytes;
  // Changing a single bit of a token issued under the right key is enough to have it rejected.
  forged.back() ^= 1;
  auto cred_foreign = issue_credential(other, AccessLevel::ReadWrite).bytes;
  struct Case {
    proto::AuthMethod auth;
    std::string text;
  };
  std::vector<Case> cases{
      {proto::auth::Ticket{expired}, "ticket expired; mint a new one with `ferrowlight ticket`"},
      {proto::auth::Ticket{foreign}, "token not issued by this machine"},
      {proto::auth::TicketOnly{forged}, "token not issued by this machine"},
      {proto::auth::Credential{cred_foreign}, "credential rejected: token not issued by this machine"},
      {proto::auth::Local{}, "local auth is only valid on the local socket"},
  };
  f.loop.run([&]() -> asio::awaitable<void> {
    for (auto& c : cases) {
      // Each case connects anew, since a rejection is followed by the end of the stream, as the
      // frame check confirms.
      auto [client, r] = co_await f.connect(c.auth);
      EXPECT_EQ(as<proto::reply::Rejected>(r).message, c.text);
      EXPECT_FALSE(co_await client->frame());
    }
  });
}

TEST(RequestLoop, ReadOnlyClientListsAndWatchesButCannotWrite) {
  QuicFixture f;
  // Created through the registry, because the read-only client of this test is refused when it
  // asks for a session.
  auto info = f.ctx->registry.create_session({"/bin/cat"}, 80, 24, std::nullopt, {});
  f.loop.run([&]() -> asio::awaitable<void> {
    auto ticket = issue_token(*f.ctx->token_key, 0, uint16_t(AccessLevel::ReadOnly), 60, ticket_mac_bytes, {});
    proto::AuthMethod by_ticket = proto::auth::TicketOnly{ticket.bytes};
    auto [c, r] = co_await f.connect(std::move(by_ticket));
    // The hello reply already carries the session list, so the session made above is counted here.
    EXPECT_EQ(as<proto::reply::HelloOk>(r).sessions.size(), 1u);
    for (proto::Request req : std::vector<proto::Request>{rq::NewSession{80, 24, {}, std::nullopt, {}},
                                                          rq::KillSession{info.id}, rq::RenameSession{info.id, "t"}}) {
      co_await c->send(req);
      expect_error(co_await c->reply(), proto::ErrorCode::Refused, "read-only");
    }
    co_await c->send(rq::Ticket{AccessLevel::ReadWrite, 60});
    expect_error(co_await c->reply(), proto::ErrorCode::Refused, "tickets are issued locally");
    co_await c->send(rq::ListSessions{});
    EXPECT_EQ(as<proto::reply::Sessions>(co_await c->reply()).sessions.size(), 1u);

    // Watching: the stream opens on a new QUIC stream with the snapshot.
    co_await c->send(rq::Attach{5, info.id});
    // The server opens this stream on the connection made last, so it is accepted there and not on
    // the stream that carries the requests.
    auto bi = co_await f.conns.back().accept_bi();
    TestClient s(wrap_stream(std::move(bi)));
    auto attached = std::get<proto::stream_message::Attached>(*co_await s.message());
    EXPECT_EQ(attached.attach_tag, 5u);
    EXPECT_FALSE(attached.is_controller);
    auto start = std::get<proto::stream_message::SnapshotStart>(*co_await s.message());
    // The snapshot body arrives in chunks of no fixed size, so their sizes are added up until the
    // announced length is reached; an empty body would have no chunks.
    for (uint64_t got = 0; got < start.body_length;)
      got += std::get<proto::stream_message::SnapshotChunk>(*co_await s.message()).data.size();
    std::get<proto::stream_message::SnapshotEnd>(*co_await s.message());
    // Its keys and size have no effect: cat echoes nothing, nothing resizes.
    co_await s.send_input(testing::typed("hi\n"));
    co_await s.send_input(proto::stream_input::Resize{100, 40, 0, 0});
    // Had the typed line reached cat, its echo would come back as output within this half second.
    EXPECT_TRUE(co_await s.silent(500ms));
    // The width is still the 80 the session was created with, not the 100 asked for above.
    EXPECT_EQ(f.ctx->registry.list_session_infos()[0].cols, 80);
  });
  // Ends the cat process through the registry, since the client may not kill sessions.
  f.ctx->registry.kill_session(info.id);
}

}  // namespace
}  // namespace zezozuzizovu
