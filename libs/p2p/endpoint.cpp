// The endpoint: its UDP socket and receive loop, the table of connection
// ids, accepting and dialling, and the public handles.
#include "p2p/endpoint.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/socket.hpp"
#include "base/syscall.hpp"
#include "p2p/core.hpp"
#include "p2p/directory.hpp"

namespace p2p {
namespace detail {
namespace {

// 4 MiB is asked for in each direction. The constructor ignores the result, so an endpoint with
// smaller buffers still comes up.
constexpr int socket_buffer = 4 << 20;
// The most datagrams receive_loop reads in one go before it flushes the replies and waits again,
// which lets other work on the strand run under steady traffic.
constexpr int read_batch = 128;
// A Retry token is used one round trip after it was made, or on the
// Initial's retransmissions shortly after.
constexpr std::chrono::seconds retry_token_lifetime{10};

// Copies the address into the form ngtcp2 and sendto take and returns its real length. The union
// is cleared first, so nothing stale follows a shorter IPv4 address.
socklen_t to_sockaddr(const SocketAddr& a, ngtcp2_sockaddr_union& out) {
  std::memset(&out, 0, sizeof out);
  std::memcpy(&out, a.data(), a.size());
  return static_cast<socklen_t>(a.size());
}

// An address too long for SocketAddr gives a default-constructed one rather than an overrun.
SocketAddr from_sockaddr(const sockaddr* sa, socklen_t len) {
  SocketAddr a;
  if (len <= a.capacity()) {
    std::memcpy(a.data(), sa, len);
    a.resize(len);
  }
  return a;
}

// Where a wildcard-bound endpoint can be reached: the addresses of the
// interfaces that are up, of the socket's family.
std::set<SocketAddr> direct_addresses(const SocketAddr& local) {
  // An endpoint bound to one address can be reached there and nowhere else, so the interfaces are
  // not searched.
  if (!local.address().is_unspecified()) return {local};
  std::set<SocketAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // getifaddrs may list an interface with a null address, so that is tested before the family
      // is read.
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      if (local.address().is_v4() && i->ifa_addr->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &in->sin_addr, 4);
        out.insert(SocketAddr(asio::ip::address_v4(b), local.port()));
      } else if (local.address().is_v6() && i->ifa_addr->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &in6->sin6_addr, 16);
        asio::ip::address_v6 v6(b);
        // Link-local addresses need an interface to be dialled; an address
        // text cannot carry one.
        if (v6.is_link_local()) continue;
        out.insert(SocketAddr(v6, local.port()));
      }
    }
    ::freeifaddrs(list);
  }
  // Reached when getifaddrs failed as well as when no interface fitted. The result is therefore
  // never empty, which matters because lookup_address rejects an entry without a direct address.
  if (out.empty())
    out.insert(SocketAddr(local.address().is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                                                  : asio::ip::address(asio::ip::address_v6::loopback()),
                          local.port()));
  return out;
}

}  // namespace

// The key under which pending handshakes are counted per peer. An IPv6 address loses its last 8
// bytes, so hosts that differ only there share one count. An IPv4-mapped address is kept whole:
// its first 8 bytes are zero, so the same cut would put all of IPv4 under a single key.
asio::ip::address source_of(const SocketAddr& remote) {
  const auto ip = remote.address();
  if (!ip.is_v6() || ip.to_v6().is_v4_mapped()) return ip;
  auto bytes = ip.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

}  // namespace detail

// Uses the same test as source_of, so "/64" is added exactly where the address was cut to its
// prefix.
std::string source_text(const SocketAddr& remote) {
  const auto source = detail::source_of(remote);
  const auto ip = remote.address();
  return !ip.is_v6() || ip.to_v6().is_v4_mapped() ? source.to_string() : source.to_string() + "/64";
}

namespace detail {

// Binds the socket and works out the address, but neither publishes nor receives; start() does
// that. identity must be built before id, which is read from it.
EndpointCore::EndpointCore(const asio::any_io_executor& ex, EndpointOptions options)
    : strand(asio::make_strand(ex)),
      opts(std::move(options)),
      identity(opts.secret),
      id(identity.id()),
      socket(base::bind_udp(strand, opts.bind_addr)),
      incoming_event(strand) {
  const int fd = socket.native_handle();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socket_buffer, sizeof socket_buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socket_buffer, sizeof socket_buffer);
  // Read back after binding, because a bind to port 0 gets its port from the kernel. The raw copy
  // in local_sa serves as the local end of the paths handed to ngtcp2.
  local = socket.local_endpoint();
  local_salen = to_sockaddr(local, local_sa);
  // The secret is new for each endpoint, so a Retry token made by an earlier one fails
  // verification in accept_new.
  random_bytes(retry_secret.data(), retry_secret.size());
  address.id = id;
  address.relay_urls.insert(opts.relay_urls.begin(), opts.relay_urls.end());
  address.direct_addresses = direct_addresses(local);
}

