/*
 * Exercises a daemon's viewer connections end to end: a test opens a connection over loopback QUIC
 * or a local pair, sends frames as a client and checks the replies, pushes, stream messages and
 * close reasons that come back. The serving side and the test body share one context, so sessions,
 * tokens and grants that a test puts there directly are what the daemon side works with. Client
 * steps are coroutines run on the test's loop, next to the detached serving coroutine. A
 * connection has to begin with a hello: the Hello tests cover that first exchange, the RequestLoop
 * tests what is allowed after it and how each origin and role is answered. Tests that create
 * sessions directly in the registry kill them there as their last step.
 */
#include "daemon/byte_stream.hpp"
#include "p2p/endpoint.hpp"
#include "proto/access_level.hpp"
#include "proto/frame.hpp"
#include "proto/records.hpp"
#include "proto/reply.hpp"
#include "proto/session_event.hpp"
#include "proto/session_info.hpp"
#include "server/viewer.hpp"

#include <stdlib.h>

#include <filesystem>
#include <thread>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/codec.hpp"
#include "daemon/peer.hpp"
#include "github/manager.hpp"
#include "p2p/test_util.hpp"
#include "server/test_util.hpp"
#include "proto/wire_reply.hpp"
#include "daemon/context.hpp"
#include "session/channel.hpp"
#include "session/events.hpp"
#include "session/registry.hpp"

namespace zezozuzizovu {
namespace {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;
namespace rq = ferrowlight_proto::request;
namespace sm = ferrowlight_proto::stream_message;
namespace ev = ferrowlight_proto::session_event;
using namespace std::chrono_literals;
using testing::hello;
using testing::serve_local;
using testing::test_context;
using testing::TestClient;

// Returns a reference into the optional it is given. For a temporary such as `co_await c.reply()`
// the reference is good only until the end of that full expression, so callers copy the value with
// `auto` or read one member at once.
template <class T>
const T& reply_as(const std::optional<proto::Reply>& r) {
  // Throws instead of recording a failure, because the caller's next step needs the value and has
  // nothing to work with otherwise.
  if (!r) throw std::runtime_error("the connection ended");
  if (auto* v = std::get_if<T>(&*r)) return *v;
  // The variant's index tells which alternative came instead; it can be printed without a printer
  // for each reply type.
  throw std::runtime_error("another reply: " + std::to_string(r->index()));
}

// A missing or differently typed reply throws through reply_as, while a wrong code or text only
// records a failure and lets the test go on.
void expect_error_reply(const std::optional<proto::Reply>& r, proto::ErrorCode code, const std::string& text) {
  const auto& e = reply_as<proto::viewer_message::Error>(r);
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.message, text);
}

// A real loopback QUIC connection served by the daemon's own endpoint task.
struct QuicFixture {
  // Declared first, so it is destroyed last: both endpoints are bound to its executor and must not
  // outlive it.
  p2p::testing::Loop loop;
  // Handed to each served connection, so a session or ticket made by the test body is known to the
  // daemon side at once.
  std::shared_ptr<DaemonContext> ctx = test_context();
  p2p::Endpoint server, client;

  // The connection is kept beside its control stream, because tests also wait for its close reason
  // and accept the streams that the daemon opens on it.
  struct Peer {
    p2p::Connection conn;
    std::unique_ptr<TestClient> control;
  };

  static p2p::EndpointOptions options(bool serve) {
    p2p::EndpointOptions o;
    // Each endpoint gets its own fresh identity; server and client must not share a key.
    o.secret = p2p::random_secret_key();
    // Only the accepting side lists the protocol; the client names it when it calls connect.
    if (serve) o.alpns = {std::string(p2p::alpn_client)};
    // Port 0 lets the system pick a free port, so tests running side by side do not collide;
    // open() asks the server for the real address.
    o.bind_addr = {asio::ip::address_v4::loopback(), 0};
    return o;
  }
  QuicFixture()
      : server(p2p::Endpoint::bind(loop.executor(), options(true))),
        client(p2p::Endpoint::bind(loop.executor(), options(false))) {}
  // Closing is a coroutine, so the loop has to run once more here, while it and both endpoints
  // still exist.
  ~QuicFixture() {
    loop.run([&]() -> asio::awaitable<void> {
      co_await client.close();
      co_await server.close();
    });
  }

  // Connects and sends `first` on the control stream (the daemon sees a
  // QUIC stream only once bytes arrive on it).
  asio::awaitable<Peer> open(std::vector<uint8_t> first) {
    // Connect and accept run one after the other in the same coroutine, so the incoming connection
    // waits in the server endpoint until accept is called.
    auto conn = co_await client.connect(server.addr(), p2p::alpn_client);
    auto in = co_await server.accept();
    if (!in) throw std::runtime_error("the endpoint closed");
    // Serving runs detached on the same executor and takes turns with the test's coroutine. Its
    // result is not seen here; tests judge it by what arrives on the connection.
    asio::co_spawn(co_await asio::this_coro::executor, serve_incoming(std::move(*in), ctx), asio::detached);
    auto bi = co_await conn.open_bi();
    auto c = std::make_unique<TestClient>(wrap_stream(std::move(bi)));
    // The bytes go out as they are, without any framing added, so a caller can send a whole hello,
    // another request or only the first few bytes of a frame.
    co_await c->send_raw(std::move(first));
    co_return Peer{conn, std::move(c)};
  }

  // Connects, says hello with `auth` and returns the client with its reply.
  asio::awaitable<std::pair<Peer, std::optional<proto::Reply>>> connect(proto::AuthMethod auth,
                                                                        uint16_t version = proto::protocol_version) {
    // A caller may pass another protocol version to see the hello turned down; the default is the
    // one this build speaks.
    auto first = testing::request_frame(hello(std::move(auth), version));
    auto peer = co_await open(std::move(first));
    // The optional is passed on unchecked, since callers use this for admissions and rejections
    // alike; reply_as sorts out which one came.
    auto reply = co_await peer.control->reply();
    co_return std::make_pair(std::move(peer), std::move(reply));
  }

