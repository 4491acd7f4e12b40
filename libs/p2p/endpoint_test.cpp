/*
 * Exercises the QUIC endpoint with real sockets on loopback: handshakes, streams, closes, timeouts
 * and the address directory. A typical test binds a server and a client on one Loop, dials with
 * connect while accept_one takes the other side, and works on the resulting pair of connections in
 * a single coroutine. Two tests fork a child as the peer, so that it can be stopped or killed
 * without a goodbye, and one spawns a foreign QUIC client. Failures arrive as base::Error and are
 * compared as text. Several waits are raced against sleep_for with ||, where index 1 means that
 * the time ran out.
 */
#include "p2p/endpoint.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "base/endpoint_addr.hpp"
#include "base/error.hpp"
#include "base/sleep.hpp"
#include "p2p/test_util.hpp"

// Handed to posix_spawn below, so the foreign client inherits this process's environment.
extern char** environ;

namespace p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;
using testing::Loop;

// Port 0 lets the system pick a free port, so endpoints never compete for a fixed one. Tests learn
// the real port from addr() or local_address() after the bind.
const SocketAddr loopback_any{asio::ip::address_v4::loopback(), 0};

// Each call draws a new secret, so two endpoints made from these options have different ids. Both
// protocols are accepted, and a test picks one by what it dials.
EndpointOptions server_options() {
  EndpointOptions o;
  o.secret = random_secret_key();
  o.alpns = {std::string(alpn_client), std::string(alpn_ssh)};
  o.bind_addr = loopback_any;
  return o;
}

// Leaves alpns empty, so an endpoint bound with these options can dial but refuses incoming
// connections.
EndpointOptions client_options() {
  EndpointOptions o;
  o.secret = random_secret_key();
  o.bind_addr = loopback_any;
  return o;
}

using base::sleep_for;

// The server side of one connection: accept and complete the handshake.
awaitable<Connection> accept_one(Endpoint& ep) {
  // accept gives nullopt once the endpoint is closed. Throwing here turns that into a failure
  // which also ends a connect joined to this call with &&. The Incoming stays in this frame until
  // complete() is done, because dropping it would refuse the peer.
  auto in = co_await ep.accept();
  if (!in) throw base::Error("endpoint closed");
  co_return co_await in->complete();
}

// A byte pattern both ends can regenerate: xorshift from a seed.
struct Pattern {
  // Must start non-zero: xorshift maps 0 to 0, and the pattern would be zero bytes throughout.
  uint64_t x;
  // Takes one step of the state per byte, so the output does not depend on how it is cut into
  // calls: the sender fills 100,000 bytes at a time and the reader whatever a read returned. With
  // seed 1 the state goes 1, 0x2001, 0x2041, 0x40822041, and the first byte is bits 24 to 31 of
  // that, 0x40.
  void fill(std::span<uint8_t> out) {
    for (auto& b : out) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<uint8_t>(x >> 24);
    }
  }
};

// Takes its own SendStream handle, which keeps the stream alive while the coroutine runs. A total
// of 0 writes nothing and only ends the stream.
awaitable<void> send_pattern(SendStream send, uint64_t seed, size_t total) {
  Pattern p{seed};
  std::vector<uint8_t> buf(100'000);
  for (size_t done = 0; done < total;) {
    // The last chunk may be short. 50,000,000 bytes make exactly 500 full chunks.
    const size_t n = std::min(buf.size(), total - done);
    p.fill(std::span(buf.data(), n));
    co_await send.write_all(std::span<const uint8_t>(buf.data(), n));
    done += n;
  }
  // The caller may still hold another handle on the stream, so leaving this function would not end
  // it. Without this FIN, check_pattern on the other side would wait for more data.
  co_await send.finish();
}

// Reads to the end; returns how many bytes matched before the first
// difference (== total when everything arrived intact).
awaitable<size_t> check_pattern(RecvStream recv, uint64_t seed) {
  Pattern p{seed};
  std::vector<uint8_t> buf(65536), want(65536);
  size_t good = 0;
  // After a difference the loop goes on reading without counting. Stopping early would leave the
  // receive window full and the sender waiting, and the test would hang instead of reporting a
  // count.
  bool broken = false;
  for (;;) {
    size_t n = co_await recv.read_some(buf);
    if (n == 0) break;
    // A read returns at most buf.size() bytes and want has the same size, so the expected bytes
    // fit. The count moves by whole reads: one that contains a difference adds nothing.
    p.fill(std::span(want.data(), n));
    if (!broken) {
      if (std::memcmp(buf.data(), want.data(), n) == 0) {
        good += n;
      } else {
        broken = true;
      }
    }
  }
  co_return good;
}

// Returns only at the end of the stream. A reset or a lost connection leaves as the exception from
// read_some, and the bytes gathered so far are dropped.
awaitable<std::string> read_all(RecvStream recv) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    size_t n = co_await recv.read_some(buf);
    if (n == 0) co_return out;
    out.append(reinterpret_cast<char*>(buf.data()), n);
  }
}