EndpointCore::~EndpointCore() {
  // shutdown() withdraws the entry and resets published; this covers a core destroyed with its
  // entry still in place.
  if (published) withdraw_address(*published, published_text);
}

// Kept apart from the constructor because receive_loop calls shared_from_this, which needs a
// shared_ptr that already owns the core.
void EndpointCore::start() {
  if (opts.publish) {
    // Only dialling by id alone needs the entry; another user's squatting
    // on the directory must not keep the endpoint from coming up.
    try {
      published = publish_address(opts.directory.value_or(default_directory()), address);
      // Kept so that withdrawing can compare: the file is removed only while it holds this text,
      // so a later entry for the same id with other addresses stays.
      published_text = address_text(address);
    } catch (const base::Error& e) {
      base::log::warn(log_target_name, "endpoint address not published: {}", e.one_line());
    }
  }
  asio::co_spawn(strand, receive_loop(), asio::detached);
}

asio::awaitable<void> EndpointCore::receive_loop() {
  // Keeps the core alive while the loop is suspended. The loop ends after shutdown() sets closed
  // and closes the socket, and then drops this reference.
  auto self = shared_from_this();
  // Larger than any UDP payload, so no datagram is cut short.
  std::vector<uint8_t> buf(65536);
  while (!closed) {
    boost::system::error_code ec;
    co_await socket.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // shutdown() may have run on the strand during the wait, so closed is tested again before the
    // socket is touched.
    if (closed || ec) break;
    for (int i = 0; i < read_batch && !closed; ++i) {
      ngtcp2_sockaddr_union from{};
      // recvfrom overwrites the length with that of the sender's address, so it is set afresh for
      // each datagram.
      socklen_t fromlen = sizeof from;
      ssize_t n = base::retry_eintr(
          [&] { return ::recvfrom(socket.native_handle(), buf.data(), buf.size(), 0, &from.sa, &fromlen); });
      // Most often this means that nothing is left to read; the loop then flushes and waits again.
      if (n < 0) break;
      handle_datagram(buf.data(), static_cast<size_t>(n), &from.sa, fromlen);
    }
    // One flush for the whole batch: a connection that got 20 packets answers them together
    // instead of sending 20 times.
    flush_dirty();
  }
}

// Routes a datagram by its destination connection id, not by the sender's address, so a peer whose
// address changes still finds its connection. Ids nobody holds go to accept_new.
void EndpointCore::handle_datagram(const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen) {
  ngtcp2_version_cid vc;
  // A short header does not carry the length of its id, so cid_len must be the length of the ids
  // this endpoint gives out. Datagrams that do not decode are dropped without an answer.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, cid_len) != 0) return;
  ngtcp2_path path{{&local_sa.sa, local_salen}, {const_cast<sockaddr*>(from), fromlen}, nullptr};
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    // A copy of the pointer, since handling the packet may make forget() erase this map entry
    // while the connection is still in use.
    auto c = it->second;
    c->read_packet(path, data, len);
    return;
  }
  // With no protocols to offer the endpoint can dial but not accept, so unknown packets are
  // ignored.
  if (closed || opts.alpns.empty()) return;
  accept_new(data, len, path);
}

