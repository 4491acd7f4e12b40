// One QUIC connection: the ngtcp2 callbacks, the packet writer and the
// ways a connection ends.
#include <sys/random.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/syscall.hpp"
#include "base/text.hpp"
#include "p2p/core.hpp"

namespace p2p::detail {

// Must stay on steady_clock in nanoseconds: arm_timer turns ngtcp2's expiry times straight back
// into steady_clock time points.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Connection ids are raw bytes that may contain zeros, so the length is passed explicitly.
std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

// The timer's result is dropped, so a wait that was cut short returns normally; only cancellation
// of the coroutine itself throws. The return says nothing about what changed, so a caller has to
// look at the state again.
asio::awaitable<void> Event::wait() {
  boost::system::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

namespace {

constexpr size_t max_chunk = 256 * 1024;
constexpr size_t max_reason = 1000;

ConnState* state_of(void* user_data) { return static_cast<ConnState*>(user_data); }

// Lets the ngtcp2 crypto helper get from the TLS session to the connection; it reads conn at call
// time, so it follows the pointer when that is set or cleared.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn; }

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// Each id is entered twice: in cids, so the connection knows its own, and in by_cid, where the
// endpoint finds the connection. The map holds a shared_ptr, so an entry also keeps the connection
// alive.
int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  auto* c = state_of(ud);
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto key = cid_key(cid->data, cidlen);
  c->cids.insert(key);
  c->ep->by_cid[key] = c->shared_from_this();
  return 0;
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = state_of(ud);
  auto key = cid_key(cid->data, cid->datalen);
  c->cids.erase(key);
  auto it = c->ep->by_cid.find(key);
  // The key is erased only while it still leads to this connection; an entry that has passed to
  // another one must stay.
  if (it != c->ep->by_cid.end() && it->second.get() == c) c->ep->by_cid.erase(it);
  return 0;
}

// Returning a callback failure makes ngtcp2_conn_read_pkt fail, which ends in on_fatal; the text
// put in failure is what gets reported there. An earlier, more precise text is kept in the
// certificate case.
int handshake_completed(ngtcp2_conn*, void* ud) {
  auto* c = state_of(ud);
  if (!c->peer_verified) {
    if (c->failure.empty()) c->failure = "the peer presented no certificate";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) != 0 || proto.size == 0) {
    c->failure = "no application protocol was agreed";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  // A client stops here with only alpn set and becomes Established in handshake_confirmed.
  if (c->is_server) {
    // The client's certificate has been checked by now; the client itself
    // only learns that from HANDSHAKE_DONE (handshake_confirmed).
    c->handshake_done = true;
    c->phase = ConnState::Phase::Established;
    // The connection stops counting as pending, and from now on the peer has a limited time to
    // open its first stream.
    c->end_pending();
    c->arm_stream_wait();
    c->event.notify();
  }
  return 0;
}

int handshake_confirmed(ngtcp2_conn*, void* ud) {
  auto* c = state_of(ud);
  if (!c->is_server && !c->alpn.empty()) {
    c->handshake_done = true;
    c->phase = ConnState::Phase::Established;
    c->event.notify();
  }
  return 0;
}

int recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                     void* ud, void*) {
  auto* c = state_of(ud);
  auto s = c->stream(id);
  if (!s || s->read_stopped) {
    // Nobody will read it: hand the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
  } else if (len > 0) {
    // max_chunk decides when a new chunk starts and is not a hard cap: a chunk of 262,143 bytes
    // still takes a whole piece of 1,200 and ends at 263,343. The data is copied because ngtcp2's
    // buffer is valid only during the callback. Buffered bytes return no flow-control credit here;
    // add_credit does that.
    if (!s->rbuf.empty() && s->rbuf.back().size() < max_chunk)
      s->rbuf.back().insert(s->rbuf.back().end(), data, data + len);
    else
      s->rbuf.emplace_back(data, data + len);
    s->rsize += len;
  }
  // The end of a stream may arrive with no data, so this stands outside the length checks.
  if (s && (flags & NGTCP2_STREAM_DATA_FLAG_FIN)) s->eof = true;
  c->event.notify();
  return 0;
}

int acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t datalen, void* ud, void*) {
  auto* c = state_of(ud);
  auto s = c->stream(id);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + datalen);
  // ngtcp2 keeps pointers into the chunks for retransmission, so a chunk may go only when all of
  // it is acknowledged. With chunks 0-1000 and 1000-1500, an acknowledgement up to 1200 frees just
  // the first.
  while (!s->chunks.empty() && s->chunks.front().start + s->chunks.front().data.size() <= s->acked)
    s->chunks.pop_front();
  c->event.notify();
  return 0;
}

