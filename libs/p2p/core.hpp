#pragma once
// Inside the endpoint: the QUIC state that lives on the endpoint's strand.
// Nothing here is touched from any other executor; the public handles hop
// onto the strand (on_strand) or post to it.
#include <utility>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "base/crypto.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/tls.hpp"

namespace p2p::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

inline constexpr const char* log_target_name = "ferrowlight_p2p::endpoint";
// Our connection ids are all this long, so short headers can be parsed.
inline constexpr size_t cid_len = 18;
inline constexpr size_t max_packet = 1500;

ngtcp2_tstamp now_ts();

inline uint64_t ns(std::chrono::nanoseconds d) { return static_cast<uint64_t>(d.count()); }

// What a pending handshake is charged to: the IPv4 address, or the IPv6 /64
// (one host commonly has a whole /64 to send from).
asio::ip::address source_of(const SocketAddr& remote);

// Runs `f` (returning an awaitable) on the strand and resumes the caller on
// its own executor; cancellation of the caller reaches `f`.
template <class F>
auto on_strand(const Strand& strand, F f) {
  return asio::co_spawn(strand, std::move(f), asio::use_awaitable);
}

// Wakes every coroutine waiting on it. Single-threaded (strand) use only:
// waiters check their condition, then wait, with nothing in between.
class Event {
 public:
  explicit Event(const Strand& strand) : timer_(strand) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  void notify() { timer_.cancel(); }
  // Returns after the next notify(); throws when the caller was cancelled.
  asio::awaitable<void> wait();

 private:
  asio::steady_timer timer_;
};

struct Chunk {
  uint64_t start = 0;  // stream offset of data[0]
  std::vector<uint8_t> data;
};

struct StreamState {
  explicit StreamState(int64_t id) : id(id) {}
  int64_t id;

  // Sending. Bytes stay here until acknowledged: ngtcp2 keeps pointers into
  // them for retransmission.
  std::deque<Chunk> chunks;
  uint64_t acked = 0;  // acknowledged prefix
  uint64_t sent = 0;   // handed to ngtcp2
  uint64_t end = 0;    // written by the application
  bool fin_requested = false;
  bool fin_sent = false;
  bool send_closed = false;  // reset by us, stopped by the peer, or closed
  std::optional<uint64_t> stop_code;
  bool in_ready = false;
  bool blocked = false;  // stream flow control; cleared by extend_max_stream_data

  // Receiving, in order, within the window we advertised.
  std::deque<std::vector<uint8_t>> rbuf;
  size_t rpos = 0;  // consumed bytes of rbuf.front()
  size_t rsize = 0;
  bool eof = false;
  std::optional<uint64_t> reset_code;
  bool read_stopped = false;

  bool closed = false;  // ngtcp2 is done with it
};

struct EndpointCore;

struct ConnState : std::enable_shared_from_this<ConnState> {
  ConnState(EndpointCore* ep, bool is_server, SocketAddr remote);
  ~ConnState();
  ConnState(const ConnState&) = delete;
  ConnState& operator=(const ConnState&) = delete;

  EndpointCore* ep;
  const bool is_server;
  const SocketAddr remote;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref cref{};

  enum class Phase { Handshake, Established, Closing, Gone };
  Phase phase = Phase::Handshake;
  bool handshake_done = false;  // server: completed; client: confirmed
  std::optional<EndpointId> expected_id;  // dialled id (client)
  EndpointId remote_id{};
  std::string alpn;
  std::string failure;  // why the handshake failed, when we know better than TLS
  std::optional<CloseInfo> close_info;
  bool peer_verified = false;  // the certificate check ran and passed
  bool user_claimed = false;  // a Connection handle was made
  // Server side, while the handshake is pending: counted in the endpoint's
  // pending handshakes, under `source`.
  bool counted_pending = false;
  bool validated = false;  // the peer came back with our Retry token
  asio::ip::address source;
  uint64_t serial = 0;  // order of arrival among the endpoint's connections
  // Datagram bytes from the peer and to it, for the limit on what an
  // address that has not proven itself can make us send.
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;

  std::set<std::string> cids;  // keys of ep->by_cid that name us
  std::map<int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> ready;
  std::deque<std::shared_ptr<StreamState>> accept_queue;
  bool peer_opened_stream = false;

  Event event;
  asio::steady_timer expiry_timer;
  asio::steady_timer linger_timer;
  asio::steady_timer stream_wait_timer;
  std::vector<uint8_t> close_packet;
  ngtcp2_tstamp armed_at = 0;
  bool dirty = false;
  bool flush_posted = false;