// Decides what a first packet gets: silence, a Retry, an invalid-token close or a connection. Only
// the last leaves state behind. A peer without a token is sent a Retry once load is high, and a
// peer that returns with a good token is held to its source's limit and may displace an older
// handshake.
void EndpointCore::accept_new(const uint8_t* data, size_t len, const ngtcp2_path& path) {
  if (conns.size() >= opts.max_connections) return;
  // Bounded: a flood of new peers costs at most this many half-open states.
  // Past it a new peer still gets a Retry, which costs nothing, and comes
  // back proven to take the place of a handshake of the busiest source.
  const bool full = pending_handshakes + incoming.size() >= opts.max_pending_handshakes;
  ngtcp2_pkt_hd hd;
  // Anything that cannot open a connection stops here.
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  const SocketAddr remote = from_sockaddr(path.remote.addr, path.remote.addrlen);
  // A token of ours proves that the peer receives at the address it sends
  // from. Tokens of other kinds we never hand out; they count as none.
  std::optional<ngtcp2_cid> odcid;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    // The token is bound to the peer's address, to the id chosen in send_retry (now the packet's
    // destination id) and to its age. On success it yields the destination id of the peer's very
    // first Initial, which init_server is given.
    ngtcp2_cid original{};
    if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, retry_secret.data(),
                                         retry_secret.size(), hd.version, path.remote.addr, path.remote.addrlen,
                                         &hd.dcid, ns(retry_token_lifetime), now_ts()) != 0) {
      send_invalid_token(hd, path);
      return;
    }
    odcid = original;
  }
  const auto source = source_of(remote);
  SourceLoad load;
  // A source with nothing pending has no entry, and the fresh load with its zero counts stands.
  if (auto it = pending_by_source.find(source); it != pending_by_source.end()) load = it->second;
  if (!odcid) {
    // Below all three limits a peer is accepted without the extra round trip. With a
    // retry_threshold of 10, the handshake that arrives while 10 are pending is the first to be
    // sent a Retry for that reason.
    if (full || pending_handshakes >= opts.retry_threshold || load.unvalidated >= opts.max_pending_per_source) {
      send_retry(hd, path);
      // The per-source limit comes first, so a source already at its limit cannot push out
      // anybody's handshake. make_room_for runs only when the table is full, as it destroys a
      // connection when it succeeds.
      return;
    }
  } else if (load.validated >= opts.max_pending_per_source || (full && !make_room_for(source))) {
    // Its Initial comes again; by then a slot may be free.
    return;
  }
  auto c = std::make_shared<ConnState>(this, true, remote);
  c->source = source;
  c->serial = next_serial++;
  try {
    c->init_server(hd, path, odcid ? &*odcid : nullptr);
  } catch (const base::Error& e) {
    base::log::debug(log_target_name, "refusing a connection: {}", e.one_line());
    // init_server may have registered connection ids before it failed, and forget() takes them out
    // again.
    forget(*c);
    return;
  }
  conns.insert(c);
  // Counted before the packet is read, so a connection that finishes or fails during that first
  // read has something to release.
  count_pending(*c);
  c->read_packet(path, data, len);
  // The first packet can already end the connection; accept() must not be handed a dead one.
  if (c->phase == ConnState::Phase::Gone) return;
  incoming.push_back(c);
  incoming_event.notify();
}

// Stateless: everything the peer's next Initial needs is in the token, and
// a Retry is smaller than the Initial it answers.
void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path) {
  // The new source id becomes the destination of the peer's next Initial. It goes into the token
  // too, which is how accept_new can check that the two belong together.
  ngtcp2_cid scid{};
  scid.datalen = cid_len;
  random_bytes(scid.data, cid_len);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  const auto tokenlen = ngtcp2_crypto_generate_retry_token(token, retry_secret.data(), retry_secret.size(), hd.version,
                                                           path.remote.addr, path.remote.addrlen, &scid, &hd.dcid,
                                                           now_ts());
  if (tokenlen < 0) return;
  uint8_t buf[max_packet];
  const auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                           static_cast<size_t>(tokenlen));
  // A failure to write leaves the peer unanswered, and its next Initial gets another try.
  if (n > 0) send_packet(buf, static_cast<size_t>(n), path.remote);
}

// A Retry token that is forged, too old or from an earlier endpoint: tell
// the peer at once rather than leave it waiting for its timeout.
void EndpointCore::send_invalid_token(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path) {
  uint8_t buf[max_packet];
  const auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                      NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n > 0) send_packet(buf, static_cast<size_t>(n), path.remote);
}

// The oldest proven handshake that has not finished gives way to a proven
// newcomer: of the source that holds the most when one holds more than the
// newcomer's own, else whatever its source. So no set of addresses that
// answer Retries, one handshake each or many, keeps the others out for
// long. False when no proven handshake is pending.
bool EndpointCore::make_room_for(const asio::ip::address& source) {
  size_t own = 0;
  // The newcomer's own load counts both kinds, like the loads it is compared with below.
  if (auto it = pending_by_source.find(source); it != pending_by_source.end())
    own = it->second.validated + it->second.unvalidated;
  const asio::ip::address* busiest = nullptr;
  // Another source must hold at least two more than the newcomer's. With own = 1, a source holding
  // 3 is picked, but one holding 2 is not, since taking from it would only swap the two counts.
  size_t most = own + 1;
  for (const auto& [where, load] : pending_by_source) {
    // Sources with no proven handshake have nothing that may be displaced, however many they hold.
    if (load.validated == 0 || where == source) continue;
    const size_t held = load.validated + load.unvalidated;
    if (held > most) {
      most = held;
      busiest = &where;
    }
  }
  std::shared_ptr<ConnState> oldest;
  for (const auto& c : conns) {
    // With no busiest source the last test drops out, and the oldest proven handshake of any
    // source is taken, the newcomer's own included.
    if (!c->counted_pending || !c->validated || c->handshake_done || (busiest && c->source != *busiest)) continue;
    // Serials are handed out in order of arrival, so the smallest is the oldest.
    if (!oldest || c->serial < oldest->serial) oldest = c;
  }
  if (!oldest) return false;
  base::log::debug(log_target_name, "a pending handshake from {} gives way to {}", oldest->source.to_string(),
                   source.to_string());
  oldest->destroy(CloseInfo{CloseInfo::Kind::Transport, false, 0, "the handshake gave way to another peer"});
  return true;
}

