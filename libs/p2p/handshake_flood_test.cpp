// Forged handshakes against the endpoint: real Initial packets from many
// source addresses whose senders never finish, while real dialers try to
// get through.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/endpoint_addr.hpp"
#include "base/error.hpp"
#include "base/sleep.hpp"
#include "p2p/core.hpp"
#include "p2p/daemon_endpoint.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/test_util.hpp"

namespace p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;
using testing::Loop;

SocketAddr loopback(uint16_t host, uint16_t port = 0) {
  return SocketAddr(asio::ip::address_v4({127, 0, static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)}), port);
}

// Handshakes that a sender starts and never finishes: for each, the first
// Initial of a real dialer (ngtcp2 and GnuTLS build it, ClientHello and
// all), sent from this forger's own socket. The server's answer says what
// the handshake cost it: a Retry nothing, its own Initial a half-open slot.
class Forger {
 public:
  // `answer_retry`: the sender does receive at its address, so it comes
  // back with the Retry's token, and then goes silent all the same.
  // `token`: put into every first Initial, as a client would a token it
  // was given before.
  Forger(const SocketAddr& source, const SocketAddr& server, bool answer_retry, std::vector<uint8_t> token = {})
      : server_(server), answer_retry_(answer_retry), token_(std::move(token)) {
    gnutls_certificate_allocate_credentials(&cred_);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw base::os_error("socket");
    if (::bind(fd_, source.data(), static_cast<socklen_t>(source.size())) != 0) throw base::os_error("bind");
    local_.resize(sizeof(sockaddr_in));
    socklen_t len = static_cast<socklen_t>(local_.capacity());
    ::getsockname(fd_, local_.data(), &len);
    local_.resize(len);
  }
  ~Forger() {
    for (auto& [key, h] : handshakes_) {
      ngtcp2_conn_del(h->conn);
      gnutls_deinit(h->tls);
    }
    gnutls_certificate_free_credentials(cred_);
    ::close(fd_);
  }
  Forger(const Forger&) = delete;
  Forger& operator=(const Forger&) = delete;

  // Starts one more forged handshake.
  void send() {
    auto h = std::make_unique<Handshake>();
    h->cref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Handshake*>(ref->user_data)->conn; };
    h->cref.user_data = h.get();
    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = scid.datalen = detail::cid_len;
    detail::random_bytes(dcid.data, dcid.datalen);
    detail::random_bytes(scid.data, scid.datalen);
    ngtcp2_settings st;
    ngtcp2_settings_default(&st);
    st.initial_ts = detail::now_ts();
    if (!token_.empty()) st.token = ngtcp2_vec{token_.data(), token_.size()};
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { detail::random_bytes(dest, len); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
      detail::random_bytes(cid->data, cidlen);
      cid->datalen = cidlen;
      detail::random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    auto path = path_of();
    if (ngtcp2_conn_client_new(&h->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &params, nullptr,
                               h.get()) != 0)
      throw base::Error("ngtcp2_conn_client_new");
    // A ClientHello as ours look; no certificate, none is ever asked for.
    gnutls_init(&h->tls, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
    gnutls_priority_set_direct(h->tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
    ngtcp2_crypto_gnutls_configure_client_session(h->tls);
    gnutls_credentials_set(h->tls, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn_client.data())),
                        static_cast<unsigned>(alpn_client.size())};
    gnutls_alpn_set_protocols(h->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    gnutls_session_set_ptr(h->tls, &h->cref);
    ngtcp2_conn_set_tls_native_handle(h->conn, h->tls);
    auto* conn = h->conn;
    handshakes_[detail::cid_key(scid.data, scid.datalen)] = std::move(h);
    write(conn);
  }

  // Takes in whatever the server sent, without waiting.
  void receive() {
    uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      bytes_in_ += static_cast<size_t>(n);
      ngtcp2_version_cid vc;
      if (ngtcp2_pkt_decode_version_cid(&vc, buf, static_cast<size_t>(n), detail::cid_len) != 0) continue;
      const std::string key = detail::cid_key(vc.dcid, vc.dcidlen);
      auto it = handshakes_.find(key);
      if (it == handshakes_.end()) continue;
      // Version 1 long header, packet type 3.
      const bool retry = (buf[0] & 0x80) && ((buf[0] >> 4) & 0x03) == 0x03;
      if (!retry) {
        // With a token of its own, the answer may be a close: read it then.
        auto path = path_of();
        ngtcp2_pkt_info pi{};
        if (!token_.empty() &&
            ngtcp2_conn_read_pkt(it->second->conn, &path, &pi, buf, static_cast<size_t>(n), detail::now_ts()) ==
                NGTCP2_ERR_DRAINING) {
          ngtcp2_connection_close_error ccerr;
          ngtcp2_conn_get_connection_close_error(it->second->conn, &ccerr);
          close_codes_.push_back(ccerr.error_code);
          continue;
        }
        // Else the server built a connection for it.
        held_.insert(key);
        continue;
      }
      ++retries_;
      if (!answer_retry_) continue;
      auto path = path_of();
      ngtcp2_pkt_info pi{};
      if (ngtcp2_conn_read_pkt(it->second->conn, &path, &pi, buf, static_cast<size_t>(n), detail::now_ts()) == 0)
        write(it->second->conn);
    }
  }