int stream_open(ngtcp2_conn*, int64_t id, void* ud) {
  auto* c = state_of(ud);
  // Unidirectional streams are not tracked; fill_params grants the peer none.
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<StreamState>(id);
  c->streams[id] = s;
  c->accept_queue.push_back(s);
  // Set as well as cancelling the timer, because a timer handler that is already queued cannot be
  // cancelled and checks this flag.
  c->peer_opened_stream = true;
  c->stream_wait_timer.cancel();
  c->event.notify();
  return 0;
}

int stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  auto* c = state_of(ud);
  auto it = c->streams.find(id);
  if (it != c->streams.end()) {
    auto& s = *it->second;
    s.closed = true;
    s.send_closed = true;
    // A stream that had already ended in order, or already has a reset code, keeps that outcome.
    if (!s.eof && !s.reset_code && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) s.reset_code = code;
    // Holders of the shared_ptr still see the final flags and the unread data after the entry is
    // gone.
    c->streams.erase(it);
  }
  // Keep the peer's allowance of concurrent streams constant.
  if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  c->event.notify();
  return 0;
}

int stream_reset(ngtcp2_conn* conn, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  auto* c = state_of(ud);
  if (auto s = c->stream(id)) {
    s->reset_code = code;
    // What we held unread still counts against the connection's window.
    ngtcp2_conn_extend_max_offset(conn, s->rsize);
    s->rbuf.clear();
    s->rsize = 0;
    s->rpos = 0;
  }
  c->event.notify();
  return 0;
}

int extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* ud) {
  state_of(ud)->event.notify();
  return 0;
}

int extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  auto* c = state_of(ud);
  if (auto s = c->stream(id)) {
    // flush drops blocked streams from ready, so without being put back here the rest of the data
    // would never be sent.
    s->blocked = false;
    c->mark_ready(s);
  }
  return 0;
}

// The two sides differ only in how the first packets are handled. Entries left out stay null
// through the zero initialisation, which ngtcp2 takes as not provided.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_connection_id;
  cb.remove_connection_id = remove_connection_id;
  cb.handshake_completed = handshake_completed;
  cb.handshake_confirmed = handshake_confirmed;
  cb.recv_stream_data = recv_stream_data;
  cb.acked_stream_data_offset = acked_stream_data_offset;
  cb.stream_open = stream_open;
  cb.stream_close = stream_close;
  cb.stream_reset = stream_reset;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
  cb.extend_max_stream_data = extend_max_stream_data;
  return cb;
}

void fill_settings(ngtcp2_settings& st, const EndpointOptions& o) {
  ngtcp2_settings_default(&st);
  // Must come from the same clock as the timestamps passed to later ngtcp2 calls.
  st.initial_ts = now_ts();
  st.handshake_timeout = ns(o.handshake_timeout);
}

void fill_params(ngtcp2_transport_params& p, const EndpointOptions& o) {
  ngtcp2_transport_params_default(&p);
  // "Local" covers streams we open and "remote" those the peer opens; both directions get the same
  // window.
  p.initial_max_stream_data_bidi_local = o.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = o.stream_receive_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = o.connection_receive_window;
  p.initial_max_streams_bidi = o.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = ns(o.idle_timeout);
  p.active_connection_id_limit = 4;
}

// Cuts at a character boundary so the peer still gets valid UTF-8.
std::string_view clip_reason(std::string_view r) { return r.substr(0, base::utf8_cut_length(r, max_reason)); }

}  // namespace

// The event and all timers run on the endpoint's strand, so their handlers do not run at the same
// time as one another.
ConnState::ConnState(EndpointCore* ep, bool is_server, SocketAddr remote)
    : ep(ep),
      is_server(is_server),
      remote(remote),
      event(ep->strand),
      expiry_timer(ep->strand),
      linger_timer(ep->strand),
      stream_wait_timer(ep->strand) {
  cref.get_conn = get_conn;
  cref.user_data = this;
}