// Adds the handshake to the total and to its source's load. c.source and c.validated must stay
// unchanged until release_pending, or the wrong counter goes down.
void EndpointCore::count_pending(ConnState& c) {
  c.counted_pending = true;
  ++pending_handshakes;
  auto& load = pending_by_source[c.source];
  ++(c.validated ? load.validated : load.unvalidated);
}

// Undoes one count_pending and must run once for each. It does not check or clear counted_pending,
// so that is left to the caller.
void EndpointCore::release_pending(ConnState& c) {
  --pending_handshakes;
  auto it = pending_by_source.find(c.source);
  if (it == pending_by_source.end()) return;
  --(c.validated ? it->second.validated : it->second.unvalidated);
  // Empty entries are erased, so the map stays as small as the set of sources with pending
  // handshakes.
  if (it->second.validated == 0 && it->second.unvalidated == 0) pending_by_source.erase(it);
}

void EndpointCore::flush_dirty() {
  // The list is taken out first because a flush may mark connections dirty again; those land in
  // the new list instead of changing the one being walked.
  auto list = std::move(dirty);
  dirty.clear();
  for (auto& c : list) {
    // Cleared before the flush, so that the connection can be queued anew from within it.
    c->dirty = false;
    c->flush();
  }
}

// Best effort: the caller is not told of a failure. A full buffer is waited for up to three times,
// 5 ms each, which can hold the strand for about 15 ms; other errors drop the packet at once.
void EndpointCore::send_packet(const uint8_t* data, size_t len, const ngtcp2_addr& to) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    ssize_t n = base::retry_eintr([&] { return ::sendto(socket.native_handle(), data, len, 0, to.addr, to.addrlen); });
    if (n >= 0) return;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    // The socket buffer is full: wait a moment for it, else the packet
    // counts as lost and QUIC sends it again.
    pollfd p{socket.native_handle(), POLLOUT, 0};
    ::poll(&p, 1, 5);
  }
}

// Sends a run of packets laid end to end, each of segment bytes but for a shorter last one: 3000
// bytes with a segment of 1200 go out as 1200, 1200 and 600. segment must be above zero and fit in
// 16 bits.
void EndpointCore::send_packets(const uint8_t* data, size_t len, size_t segment, const ngtcp2_addr& to) {
  if (len <= segment || !segmentation) {
    for (size_t off = 0; off < len; off += segment) send_packet(data + off, std::min(segment, len - off), to);
    return;
  }
  // UDP segmentation offload: the whole run goes to the kernel in one call, and the control
  // message tells it where to cut.
  iovec iov{const_cast<uint8_t*>(data), len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.addr);
  msg.msg_namelen = to.addrlen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const auto seg = static_cast<uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (base::retry_eintr([&] { return ::sendmsg(socket.native_handle(), &msg, 0); }) >= 0) return;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{socket.native_handle(), POLLOUT, 0};
      ::poll(&p, 1, 5);
      continue;
    }
    // No segmentation offload here (EIO, EINVAL, ENOPROTOOPT): one by one,
    // from now on.
    segmentation = false;
    // With segmentation now false the call takes the plain loop at the top, so it recurses once at
    // most. Nothing of the run has been sent yet, so it starts from the beginning.
    send_packets(data, len, segment, to);
    return;
  }
}

// Takes a connection out of both tables. The caller must hold a reference of its own, because
// these entries may be the last ones and c is still used between the steps.
void EndpointCore::forget(ConnState& c) {
  for (const auto& key : c.cids) {
    auto it = by_cid.find(key);
    // An id may have passed to another connection, whose entry must stay.
    if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
  }
  c.cids.clear();
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    if (it->get() == &c) {
      conns.erase(it);
      break;
    }
  }
}

void EndpointCore::shutdown() {
  // Close, the last handle's destructor and others may each get here; the first call does the
  // work.
  if (closed) return;
  closed = true;
  // A copy is walked because forget() erases from conns, which would invalidate the iterator.
  auto all = conns;
  for (auto& c : all) {
    // The reason is set before close_app and destroy, so that waiters are offered "endpoint
    // closed" ahead of what those two report.
    c->set_closed(CloseInfo{CloseInfo::Kind::EndpointClosed, false, 0, {}});
    c->close_app(0, "");
    c->destroy(CloseInfo{});
  }
  incoming.clear();
  boost::system::error_code ec;
  // Comes after the connections are closed, as their closing packets still need the socket. It
  // also ends the wait in receive_loop.
  socket.close(ec);
  // Wakes accept(), which sees closed and returns no connection.
  incoming_event.notify();
  if (published) {
    withdraw_address(*published, published_text);
    published.reset();
  }
}