TEST(EndpointId, TextFormIsLowerHexOfThePublicKey) {
  // RFC 8032, test 1.
  SecretKey secret{};
  const char* seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  // Two digits make one byte: i = 0 parses "9d" to 157, and i = 31 takes the last two of the 64
  // digits.
  for (size_t i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(std::stoi(std::string(seed + 2 * i, 2), nullptr, 16));
  const std::string text = endpoint_id_to_string(public_key_of(secret));
  EXPECT_EQ(text, "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto parsed = parse_endpoint_id(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, public_key_of(secret));
}

TEST(EndpointId, ParseRefusesWrongLengthNonHexAndPointsOffTheCurve) {
  struct Case {
    std::string text;
    const char* why;
  };
  const std::string valid = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  // The first three fail on length or on a character. The last two are 64 valid digits, so they
  // get past that check and must fail as curve points, with the other reason.
  const std::vector<Case> cases = {
      {valid.substr(0, 63), "expected 64 hexadecimal digits"},
      {valid + "0", "expected 64 hexadecimal digits"},
      {"g" + valid.substr(1), "expected 64 hexadecimal digits"},
      {"02" + std::string(62, '0'), "not an Ed25519 public key"},
      // y = p, which is not below p.
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "not an Ed25519 public key"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(parse_endpoint_id(c.text, &why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
  std::string upper = valid;
  // toupper is undefined for negative values, hence the cast to unsigned char first. The
  // upper-case form has to parse as well.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(parse_endpoint_id(upper));
}

TEST(Handshake, DialerPinsTheServerAndTheServerLearnsTheClientsId) {
  Loop loop;
  auto server = Endpoint::bind(loop.executor(), server_options());
  auto client_opts = client_options();
  // Derived from the secret before the bind, so the id the server reports later is compared with a
  // value that did not pass through the handshake.
  const EndpointId client_id = public_key_of(client_opts.secret);
  auto client = Endpoint::bind(loop.executor(), client_opts);
  ASSERT_EQ(server.addr().id, server.id());
  // Bound to the loopback address only, the server must list exactly that one address with the
  // port it was given.
  ASSERT_EQ(server.addr().direct_addresses, std::set<SocketAddr>{server.local_address()});

  loop.run([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // Both sides run at once, and && finishes when both have. If one throws, the other is
    // cancelled and the error comes out here, so a failed dial does not leave the accept waiting.
    auto [conn, served] = co_await (client.connect(server.addr(), alpn_ssh) && accept_one(server));
    EXPECT_EQ(conn.remote_id(), server.id());
    EXPECT_EQ(conn.alpn(), alpn_ssh);
    EXPECT_EQ(served.remote_id(), client_id);
    EXPECT_EQ(served.alpn(), alpn_ssh);
    // Equality is by shared connection state. The two ends of one connection are separate states,
    // so conn and served differ although they talk to each other.
    Connection copy = served;
    EXPECT_TRUE(copy == served);
    EXPECT_FALSE(copy == conn);
  });
}

TEST(Handshake, WrongExpectedIdAndUnknownAlpnAreRefusedBothWays) {
  Loop loop;
  auto server = Endpoint::bind(loop.executor(), server_options());
  auto client = Endpoint::bind(loop.executor(), client_options());

  loop.run([&]() -> awaitable<void> {
    // A dialled id that is not the server's key.
    EndpointAddr wrong = server.addr();
    // Only the id changes and the addresses stay, so the dial reaches the real server and has to
    // fail on the key it presents, not on a missing peer.
    wrong.id = public_key_of(random_secret_key());
    try {
      co_await client.connect(wrong, alpn_client);
      ADD_FAILURE() << "connected to the wrong id";
    } catch (const base::Error& e) {
      EXPECT_NE(e.one_line().find("is not the dialled endpoint id"), std::string::npos) << e.one_line();
    }
    // The refused attempt is still queued on the server. It has to be taken here, or the next
    // accept would return this one instead of the following dial.
    auto in = co_await server.accept();
    try {
      co_await in->complete();
      ADD_FAILURE() << "the server completed a refused handshake";
    } catch (const base::Error& e) {
      EXPECT_FALSE(e.one_line().empty());
    }

    // A protocol the server does not speak.
    try {
      co_await client.connect(server.addr(), "http/1.1");
      ADD_FAILURE() << "connected with an unknown protocol";
    } catch (const base::Error& e) {
      // Only the beginning of the message is matched; what follows it is left open.
      EXPECT_NE(e.one_line().find("refused by peer: tls: "), std::string::npos) << e.one_line();
    }
    in = co_await server.accept();
    // Takes the second refused attempt off the queue, so that accept_one below meets the good dial
    // first.
    try {
      co_await in->complete();
      ADD_FAILURE() << "the server completed a handshake without a protocol";
    } catch (const base::Error&) {
    }

    // The endpoint still serves a proper peer.
    using namespace asio::experimental::awaitable_operators;
    auto [conn, served] = co_await (client.connect(server.addr(), alpn_client) && accept_one(server));
    EXPECT_EQ(conn.alpn(), alpn_client);
  });
}

TEST(Streams, FiftyMegabytesEachWayArriveIntact) {
  Loop loop;
  auto server = Endpoint::bind(loop.executor(), server_options());
  auto client = Endpoint::bind(loop.executor(), client_options());
  // Far above the default 2 MiB stream window, 2 MiB send budget and 16 MiB connection window, so
  // the transfer completes only if windows are reopened and budget is released again and again.
  constexpr size_t total_bytes = 50'000'000;

  loop.run([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [conn, served] = co_await (client.connect(server.addr(), alpn_client) && accept_one(server));
    auto up = co_await conn.open_bi();
    // The stream exists for the peer once data flows on it.
    co_await up.send.write_all(std::string_view("x"));
    auto down = co_await served.accept_bi();
    uint8_t first = 0;
    // Consumes the single "x" that announced the stream. Left in place, it would shift the pattern
    // by one byte and check_pattern would count nothing.
    EXPECT_EQ(co_await down.recv.read_some(std::span(&first, 1)), 1u);
    // All four halves must run together: a sender alone would stop once window and budget were
    // full, with nobody reading. The void results drop out of &&, which leaves the two counts.
    // Different seeds make data from the wrong direction show up as a difference.
    auto [a, b] = co_await ((send_pattern(up.send, 1, total_bytes) && check_pattern(down.recv, 1)) &&
                            (send_pattern(down.send, 2, total_bytes) && check_pattern(up.recv, 2)));
    EXPECT_EQ(a, total_bytes);
    EXPECT_EQ(b, total_bytes);
  }, 120s);
}

TEST(Streams, ServerOpenedStreamsReachTheClientAndResetIsSeen) {
  Loop loop;
  auto server = Endpoint::bind(loop.executor(), server_options());
  auto client = Endpoint::bind(loop.executor(), client_options());

  loop.run([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [conn, served] = co_await (client.connect(server.addr(), alpn_client) && accept_one(server));
    auto out = co_await served.open_bi();
    co_await out.send.write_all(std::string_view("snapshot"));
    co_await out.send.finish();
    auto in = co_await conn.accept_bi();
    EXPECT_EQ(co_await read_all(in.recv), "snapshot");

    auto second = co_await served.open_bi();
    co_await second.send.write_all(std::string_view("partial"));
    auto in2 = co_await conn.accept_bi();
    std::vector<uint8_t> buf(64);
    // Reading some data first makes sure that the stream works before the reset, so the error
    // below can only come from the reset.
    EXPECT_GT(co_await in2.recv.read_some(buf), 0u);
    second.send.reset(7);
    // Data that arrived before the reset may still be handed out, so the loop reads until
    // something ends it. A return of 0 would be a normal end, which a reset must not look like.
    try {
      for (;;)
        if (co_await in2.recv.read_some(buf) == 0) break;
      ADD_FAILURE() << "a reset stream ended cleanly";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.one_line(), "stream reset by peer with code 7");
    }
  });
}

TEST(Streams, ConcurrentStreamsAreCappedPerConnection) {
  Loop loop;
  auto opts = server_options();
  // The limit is set on the server but binds the client: it says how many streams the peer may
  // have open, here two.
  opts.max_concurrent_bidi_streams = 2;
  auto server = Endpoint::bind(loop.executor(), opts);
  auto client = Endpoint::bind(loop.executor(), client_options());

  loop.run([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [conn, served] = co_await (client.connect(server.addr(), alpn_client) && accept_one(server));
    auto s1 = co_await conn.open_bi();
    auto s2 = co_await conn.open_bi();
    // open_bi is expected to wait, so the timer should win and give index 1. The losing open is
    // cancelled.
    auto third = co_await (conn.open_bi() || sleep_for(300ms));
    EXPECT_EQ(third.index(), 1u) << "a third stream opened beyond the cap";

    // Once one stream is over in both directions, the peer grants another.
    co_await s1.send.write_all(std::string_view("a"));
    co_await s1.send.finish();
    // The second stream has sent nothing, so the one the server sees here is the first.
    auto p1 = co_await served.accept_bi();
    EXPECT_EQ(co_await read_all(p1.recv), "a");
    // A stream counts against the cap until both directions have ended. The client's half is
    // finished already; this ends the server's.
    co_await p1.send.finish();
    EXPECT_EQ(co_await read_all(s1.recv), "");
    // One slot became free, and the open that was cancelled above must not have used it up. The
    // new grant has to travel to the client, hence a limit of seconds instead of an immediate
    // check.
    auto s3 = co_await (conn.open_bi() || sleep_for(5s));
    EXPECT_EQ(s3.index(), 0u) << "no stream was granted after one ended";
  });
}

TEST(Close, CodeAndReasonReachThePeer) {
  Loop loop;
  auto server = Endpoint::bind(loop.executor(), server_options());
  auto client = Endpoint::bind(loop.executor(), client_options());

  loop.run([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    {
      auto [conn, served] = co_await (client.connect(server.addr(), alpn_client) && accept_one(server));
      served.close(close_rejected, "rejected: protocol 0 unsupported, want 2..=2");
      CloseInfo seen = co_await conn.closed();
      EXPECT_EQ(seen.kind, CloseInfo::Kind::Application);
      EXPECT_TRUE(seen.by_peer);
      EXPECT_EQ(seen.code, close_rejected);
      EXPECT_EQ(seen.reason, "rejected: protocol 0 unsupported, want 2..=2");
      // Streams of a closed connection fail instead of waiting.
      try {
        // The error of a stream call carries the code and reason of the close, so a caller learns
        // why the connection went without asking closed().
        co_await conn.accept_bi();
        ADD_FAILURE() << "accepted a stream on a closed connection";
      } catch (const base::Error& e) {
        EXPECT_EQ(e.one_line(), "connection lost: closed by peer with code 1: rejected: protocol 0 unsupported, want 2..=2");
      }
    }
    {
      // The same in the other direction: here the dialer closes and the accepting side sees it.
      auto [conn, served] = co_await (client.connect(server.addr(), alpn_ssh) && accept_one(server));
      conn.close(close_ok, "done");
      CloseInfo seen = co_await served.closed();
      EXPECT_EQ(seen.kind, CloseInfo::Kind::Application);
      EXPECT_EQ(seen.code, close_ok);
      EXPECT_EQ(seen.reason, "done");
    }
  });
}

TEST(Close, ACloseRightAfterTheHandshakeReachesTheDialerEveryTime) {
  Loop loop;
  auto server = Endpoint::bind(loop.executor(), server_options());
  auto client = Endpoint::bind(loop.executor(), client_options());
  const std::string reason = "rejected: not served here";

  loop.run([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // Closes at once and then drops the last server handle on return. The drop alone would close
    // with code 0, so the explicit code 1 has to win.
    auto refuse = [&]() -> awaitable<void> {
      auto served = co_await accept_one(server);
      served.close(close_rejected, reason);
    };
    auto dial = [&]() -> awaitable<CloseInfo> {
      auto conn = co_await client.connect(server.addr(), alpn_ssh);
      co_return co_await conn.closed();
    };
    // Whether the close overtakes the end of the dialer's handshake depends on timing, so one
    // round would prove little. The endpoints are shared by all 50 rounds, but each round makes a
    // new connection.
    for (int i = 0; i < 50; ++i) {
      auto r = co_await ((dial() && refuse()) || sleep_for(5s));
      // std::get<0> throws when the timer won, so the coroutine leaves first. The ASSERT macros
      // cannot do this, because they use a plain return, which a coroutine does not allow.
      if (r.index() != 0) {
        ADD_FAILURE() << "round " << i << ": the dialer never saw the close";
        co_return;
      }
      const CloseInfo& seen = std::get<0>(r);
      EXPECT_EQ(seen.kind, CloseInfo::Kind::Application) << "round " << i << ": " << seen.to_string();
      EXPECT_TRUE(seen.by_peer) << "round " << i;
      EXPECT_EQ(seen.code, close_rejected) << "round " << i;
      EXPECT_EQ(seen.reason, reason) << "round " << i;
    }
  });
}

TEST(Close, DroppingTheLastHandleClosesTheConnection) {
  Loop loop;
  auto server = Endpoint::bind(loop.executor(), server_options());
  auto client = Endpoint::bind(loop.executor(), client_options());

  loop.run([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // Declared outside the block so that the server's handle survives it. The client's only handle
    // is conn, and no stream was opened, so the end of the block drops the last reference on that
    // side.
    Connection served;
    {
      auto [conn, s] = co_await (client.connect(server.addr(), alpn_client) && accept_one(server));
      served = s;
    }
    auto seen = co_await (served.closed() || sleep_for(5s));
    if (seen.index() != 0) {
      ADD_FAILURE() << "the peer's connection stayed open";
      co_return;
    }
    EXPECT_EQ(std::get<0>(seen).code, 0u);
    EXPECT_TRUE(std::get<0>(seen).by_peer);
  });
}

// The text of the error `op` fails with, or what it did instead; within
// `limit` for error_within.
awaitable<std::string> error_of(awaitable<void> op) {
  // Turning the failure into a value matters for the callers that join several of these with &&: a
  // thrown error would cancel the other waits before they reported their own result.
  try {
    co_await std::move(op);
  } catch (const base::Error& e) {
    co_return e.one_line();
  }
  co_return "no error";
}

// Has three kinds of result: the error text, "no error" when the operation succeeded, and "still
// waiting" when the limit passed first. A hang thus shows up as a wrong string instead of blocking
// the test.
awaitable<std::string> error_within(awaitable<void> op, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (error_of(std::move(op)) || sleep_for(limit));
  if (r.index() != 0) co_return "still waiting";
  co_return std::get<0>(r);
}

TEST(Close, EveryWaitOnTheConnectionEndsWithItsCloseHoweverItCloses) {
  // Seen from the accepting side, where the waits run: PeerClose is the dialer closing, OurClose
  // the server.
  enum class Way { PeerClose, OurClose, IdleTimeout, EndpointClose };
  struct Case {
    const char* name;
    Way way;
    // True starts the waits and closes under them; false closes first and starts them afterwards.
    // Both orders must give the same text.
    bool waiting_before;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"peer close, waiting before", Way::PeerClose, true, "connection lost: closed by peer with code 1: gone"},
      {"peer close, waiting after", Way::PeerClose, false, "connection lost: closed by peer with code 1: gone"},
      {"our close, waiting before", Way::OurClose, true, "connection lost: closed with code 2: ours"},
      {"our close, waiting after", Way::OurClose, false, "connection lost: closed with code 2: ours"},
      {"idle timeout, waiting before", Way::IdleTimeout, true, "connection lost: timed out"},
      {"idle timeout, waiting after", Way::IdleTimeout, false, "connection lost: timed out"},
      {"endpoint close, waiting before", Way::EndpointClose, true, "connection lost: endpoint closed"},
      {"endpoint close, waiting after", Way::EndpointClose, false, "connection lost: endpoint closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new loop and new endpoints for each case, since one of the ways closes the server endpoint
    // itself.
    Loop loop;
    auto sopts = server_options();
    // Our writes wait for the peer's window, which its reader never opens.
    sopts.stream_send_budget = 16 << 10;
    auto copts = client_options();
    copts.stream_receive_window = 16 << 10;
    // Lets us open one stream only, so a second open waits.
    copts.max_concurrent_bidi_streams = 1;
    // The keep-alives of both sides move far beyond the 500 ms, because a ping from either would
    // hold the connection open. The client's idle timeout can stay at its default, as the lower of
    // the two applies.
    if (c.way == Way::IdleTimeout) {
      sopts.idle_timeout = 500ms;
      sopts.keep_alive = 60s;
      copts.keep_alive = 60s;
    }
    auto server = Endpoint::bind(loop.executor(), sopts);
    auto client = Endpoint::bind(loop.executor(), copts);

    loop.run([&]() -> awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto [conn, served] = co_await (client.connect(server.addr(), alpn_client) && accept_one(server));
      auto mine = co_await conn.open_bi();
      co_await mine.send.write_all(std::string_view("x"));
      auto theirs = co_await served.accept_bi();
      std::vector<uint8_t> buf(64);
      // Takes the only byte sent so far, so a later read on this stream has nothing to return and
      // must wait.
      EXPECT_EQ(co_await theirs.recv.read_some(buf), 1u);
      // A stream the peer finished before the close still gives its data
      // and its end before anything fails.
      auto finished = co_await conn.open_bi();
      co_await finished.send.write_all(std::string_view("tail"));
      co_await finished.send.finish();
      auto tail = co_await served.accept_bi();
      // Sent after the end of `tail`, so that end has arrived too.
      co_await mine.send.write_all(std::string_view("y"));
      EXPECT_EQ(co_await theirs.recv.read_some(buf), 1u);
      // Uses up the one stream the client allows. The handle lives to the end of the case, so the
      // slot stays taken and open_wait has to wait.
      auto ours = co_await served.open_bi();
      // 256 KiB cannot all be taken: at most 16 KiB fit the client's unread window and another 16
      // KiB the send budget, so the write stalls after about 32 KiB.
      const std::vector<uint8_t> block(256 << 10, 7);

      auto close_it = [&]() -> awaitable<void> {
        switch (c.way) {
          case Way::PeerClose:
            conn.close(1, "gone");
            break;
          case Way::OurClose:
            served.close(2, "ours");
            break;
          // Nothing to do: silence for the idle timeout ends the connection.
          case Way::IdleTimeout:
            break;
          case Way::EndpointClose:
            co_await server.close();
            break;
        }
      };
      // These four each block for a different reason: no data left, a full window, no unaccepted
      // stream, and no stream allowance.
      auto read_wait = [&]() -> awaitable<void> { co_await theirs.recv.read_some(buf); };
      auto write_wait = [&]() -> awaitable<void> { co_await theirs.send.write_all(block); };
      auto accept_wait = [&]() -> awaitable<void> { co_await served.accept_bi(); };
      auto open_wait = [&]() -> awaitable<void> { co_await served.open_bi(); };
      auto waits = [&]() -> awaitable<std::array<std::string, 4>> {
        auto [r, w, a, o] = co_await (error_within(read_wait(), 3s) && error_within(write_wait(), 3s) &&
                                      error_within(accept_wait(), 3s) && error_within(open_wait(), 3s));
        co_return std::array<std::string, 4>{r, w, a, o};
      };
      // The pause gives the four operations time to start waiting, so the close hits them in the
      // middle.
      auto close_soon = [&]() -> awaitable<void> {
        co_await sleep_for(100ms);
        co_await close_it();
      };

      std::array<std::string, 4> got;
      if (c.waiting_before) {
        got = co_await (waits() && close_soon());
      } else {
        co_await close_it();
        // The close may still be on its way, or the idle timeout not yet reached. Waiting for the
        // end makes sure that the operations below start on a connection that is already gone.
        auto closed = co_await (served.closed() || sleep_for(5s));
        EXPECT_EQ(closed.index(), 0u) << "the connection never closed";
        got = co_await waits();
      }
      const char* what[] = {"read", "write", "accept_bi", "open_bi"};
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.text) << what[i];

      std::string rest;
      // The data and the end of this stream arrived before the close, so reading it now must give
      // both instead of "connection lost".
      auto drain = [&]() -> awaitable<void> { rest = co_await read_all(tail.recv); };
      EXPECT_EQ(co_await error_within(drain(), 3s), "no error");
      EXPECT_EQ(rest, "tail");
    });
  }
}

TEST(Liveness, KeepAliveHoldsAQuietConnectionOpenPastTheIdleTimeout) {
  Loop loop;
  auto sopts = server_options();
  // With a ping every 300 ms, about three fit into one idle period. The 2.5 s watched below span
  // two full periods, so the connection would be gone without them.
  sopts.idle_timeout = 1000ms;
  sopts.keep_alive = 300ms;
  auto copts = client_options();
  copts.idle_timeout = 1000ms;
  copts.keep_alive = 300ms;
  auto server = Endpoint::bind(loop.executor(), sopts);
  auto client = Endpoint::bind(loop.executor(), copts);

  loop.run([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [conn, served] = co_await (client.connect(server.addr(), alpn_client) && accept_one(server));
    auto st = co_await conn.open_bi();
    co_await st.send.write_all(std::string_view("x"));
    auto r = co_await (served.closed() || sleep_for(2500ms));
    // The message is built only when the check fails, and then index is 0, so std::get<0> is valid
    // there.
    EXPECT_EQ(r.index(), 1u) << "closed: " << std::get<0>(r).to_string();
  });
}

TEST(Liveness, PeerThatOpensNoStreamIsDropped) {
  Loop loop;
  auto sopts = server_options();
  sopts.first_stream_timeout = 500ms;
  auto server = Endpoint::bind(loop.executor(), sopts);
  auto client = Endpoint::bind(loop.executor(), client_options());

  loop.run([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [conn, served] = co_await (client.connect(server.addr(), alpn_client) && accept_one(server));
    const auto start = std::chrono::steady_clock::now();
    try {
      co_await served.accept_bi();
      ADD_FAILURE() << "accept_bi returned without a stream";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.one_line(), "connection lost: connection failed: no stream opened in time");
    }
    // Well under the default idle timeout of 10 s, which therefore cannot be what ended the
    // connection.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // The dialer is told as well, and as a transport error, not as an application close with a
    // code.
    CloseInfo seen = co_await conn.closed();
    EXPECT_TRUE(seen.by_peer);
    EXPECT_EQ(seen.kind, CloseInfo::Kind::Transport);
  });
}

// The forked peers learn or tell an endpoint's address through a pipe, as
// "<id> <socket address>".
void send_addr_line(int fd, const Endpoint& e) {
  // At most 64 digits, a space and a short address, so the line fits the 256 bytes that the reader
  // offers and goes through the pipe in one piece.
  const std::string line = endpoint_id_to_string(e.id()) + " " + base::socket_addr_to_string(e.local_address());
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw base::os_error("pipe write");
  ::close(fd);
}

std::optional<EndpointAddr> read_addr_line(int fd) {
  std::string line(256, '\0');
  // Blocks until the other process has written. If that process died first, its end of the pipe is
  // closed, the read returns 0 and the caller gets nullopt.
  const ssize_t n = ::read(fd, line.data(), line.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  line.resize(static_cast<size_t>(n));
  // Without a space, npos + 1 wraps to 0 and both parsers are given the whole line. Either one
  // failing yields nullopt.
  const auto space = line.find(' ');
  auto id = parse_endpoint_id(line.substr(0, space));
  auto where = base::parse_socket_addr(line.substr(space + 1));
  if (!id || !where) return std::nullopt;
  EndpointAddr addr;
  addr.id = *id;
  addr.direct_addresses.insert(*where);
  return addr;
}

// A child process running `body` with one end of a pipe (the reading end
// when `child_reads`); the test keeps the other end in `fd`. The child is
// killed and reaped when the test ends.
struct ForkedPeer {
  pid_t pid = -1;
  // Not closed by the destructor: send_addr_line and read_addr_line close the descriptor they are
  // given.
  int fd = -1;
  // The tests construct this before their own Loop and endpoint, so the child inherits neither and
  // the body builds its own.
  ForkedPeer(bool child_reads, void (*body)(int)) {
    int fds[2];
    if (::pipe(fds) != 0) throw base::os_error("pipe");
    pid = ::fork();
    if (pid < 0) throw base::os_error("fork");
    const int child_end = child_reads ? fds[0] : fds[1];
    const int our_end = child_reads ? fds[1] : fds[0];
    // Each process closes the end it does not use. A write end left open in the reader would keep
    // it from ever seeing the end of the pipe. The child leaves through _exit, so it never returns
    // into the test runner it was copied from.
    if (pid == 0) {
      ::close(our_end);
      body(child_end);
      _exit(0);
    }
    ::close(child_end);
    fd = our_end;
  }
  // SIGKILL also ends a process that is stopped. A child the test has killed already stays a
  // zombie until the waitpid here, so its pid is still its own.
  ~ForkedPeer() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// A peer process that connects, opens a stream, writes one byte and then
// holds the connection; the test stops it with SIGSTOP.
[[noreturn]] void run_stoppable_peer(int fd) {
  auto addr = read_addr_line(fd);
  if (!addr) _exit(3);
  asio::io_context io;
  auto client = Endpoint::bind(io.get_executor(), client_options());
  // The completion handler exits with 4 however the coroutine ended, which differs from 3 for an
  // unreadable address.
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto conn = co_await client.connect(*addr, alpn_client);
    auto st = co_await conn.open_bi();
    co_await st.send.write_all(std::string_view("x"));
    // Keeps the connection and the stream in scope; returning here would drop them and close the
    // connection, and the test needs silence instead.
    co_await conn.closed();
  }, [](std::exception_ptr) { _exit(4); });
  io.run();
  _exit(0);
}

TEST(Liveness, StoppedPeerIsForgottenAfterTheIdleTimeout) {
  ForkedPeer peer(true, run_stoppable_peer);
  const pid_t child = peer.pid;
  Loop loop;
  auto server = Endpoint::bind(loop.executor(), server_options());
  send_addr_line(peer.fd, server);

  loop.run([&]() -> awaitable<void> {
    auto served = co_await accept_one(server);
    auto st = co_await served.accept_bi();
    uint8_t b = 0;
    // Once the byte is here, the connection and the stream are known to work before the peer is
    // stopped.
    EXPECT_EQ(co_await st.recv.read_some(std::span(&b, 1)), 1u);
    ::kill(child, SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    CloseInfo seen = co_await served.closed();
    const auto took = std::chrono::steady_clock::now() - stopped;
    // A stopped process keeps its socket but sends nothing, not even a close, so the idle timer is
    // what must end the connection.
    EXPECT_EQ(seen.kind, CloseInfo::Kind::TimedOut);
    // The idle timer restarts with our own keep-alive ping, so the peer is
    // gone between one idle timeout and that plus one keep-alive interval.
    // 10 s + 4 s, and two seconds for a loaded machine.
    EXPECT_GE(took, 9s);
    EXPECT_LE(took, 16s);
  }, 40s);
}

// A server process that takes one connection and then only holds it; the
// test kills it, so the dialer hears nothing more from its peer.
[[noreturn]] void run_vanishing_server(int fd) {
  asio::io_context io;
  auto server = Endpoint::bind(io.get_executor(), server_options());
  // Sent after the bind, when the port is known and the socket can already receive the dial.
  send_addr_line(fd, server);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto served = co_await accept_one(server);
    co_await served.closed();
  }, [](std::exception_ptr) { _exit(4); });
  io.run();
  _exit(0);
}