ConnState::~ConnState() {
  // The ngtcp2 connection goes first because it holds the TLS session as its native handle. After
  // destroy() conn is null and only the session is left to free.
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

// Needs an object already owned by a shared_ptr, because of shared_from_this, so it cannot run
// from the constructor. A non-null odcid means that the client has come back with a token after a
// Retry.
void ConnState::init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, const ngtcp2_cid* odcid) {
  ngtcp2_cid scid{};
  scid.datalen = cid_len;
  random_bytes(scid.data, cid_len);
  ngtcp2_settings st;
  fill_settings(st, ep->opts);
  ngtcp2_transport_params params;
  fill_params(params, ep->opts);
  // The client's first destination id, and after a Retry the id we sent in
  // it; ngtcp2 does not fill them in itself, and the client checks both.
  if (odcid) {
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    // The address is proven: no anti-amplification limit.
    st.token = hd.token;
    validated = true;
  } else {
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  auto cb = make_callbacks(true);
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &st, &params, nullptr, this);
  if (rv != 0) {
    conn = nullptr;
    throw base::errorf("creating a connection: {}", ngtcp2_strerror(rv));
  }
  // Made after conn, since the session finds its connection through cref.
  tls = make_tls_session(ep->identity, true, ep->opts.alpns, &cref);
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  ngtcp2_conn_set_keep_alive_timeout(conn, ns(ep->opts.keep_alive));
  // The client goes on sending to the destination id it chose until it learns ours, so packets for
  // either id must lead here.
  for (auto key : {cid_key(scid.data, scid.datalen), cid_key(hd.dcid.data, hd.dcid.datalen)}) {
    cids.insert(key);
    ep->by_cid[key] = shared_from_this();
  }
}

void ConnState::init_client(const ngtcp2_path& path, std::string_view want_alpn, const EndpointId& expected) {
  ngtcp2_cid scid{}, dcid{};
  scid.datalen = cid_len;
  random_bytes(scid.data, cid_len);
  // A random first destination id; the server replaces it with an id of its own. Only scid is
  // registered below, as that is the one the server's packets carry.
  dcid.datalen = cid_len;
  random_bytes(dcid.data, cid_len);
  ngtcp2_settings st;
  fill_settings(st, ep->opts);
  ngtcp2_transport_params params;
  fill_params(params, ep->opts);
  auto cb = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &params, nullptr, this);
  if (rv != 0) {
    conn = nullptr;
    throw base::errorf("creating a connection: {}", ngtcp2_strerror(rv));
  }
  expected_id = expected;
  tls = make_tls_session(ep->identity, false, {std::string(want_alpn)}, &cref);
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  ngtcp2_conn_set_keep_alive_timeout(conn, ns(ep->opts.keep_alive));
  auto key = cid_key(scid.data, scid.datalen);
  cids.insert(key);
  ep->by_cid[key] = shared_from_this();
}

void ConnState::read_packet(const ngtcp2_path& path, const uint8_t* data, size_t len) {
  if (!conn) return;
  // Handling the packet can end in destroy(), where the endpoint forgets the connection; this
  // reference keeps the object alive until the method returns.
  auto self = shared_from_this();
  if (phase == Phase::Closing) {
    // Our close may have been lost: answer with it again.
    if (!close_packet.empty()) ep->send_packet(close_packet.data(), close_packet.size(), path.remote);
    return;
  }
  if (!open()) return;
  // Counted before parsing, so packets that fail to parse also add to the sending allowance that
  // flush() works out.
  bytes_in += len;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ts());
  if (rv == 0) {
    // The flag puts the connection on the endpoint's list once, however many packets arrive before
    // it is cleared.
    if (!dirty) {
      dirty = true;
      ep->dirty.push_back(self);
    }
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      on_peer_closed();
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      // Ends without sending a close packet, unlike on_fatal.
      destroy(CloseInfo{CloseInfo::Kind::Transport, false, 0, failure.empty() ? "dropped" : failure});
      return;
    default:
      on_fatal(rv);
  }
}

void ConnState::account(StreamState& s, ngtcp2_ssize datalen, uint32_t flags) {
  // ngtcp2 gives -1 when the packet took no stream data. Zero is valid, as a bare FIN has no
  // bytes.
  if (datalen < 0) return;
  s.sent += static_cast<uint64_t>(datalen);
  // The FIN counts as sent only if all data went with it: with end 500 and sent 300, taking 200
  // bytes marks it, while taking 150 leaves sent at 450 and the FIN for a later packet.
  if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s.sent == s.end) s.fin_sent = true;
}

namespace {
// What one send of a run may carry: within a UDP datagram's 64 KiB and the
// kernel's 64 segments for the smallest packets QUIC sends.
constexpr size_t batch_bytes = 40 * max_packet;
}  // namespace