// Makes one attempt at one address and returns once the handshake is done. It must run on the
// strand, and the caller picks the next address if it throws.
asio::awaitable<Connection> EndpointCore::dial_one(SocketAddr where, std::string alpn, EndpointId expected) {
  // An IPv4 socket cannot send to an IPv6 address or the other way round.
  if (where.protocol() != local.protocol()) throw base::Error("address family differs from the endpoint's socket");
  ngtcp2_sockaddr_union rsa;
  const socklen_t rlen = to_sockaddr(where, rsa);
  ngtcp2_path path{{&local_sa.sa, local_salen}, {&rsa.sa, rlen}, nullptr};
  auto c = std::make_shared<ConnState>(this, false, where);
  try {
    c->init_client(path, alpn, expected);
  } catch (...) {
    forget(*c);
    throw;
  }
  conns.insert(c);
  // Sends the first packet; without it there would be nothing for the server to answer.
  c->flush();
  try {
    while (!c->handshake_done && c->open()) co_await c->event.wait();
  } catch (...) {
    // Reached when the wait itself is broken off, for example by cancellation: the half-made
    // connection is closed instead of being left in conns.
    c->close_app(0, "");
    throw;
  }
  // A server that closes as soon as its handshake is through often has its
  // CONNECTION_CLOSE read in the same batch as HANDSHAKE_DONE, or even ahead
  // of it. An application close can only come from a server application
  // that took the connection, so the connection was made: hand it over and
  // let closed() tell how it ended, rather than fail the dial with it.
  const bool taken_and_closed = !c->alpn.empty() && c->close_info && c->close_info->by_peer &&
                                c->close_info->kind == CloseInfo::Kind::Application;
  if (!c->handshake_done && !taken_and_closed) throw base::Error(c->handshake_error());
  if (!c->open() && !taken_and_closed) throw base::Error(c->lost_text());
  auto ref = std::make_shared<ConnRef>();
  ref->core = shared_from_this();
  ref->state = c;
  // The id, protocol and address are copied into the handle, so the accessors of Connection can
  // read them without going through the strand.
  ref->remote_id = c->remote_id;
  ref->alpn = c->alpn;
  ref->remote = c->remote;
  c->user_claimed = true;
  co_return Connection(ref);
}

EndpointRef::~EndpointRef() {
  // The last handle may go on any thread, while the core's state belongs to the strand, so the
  // work is posted there. The captured pointer keeps the core alive until it has run.
  asio::post(core->strand, [core = core] { core->shutdown(); });
}

ConnRef::~ConnRef() {
  asio::post(core->strand, [s = state] { s->close_app(0, ""); });
}

IncomingRef::~IncomingRef() {
  asio::post(core->strand, [s = state] {
    // complete() sets user_claimed when it passes the connection on. Without the test, dropping
    // the Incoming afterwards would close the connection the caller has just got.
    if (!s->user_claimed) s->close_app(0, "");
  });
}

SendRef::~SendRef() {
  asio::post(conn->core->strand, [c = conn->state, s = stream] {
    // Dropping the writer without finish() still ends the stream in order, with what was written
    // followed by the end mark. A stream already finished or reset is left alone.
    if (s->fin_requested || s->send_closed) return;
    s->fin_requested = true;
    c->mark_ready(s);
    c->schedule_flush();
  });
}

RecvRef::~RecvRef() {
  asio::post(conn->core->strand, [c = conn->state, s = stream] {
    // Nothing is left to refuse once the peer has ended or reset the stream, or reading was
    // stopped before.
    if (s->eof || s->reset_code || s->read_stopped) return;
    s->read_stopped = true;
    if (c->conn && c->open()) {
      ngtcp2_conn_shutdown_stream_read(c->conn, s->id, 0);
      // Bytes that were buffered but never read still use up the connection's receive window.
      // Giving them back keeps an abandoned stream from slowing the others.
      ngtcp2_conn_extend_max_offset(c->conn, s->rsize);
      c->schedule_flush();
    }
    s->rbuf.clear();
    s->rsize = 0;
  });
}

// Each half gets its own reference, so one can be dropped and closed while the other goes on. Both
// hold the ConnRef, which keeps the connection open until the last half is gone.
BiStream make_bi(const std::shared_ptr<ConnRef>& conn, const std::shared_ptr<StreamState>& s) {
  auto send = std::make_shared<SendRef>();
  send->conn = conn;
  send->stream = s;
  auto recv = std::make_shared<RecvRef>();
  recv->conn = conn;
  recv->stream = s;
  return BiStream{SendStream(send), RecvStream(recv)};
}

}  // namespace detail