  // Waits up to `d` for packets, taking them in.
  void receive_for(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
      receive();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  size_t retries() const { return retries_; }
  // Datagram bytes this forger sent and the server sent back.
  size_t bytes_out() const { return bytes_out_; }
  size_t bytes_in() const { return bytes_in_; }
  // Forged handshakes the server answered with a connection of its own.
  size_t held() const { return held_.size(); }
  // Transport error codes of the closes the server sent (looked for only
  // with a given token).
  const std::vector<uint64_t>& close_codes() const { return close_codes_; }

 private:
  struct Handshake {
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref cref{};
  };

  ngtcp2_path path_of() {
    return ngtcp2_path{{local_.data(), static_cast<ngtcp2_socklen>(local_.size())},
                       {server_.data(), static_cast<ngtcp2_socklen>(server_.size())},
                       nullptr};
  }

  void write(ngtcp2_conn* conn) {
    uint8_t buf[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf, sizeof buf, detail::now_ts());
    if (n > 0) {
      ::sendto(fd_, buf, static_cast<size_t>(n), 0, server_.data(), static_cast<socklen_t>(server_.size()));
      bytes_out_ += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  SocketAddr local_;
  SocketAddr server_;
  bool answer_retry_;
  std::vector<uint8_t> token_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::map<std::string, std::unique_ptr<Handshake>> handshakes_;
  std::set<std::string> held_;
  size_t retries_ = 0;
  size_t bytes_out_ = 0;
  size_t bytes_in_ = 0;
  std::vector<uint64_t> close_codes_;
};

// Forgers sending forged handshakes in turn, `per_second` in all, on a
// thread of their own until stopped.
class Flood {
 public:
  Flood(std::vector<std::unique_ptr<Forger>> forgers, int per_second) : forgers_(std::move(forgers)) {
    thread_ = std::thread([this, per_second] {
      const auto gap = std::chrono::microseconds(1'000'000 / per_second);
      auto next = std::chrono::steady_clock::now();
      for (size_t i = 0; !stop_; ++i) {
        forgers_[i % forgers_.size()]->send();
        sent_.fetch_add(1);
        next += gap;
        while (!stop_ && std::chrono::steady_clock::now() < next) {
          for (auto& f : forgers_) f->receive();
          std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(1ms, next - std::chrono::steady_clock::now()));
        }
      }
    });
  }
  ~Flood() { stop(); }
  // Stops sending, and takes in the answers still on their way.
  void stop() {
    if (stop_.exchange(true)) return;
    thread_.join();
    const auto end = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < end) {
      for (auto& f : forgers_) f->receive();
      std::this_thread::sleep_for(5ms);
    }
  }
  size_t sent() const { return sent_.load(); }
  // After stop().
  size_t retries() const {
    size_t n = 0;
    for (auto& f : forgers_) n += f->retries();
    return n;
  }
  size_t held() const {
    size_t n = 0;
    for (auto& f : forgers_) n += f->held();
    return n;
  }

 private:
  std::vector<std::unique_ptr<Forger>> forgers_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

using base::sleep_for;

// Accepts like the daemon does: every incoming connection gets a task that
// completes its handshake; the completed ones are counted.
awaitable<void> serve(Endpoint& ep, std::shared_ptr<std::atomic<int>> completed) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto in = co_await ep.accept();
    if (!in) co_return;
    asio::co_spawn(ex, [in = std::move(*in), completed]() mutable -> awaitable<void> {
      try {
        auto conn = co_await in.complete();
        ++*completed;
        co_await conn.closed();
      } catch (const std::exception&) {
      }
    }, asio::detached);
  }
}

