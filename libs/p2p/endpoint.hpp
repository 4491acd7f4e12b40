#pragma once
// The peer-to-peer QUIC endpoint: QUIC (ngtcp2) over one UDP socket, TLS 1.3
// (GnuTLS) with an Ed25519 identity on both sides. The endpoint id is the
// 32-byte public key; the dialer pins the server's key to the id it dialled
// and the server learns the client's id from the client's certificate.
//
// There are no relays and no NAT traversal here: relay URLs are carried in
// addresses but never dialled, dialling uses the direct addresses, and an id
// without addresses is looked up among the endpoints that publish their
// address in a per-user directory on this machine.
//
// Every handle may be used from any executor and thread; the QUIC state of
// an endpoint lives on one strand and each operation hops onto it.
#include <utility>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/endpoint_addr.hpp"

namespace p2p {

using base::EndpointAddr;
using base::EndpointId;
using base::SocketAddr;
using base::SecretKey;

// Application protocols (ALPN).
inline constexpr std::string_view alpn_client = "ferrowlight/0";
inline constexpr std::string_view alpn_ssh = "ferrowlight-ssh/0";

// The transport's name in texts ("... via QUIC").
inline constexpr std::string_view transport_name = "QUIC";

// Application close codes and reasons of the daemon's connections.
inline constexpr uint64_t close_ok = 0;
inline constexpr uint64_t close_rejected = 1;
inline constexpr std::string_view reason_bye = "bye";
inline constexpr std::string_view reason_upgrading = "upgrading";
inline constexpr std::string_view reason_rejected_prefix = "rejected: ";
inline constexpr std::string_view reason_done = "done";

inline constexpr std::chrono::milliseconds idle_deadline{10'000};
inline constexpr std::chrono::milliseconds keep_alive_interval{4'000};
// Shorter than the idle timeout: a half-open handshake holds a slot of the
// server's, and a real one takes a few round trips.
inline constexpr std::chrono::milliseconds handshake_deadline{5'000};

// Endpoint ids in text: 64 lower-case hexadecimal digits of the public key.
std::string endpoint_id_to_string(const EndpointId& id);
// Accepts exactly 64 hexadecimal digits (either case) that name a point on
// the curve; `why` gets a short reason on failure.
std::optional<EndpointId> parse_endpoint_id(std::string_view text, std::string* why = nullptr);
// The public key of an Ed25519 secret (seed).
EndpointId public_key_of(const SecretKey& secret);
SecretKey random_secret_key();

// The per-user directory where endpoints publish their addresses for
// dialling by id alone: $XDG_RUNTIME_DIR/ferrowlight-endpoints when that is
// set, else /tmp/ferrowlight-endpoints-<uid>.
std::filesystem::path default_directory();

struct EndpointOptions {
  SecretKey secret{};
  // Protocols accepted from dialling peers, in order of preference. An
  // endpoint with none refuses every incoming connection.
  std::vector<std::string> alpns;
  SocketAddr bind_addr{boost::asio::ip::address_v4::any(), 0};
  std::chrono::milliseconds idle_timeout = idle_deadline;
  std::chrono::milliseconds keep_alive = keep_alive_interval;
  // An accepted connection whose peer opens no stream within this time is
  // closed, so a quiet peer cannot hold it open with keep-alives alone.
  std::chrono::milliseconds first_stream_timeout = idle_deadline;
  // Kept in addr(); never dialled.
  std::vector<std::string> relay_urls;
  // Write addr() into the directory while bound, so `connect` by id finds it.
  // A directory that is not a private one of ours is left alone (logged).
  bool publish = false;
  std::optional<std::filesystem::path> directory;  // default_directory() when absent
  // Streams a peer may have open at once on one connection.
  uint64_t max_concurrent_bidi_streams = 100;
  // Receive windows; the sender is held back by them.
  uint64_t stream_receive_window = 2 << 20;
  uint64_t connection_receive_window = 16 << 20;
  // Bytes one sending stream buffers (unsent and unacknowledged) before a
  // write waits.
  size_t stream_send_budget = 2 << 20;
  // A handshake not done by then is given up, on either side.
  std::chrono::milliseconds handshake_timeout = handshake_deadline;
  // Connections still in their handshake; further new peers are ignored.
  size_t max_pending_handshakes = 64;
  // With this many handshakes pending, a new peer must first show that it
  // receives at its address (a Retry round trip) before it costs us state,
  // so forged sources cannot fill the slots.
  size_t retry_threshold = 16;
  // Pending handshakes one source (an IPv4 address, an IPv6 /64) may hold:
  // this many unproven (more get a Retry) and this many proven (more are
  // ignored).
  size_t max_pending_per_source = 8;
  size_t max_connections = 1024;
};

// How a connection ended.
struct CloseInfo {
  enum class Kind {
    Application,  // an application close, by the peer or by us
    Transport,    // a transport or handshake error
    TimedOut,     // idle timeout: the peer went silent
    EndpointClosed,
  };
  Kind kind = Kind::Application;
  bool by_peer = false;
  uint64_t code = 0;
  std::string reason;

  // "closed by peer: 1 \"rejected: x\"", "timed out", ...
  std::string to_string() const;
};

namespace detail {
struct EndpointCore;
struct ConnState;
struct StreamState;
struct ConnRef;
struct EndpointRef;
struct IncomingRef;
struct SendRef;
struct RecvRef;
}  // namespace detail

// The sending half of a bidirectional stream. Dropping it unfinished
// finishes it.
class SendStream {
 public:
  SendStream() = default;
  explicit SendStream(std::shared_ptr<detail::SendRef> ref) : ref_(std::move(ref)) {}

  // Queues all of `data`; waits while the stream's send budget is full.
  boost::asio::awaitable<void> write_all(std::span<const uint8_t> data);
  boost::asio::awaitable<void> write_all(std::string_view data);
  // Ends the stream after what was written (FIN).
  boost::asio::awaitable<void> finish();
  // Abandons the stream: the peer's reads fail with `code`.
  void reset(uint64_t code);
  int64_t id() const;
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  std::shared_ptr<detail::SendRef> ref_;
};

// The receiving half. Dropping it before the end asks the peer to stop.
class RecvStream {
 public:
  RecvStream() = default;
  explicit RecvStream(std::shared_ptr<detail::RecvRef> ref) : ref_(std::move(ref)) {}

  // Up to buf.size() bytes; 0 at the end of the stream. Fails when the
  // peer reset the stream or the connection is gone.
  boost::asio::awaitable<size_t> read_some(std::span<uint8_t> buf);
  // Tells the peer to stop sending (STOP_SENDING with `code`).
  void stop(uint64_t code);
  int64_t id() const;
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  std::shared_ptr<detail::RecvRef> ref_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// A handle on an established connection. Copies share the connection and
// compare equal; the connection is closed (code 0, no reason) when the last
// handle and the last of its streams are gone.
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<detail::ConnRef> ref) : ref_(std::move(ref)) {}

  boost::asio::awaitable<BiStream> open_bi();
  // The next stream the peer opened; fails once the connection is gone.
  boost::asio::awaitable<BiStream> accept_bi();
  // Application close; the peer sees `code` and `reason` (UTF-8).
  void close(uint64_t code, std::string_view reason);
  // Waits until the connection has ended, however it ended.
  boost::asio::awaitable<CloseInfo> closed();

  const EndpointId& remote_id() const;
  const std::string& alpn() const;
  SocketAddr remote_address() const;

  bool operator==(const Connection& other) const;
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  std::shared_ptr<detail::ConnRef> ref_;
};

// What a peer's handshakes and repeated warnings are charged to, as text:
// its IPv4 address, or its IPv6 /64.
std::string source_text(const SocketAddr& remote);

// A connection a peer started that has not finished its handshake yet.
// Dropping it refuses the connection.
class Incoming {
 public:
  Incoming() = default;
  explicit Incoming(std::shared_ptr<detail::IncomingRef> ref) : ref_(std::move(ref)) {}

  // Waits for the handshake; fails with the reason it did not complete.
  boost::asio::awaitable<Connection> complete();
  SocketAddr remote_address() const;

 private:
  std::shared_ptr<detail::IncomingRef> ref_;
};

class Endpoint {
 public:
  Endpoint() = default;

  // Binds the UDP socket; the endpoint is online when this returns.
  static Endpoint bind(const boost::asio::any_io_executor& ex, EndpointOptions options);

  const EndpointId& id() const;
  // The id, the relay URLs given and the direct addresses it is reachable at.
  EndpointAddr addr() const;
  SocketAddr local_address() const;

  // The next incoming connection; nullopt once the endpoint is closed.
  boost::asio::awaitable<std::optional<Incoming>> accept();
  // Dials `addr` (its direct addresses in order, or the directory's entry
  // for its id when it has none) and completes the handshake, with the
  // peer's key pinned to addr.id.
  boost::asio::awaitable<Connection> connect(EndpointAddr addr, std::string_view alpn);
  // Closes every connection (code 0, no reason), stops accepting, withdraws
  // the published address and closes the socket.
  boost::asio::awaitable<void> close();
  bool is_closed() const;

  explicit operator bool() const { return ref_ != nullptr; }

 private:
  std::shared_ptr<detail::EndpointRef> ref_;
};

// Loads the TLS library now instead of at the first bind, for a caller
// that has other work to do meanwhile. Safe from any thread, any number of
// times.
void preload_tls();

}  // namespace p2p