// Writes packets until ngtcp2 has nothing more to send, a limit is reached or one send quantum is
// used up. Each pass picks a stream, offers its unsent bytes and either goes on filling the same
// packet or adds the finished one to the batch.
void ConnState::flush() {
  if (!conn || !open()) return;
  auto self = shared_from_this();
  const ngtcp2_tstamp ts = now_ts();
  const size_t payload = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn), max_packet);
  // With a quantum of 12,000 and a payload of 1,200 this gives 10 packets. The lower bound of 1
  // ensures progress when the quantum is smaller than a packet.
  const size_t max_pkts = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn) / payload, 1, 64);
  // Packets of one size go out together, the first shorter one ends a run.
  auto& batch = ep->batch;
  batch.resize(batch_bytes);
  size_t batched = 0, segment = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const auto send_batch = [&] {
    if (batched > 0) ep->send_packets(batch.data(), batched, segment, ps.path.remote);
    batched = 0;
  };
  ngtcp2_pkt_info pi{};
  // Streams that can give nothing more during this flush. Without the list the same stream would
  // be chosen again and again.
  std::vector<const StreamState*> skipped;
  size_t pkts = 0;
  for (;;) {
    if (batched + payload > batch.size()) send_batch();
    // batched does not change while a packet is being filled, so the repeated calls get the same
    // buffer, as ngtcp2 requires for a half-built packet.
    uint8_t* buf = batch.data() + batched;
    std::shared_ptr<StreamState> s;
    for (size_t i = 0; i < ready.size();) {
      auto& r = ready[i];
      // Idle means that every byte is sent and no FIN is outstanding; a stream with only its FIN
      // left still needs a turn.
      const bool idle = r->sent == r->end && (!r->fin_requested || r->fin_sent);
      if (r->closed || r->send_closed || r->blocked || idle) {
        r->in_ready = false;
        ready.erase(ready.begin() + static_cast<ptrdiff_t>(i));
        continue;
      }
      if (std::find(skipped.begin(), skipped.end(), r.get()) != skipped.end()) {
        ++i;
        continue;
      }
      s = r;
      break;
    }
    ngtcp2_vec vec[16];
    size_t vcnt = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    // With no stream ngtcp2 still writes acknowledgements and handshake data, and completes a
    // packet begun with FLAG_MORE.
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      // With chunks 0-1000 and 1000-1500 and sent at 400, the first entry skips 400 bytes and has
      // 600, the second has 500, and off ends at 1500.
      uint64_t off = s->sent;
      for (auto& ch : s->chunks) {
        const uint64_t chend = ch.start + ch.data.size();
        if (chend <= off) continue;
        if (vcnt == std::size(vec)) break;
        const size_t skip = static_cast<size_t>(off - ch.start);
        vec[vcnt].base = ch.data.data() + skip;
        vec[vcnt].len = ch.data.size() - skip;
        ++vcnt;
        off = chend;
      }
      // If the 16 entries ran out before the end, off is short of it and the FIN waits for a later
      // call.
      if (s->fin_requested && off == s->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, payload, &datalen, flags, sid, vec, vcnt, ts);
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_WRITE_MORE:
          // Room left in this packet: go on filling it, from another stream
          // if this one has nothing more.
          account(*s, datalen, flags);
          if (datalen <= 0) skipped.push_back(s.get());
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          // With FLAG_MORE a packet may be half built: it must be finished
          // by further calls, never abandoned here.
          if (ngtcp2_conn_get_max_stream_data_left(conn, sid) == 0) s->blocked = true;
          // A stream held by its own window leaves ready until extend_max_stream_data; one held by
          // the connection's window stays there and only sits out this flush.
          skipped.push_back(s.get());
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          // Reset, by us or (answering the peer's STOP_SENDING) by ngtcp2.
          s->send_closed = true;
          event.notify();
          continue;
        default:
          // Sends the finished packets before the close packet that on_fatal may write.
          send_batch();
          on_fatal(static_cast<int>(n));
          return;
      }
    }
    if (s) account(*s, datalen, flags);
    if (n == 0) break;
    // Until the peer has shown that it receives at its address, it gets
    // less than three times what it sent: a forged source cannot use us
    // to multiply its traffic. A packet held back here is lost to ngtcp2,
    // which sends it again once the peer has sent more.
    if (is_server && !validated && !handshake_done && (bytes_out + static_cast<uint64_t>(n)) >= 3 * bytes_in) break;
    // With 1,200 bytes received, two packets of 1,200 pass, while a third is held back, as 3,600
    // is not less than 3 × 1,200.
    bytes_out += static_cast<uint64_t>(n);
    const auto len = static_cast<size_t>(n);
    if (batched > 0 && len > segment) {
      // Longer than the run: it starts the next one.
      ep->send_packets(batch.data(), batched, segment, ps.path.remote);
      // memmove, because the packet was built inside the same batch, right after the run, and may
      // overlap the place it moves to.
      std::memmove(batch.data(), buf, len);
      batched = 0;
    }
    if (batched == 0) segment = len;
    batched += len;
    // Packets of 1,200, 1,200 and 700 leave as one send of 3,100 bytes with segment 1,200; only
    // the last of a run may be shorter.
    if (len < segment) send_batch();
    // Moves the stream to the back after its packet so that the ready streams take turns.
    if (s && ready.size() > 1 && ready.front() == s) {
      ready.pop_front();
      ready.push_back(s);
    }
    if (++pkts >= max_pkts) {
      // One send quantum per turn, so reading is not starved; the rest
      // follows at once unless pacing holds it back (then writev gives 0).
      send_batch();
      pace(ts);
      arm_timer();
      schedule_flush();
      return;
    }
  }
  send_batch();
  pace(ts);
  arm_timer();
}