// The daemon's endpoint, on loopback and unpublished.
EndpointOptions daemon_options() {
  EndpointOptions o = daemon_endpoint_options(random_secret_key(), std::nullopt);
  o.bind_addr = loopback(1);
  o.publish = false;
  return o;
}

EndpointOptions flood_server_options() {
  EndpointOptions o = daemon_options();
  // So that no forged handshake expires while a test runs (the idle
  // timeout ends a silent handshake too) and what the forgers hold is an
  // exact count; the defaults otherwise.
  o.handshake_timeout = 60s;
  o.idle_timeout = 60s;
  return o;
}

EndpointOptions dialer_options() {
  EndpointOptions o;
  o.secret = random_secret_key();
  o.bind_addr = loopback(1);
  return o;
}

// Dials `n` times one after the other; each dial has `limit` to get through.
// Returns how many did.
awaitable<int> dial_through(Endpoint& dialer, const EndpointAddr& addr, int n, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  int through = 0;
  for (int i = 0; i < n; ++i) {
    try {
      auto r = co_await (dialer.connect(addr, alpn_client) || sleep_for(limit));
      if (r.index() == 0) ++through;
    } catch (const base::Error&) {
    }
  }
  co_return through;
}

TEST(HandshakeFlood, ForgedSourcesGetRetriesBeyondTheThresholdAndRealDialersGetThrough) {
  Loop loop;
  const auto opts = flood_server_options();
  auto server = Endpoint::bind(loop.executor(), opts);
  auto dialer = Endpoint::bind(loop.executor(), dialer_options());
  auto completed = std::make_shared<std::atomic<int>>(0);
  asio::co_spawn(loop.executor(), serve(server, completed), asio::detached);

  // Eight sources, none of which hears what the server sends it.
  std::vector<std::unique_ptr<Forger>> forgers;
  for (uint8_t i = 2; i < 10; ++i)
    forgers.push_back(std::make_unique<Forger>(loopback(i), server.local_address(), false));
  Flood flood(std::move(forgers), 200);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (flood.sent() < 2 * opts.max_pending_handshakes && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);

  const int through = loop.run([&]() -> awaitable<int> { co_return co_await dial_through(dialer, server.addr(), 10, 3s); });
  flood.stop();
  EXPECT_EQ(through, 10) << "real dialers were kept out by " << flood.sent() << " forged handshakes";
  EXPECT_EQ(completed->load(), through);
  // Forged handshakes took slots only up to the threshold; the rest were
  // answered with a Retry, which costs no state.
  EXPECT_EQ(flood.held(), opts.retry_threshold);
  EXPECT_EQ(flood.held() + flood.retries(), flood.sent());
}