  // The endpoint closed the connection as after a failed hello, and nothing
  // came on the control stream before.
  asio::awaitable<void> expect_closed_without_reply(Peer& peer) {
    // Waits for the close first, so that the look at the control stream below comes after the
    // daemon has finished with the connection.
    auto closed = co_await peer.conn.closed();
    // Code 0 with "bye" sets this ending apart from a rejected hello, which closes with code 1 and
    // a reason that starts with "rejected: ".
    EXPECT_EQ(closed.code, 0u);
    EXPECT_EQ(closed.reason, "bye");
    // The stream may have ended or hang on the closed connection; either
    // way no frame is there.
    bool framed = false;
    // An exception counts as no frame: framed turns true only if a frame was really returned.
    try {
      framed = bool(co_await peer.control->frame(200ms));
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(framed);
  }

  // Makes a ticket for `role` with a lifetime of 60 s, signed with the context's own key.
  // TicketOnly admits the client without handing out a credential, which is all that most callers
  // need.
  proto::AuthMethod ticket_once(AccessLevel role) const {
    return proto::auth::TicketOnly{issue_token(*ctx->token_key, 0, uint16_t(role), 60, ticket_mac_bytes, {}).bytes};
  }
};

// An Ed25519 passkey that signs assertions the way a browser does.
class TestPasskey {
 public:
  // Generates a new key pair for each object, so two TestPasskey objects can stand for two
  // different authenticators.
  TestPasskey() {
    EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* k = nullptr;
    if (!kc || EVP_PKEY_keygen_init(kc) != 1 || EVP_PKEY_keygen(kc, &k) != 1) throw std::runtime_error("keygen");
    EVP_PKEY_CTX_free(kc);
    // From here key_ owns the key and frees it with the object.
    key_.reset(k);
    // The first i2d_PUBKEY call has no buffer and only returns the length of the DER encoding; the
    // second call writes into the vector sized by it.
    spki_.resize(size_t(i2d_PUBKEY(k, nullptr)));
    // i2d_PUBKEY moves the pointer it is given past the bytes written, so it gets a copy instead
    // of the vector's own pointer.
    uint8_t* p = spki_.data();
    i2d_PUBKEY(k, &p);
  }
  // The DER public key. The same bytes go into the certificate and into each assertion, and the
  // daemon rejects an assertion when the two differ.
  const std::vector<uint8_t>& public_key() const { return spki_; }

  // An assertion over a challenge that begins with the current time.
  proto::PasskeyAssertion assertion(std::vector<uint8_t> certificate) const {
    // Sixteen bytes: the first eight are overwritten with the time, the other eight keep the
    // filler value.
    std::vector<uint8_t> challenge(16, 0x5c);
    const uint64_t t = base::unix_seconds();
    // Writes the time with its highest byte first: i = 0 shifts by 56 and i = 7 by 0. A time of
    // 0x65000001 gives 00 00 00 00 65 00 00 01.
    for (int i = 0; i < 8; ++i) challenge[size_t(i)] = uint8_t(t >> (56 - 8 * i));
    // The signature covers a hash of exactly these bytes, so the string that is hashed below must
    // also be the one sent, down to spacing and field order.
    const std::string json =
        R"({"type":"webauthn.get","challenge":")" + base::base64url_encode(challenge) + R"(","origin":"https://web.test"})";
    std::vector<uint8_t> client_data(json.begin(), json.end());
    // 37 bytes is the shortest authenticator data in WebAuthn: a 32-byte hash, one flag byte at
    // index 32 and a 4-byte counter. Hash and counter stay zero here.
    std::vector<uint8_t> authenticator_data(37, 0);
    authenticator_data[32] = 0x01;  // user present
    // WebAuthn signs the authenticator data followed by the SHA-256 of the client data, so the
    // message is 37 + 32 = 69 bytes and the hash starts at offset 37.
    std::vector<uint8_t> signed_data = authenticator_data;
    signed_data.resize(37 + 32);
    SHA256(client_data.data(), client_data.size(), signed_data.data() + 37);
    // An Ed25519 signature is 64 bytes long, so the buffer needs no size query first.
    std::vector<uint8_t> signature(64);
    size_t len = signature.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL takes such keys
    // only through the one-shot EVP_DigestSign, not through update calls.
    if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md, signature.data(), &len, signed_data.data(), signed_data.size()) != 1)
      throw std::runtime_error("sign");
    EVP_MD_CTX_free(md);
    // The certificate goes in as given, without a check against spki_. That lets a test pair a
    // good signature with a certificate for another key.
    return {-8, std::move(certificate), spki_, authenticator_data, client_data, signature};
  }

 private:
  // The deleter is a plain function pointer, so it has to be supplied here; a unique_ptr does not
  // call it while the pointer is null.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::vector<uint8_t> spki_;
};

// Reads a whole snapshot after its `attached` frame.
asio::awaitable<void> read_whole_snapshot(TestClient& s) {
  // Reads chunks until their sizes add up to the announced body_length: for 2500 bytes sent as
  // 1000, 1000 and 500 it takes three, for 0 none. std::get throws on any other kind of message in
  // between, so nothing else may be mixed into the snapshot.
  auto start = std::get<sm::SnapshotStart>(*co_await s.message());
  for (uint64_t got = 0; got < start.body_length;) got += std::get<sm::SnapshotChunk>(*co_await s.message()).data.size();
  std::get<sm::SnapshotEnd>(*co_await s.message());
}

// A label of nothing but Unicode white space is no label: the client's name
// is shown instead.
TEST(Hello, AWhiteSpaceLabelIsNoLabel) {
  const struct {
    std::optional<std::string> label;
    bool kept;
  } cases[] = {
      {std::nullopt, false},   {"", false},           {" \t\r\n", false},     {"\u3000", false},
      {"\u2028", false},       {" \u3000\u00a0 ", false}, {"\u2029\u0085", false}, {"a", true},
      {" \u3000x ", true},     {"\u200b", true},       {"\xff", true},
  };
  // The value_or text is only for the failure message, where a missing label has to look different
  // from an empty one.
  for (const auto& c : cases) EXPECT_EQ(non_blank(c.label).has_value(), c.kept) << c.label.value_or("(none)");
}

// Two known requests and one of an unknown kind are each tried as the first frame, over the local
// pair and over QUIC. Neither way may answer, because no one has been admitted yet.
TEST(Hello, FirstFrameThatIsNotHelloClosesWithoutReply) {
  QuicFixture f;
  for (auto& first : std::vector<std::vector<uint8_t>>{testing::request_frame(rq::Ping{7}),
                                                       testing::request_frame(rq::ListSessions{}),
                                                       testing::unknown_request_frame(23)}) {
    // Each round needs a new pair, since the bad first frame ends the connection.
    auto pair = serve_local(f.loop.executor(), f.ctx);
    f.loop.run([&]() -> asio::awaitable<void> {
      co_await pair.client.send_raw(first);
      EXPECT_TRUE(co_await pair.client.ended_without_reply());
      auto peer = co_await f.open(first);
      co_await f.expect_closed_without_reply(peer);
    });
    EXPECT_FALSE(pair.result.get());
  }
  // The count of local connections must be zero after all three rounds; a failed hello leaves
  // nothing behind in it.
  EXPECT_EQ(f.ctx->active_local_connections.load(), 0u);
}