using detail::asio::awaitable;
using detail::on_strand;
namespace asio = detail::asio;

// --- SendStream ---

awaitable<void> SendStream::write_all(std::span<const uint8_t> data) {
  FL_INVARIANT(ref_ != nullptr, "streams are used only after open_bi or accept_bi");
  auto r = ref_;
  // data is a view: the caller's bytes must stay valid until the write completes. The call returns
  // when all of them are copied into chunks, not when the peer has them.
  auto op = on_strand(r->conn->core->strand, [r, data]() -> awaitable<void> {
    auto& c = *r->conn->state;
    auto& s = *r->stream;
    // At least 1, since a budget of 0 would leave the loop waiting for ever.
    const size_t budget = std::max<size_t>(c.ep->opts.stream_send_budget, 1);
    size_t off = 0;
    while (off < data.size()) {
      if (s.stop_code) throw base::errorf("stream stopped by peer with code {}", *s.stop_code);
      if (!c.open()) throw base::Error(c.lost_text());
      if (s.send_closed || s.fin_requested) throw base::Error("stream is closed for writing");
      // Bytes queued or in flight but not yet acknowledged. With a budget of 1000 and 900 used, a
      // write of 250 queues 100 and then waits for acknowledgements before the rest.
      const uint64_t used = s.end - s.acked;
      if (used >= budget) {
        // One event serves the whole connection, so a wake-up may concern another stream; the loop
        // tests every condition again.
        co_await c.event.wait();
        continue;
      }
      size_t take = std::min<size_t>(budget - static_cast<size_t>(used), data.size() - off);
      while (take > 0) {
        // Only a chunk ngtcp2 has not seen yet may grow: it keeps pointers
        // into the others.
        if (s.chunks.empty() || s.chunks.back().start < s.sent || s.chunks.back().data.size() >= 256 * 1024)
          s.chunks.push_back(detail::Chunk{s.end, {}});
        auto& back = s.chunks.back().data;
        // No chunk grows beyond 256 KiB, so a large write is spread over several.
        const size_t n = std::min(take, 256 * 1024 - back.size());
        back.insert(back.end(), data.data() + off, data.data() + off + n);
        s.end += n;
        off += n;
        take -= n;
      }
      c.mark_ready(r->stream);
      c.schedule_flush();
    }
  });
  co_await std::move(op);
}