TEST(HandshakeFlood, OneSourceHoldsOnlyItsShareEvenWhenItAnswersRetries) {
  Loop loop;
  const auto opts = flood_server_options();
  auto server = Endpoint::bind(loop.executor(), opts);
  auto dialer = Endpoint::bind(loop.executor(), dialer_options());
  auto completed = std::make_shared<std::atomic<int>>(0);
  asio::co_spawn(loop.executor(), serve(server, completed), asio::detached);

  // One address, two ports: a sender that does receive there and comes
  // back with every Retry's token, so its handshakes are address-validated.
  std::vector<std::unique_ptr<Forger>> forgers;
  for (int i = 0; i < 2; ++i)
    forgers.push_back(std::make_unique<Forger>(loopback(2), server.local_address(), true));
  Flood flood(std::move(forgers), 200);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (flood.sent() < 2 * opts.max_pending_handshakes && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);

  const int through = loop.run([&]() -> awaitable<int> { co_return co_await dial_through(dialer, server.addr(), 5, 3s); });
  flood.stop();
  EXPECT_EQ(through, 5) << "real dialers were kept out by " << flood.sent() << " handshakes from one source";
  // Below the threshold as many unproven ones as a source may hold, then
  // as many proven ones; nothing more.
  EXPECT_EQ(flood.held(), 2 * opts.max_pending_per_source);
  EXPECT_GE(flood.retries(), flood.sent() - opts.max_pending_per_source);
}

// Addresses that all answer Retries hold every pending slot, a few each or
// one each; a new peer still gets its Retry, and, proven, the place of the
// oldest unfinished handshake.
TEST(HandshakeFlood, SourcesThatAnswerRetriesGiveWayToNewPeers) {
  struct Case {
    int sources;
    int per_second;
  };
  const Case cases[] = {{16, 177}, {128, 250}, {256, 250}};
  for (const auto& c : cases) {
    Loop loop;
    const auto opts = flood_server_options();
    auto server = Endpoint::bind(loop.executor(), opts);
    auto dialer = Endpoint::bind(loop.executor(), dialer_options());
    auto completed = std::make_shared<std::atomic<int>>(0);
    asio::co_spawn(loop.executor(), serve(server, completed), asio::detached);

    std::vector<std::unique_ptr<Forger>> forgers;
    for (int i = 0; i < c.sources; ++i)
      forgers.push_back(std::make_unique<Forger>(loopback(static_cast<uint16_t>(2 + i)), server.local_address(), true));
    Flood flood(std::move(forgers), c.per_second);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (flood.sent() < 2 * opts.max_pending_handshakes && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);

    const int dials = 10;
    const int through =
        loop.run([&]() -> awaitable<int> { co_return co_await dial_through(dialer, server.addr(), dials, 3s); });
    flood.stop();
    EXPECT_GE(through * 10, dials * 9) << through << " of " << dials << " dialers got through " << flood.sent()
                                       << " handshakes from " << c.sources << " sources";
    EXPECT_EQ(completed->load(), through) << c.sources << " sources";
    EXPECT_LE(flood.held(), flood.sent());
  }
}

// A source that never shows it receives at its address gets less than three
// times the bytes it sent, however long the server keeps trying.
TEST(HandshakeFlood, AnUnprovenSourceGetsLessThanThreeTimesWhatItSent) {
  Loop loop;
  auto server = Endpoint::bind(loop.executor(), flood_server_options());
  Forger forger(loopback(2), server.local_address(), false);
  forger.send();
  // Long enough for the server's first flight and its repeats.
  forger.receive_for(5s);
  ASSERT_EQ(forger.held(), 1u);
  ASSERT_GT(forger.bytes_out(), 0u);
  const double ratio = double(forger.bytes_in()) / double(forger.bytes_out());
  EXPECT_LT(ratio, 3.0) << forger.bytes_in() << " bytes for " << forger.bytes_out();
  EXPECT_GT(forger.bytes_in(), 0u);
}