// The client would wait up to 8 s, yet the end must come within 2 s. The limit for a hello is at
// least 4.9 s, as the next test measures, so a daemon that merely let the time run out would fail
// here.
TEST(Hello, AMalformedFirstFrameClosesAtOnceNotAtTheDeadline) {
  QuicFixture f;
  auto pair = serve_local(f.loop.executor(), f.ctx);
  const std::vector<uint8_t> garbage(16, 0xff);
  f.loop.run([&]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    co_await pair.client.send_raw(garbage);
    EXPECT_TRUE(co_await pair.client.ended_without_reply(8s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  });
  EXPECT_FALSE(pair.result.get());
}

TEST(Hello, LateHelloIsDropped) {
  QuicFixture f;
  // Each limit is measured from before its connection began: a loaded
  // machine may start the loop late.
  const auto local_start = std::chrono::steady_clock::now();
  auto pair = serve_local(f.loop.executor(), f.ctx);
  // Only the start of the hello comes in time; the limit runs from the
  // connection's start, not from its last byte.
  auto frame = testing::request_frame(hello(proto::auth::Local{}));
  // Three bytes are too few for a whole frame, so the daemon has to keep waiting for the rest,
  // which never comes.
  const std::vector<uint8_t> head(frame.begin(), frame.begin() + 3);
  f.loop.run([&]() -> asio::awaitable<void> {
    const auto quic_start = std::chrono::steady_clock::now();
    // The QUIC connection is opened before the local wait begins, so both limits run side by side
    // and the test takes about one limit, not two.
    auto peer = co_await f.open(head);
    co_await pair.client.send_raw(head);
    // The 8 s allowed here exceed the limit under test, so the client does not give up before the
    // daemon does.
    EXPECT_TRUE(co_await pair.client.ended_without_reply(8s));
    // The bounds bracket the limit: not before 4.9 s, and for QUIC below not after 7 s either.
    EXPECT_GE(std::chrono::steady_clock::now() - local_start, 4900ms);
    co_await f.expect_closed_without_reply(peer);
    EXPECT_GE(std::chrono::steady_clock::now() - quic_start, 4900ms);
    EXPECT_LT(std::chrono::steady_clock::now() - quic_start, 7s);
  });
  EXPECT_FALSE(pair.result.get());
}

// Follows one ticket through three connections: exchanged for a credential, replaced by that
// credential, then used again by itself. The last step also shows that the exchange does not use
// the ticket up.
TEST(Hello, TicketIsExchangedForACredentialThatAdmits) {
  QuicFixture f;
  f.loop.run([&]() -> asio::awaitable<void> {
    auto ticket = issue_token(*f.ctx->token_key, 0, uint16_t(AccessLevel::ReadOnly), 60, ticket_mac_bytes, {});
    proto::AuthMethod by_ticket = proto::auth::Ticket{ticket.bytes};
    auto [c1, r1] = co_await f.connect(std::move(by_ticket));
    auto ok = reply_as<proto::reply::HelloOk>(r1);
    EXPECT_EQ(ok.role, AccessLevel::ReadOnly);
    EXPECT_TRUE(ok.credential);
    // The 10 s taken off allow for the time that passes between issuing the credential and this
    // check.
    EXPECT_GT(ok.credential_expires, base::unix_seconds() + credential_ttl_seconds - 10);
    proto::AuthMethod by_credential = proto::auth::Credential{*ok.credential};
    auto [c2, r2] = co_await f.connect(std::move(by_credential));
    auto ok2 = reply_as<proto::reply::HelloOk>(r2);
    EXPECT_EQ(ok2.role, AccessLevel::ReadOnly);
    // A client that comes with a credential gets no new one, and the expiry reported is the old
    // one: using a credential does not prolong it.
    EXPECT_FALSE(ok2.credential);
    EXPECT_EQ(ok2.credential_expires, ok.credential_expires);
    // Viewer ids grow from one connection to the next, so the two connections cannot be taken for
    // the same viewer.
    EXPECT_GT(ok2.viewer_id, ok.viewer_id);
    // The same ticket once: admitted, but nothing to keep.
    proto::AuthMethod once = proto::auth::TicketOnly{ticket.bytes};
    auto [c3, r3] = co_await f.connect(std::move(once));
    EXPECT_FALSE(reply_as<proto::reply::HelloOk>(r3).credential);
    // An expiry of 0 goes with having no credential at all.
    EXPECT_EQ(reply_as<proto::reply::HelloOk>(r3).credential_expires, 0u);
  });
}

// The certificate ties a role to a public key, and the assertion shows that the client holds the
// matching private key. Both have to fit before a credential is handed out.
TEST(Hello, PasskeyAssertionAdmitsAndRefreshesTheCredential) {
  QuicFixture f;
  TestPasskey passkey, other;
  const TokenKey& key = *f.ctx->token_key;
  auto cert = issue_passkey_cert(key, AccessLevel::ReadOnly, passkey.public_key()).bytes;
  // Issued by the same daemon key and with a higher role, but for the other passkey's public key.
  auto others = issue_passkey_cert(key, AccessLevel::ReadWrite, other.public_key()).bytes;
  f.loop.run([&]() -> asio::awaitable<void> {
    proto::AuthMethod good = proto::auth::Passkey{passkey.assertion(cert)};
    auto [c1, r1] = co_await f.connect(std::move(good));
    auto ok = reply_as<proto::reply::HelloOk>(r1);
    EXPECT_EQ(ok.role, AccessLevel::ReadOnly);
    EXPECT_TRUE(ok.credential);
    EXPECT_GT(ok.credential_expires, base::unix_seconds() + credential_ttl_seconds - 10);
    if (ok.credential) {
      // Checks the credential itself and not only the reply: the role stored in it must be the
      // certificate's.
      EXPECT_EQ(verify_credential(key, *ok.credential).role, AccessLevel::ReadOnly);
    }

    // The signature is good and so is the certificate; only the key they name differs, so this
    // case reaches the comparison of the two keys.
    proto::AuthMethod wrong = proto::auth::Passkey{passkey.assertion(others)};
    auto [c2, r2] = co_await f.connect(std::move(wrong));
    EXPECT_EQ(reply_as<proto::reply::Rejected>(r2).message, "passkey rejected: passkey certificate is for a different key");
  });
}

TEST(Hello, BadTokensAndLocalAuthAreRejectedOverQuic) {
  QuicFixture f;
  const TokenKey& key = *f.ctx->token_key;
  TokenKey other;
  other.bytes.fill(0x5a);
  // A lifetime that wraps round puts the expiry 100 s in the past.
  const uint64_t gone = UINT64_MAX - 99;
  auto expired = issue_token(key, 0, 0, gone, ticket_mac_bytes, {}).bytes;
  auto foreign = issue_token(other, 0, 0, 60, ticket_mac_bytes, {}).bytes;
  // Apart from the one flipped bit this ticket would be good for 60 s, so the bit alone has to
  // cause the rejection.
  auto forged = issue_token(key, 0, 0, 60, ticket_mac_bytes, {}).bytes;
  forged.back() ^= 1;
  // Built with issue_token because issue_credential takes no lifetime; the kind 1 and the longer
  // MAC make it a credential and not a ticket.
  auto cred_expired = issue_token(key, 1, 0, gone, long_mac_bytes, {}).bytes;
  auto cred_forged = issue_credential(key, AccessLevel::ReadWrite).bytes;
  cred_forged.back() ^= 1;
  auto cred_foreign = issue_credential(other, AccessLevel::ReadWrite).bytes;
  // One rejected hello with the exact text expected. The version has a default, so only a case
  // about the version needs to set it.
  struct Case {
    proto::AuthMethod auth;
    std::string text;
    uint16_t version = proto::protocol_version;
  };
  // The last two cases both use local auth over QUIC and differ only in the version. With version
  // 1 the text is about the version, so that is checked before the auth method.
  std::vector<Case> cases{
      {proto::auth::Ticket{expired}, "ticket expired; mint a new one with `ferrowlight ticket`"},
      {proto::auth::Ticket{foreign}, "token not issued by this machine"},
      {proto::auth::TicketOnly{forged}, "token not issued by this machine"},
      {proto::auth::Credential{cred_expired},
       "credential rejected: credential expired; unlock with your passkey or connect with a fresh ticket"},
      {proto::auth::Credential{cred_forged}, "credential rejected: token not issued by this machine"},
      {proto::auth::Credential{cred_foreign}, "credential rejected: token not issued by this machine"},
      {proto::auth::Local{}, "local auth is only valid on the local socket"},
      {proto::auth::Local{}, "protocol 1 unsupported, want 2..=2", 1},
  };
  f.loop.run([&]() -> asio::awaitable<void> {
    for (auto& c : cases) {
      // The auth method is copied into the call, so the case stays whole for the checks below.
      auto [peer, r] = co_await f.connect(c.auth, c.version);
      EXPECT_EQ(reply_as<proto::reply::Rejected>(r).message, c.text);
      // The rejection is the only reply: the control stream ends behind it before the connection's
      // close is looked at.
      EXPECT_TRUE(co_await peer.control->ended_without_reply());
      // The endpoint closes the connection with the rejection as its reason.
      auto closed = co_await peer.conn.closed();
      EXPECT_EQ(closed.code, 1u);
      EXPECT_EQ(closed.reason, "rejected: " + c.text);
    }
  });
}

// A sink whose writes wait until the test opens it: the hello's answer is
// held on its way while the test changes a session.
class GatedSink final : public ByteSink {
 public:
  // The timer is bound to the strand on which the connection is served, so waiting, opening and
  // cancelling do not run at the same time.
  GatedSink(std::unique_ptr<ByteSink> inner, asio::strand<asio::any_io_executor> strand)
      : inner_(std::move(inner)), strand_(strand), gate_(strand) {
    // The timer serves as a gate and not as a clock: with the latest possible expiry, only the
    // cancel in open() ends the wait.
    gate_.expires_at(asio::steady_timer::time_point::max());
  }
  asio::awaitable<void> write_all(std::span<const uint8_t> data) override {
    // Atomic because the test polls it from outside the strand; it tells the test that the hello's
    // answer has been made and is now held here.
    waiting = true;
    // The flag is needed besides the timer: a cancel wakes only those already waiting, so writes
    // that come after the opening must see that they need not wait.
    if (!open_) {
      // A cancelled wait ends with an error code; redirect_error stores it in ec, as it would
      // otherwise be thrown and end the write.
      boost::system::error_code ec;
      co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_await inner_->write_all(data);
  }
  asio::awaitable<void> finish() override { return inner_->finish(); }
  // May be called from outside the strand. The change is posted, so open_ needs no lock, but the
  // sink has to live until the posted handler has run.
  void open() {
    asio::post(strand_, [this] {
      // Set before the cancel, so whoever wakes or writes next finds the gate open.
      open_ = true;
      gate_.cancel();
    });
  }
  std::atomic<bool> waiting{false};

 private:
  std::unique_ptr<ByteSink> inner_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer gate_;
  bool open_ = false;
};

// A change made after the hello's list was taken, while the answer is still
// on its way, reaches the client as a push once the answer is through.
TEST(Hello, AChangeWhileTheAnswerIsOnItsWayIsPushedAfterIt) {
  p2p::testing::Loop loop;
  auto ctx = test_context();
  // The session exists before the hello, so it is in the list the answer carries; the rename comes
  // later and can reach the client only as a push.
  const auto info = ctx->registry->create_session({"/bin/cat"}, 80, 24, std::nullopt, {});
  loop.run([&]() -> asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = base::unix_socketpair(ex);
    // Read before the socket is moved from in the next line.
    const int fd = a.native_handle();
    auto halves = split_unix_socket(std::move(a));
    auto strand = asio::make_strand(loop.executor());
    auto gated = std::make_unique<GatedSink>(std::move(halves.second), strand);
    // Taken before the sink is moved into the connection; from then on the connection owns it and
    // the reference is good only as long as that sink lives.
    GatedSink& gate = *gated;
    ViewerConnection vc{origin::Local{}, "local", fd, std::move(halves.first), std::move(gated),
                        refuse_control_stream(), ctx};
    // Has to run on the same strand that was given to the gate, because open_ and the timer are
    // used without a lock.
    asio::co_spawn(strand, serve_viewer(std::move(vc)), asio::detached);
    TestClient c(split_unix_socket(std::move(b)));
    co_await c.send(hello(proto::auth::Local{}));

    // A single deadline covers both waits, for the answer to reach the gate and for the rename to
    // be announced.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    asio::steady_timer tick(ex);
    // Polls every 5 ms: once `waiting` is set, the hello's list has been taken and its answer is
    // stuck in the sink.
    while (!gate.waiting && std::chrono::steady_clock::now() < deadline) {
      tick.expires_after(5ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(gate.waiting) << "the hello was never answered";
    // The rename is announced before the answer goes out.
    auto announced = ctx->registry->session_events().subscribe();
    auto session = ctx->registry->find_session(info.id);
    // The subscription is made before this command is sent; the other way round the event could go
    // by before anyone listens.
    EXPECT_TRUE(session && session->sender.send(command::SetTitle{"renamed"}));
    const SessionEventItem renamed{info.id, ev::TitleChanged{"renamed"}};
    bool announced_rename = false;
    while (!announced_rename && std::chrono::steady_clock::now() < deadline) {
      tick.expires_at(deadline);
      // Whichever finishes first wins: index 0 is an event, index 1 means that the deadline came
      // and the loop gives up.
      auto r = co_await (announced.recv() || tick.async_wait(asio::use_awaitable));
      if (r.index() == 1) break;
      const auto* item = std::get<0>(r).value();
      // Other events may come first, so the loop goes on until the item is the rename of this very
      // session.
      announced_rename = item && *item == renamed;
    }
    EXPECT_TRUE(announced_rename) << "the rename was not announced";
    gate.open();

    // The answer must be the first reply to arrive, ahead of the push for the rename.
    EXPECT_TRUE(std::holds_alternative<proto::reply::HelloOk>(*co_await c.reply()));
    const proto::reply::SessionEventPush want{info.id, ev::TitleChanged{"renamed"}};
    bool pushed = false;
    // Pushes that are not the expected one are skipped. Running out of time leaves `pushed` false,
    // so the failure is reported with its explanation below.
    try {
      while (!pushed) pushed = co_await c.push(10s) == want;
    } catch (const testing::NoFrameInTime&) {
    }
    EXPECT_TRUE(pushed) << "the rename made while the answer was on its way was never pushed";
  });
  ctx->registry->kill_session(info.id);
}

// The login comes from the manager's stored token: it is first loaded from a file in a temporary
// home, then taken away while the connection stays open.
TEST(RequestLoop, GithubStatusAnswersWithTheManagersLogin) {
  p2p::testing::Loop loop;
  auto ctx = test_context();
  auto pair = serve_local(loop.executor(), ctx);
  auto& c = pair.client;
  // mkdtemp replaces the X characters in place, so it needs a writable string and not a literal.
  std::string dir_template = (std::filesystem::temp_directory_path() / "ghstatus.XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(dir_template.data());
  // The home directory must exist before the token file is saved into it, and the file must be
  // there before the manager starts.
  std::filesystem::create_directories(dir / "home");
  save_token_file({"id", "octocat", "gho_x", std::nullopt, std::nullopt, std::nullopt}, dir / "home/github.json");
  loop.run([&]() -> asio::awaitable<void> {
    GithubStart start;
    start.home = dir / "home";
    start.sandbox_state = dir / "state";
    ctx->github = co_await start_github(std::move(start));
    co_await c.send(hello(proto::auth::Local{}));
    (void)reply_as<proto::reply::HelloOk>(co_await c.reply());
    co_await c.send(rq::GithubStatus{});
    auto status = reply_as<proto::viewer_message::GithubLoginResolved>(co_await c.reply());
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(status.login, "octocat");
    // Dropping the current token shows up in the very next answer, so the login is looked up for
    // each request and not remembered by the connection.
    ctx->github->set_current(std::nullopt);
    co_await c.send(rq::GithubStatus{});
    status = reply_as<proto::viewer_message::GithubLoginResolved>(co_await c.reply());
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.login, "");
  });
  std::filesystem::remove_all(dir);
}

TEST(RequestLoop, LocalClientIsServed) {
  p2p::testing::Loop loop;
  auto ctx = test_context();
  auto pair = serve_local(loop.executor(), ctx);
  auto& c = pair.client;
  // Asks for a size of 0 by 0; the reply below shows that the session gets 2 columns and 1 row
  // instead.
  const proto::Request new_cat = rq::NewSession{0, 0, {"/bin/cat"}, std::nullopt, {}};
  // What this daemon does not serve fails openly, never with a success.
  struct Unserved {
    proto::Request request;
    proto::ErrorCode code;
    std::string text;
  };
  const std::vector<Unserved> unserved{
      {rq::ControlMode{""}, proto::ErrorCode::Failed, "control mode is not served by this daemon"},
      {rq::Upgrade{"next"}, proto::ErrorCode::Failed, "the daemon dropped the request"},
      {rq::NewSessionIn{80, 24, 1, {}}, proto::ErrorCode::Failed, "session sandboxing is disabled"},
      {rq::JoinSession{80, 24, 1, {}}, proto::ErrorCode::Refused,
       "join requests come from inside a session; use newSessionIn"},
  };
  loop.run([&]() -> asio::awaitable<void> {
    co_await c.send(hello(proto::auth::Local{}));
    auto ok = reply_as<proto::reply::HelloOk>(co_await c.reply());
    // Local auth carries no role, yet the client is admitted with read-write access and gets no
    // credential to keep.
    EXPECT_EQ(ok.role, AccessLevel::ReadWrite);
    EXPECT_EQ(ok.protocol_version, 2);
    EXPECT_TRUE(ok.flag);
    EXPECT_EQ(ok.daemon->version, "0.0.1");
    EXPECT_EQ(ok.daemon->hostname, "testhost");
    EXPECT_FALSE(ok.credential);
    // The connection counts as active from its hello on; the last line of the test checks that the
    // count drops to 0 when it ends.
    EXPECT_EQ(ctx->active_local_connections.load(), 1u);

    co_await c.send(rq::Ping{7});
    EXPECT_EQ(reply_as<proto::reply::Pong>(co_await c.reply()).value, 7u);

    co_await c.send(new_cat);
    auto info = reply_as<proto::reply::SessionCreated>(co_await c.reply()).info;
    EXPECT_EQ(info->cols, 2);
    EXPECT_EQ(info->rows, 1);
    co_await c.send(rq::ListSessions{});
    auto list = reply_as<proto::reply::Sessions>(co_await c.reply()).sessions;
    EXPECT_EQ(list.size(), 1u);
    // The check above only records a failure, so the test leaves here before it would index an
    // empty list.
    if (list.empty()) co_return;
    EXPECT_EQ(list[0].id, info->id);

    // Only one session exists, so its id plus 100 names none.
    const proto::Request rename = rq::RenameSession{info->id + 100, "x"};
    co_await c.send(rename);
    expect_error_reply(co_await c.reply(), proto::ErrorCode::NotFound, fmt::format("no session {}", info->id + 100));
    // This context was given no GitHub manager; the answer is then a plain "not ok" and not an
    // error.
    co_await c.send(rq::GithubStatus{});
    EXPECT_FALSE(reply_as<proto::viewer_message::GithubLoginResolved>(co_await c.reply()).ok);
    co_await c.send(rq::Ticket{AccessLevel::ReadOnly, 60});
    // No minter in this context: an operation that failed, never a ticket.
    EXPECT_EQ(reply_as<proto::viewer_message::Error>(co_await c.reply()).code, proto::ErrorCode::Failed);
    // What this daemon does not serve fails openly.
    for (auto& u : unserved) {
      co_await c.send(u.request);
      expect_error_reply(co_await c.reply(), u.code, u.text);
    }
    // After the hello an unknown kind is answered with an error and the connection goes on; as a
    // first frame it would end the connection.
    co_await c.send_raw(testing::unknown_request_frame(23));
    expect_error_reply(co_await c.reply(), proto::ErrorCode::InvalidInput, "unsupported request 23");
    // Neither this detach nor the first kill draws a reply. The next reply read has to belong to
    // the second kill, so an answer to either of the others would show up as a wrong error text.
    co_await c.send(rq::Detach{info->id + 100});
    co_await c.send(rq::KillSession{info->id});
    co_await c.send(rq::KillSession{info->id});
    expect_error_reply(co_await c.reply(), proto::ErrorCode::NotFound, fmt::format("no session {}", info->id));
    // A second hello is not answered; it ends the connection.
    co_await c.send(hello(proto::auth::Local{}));
    EXPECT_TRUE(co_await c.ended_without_reply());
  });
  EXPECT_FALSE(pair.result.get());
  EXPECT_EQ(ctx->active_local_connections.load(), 0u);
}

TEST(RequestLoop, SessionSocketMayOnlyListPingAndAttachGranted) {
  p2p::testing::Loop loop;
  auto ctx = test_context();
  // Two sessions: the connection comes from inside the first, and the second is the one it has no
  // right to until it is granted.
  auto own = ctx->registry->create_session({"/bin/cat"}, 80, 24, std::nullopt, {});
  auto other = ctx->registry->create_session({"/bin/cat"}, 80, 24, std::nullopt, {});
  auto pair = serve_local(loop.executor(), ctx, origin::Session{own.id});
  auto& c = pair.client;
  // The hello is in this list on purpose: inside a session a second one is refused like the rest
  // and does not end the connection, so the requests after it still get their answers.
  std::vector<proto::Request> refused{
      hello(proto::auth::Local{}),
      rq::Attach{1, other.id},
      rq::Detach{other.id},
      rq::NewSession{80, 24, {}, std::nullopt, {}},
      rq::KillSession{other.id},
      rq::Ticket{AccessLevel::ReadOnly, 60},
      rq::RenameSession{other.id, "x"},
      rq::ControlMode{"cc"},
      rq::EnrollSshKey{AccessLevel::ReadOnly, 1, "ssh-ed25519 AAAA", "k", ""},
      rq::SshEnrollTicket{AccessLevel::ReadOnly, 60, ""},
      rq::IssuePasskeyCert{-8, std::vector<uint8_t>(40, 1)},
      rq::Approve{true, 1},
      rq::ListApprovals{},
      rq::NewSessionIn{80, 24, other.id, {}},
      rq::GithubStatus{},
      rq::Upgrade{"next"},
      rq::PipeOpen{443, 1, "example.com"},
      rq::PipeData{1, std::vector<uint8_t>(3, 1)},
      rq::PipeClose{1},
  };
  loop.run([&]() -> asio::awaitable<void> {
    co_await c.send(hello(proto::auth::Local{}));
    // Only its own session: the other one is not granted.
    EXPECT_EQ(reply_as<proto::reply::HelloOk>(co_await c.reply()).sessions.size(), 1u);
    for (auto& r : refused) {
      co_await c.send(r);
      expect_error_reply(co_await c.reply(), proto::ErrorCode::Refused, "not available from inside a session");
    }
    co_await c.send(rq::ListSessions{});
    EXPECT_EQ(reply_as<proto::reply::Sessions>(co_await c.reply()).sessions.size(), 1u);
    co_await c.send(rq::Ping{3});
    EXPECT_EQ(reply_as<proto::reply::Pong>(co_await c.reply()).value, 3u);
    // Its own session is refused as well, because an inline attach asks for a grant and a session
    // holds none for itself.
    for (uint64_t id : {own.id, other.id}) {
      co_await c.send(rq::AttachInline{1, id});
      expect_error_reply(co_await c.reply(), proto::ErrorCode::Refused, fmt::format("session {} was not granted to you", id));
    }
    // A granted session: the connection becomes its stream.
    {
      // The pair is the asking session followed by the one it may attach to. The inner braces
      // release the lock before the next co_await, so it is not held while the serving side runs.
      std::lock_guard lk(ctx->join_pairs_mu);
      ctx->join_pairs.insert({own.id, other.id});
    }
    // The grant takes effect on the open connection without a new hello: the list grows from 1
    // session to 2.
    co_await c.send(rq::ListSessions{});
    EXPECT_EQ(reply_as<proto::reply::Sessions>(co_await c.reply()).sessions.size(), 2u);
    co_await c.send(rq::AttachInline{4, other.id});
    reply_as<proto::reply::AttachInlineOk>(co_await c.reply());
    // After AttachInlineOk the same connection carries stream messages, so reading changes from
    // reply() to message(). The tag 4 from the request comes back in the first one.
    auto attached = std::get<sm::Attached>(*co_await c.message());
    EXPECT_EQ(attached.session_id, other.id);
    EXPECT_EQ(attached.attach_tag, 4u);
  });
  ctx->registry->kill_session(own.id);
  ctx->registry->kill_session(other.id);
}

// Sends `request` and a ping behind it; true when the request drew exactly
// the refusal `expected`, or no refusal at all when `expected` is empty.
asio::awaitable<void> expect_access(TestClient& c, const proto::Request& request, const std::string& expected,
                                    uint64_t marker, const std::string& who) {
  co_await c.send(request);
  // The ping marks the end of the request's answers. Requests are answered in order, so a refusal
  // must come before this pong, and a request that stays silent needs no timeout.
  co_await c.send(rq::Ping{marker});
  std::vector<std::string> refusals;
  for (;;) {
    auto r = co_await c.reply();
    if (!r) throw std::runtime_error("the connection ended");
    // The marker must differ from one call to the next and from the pings under test: Ping{1} in
    // the table draws a pong of its own, which must not end the loop.
    if (auto* pong = std::get_if<proto::reply::Pong>(&*r); pong && pong->value == marker) break;
    // Only refusals are collected. Killing a session that does not exist fails with NotFound,
    // which still counts as allowed by the access rule.
    if (auto* e = std::get_if<proto::viewer_message::Error>(&*r); e && e->code == proto::ErrorCode::Refused)
      refusals.push_back(e->message);
  }
  // Comparing whole lists also catches a refusal that is sent twice.
  const std::vector<std::string> want = expected.empty() ? std::vector<std::string>{} : std::vector{expected};
  EXPECT_EQ(refusals, want) << who << ": " << proto::request_kind_name(proto::request_which(request));
}

TEST(RequestLoop, EveryRequestKindMeetsItsAccessRule) {
  QuicFixture f;
  auto own = f.ctx->registry->create_session({"/bin/cat"}, 80, 24, std::nullopt, {});
  // No session has this id, so a request that passes the access check fails without changing
  // anything.
  const uint64_t gone = own.id + 100;
  const std::string inside = "not available from inside a session", ro = "read-only";
  const std::string ticket = "tickets are issued locally", cc = "control mode is served locally (or over ssh)";
  const std::string attach_inline = "inline attach is served locally", upgrade = "upgrades are started locally";
  const std::string join = "join requests come from inside a session; use newSessionIn";
  // Empty: not refused (answered, failed or silent).
  struct Row {
    // The three columns are the refusal texts for a session socket, a read-only viewer and a
    // read-write viewer.
    proto::Request request;
    std::string session, read_only, read_write;
  };
  // Most rows refuse a session socket first, whatever the request. The pipe rows are empty for a
  // read-only viewer because it is turned down with PipeClosed and not with a Refused error.
  const std::vector<Row> rows{
      {rq::ListSessions{}, "", "", ""},
      {rq::Attach{1, gone}, inside, "", ""},
      {rq::Detach{gone}, inside, "", ""},
      {rq::NewSession{80, 24, {"/bin/true"}, std::nullopt, {}}, inside, ro, ""},
      {rq::KillSession{gone}, inside, ro, ""},
      {rq::Ticket{AccessLevel::ReadOnly, 60}, inside, ticket, ticket},
      {rq::RenameSession{gone, "x"}, inside, ro, ""},
      {rq::ControlMode{"cc"}, inside, cc, cc},
      {rq::EnrollSshKey{AccessLevel::ReadOnly, 1, "ssh-ed25519 AAAA", "k", ""}, inside, ro, ""},
      {rq::SshEnrollTicket{AccessLevel::ReadOnly, 60, ""}, inside, ro, ""},
      {rq::IssuePasskeyCert{-8, std::vector<uint8_t>(40, 1)}, inside, "", ""},
      {rq::Ping{1}, "", "", ""},
      // From a session socket the grant is asked for next.
      {rq::AttachInline{1, gone}, fmt::format("session {} was not granted to you", gone), attach_inline,
       attach_inline},
      {rq::JoinSession{80, 24, gone, {}}, "", join, join},
      {rq::Approve{true, 1}, inside, ro, ""},
      {rq::ListApprovals{}, inside, ro, ""},
      {rq::NewSessionIn{80, 24, gone, {}}, inside, ro, ""},
      {rq::GithubStatus{}, inside, ro, ""},
      {rq::Upgrade{"next"}, inside, upgrade, upgrade},
      {rq::PipeOpen{443, 1, "10.0.0.1"}, inside, "", ""},
      {rq::PipeData{1, std::vector<uint8_t>(3, 1)}, inside, "", ""},
      {rq::PipeClose{1}, inside, "", ""},
  };
  // Every kind but the hello, in discriminant order.
  ASSERT_EQ(rows.size() + 1, proto::request_kinds);
  // Row i must hold kind i + 1, since kind 0 is the hello. Together with the size check this
  // forces a newly added kind to get a row here.
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(proto::request_which(rows[i].request), i + 1);
  auto session = serve_local(f.loop.executor(), f.ctx, origin::Session{own.id});
  f.loop.run([&]() -> asio::awaitable<void> {
    co_await session.client.send(hello(proto::auth::Local{}));
    reply_as<proto::reply::HelloOk>(co_await session.client.reply());
    auto [viewer, r1] = co_await f.connect(f.ticket_once(AccessLevel::ReadOnly));
    EXPECT_EQ(reply_as<proto::reply::HelloOk>(r1).role, AccessLevel::ReadOnly);
    auto [writer, r2] = co_await f.connect(f.ticket_once(AccessLevel::ReadWrite));
    EXPECT_EQ(reply_as<proto::reply::HelloOk>(r2).role, AccessLevel::ReadWrite);
    // Counts up before each use, so the first marker is 1001, well away from the ping value in the
    // table.
    uint64_t marker = 1000;
    for (const auto& row : rows) {
      co_await expect_access(session.client, row.request, row.session, ++marker, "session socket");
      co_await expect_access(*viewer.control, row.request, row.read_only, ++marker, "read-only viewer");
      co_await expect_access(*writer.control, row.request, row.read_write, ++marker, "read-write viewer");
    }
    // A hello: refused inside a session, the end of the connection elsewhere.
    co_await expect_access(session.client, hello(proto::auth::Local{}), inside, ++marker, "session socket");
    // expect_access cannot be used here: the connection ends at the hello, so the pong it waits
    // for would not come.
    co_await viewer.control->send(hello(proto::auth::Local{}));
    co_await f.expect_closed_without_reply(viewer);
  });
  f.ctx->registry->kill_session(own.id);
}

// The client holds a read-write ticket, so these refusals depend on where the connection comes
// from and not on its role.
TEST(RequestLoop, RemoteClientIsRefusedWhatIsServedLocally) {
  QuicFixture f;
  struct Case {
    proto::Request request;
    std::string text;
  };
  std::vector<Case> cases{
      {rq::Ticket{AccessLevel::ReadOnly, 60}, "tickets are issued locally"},
      {rq::ControlMode{"cc"}, "control mode is served locally (or over ssh)"},
      {rq::AttachInline{1, 1}, "inline attach is served locally"},
      {rq::JoinSession{80, 24, 1, {}}, "join requests come from inside a session; use newSessionIn"},
      {rq::Upgrade{"next"}, "upgrades are started locally"},
  };
  f.loop.run([&]() -> asio::awaitable<void> {
    auto auth = f.ticket_once(AccessLevel::ReadWrite);
    auto [peer, r] = co_await f.connect(std::move(auth));
    EXPECT_EQ(reply_as<proto::reply::HelloOk>(r).role, AccessLevel::ReadWrite);
    // All cases share one connection, which shows that a refusal leaves it open for the next
    // request.
    for (auto& c : cases) {
      co_await peer.control->send(c.request);
      expect_error_reply(co_await peer.control->reply(), proto::ErrorCode::Refused, c.text);
    }
    // A second hello ends the connection without a reply.
    co_await peer.control->send(hello(proto::auth::Local{}));
    co_await f.expect_closed_without_reply(peer);
  });
}

TEST(RequestLoop, ReadOnlyClientListsAndWatchesButCannotWrite) {
  QuicFixture f;
  auto info = f.ctx->registry->create_session({"/bin/cat"}, 80, 24, std::nullopt, {});
  // Listing approvals and asking for the GitHub login change nothing, yet they are closed to a
  // read-only client too.
  std::vector<proto::Request> writes{
      rq::NewSession{80, 24, {}, std::nullopt, {}},
      rq::KillSession{info.id},
      rq::RenameSession{info.id, "t"},
      rq::EnrollSshKey{AccessLevel::ReadOnly, 1, "ssh-ed25519 AAAA", "k", ""},
      rq::SshEnrollTicket{AccessLevel::ReadOnly, 60, ""},
      rq::Approve{true, 1},
      rq::ListApprovals{},
      rq::NewSessionIn{80, 24, info.id, {}},
      rq::GithubStatus{},
  };
  f.loop.run([&]() -> asio::awaitable<void> {
    auto auth = f.ticket_once(AccessLevel::ReadOnly);
    auto [peer, r] = co_await f.connect(std::move(auth));
    auto& c = peer.control;
    EXPECT_EQ(reply_as<proto::reply::HelloOk>(r).sessions.size(), 1u);
    for (auto& req : writes) {
      co_await c->send(req);
      expect_error_reply(co_await c->reply(), proto::ErrorCode::Refused, "read-only");
    }
    // A pipe is refused in its own form: PipeClosed with the id from the request and the reason,
    // so the client can match it to the pipe it tried to open.
    const proto::Request pipe = rq::PipeOpen{443, 5, "example.com"};
    co_await c->send(pipe);
    auto closed = reply_as<proto::viewer_message::PipeClosed>(co_await c->reply());
    EXPECT_EQ(closed.pipe_id, 5u);
    EXPECT_EQ(closed.reason, "read-only");
    co_await c->send(rq::ListSessions{});
    EXPECT_EQ(reply_as<proto::reply::Sessions>(co_await c->reply()).sessions.size(), 1u);

    // Watching: the stream opens on a new QUIC stream with the snapshot.
    co_await c->send(rq::Attach{5, info.id});
    // The daemon opens this stream towards the client, so the client accepts it instead of opening
    // one.
    auto bi = co_await peer.conn.accept_bi();
    TestClient s(wrap_stream(std::move(bi)));
    auto attached = std::get<sm::Attached>(*co_await s.message());
    EXPECT_EQ(attached.attach_tag, 5u);
    EXPECT_FALSE(attached.is_controller);
    // Must be read to the end first, otherwise the remaining chunks would break the silence
    // expected below.
    co_await read_whole_snapshot(s);
    // Its keys, control and size have no effect: the terminal would echo
    // what reached it, and nothing resizes.
    co_await s.send_input(testing::typed("hi\n"));
    co_await s.send_input(proto::stream_input::TakeControl{});
    co_await s.send_input(proto::stream_input::Resize{100, 40, 0, 0});
    // Half a second without a message shows that the keys did not reach the terminal; the registry
    // then confirms that the width is still 80, not 100, and that no one took control.
    EXPECT_TRUE(co_await s.silent(500ms));
    auto now = f.ctx->registry->list_session_infos()[0];
    EXPECT_EQ(now.cols, 80);
    EXPECT_FALSE(now.controller);
  });
  f.ctx->registry->kill_session(info.id);
}

TEST(RequestLoop, SessionEventsArePushedToEveryConnection) {
  QuicFixture f;
  auto local = serve_local(f.loop.executor(), f.ctx);
  // A connection from inside session 77, which the test never creates.
  auto inside = serve_local(f.loop.executor(), f.ctx, origin::Session{77});
  const proto::Request create = rq::NewSession{80, 24, {"/bin/cat"}, std::nullopt, {}};
  f.loop.run([&]() -> asio::awaitable<void> {
    co_await local.client.send(hello(proto::auth::Local{}));
    reply_as<proto::reply::HelloOk>(co_await local.client.reply());
    co_await inside.client.send(hello(proto::auth::Local{}));
    reply_as<proto::reply::HelloOk>(co_await inside.client.reply());
    auto auth = f.ticket_once(AccessLevel::ReadOnly);
    auto [peer, r] = co_await f.connect(std::move(auth));
    reply_as<proto::reply::HelloOk>(r);
    // Every host connection; a session socket hears only of its own
    // session and those granted to it, and 77 was granted none.
    std::vector<TestClient*> everyone{&local.client, peer.control.get()};

    co_await local.client.send(create);
    // The client that made the session is told by a push like everyone else, and the id for the
    // later steps is taken from it.
    auto created = co_await local.client.push();
    EXPECT_TRUE(std::holds_alternative<ev::Created>(*created.event));
    const uint64_t id = created.session_id;
    // The other connection must get an equal push, with the same id and the same content.
    for (TestClient* c : {peer.control.get()}) EXPECT_EQ(co_await c->push(), created);

    const proto::Request rename = rq::RenameSession{id, "work"};
    co_await local.client.send(rename);
    const proto::reply::SessionEventPush titled{id, ev::TitleChanged{"work"}};
    for (TestClient* c : everyone) EXPECT_EQ(co_await c->push(), titled);
    co_await local.client.send(rq::KillSession{id});
    for (TestClient* c : everyone) {
      // Killing a session may bring other events before the removal, so they are read and passed
      // over until Removed comes.
      proto::reply::SessionEventPush p;
      do p = co_await c->push();
      while (!std::holds_alternative<ev::Removed>(*p.event));
      EXPECT_EQ(p.session_id, id);
    }
    // Checked last, after all the events have gone out: the session socket must have received none
    // of them.
    EXPECT_TRUE(co_await inside.client.silent(200ms));
  });
}

TEST(RequestLoop, ConnectionFarBehindGetsTheListAgainAndStaysOpen) {
  p2p::testing::Loop loop;
  auto ctx = test_context();
  auto info = ctx->registry->create_session({"/bin/cat"}, 80, 24, std::nullopt, {});
  auto pair = serve_local(loop.executor(), ctx);
  auto& c = pair.client;
  // The hello is finished in a first run of the loop; the titles are then sent from the test body
  // while the client is not reading.
  loop.run([&]() -> asio::awaitable<void> {
    co_await c.send(hello(proto::auth::Local{}));
    reply_as<proto::reply::HelloOk>(co_await c.reply());
  });
  // The client reads nothing while its socket fills and far more than the
  // broadcast holds goes by.
  const std::string padding(1000, 'p');
  // 4000 titles of about 1000 bytes make some 4 MB of pushes for a client that reads none of them.
  const int titles = 4000;
  auto session = ctx->registry->find_session(info.id);
  for (int i = 1; i <= titles; ++i) session->sender.send(command::SetTitle{padding + std::to_string(i)});
  session.reset();
  const std::string last = padding + std::to_string(titles);
  // The commands are carried out asynchronously, so this waits for the last title to appear, for
  // 500 × 10 ms = 5 s at most.
  for (int i = 0; i < 500 && ctx->registry->list_session_infos()[0].title != last; ++i)
    std::this_thread::sleep_for(10ms);
  loop.run([&]() -> asio::awaitable<void> {
    int pushes = 0;
    for (;;) {
      // Reads raw frames because pushes and the list arrive mixed and both matter here.
      auto f = co_await c.frame();
      if (!f) co_return;
      auto r = proto::read_reply(f->root<proto::schema::Reply>());
      // The list comes without having been asked for and ends the count of pushes.
      if (auto* list = std::get_if<proto::reply::Sessions>(&r)) {
        EXPECT_EQ(list->sessions.size(), 1u);
        break;
      }
      EXPECT_TRUE(std::holds_alternative<proto::reply::SessionEventPush>(r));
      ++pushes;
    }
    // Some events were skipped, and the list stands in for them.
    EXPECT_LT(pushes, titles);
    co_await c.send(rq::Ping{9});
    // More pushes may follow the list, so everything up to the pong is passed over; the pong shows
    // that the connection outlived its lag.
    for (;;) {
      auto r = co_await c.reply();
      if (auto* p = std::get_if<proto::reply::Pong>(&*r)) {
        EXPECT_EQ(p->value, 9u);
        break;
      }
    }
  });
  ctx->registry->kill_session(info.id);
}

TEST(RequestLoop, DetachEndsTheStreamAndGivesUpControl) {
  QuicFixture f;
  auto info = f.ctx->registry->create_session({"/bin/cat"}, 80, 24, std::nullopt, {});
  f.loop.run([&]() -> asio::awaitable<void> {
    auto auth = f.ticket_once(AccessLevel::ReadWrite);
    auto [peer, r] = co_await f.connect(std::move(auth));
    auto& c = peer.control;
    // Compared with the session's controller below, which is given as a viewer id.
    const uint64_t me = reply_as<proto::reply::HelloOk>(r).viewer_id;
    co_await c->send(rq::Attach{3, info.id});
    auto bi = co_await peer.conn.accept_bi();
    TestClient s(wrap_stream(std::move(bi)));
    // The first client with write access to attach gets control without asking for it.
    EXPECT_TRUE(std::get<sm::Attached>(*co_await s.message()).is_controller);
    co_await read_whole_snapshot(s);
    EXPECT_EQ(f.ctx->registry->list_session_infos()[0].controller, me);

    co_await c->send(rq::Detach{info.id});
    // The stream's control-change event may come first; then it ends.
    for (;;) {
      // The stream has to end by itself; until then only events are allowed, not further output.
      auto m = co_await s.message();
      if (!m) break;
      EXPECT_TRUE(std::holds_alternative<sm::Event>(*m));
    }
    proto::reply::SessionEventPush p;
    // Skips earlier pushes, such as the one for gaining control, until a change to no controller
    // arrives.
    do p = co_await c->push();
    while (p.event != proto::SessionEvent(ev::ControllerChanged{}));
    EXPECT_FALSE(f.ctx->registry->list_session_infos()[0].controller);
    // Only the session's stream has ended: the control stream still answers.
    co_await c->send(rq::Ping{1});
    EXPECT_EQ(reply_as<proto::reply::Pong>(co_await c->reply()).value, 1u);
  });
  f.ctx->registry->kill_session(info.id);
}

}  // namespace
}  // namespace zezozuzizovu