TEST(Liveness, ADialerWhosePeerVanishedEndsAtTheIdleTimeout) {
  ForkedPeer peer(false, run_vanishing_server);
  const pid_t child = peer.pid;
  auto got = read_addr_line(peer.fd);
  ASSERT_TRUE(got);
  const EndpointAddr addr = *got;

  Loop loop;
  auto copts = client_options();
  // Only the dialer's timeout is shortened; the child keeps the default of 10 s.
  copts.idle_timeout = 1000ms;
  copts.keep_alive = 300ms;
  auto client = Endpoint::bind(loop.executor(), copts);
  loop.run([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto conn = co_await client.connect(addr, alpn_client);
    auto st = co_await conn.open_bi();
    // write_all only queues, so this byte may still be unacknowledged when the server is killed.
    // Sending it again must not keep the connection alive either.
    co_await st.send.write_all(std::string_view("x"));
    ::kill(child, SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    auto r = co_await (conn.closed() || sleep_for(10s));
    if (r.index() != 0) {
      ADD_FAILURE() << "the dialer never gave up on its vanished peer";
      co_return;
    }
    // The timer counts from the last packet received, which can be one keep-alive interval older
    // than the kill: 1000 ms - 300 ms = 700 ms for the lower bound.
    const auto took = std::chrono::steady_clock::now() - killed;
    EXPECT_EQ(std::get<0>(r).kind, CloseInfo::Kind::TimedOut) << std::get<0>(r).to_string();
    // The lower of the two idle timeouts holds; keep-alives that go
    // unanswered do not stretch it.
    EXPECT_GE(took, 700ms);
    EXPECT_LE(took, 3s);
  }, 30s);
}

TEST(Foreign, QuicClientWithoutOurIdentityIsRefusedAndTheEndpointCarriesOn) {
  const char* gtlsclient = "/usr/bin/gtlsclient";
  if (::access(gtlsclient, X_OK) != 0) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
  Loop loop;
  auto server = Endpoint::bind(loop.executor(), server_options());
  auto client = Endpoint::bind(loop.executor(), client_options());
  const std::string port = std::to_string(server.local_address().port());

  posix_spawn_file_actions_t actions;
  // Sends the output of the foreign client to /dev/null, which keeps it out of the test's own.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {gtlsclient, "--exit-on-all-streams-close", "127.0.0.1", port,
                                   "https://127.0.0.1/"};
  // Points into the strings of args, so args must not change or go away before the spawn. The list
  // has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, gtlsclient, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  struct Reap {
    pid_t pid;
    ~Reap() {
      // A pid of -1 disarms the guard. The check is essential, because kill with -1 would signal
      // every process this user may signal.
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap{pid};

  loop.run([&]() -> awaitable<void> {
    // Our own client has not dialled yet, so the first incoming connection is the foreign one.
    auto in = co_await server.accept();
    EXPECT_TRUE(in.has_value());
    try {
      co_await in->complete();
      ADD_FAILURE() << "a foreign client completed the handshake";
    } catch (const base::Error& e) {
      EXPECT_FALSE(e.one_line().empty());
    }
    using namespace asio::experimental::awaitable_operators;
    // The refusal must stay limited to that one connection: the same endpoint still has to take a
    // proper peer and carry its data.
    auto [conn, served] = co_await (client.connect(server.addr(), alpn_client) && accept_one(server));
    auto st = co_await conn.open_bi();
    co_await st.send.write_all(std::string_view("still here"));
    co_await st.send.finish();
    auto got = co_await served.accept_bi();
    EXPECT_EQ(co_await read_all(got.recv), "still here");
  });
  // The refused client gives up on its own.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(WIFEXITED(status)) << "gtlsclient did not end";
  if (WIFEXITED(status)) reap.pid = -1;
}

TEST(Directory, DialByIdAloneFindsAPublishedEndpoint) {
  // The process id keeps simultaneous runs apart. The directory is removed first as well, in case
  // an earlier run with the same id left one behind.
  const auto dir = std::filesystem::temp_directory_path() / ("p2p-dir-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  Loop loop;
  auto sopts = server_options();
  sopts.publish = true;
  sopts.directory = dir;
  auto server = Endpoint::bind(loop.executor(), sopts);
  auto copts = client_options();
  // The client only looks up ids here; it does not publish its own. Both sides must name the same
  // directory for the dial to work.
  copts.directory = dir;
  auto client = Endpoint::bind(loop.executor(), copts);
  const auto entry = dir / endpoint_id_to_string(server.id());
  // The entry is named after the id in text and must exist as soon as bind has returned.
  EXPECT_TRUE(std::filesystem::exists(entry));
  // The mask keeps the nine permission bits and drops the special ones; what is left must be
  // access for the owner alone.
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

  loop.run([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // Has no direct addresses, which is what sends connect to the directory.
    EndpointAddr bare;
    bare.id = server.id();
    auto [conn, served] = co_await (client.connect(bare, alpn_ssh) && accept_one(server));
    EXPECT_EQ(conn.remote_id(), server.id());

    EndpointAddr unknown;
    unknown.id = public_key_of(random_secret_key());
    try {
      co_await client.connect(unknown, alpn_ssh);
      ADD_FAILURE() << "dialled an id nobody published";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.one_line(), "no address known for endpoint " + endpoint_id_to_string(unknown.id));
    }
    co_await server.close();
    // Closing withdraws the entry, so a later dial by id does not find an endpoint that has gone.
    EXPECT_FALSE(std::filesystem::exists(entry));
    CloseInfo seen = co_await conn.closed();
    EXPECT_TRUE(seen.by_peer);
  });
  std::filesystem::remove_all(dir);
}

TEST(Directory, AnUnusableDirectoryDoesNotKeepTheEndpointDown) {
  // An ordinary file is created at this path, so the endpoint cannot use it as a directory. The
  // bind must still succeed.
  const auto path = std::filesystem::temp_directory_path() / ("p2p-notadir-" + std::to_string(::getpid()));
  { std::ofstream(path) << "squatted"; }
  Loop loop;
  auto opts = server_options();
  opts.publish = true;
  opts.directory = path;
  auto server = Endpoint::bind(loop.executor(), opts);
  auto client = Endpoint::bind(loop.executor(), client_options());
  loop.run([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // The address is taken from the endpoint itself, so this dial does not need the directory.
    auto addr = server.addr();
    auto [conn, served] = co_await (client.connect(addr, alpn_client) && accept_one(server));
    EXPECT_EQ(conn.remote_id(), server.id());
  });
  std::filesystem::remove(path);
}

TEST(Streams, StoppingOneHalfLeavesTheOtherAndThePeersWritesFail) {
  Loop loop;
  auto server = Endpoint::bind(loop.executor(), server_options());
  auto client = Endpoint::bind(loop.executor(), client_options());

  loop.run([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto addr = server.addr();
    auto [conn, served] = co_await (client.connect(addr, alpn_client) && accept_one(server));
    auto mine = co_await conn.open_bi();
    co_await mine.send.write_all(std::string_view("hello"));
    auto theirs = co_await served.accept_bi();
    // We stop reading; our sending half carries on.
    mine.recv.stop(3);
    co_await mine.send.write_all(std::string_view(" world"));
    co_await mine.send.finish();
    // Both pieces and the end arrive, which shows that stopping the receiving half did not disturb
    // the sending one.
    EXPECT_EQ(co_await read_all(theirs.recv), "hello world");
    // The peer writing into the stopped half is told so.
    std::vector<uint8_t> block(1 << 20, 1);
    // The first writes may be accepted before the stop takes effect, so the loop keeps offering
    // data. 64 MiB is far beyond the 2 MiB window and the 2 MiB budget of the stream.
    try {
      for (int i = 0; i < 64; ++i) co_await theirs.send.write_all(block);
      ADD_FAILURE() << "64 MiB went into a stream nobody reads";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.one_line(), "stream is closed for writing");
    }
  });
}

}  // namespace
}  // namespace p2p