TEST(HandshakeFlood, DialersProveTheirAddressWhenEveryNewPeerGetsARetry) {
  Loop loop;
  auto opts = flood_server_options();
  opts.retry_threshold = 0;
  auto server = Endpoint::bind(loop.executor(), opts);
  auto dialer = Endpoint::bind(loop.executor(), dialer_options());
  loop.run([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto accept_one = [&]() -> awaitable<Connection> {
      auto in = co_await server.accept();
      if (!in) throw base::Error("endpoint closed");
      co_return co_await in->complete();
    };
    for (int i = 0; i < 3; ++i) {
      auto [conn, served] = co_await (dialer.connect(server.addr(), alpn_client) && accept_one());
      auto st = co_await conn.open_bi();
      co_await st.send.write_all(std::string_view("proven"));
      co_await st.send.finish();
      auto got = co_await served.accept_bi();
      std::vector<uint8_t> buf(64);
      const size_t n = co_await got.recv.read_some(buf);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), n), "proven");
    }
  });
  // A first Initial from a new source is answered with a Retry.
  Forger forger(loopback(2), server.local_address(), false);
  forger.send();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (forger.retries() == 0 && std::chrono::steady_clock::now() < deadline) forger.receive_for(50ms);
  EXPECT_EQ(forger.retries(), 1u);
  EXPECT_EQ(forger.held(), 0u);
}

TEST(HandshakeFlood, ATokenTheServerDidNotMakeIsRefusedAndHoldsNothing) {
  Loop loop;
  auto opts = flood_server_options();
  opts.retry_threshold = 0;
  auto server = Endpoint::bind(loop.executor(), opts);
  auto completed = std::make_shared<std::atomic<int>>(0);
  asio::co_spawn(loop.executor(), serve(server, completed), asio::detached);

  // In the form of our Retry tokens, but not made with this endpoint's key.
  std::vector<uint8_t> forged(NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN, 0x5a);
  forged[0] = NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  Forger forger(loopback(2), server.local_address(), false, forged);
  forger.send();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (forger.close_codes().empty() && std::chrono::steady_clock::now() < deadline) forger.receive_for(50ms);
  EXPECT_EQ(forger.close_codes(), std::vector<uint64_t>{NGTCP2_INVALID_TOKEN});
  EXPECT_EQ(forger.retries(), 0u);
  EXPECT_EQ(forger.held(), 0u);
}

TEST(HandshakeFlood, AHalfOpenHandshakeIsGivenUpAfterTheHandshakeTimeout) {
  Loop loop;
  auto server = Endpoint::bind(loop.executor(), daemon_options());
  Forger forger(loopback(2), server.local_address(), false);
  forger.send();
  const auto sent = std::chrono::steady_clock::now();
  const std::string why = loop.run([&]() -> awaitable<std::string> {
    auto in = co_await server.accept();
    if (!in) co_return "endpoint closed";
    try {
      co_await in->complete();
    } catch (const base::Error& e) {
      co_return e.one_line();
    }
    co_return "completed";
  });
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(why, "the handshake timed out");
  EXPECT_GE(took, 4500ms);
  // Well below the idle timeout, which held a forged slot before.
  EXPECT_LT(took, 7s);
  forger.receive();
  EXPECT_EQ(forger.held(), 1u);
}

TEST(HandshakeFlood, HandshakesAreChargedToTheIpv4AddressOrTheIpv6Slash64) {
  struct Case {
    const char* from;
    const char* charged;
  };
  const std::vector<Case> cases = {
      {"192.0.2.7:4433", "192.0.2.7"},
      {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:4433", "2001:db8:1:2::"},
      {"[2001:db8:1:2::1]:9", "2001:db8:1:2::"},
      {"[::ffff:192.0.2.7]:4433", "::ffff:192.0.2.7"},
  };
  for (const auto& c : cases) {
    auto from = base::parse_socket_addr(c.from);
    ASSERT_TRUE(from) << c.from;
    EXPECT_EQ(detail::source_of(*from).to_string(), c.charged) << c.from;
  }
}

}  // namespace
}  // namespace p2p