  // Ngtcp2 glue.
  // `odcid` is the client's first destination id when it came back from a
  // Retry with a token that holds it.
  void init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, const ngtcp2_cid* odcid);
  void init_client(const ngtcp2_path& path, std::string_view alpn, const EndpointId& expected);
  void read_packet(const ngtcp2_path& path, const uint8_t* data, size_t len);
  void flush();
  void pace(ngtcp2_tstamp ts);
  void schedule_flush();
  void arm_timer();
  void on_expiry();
  void arm_stream_wait();
  void account(StreamState& s, ngtcp2_ssize datalen, uint32_t flags);
  void linger(ngtcp2_duration d);

  // Ending. close_local sends one CONNECTION_CLOSE and lingers briefly so a
  // peer whose packet crossed ours gets it again; destroy drops everything.
  void close_local(const ngtcp2_connection_close_error& ccerr, CloseInfo info);
  void close_app(uint64_t code, std::string_view reason);
  void on_fatal(int liberr);
  void on_peer_closed();
  void destroy(CloseInfo info);
  void set_closed(CloseInfo info);
  void end_pending();
  bool open() const { return phase == Phase::Handshake || phase == Phase::Established; }
  std::string lost_text() const;
  std::string handshake_error() const;

  std::shared_ptr<StreamState> stream(int64_t id);
  void mark_ready(const std::shared_ptr<StreamState>& s);
  void add_credit(int64_t id, size_t n);
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(const asio::any_io_executor& ex, EndpointOptions options);
  ~EndpointCore();

  Strand strand;
  EndpointOptions opts;
  Identity identity;
  EndpointId id{};
  EndpointAddr address;
  asio::ip::udp::socket socket;
  SocketAddr local;
  ngtcp2_sockaddr_union local_sa{};
  socklen_t local_salen = 0;

  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid;
  std::set<std::shared_ptr<ConnState>> conns;
  std::deque<std::shared_ptr<ConnState>> incoming;
  size_t pending_handshakes = 0;
  struct SourceLoad {
    size_t unvalidated = 0;
    size_t validated = 0;
  };
  std::map<asio::ip::address, SourceLoad> pending_by_source;
  uint64_t next_serial = 1;
  // Keys the Retry tokens; new with every endpoint.
  std::array<uint8_t, 32> retry_secret{};
  Event incoming_event;
  std::atomic<bool> closed{false};
  std::vector<std::shared_ptr<ConnState>> dirty;
  std::optional<std::filesystem::path> published;
  std::string published_text;

  void start();
  asio::awaitable<void> receive_loop();
  void handle_datagram(const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen);
  void accept_new(const uint8_t* data, size_t len, const ngtcp2_path& path);
  void send_retry(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path);
  void send_invalid_token(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path);
  bool make_room_for(const asio::ip::address& source);
  void count_pending(ConnState& c);
  void release_pending(ConnState& c);
  void flush_dirty();
  void send_packet(const uint8_t* data, size_t len, const ngtcp2_addr& to);
  // Packets of `segment` bytes each (the last may be shorter), laid end to
  // end: one system call where the kernel segments UDP itself.
  void send_packets(const uint8_t* data, size_t len, size_t segment, const ngtcp2_addr& to);
  bool segmentation = true;  // until the kernel refuses it once
  // Where a flush lays its packets out, shared: every flush runs on the strand.
  std::vector<uint8_t> batch;
  void forget(ConnState& c);
  void shutdown();
  ngtcp2_path path_to(const ngtcp2_sockaddr_union& remote, socklen_t len);
  asio::awaitable<Connection> dial_one(SocketAddr where, std::string alpn, EndpointId expected);
};

// The user-facing references. Their destructors tell the strand that a
// user let go.
struct EndpointRef {
  std::shared_ptr<EndpointCore> core;
  ~EndpointRef();
};

struct ConnRef {
  std::shared_ptr<EndpointCore> core;
  std::shared_ptr<ConnState> state;
  EndpointId remote_id{};
  std::string alpn;
  SocketAddr remote;
  ~ConnRef();
};

struct IncomingRef {
  std::shared_ptr<EndpointCore> core;
  std::shared_ptr<ConnState> state;
  ~IncomingRef();
};

struct SendRef {
  std::shared_ptr<ConnRef> conn;
  std::shared_ptr<StreamState> stream;
  ~SendRef();
};

struct RecvRef {
  std::shared_ptr<ConnRef> conn;
  std::shared_ptr<StreamState> stream;
  ~RecvRef();
};

BiStream make_bi(const std::shared_ptr<ConnRef>& conn, const std::shared_ptr<StreamState>& s);
std::string cid_key(const uint8_t* data, size_t len);
using base::random_bytes;

}  // namespace p2p::detail