awaitable<void> SendStream::write_all(std::string_view data) {
  co_await write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

awaitable<void> SendStream::finish() {
  FL_INVARIANT(ref_ != nullptr, "streams are used only after open_bi or accept_bi");
  auto r = ref_;
  auto op = on_strand(r->conn->core->strand, [r]() -> awaitable<void> {
    auto& c = *r->conn->state;
    auto& s = *r->stream;
    // A second finish(), or one after reset(), returns quietly. The first returns once the end is
    // queued and does not wait for the peer to confirm it.
    if (s.fin_requested) co_return;
    if (s.stop_code) throw base::errorf("stream stopped by peer with code {}", *s.stop_code);
    if (!c.open()) throw base::Error(c.lost_text());
    s.fin_requested = true;
    c.mark_ready(r->stream);
    c.schedule_flush();
    co_return;
  });
  co_await std::move(op);
}

void SendStream::reset(uint64_t code) {
  if (!ref_) return;
  asio::post(ref_->conn->core->strand, [c = ref_->conn->state, s = ref_->stream, code] {
    // Too late once the end mark has gone out, and pointless after an earlier reset.
    if (s->send_closed || s->fin_sent) return;
    s->send_closed = true;
    // Setting both flags makes later writes fail and keeps the destructor of SendRef from queuing
    // an end mark after the reset.
    s->fin_requested = true;
    if (c->conn && c->open()) {
      ngtcp2_conn_shutdown_stream_write(c->conn, s->id, code);
      c->schedule_flush();
    }
  });
}

int64_t SendStream::id() const { return ref_ ? ref_->stream->id : -1; }

// --- RecvStream ---

awaitable<size_t> RecvStream::read_some(std::span<uint8_t> buf) {
  FL_INVARIANT(ref_ != nullptr, "streams are used only after open_bi or accept_bi");
  auto r = ref_;
  auto op = on_strand(r->conn->core->strand, [r, buf]() -> awaitable<size_t> {
    auto& c = *r->conn->state;
    auto& s = *r->stream;
    for (;;) {
      // Buffered bytes come before any verdict, so data that arrived ahead of a reset, an end or a
      // lost connection is still delivered.
      if (s.rsize > 0 && !buf.empty()) {
        size_t n = 0;
        while (n < buf.size() && !s.rbuf.empty()) {
          auto& front = s.rbuf.front();
          // rpos is how far the front chunk has been read. If 100 bytes are buffered and buf holds
          // 30, rpos becomes 30 and the next read goes on from there.
          const size_t take = std::min(buf.size() - n, front.size() - s.rpos);
          std::memcpy(buf.data() + n, front.data() + s.rpos, take);
          n += take;
          s.rpos += take;
          if (s.rpos == front.size()) {
            s.rbuf.pop_front();
            s.rpos = 0;
          }
        }
        s.rsize -= n;
        // Credit is returned for what the reader took, not for what arrived, so a slow reader
        // holds its sender back.
        c.add_credit(s.id, n);
        co_return n;
      }
      if (s.reset_code) throw base::errorf("stream reset by peer with code {}", *s.reset_code);
      // 0 means the end of the stream, or that the caller passed an empty buffer.
      if (s.eof || buf.empty()) co_return 0;
      if (s.read_stopped) throw base::Error("stream is closed for reading");
      if (!c.open()) throw base::Error(c.lost_text());
      co_await c.event.wait();
    }
  });
  co_return co_await std::move(op);
}

void RecvStream::stop(uint64_t code) {
  if (!ref_) return;
  asio::post(ref_->conn->core->strand, [c = ref_->conn->state, s = ref_->stream, code] {
    if (s->eof || s->reset_code || s->read_stopped) return;
    s->read_stopped = true;
    if (c->conn && c->open()) {
      ngtcp2_conn_shutdown_stream_read(c->conn, s->id, code);
      // As when a reader is dropped, the unread bytes are given back to the connection's window.
      ngtcp2_conn_extend_max_offset(c->conn, s->rsize);
      c->schedule_flush();
    }
    s->rbuf.clear();
    s->rsize = 0;
    // Wakes a read_some that is still waiting, which then fails with "closed for reading".
    // Dropping the last handle needs no such call, because a pending read holds one.
    c->event.notify();
  });
}

int64_t RecvStream::id() const { return ref_ ? ref_->stream->id : -1; }

// --- Connection ---

awaitable<BiStream> Connection::open_bi() {
  FL_INVARIANT(ref_ != nullptr, "connections are used only after connect or complete");
  auto r = ref_;
  auto op = on_strand(r->core->strand, [r]() -> awaitable<BiStream> {
    auto& c = *r->state;
    for (;;) {
      // conn is tested as well as open(), because it is passed straight to ngtcp2 below.
      if (!c.conn || !c.open()) throw base::Error(c.lost_text());
      int64_t sid = -1;
      int rv = ngtcp2_conn_open_bidi_stream(c.conn, &sid, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<detail::StreamState>(sid);
        // Registered under its id before the handle exists, so the stream can be found by the time
        // the peer answers.
        c.streams[sid] = s;
        co_return detail::make_bi(r, s);
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) throw base::errorf("opening a stream: {}", ngtcp2_strerror(rv));
      // The peer's limit of concurrent streams: wait for it to grant more.
      co_await c.event.wait();
    }
  });
  co_return co_await std::move(op);
}

awaitable<BiStream> Connection::accept_bi() {
  FL_INVARIANT(ref_ != nullptr, "connections are used only after connect or complete");
  auto r = ref_;
  auto op = on_strand(r->core->strand, [r]() -> awaitable<BiStream> {
    auto& c = *r->state;
    for (;;) {
      // The queue is served before the connection is tested, so streams the peer opened before
      // closing can still be accepted.
      if (!c.accept_queue.empty()) {
        auto s = c.accept_queue.front();
        c.accept_queue.pop_front();
        co_return detail::make_bi(r, s);
      }
      if (!c.open()) throw base::Error(c.lost_text());
      co_await c.event.wait();
    }
  });
  co_return co_await std::move(op);
}

void Connection::close(uint64_t code, std::string_view reason) {
  if (!ref_) return;
  // reason is copied, since the caller's text may be gone when the posted call runs.
  asio::post(ref_->core->strand, [s = ref_->state, code, reason = std::string(reason)] { s->close_app(code, reason); });
}

awaitable<CloseInfo> Connection::closed() {
  FL_INVARIANT(ref_ != nullptr, "connections are used only after connect or complete");
  auto r = ref_;
  auto op = on_strand(r->core->strand, [r]() -> awaitable<CloseInfo> {
    auto& c = *r->state;
    while (!c.close_info) co_await c.event.wait();
    // The information is copied and left in place, so several callers can wait and a late one gets
    // its answer at once.
    co_return *c.close_info;
  });
  co_return co_await std::move(op);
}

const EndpointId& Connection::remote_id() const { return ref_->remote_id; }
const std::string& Connection::alpn() const { return ref_->alpn; }
SocketAddr Connection::remote_address() const { return ref_->remote; }
// Copies of one handle are equal because they share a ConnRef; addresses and ids are not compared.
bool Connection::operator==(const Connection& other) const { return ref_ == other.ref_; }

// --- Incoming ---

awaitable<Connection> Incoming::complete() {
  FL_INVARIANT(ref_ != nullptr, "an incoming connection comes from accept");
  auto r = ref_;
  auto op = on_strand(r->core->strand, [r]() -> awaitable<Connection> {
    auto& c = *r->state;
    while (!c.handshake_done && c.open()) co_await c.event.wait();
    // Only the handshake counts: a connection that finished it and has closed since is still
    // handed over, and its streams or closed() tell the rest.
    if (!c.handshake_done) throw base::Error(c.handshake_error());
    FL_INVARIANT(!c.user_claimed, "an incoming connection is completed once");
    c.user_claimed = true;
    auto ref = std::make_shared<detail::ConnRef>();
    ref->core = r->core;
    ref->state = r->state;
    ref->remote_id = c.remote_id;
    ref->alpn = c.alpn;
    ref->remote = c.remote;
    co_return Connection(ref);
  });
  co_return co_await std::move(op);
}

SocketAddr Incoming::remote_address() const { return ref_->state->remote; }

// --- Endpoint ---

Endpoint Endpoint::bind(const asio::any_io_executor& ex, EndpointOptions options) {
  auto core = std::make_shared<detail::EndpointCore>(ex, std::move(options));
  core->start();
  Endpoint e;
  e.ref_ = std::make_shared<detail::EndpointRef>();
  e.ref_->core = core;
  return e;
}

const EndpointId& Endpoint::id() const { return ref_->core->id; }
EndpointAddr Endpoint::addr() const { return ref_->core->address; }
SocketAddr Endpoint::local_address() const { return ref_->core->local; }
bool Endpoint::is_closed() const { return ref_->core->closed; }

awaitable<std::optional<Incoming>> Endpoint::accept() {
  auto core = ref_->core;
  auto op = on_strand(core->strand, [core]() -> awaitable<std::optional<Incoming>> {
    while (core->incoming.empty() && !core->closed) co_await core->incoming_event.wait();
    if (core->closed) co_return std::nullopt;
    auto c = core->incoming.front();
    core->incoming.pop_front();
    auto ref = std::make_shared<detail::IncomingRef>();
    ref->core = core;
    ref->state = c;
    co_return Incoming(ref);
  });
  co_return co_await std::move(op);
}

// Tries the addresses one after another and returns the first connection made. The published
// directory is consulted only when the caller gave no direct address.
awaitable<Connection> Endpoint::connect(EndpointAddr addr, std::string_view alpn_text) {
  auto core = ref_->core;
  std::string alpn(alpn_text);
  auto op = on_strand(core->strand, [core, addr = std::move(addr), alpn]() -> awaitable<Connection> {
    const std::string who = endpoint_id_to_string(addr.id);
    if (core->closed) throw base::Error("endpoint closed");
    std::vector<SocketAddr> targets(addr.direct_addresses.begin(), addr.direct_addresses.end());
    if (targets.empty()) {
      auto found = detail::lookup_address(core->opts.directory.value_or(default_directory()), addr.id);
      if (!found) throw base::errorf("no address known for endpoint {}", who);
      targets.assign(found->direct_addresses.begin(), found->direct_addresses.end());
    }
    // Same family as our socket only; on this machine loopback first.
    std::erase_if(targets, [&](const SocketAddr& t) { return t.protocol() != core->local.protocol(); });
    // stable_partition keeps the order within both groups, so the attempts follow the same
    // sequence each time.
    std::stable_partition(targets.begin(), targets.end(), [](const SocketAddr& t) { return t.address().is_loopback(); });
    if (targets.empty()) throw base::errorf("no address of endpoint {} is reachable from this endpoint", who);
    std::optional<base::Error> last;
    for (const auto& t : targets) {
      try {
        co_return co_await core->dial_one(t, alpn, addr.id);
      } catch (const base::Error& e) {
        // Only base::Error moves on to the next address; other exceptions end the dial. Each
        // failure replaces the one before, so the caller sees the last.
        last = e.context(fmt::format("connecting to {} at {}", who, base::socket_addr_to_string(t)));
      }
    }
    // targets was not empty and each attempt either returned or set last, so it holds a value
    // here.
    throw *last;
  });
  co_return co_await std::move(op);
}

awaitable<void> Endpoint::close() {
  auto core = ref_->core;
  auto op = on_strand(core->strand, [core]() -> awaitable<void> {
    // Runs on the strand and returns when all is closed. The shutdown posted later by the last
    // handle then finds closed set and does nothing.
    core->shutdown();
    co_return;
  });
  co_await std::move(op);
}

}  // namespace p2p