void ConnState::pace(ngtcp2_tstamp ts) {
  // Not while handshaking: a first RTT sample of a millisecond or so would
  // space the few handshake packets out by tens of milliseconds.
  if (handshake_done) ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

void ConnState::schedule_flush() {
  if (flush_posted || !open()) return;
  flush_posted = true;
  asio::post(ep->strand, [self = shared_from_this()] {
    // Cleared before the flush, so that a flush which uses up its quantum can post the next one.
    self->flush_posted = false;
    self->flush();
  });
}

void ConnState::arm_timer() {
  if (!conn || !open()) return;
  const ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn);
  // Setting the timer again would cancel and restart the same wait. An expiry already in the past
  // is armed too and fires at once.
  if (exp == armed_at) return;
  armed_at = exp;
  if (exp == UINT64_MAX) {
    expiry_timer.cancel();
    return;
  }
  expiry_timer.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(exp)));
  // A weak reference, so a pending timer does not keep the connection alive.
  expiry_timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = w.lock()) {
      // Forgets the old expiry; otherwise an unchanged value from ngtcp2 would look armed with no
      // wait running.
      c->armed_at = 0;
      c->on_expiry();
    }
  });
}

// An idle or handshake timeout removes the connection without a packet to the peer. In the other
// cases the flush sends what loss detection has made due and arms the timer again.
void ConnState::on_expiry() {
  if (!conn || !open()) return;
  auto self = shared_from_this();
  int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    destroy(CloseInfo{CloseInfo::Kind::TimedOut, false, 0, {}});
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    if (failure.empty()) failure = "the handshake timed out";
    destroy(CloseInfo{CloseInfo::Kind::TimedOut, false, 0, {}});
    return;
  }
  if (rv != 0) {
    on_fatal(rv);
    return;
  }
  flush();
}

void ConnState::arm_stream_wait() {
  stream_wait_timer.expires_after(ep->opts.first_stream_timeout);
  stream_wait_timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    auto c = w.lock();
    if (!c || c->peer_opened_stream || !c->open()) return;
    static constexpr std::string_view why = "no stream opened";
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_NO_ERROR,
                                                      reinterpret_cast<const uint8_t*>(why.data()), why.size());
    c->close_local(ccerr, CloseInfo{CloseInfo::Kind::Transport, false, 0, "no stream opened in time"});
  });
}

void ConnState::set_closed(CloseInfo info) {
  // The first reason wins. Later calls rely on this, such as the empty CloseInfo that linger
  // passes to destroy.
  if (!close_info) close_info = std::move(info);
  end_pending();
  event.notify();
}

// May be called from several endings; the flag makes sure the endpoint is told only once.
void ConnState::end_pending() {
  if (!counted_pending) return;
  counted_pending = false;
  ep->release_pending(*this);
}

void ConnState::close_local(const ngtcp2_connection_close_error& ccerr, CloseInfo info) {
  if (!conn || !open()) return;
  auto self = shared_from_this();
  set_closed(std::move(info));
  uint8_t buf[max_packet];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ts());
  // Changed only after the close packet is written; from here on read_packet answers with the
  // stored copy. If writing failed, close_packet stays empty and nothing is repeated.
  phase = Phase::Closing;
  expiry_timer.cancel();
  stream_wait_timer.cancel();
  if (n > 0) {
    close_packet.assign(buf, buf + n);
    ep->send_packet(buf, static_cast<size_t>(n), ps.path.remote);
  }
  linger(3 * ngtcp2_conn_get_pto(conn));
}

void ConnState::close_app(uint64_t code, std::string_view reason) {
  if (!conn || !open()) return;
  reason = clip_reason(reason);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  close_local(ccerr, CloseInfo{CloseInfo::Kind::Application, false, code, std::string(reason)});
}

void ConnState::on_fatal(int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string why = failure;
  // The peer gets only the alert or error code, with no reason text; the detailed cause stays in
  // our log and CloseInfo.
  if (liberr == NGTCP2_ERR_CRYPTO) {
    const uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    if (why.empty()) why = "tls: " + alert_text(alert);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    if (why.empty()) why = ngtcp2_strerror(liberr);
  }
  base::log::debug(log_target_name, "connection with {} failed: {}", base::socket_addr_to_string(remote), why);
  close_local(ccerr, CloseInfo{CloseInfo::Kind::Transport, false, ccerr.error_code, why});
}

void ConnState::on_peer_closed() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_conn_get_connection_close_error(conn, &ccerr);
  CloseInfo info;
  info.by_peer = true;
  info.code = ccerr.error_code;
  if (ccerr.reason && ccerr.reasonlen) info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    info.kind = CloseInfo::Kind::Application;
  } else {
    // With no reason text, code 0x12a is read as alert 0x2a, which is 42.
    info.kind = CloseInfo::Kind::Transport;
    // 0x100 + alert: the peer's TLS refused us.
    if (info.reason.empty() && ccerr.error_code >= 0x100 && ccerr.error_code <= 0x1ff)
      info.reason = "tls: " + alert_text(static_cast<uint8_t>(ccerr.error_code & 0xff));
  }
  set_closed(std::move(info));
  // Draining: we send nothing more, but keep the ids a little so stray
  // packets do not look like new connections.
  phase = Phase::Closing;
  // An empty packet keeps read_packet from answering while the connection drains.
  close_packet.clear();
  expiry_timer.cancel();
  stream_wait_timer.cancel();
  linger(3 * ngtcp2_conn_get_pto(conn));
}

void ConnState::linger(ngtcp2_duration d) {
  // A probe timeout of 200 ms gives 600 ms here, while one of 2 s would give 6 s and is held to 3
  // s.
  linger_timer.expires_after(std::chrono::nanoseconds(std::min<ngtcp2_duration>(d, 3'000'000'000ull)));
  linger_timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = w.lock()) c->destroy(CloseInfo{});
  });
}

// Must not be reached from an ngtcp2 callback, because it deletes the connection that callback is
// running in. Repeated calls do nothing once the phase is Gone.
void ConnState::destroy(CloseInfo info) {
  if (phase == Phase::Gone) return;
  auto self = shared_from_this();
  set_closed(std::move(info));
  phase = Phase::Gone;
  expiry_timer.cancel();
  linger_timer.cancel();
  stream_wait_timer.cancel();
  ready.clear();
  accept_queue.clear();
  if (conn) {
    ngtcp2_conn_del(conn);
    // Null is what the other methods test before they touch ngtcp2.
    conn = nullptr;
  }
  ep->forget(*this);
  event.notify();
}

std::string ConnState::lost_text() const {
  if (close_info) return "connection lost: " + close_info->to_string();
  return "connection lost";
}

std::string ConnState::handshake_error() const {
  // A recorded cause comes first, as it is more precise than the closing state; a handshake
  // timeout, for example, closes with an empty reason.
  if (!failure.empty()) return failure;
  if (close_info) return close_info->to_string();
  return "the handshake did not complete";
}

std::shared_ptr<StreamState> ConnState::stream(int64_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second;
}

void ConnState::mark_ready(const std::shared_ptr<StreamState>& s) {
  // in_ready allows one queue entry per stream; flush clears it when it removes the entry. Nothing
  // is sent from here, so a flush has to follow.
  if (s->in_ready || s->closed) return;
  s->in_ready = true;
  ready.push_back(s);
}

void ConnState::add_credit(int64_t id, size_t n) {
  if (!conn || !open() || n == 0) return;
  // Credit must go back to both windows, or the one left out would in time stall the peer. The
  // flush sends the new limits even when there is no data to carry them.
  ngtcp2_conn_extend_max_stream_offset(conn, id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
  schedule_flush();
}

}  // namespace p2p::detail
