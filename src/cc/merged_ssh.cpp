/*
 * Reaches one enrolled machine over a peer-to-peer QUIC stream and gives the caller its SSH
 * channel as a backend. `connect_backend` checks the id, key and certificate first, then dials,
 * and hands libssh one end of a socket pair whose other end `pump_stream` joins to the QUIC
 * stream. A second pair carries the channel's plain data between the client thread and the
 * backend. Each client thread logs in through `ssh_open`, reports the outcome once, then polls
 * until the channel ends or `request_stop` wakes it. The threads are counted in `LiveClients`,
 * which `stop_ssh_backends` waits on.
 */
#include "cc/merged_ssh.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/socket.hpp"
#include "base/syscall.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "proto/ticket.hpp"
#include "ssh/ca.hpp"
#include "ssh/pump.hpp"
#include "ssh/wire.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr size_t pump_bytes = ssh::channel_pump_bytes;

// Throws when the file cannot be opened, so `errno` is read at once, before another call can
// change it. An empty file gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::Error({fmt::format("reading {}", path.string()), base::os_error_text(errno)});
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Copies the text out, since libssh keeps it in the session, and puts a fixed phrase where it has
// none, so a message never ends in nothing.
std::string ssh_error(void* session) {
  const char* e = ssh_get_error(session);
  return e && *e ? e : "an unknown error";
}

// Sole owner of a libssh key. Copying is deleted because two owners would free the same key twice;
// sharing goes through `shared_ptr`.
struct SshKey {
  ssh_key key = nullptr;
  SshKey() = default;
  SshKey(const SshKey&) = delete;
  SshKey& operator=(const SshKey&) = delete;
  ~SshKey() {
    if (key) ssh_key_free(key);
  }
};

// The SSH client of one machine on a thread of its own: libssh blocks and
// its sessions are not thread-safe. It speaks SSH on `wire` and carries the
// channel's data to and from `plain`.
struct SshClient {
  std::string label;
  std::string host;  // the endpoint id in text
  std::string user;
  p2p::EndpointId dialled{};
  std::shared_ptr<SshKey> identity;  // the private key with the certificate
  base::UniqueFd wire;
  base::UniqueFd plain;
  // Set from other threads and read by the client's loop, hence atomic; `channel_done` is touched
  // on the client's own thread alone and needs no such care.
  std::atomic<bool> stop{false};
  // A byte here wakes the client's poll once `stop` is set.
  base::UniqueFd wake_read;
  base::UniqueFd wake_write;
  // libssh keeps a pointer to this struct, so it lives in the client, which outlasts the channel.
  ssh_channel_callbacks_struct channel_cb{};
  bool channel_done = false;
};

// The flag is stored before the byte is written, so a loop woken by the byte finds it set. The
// write's result does not matter: if the pipe is full, bytes already wait there to wake the poll.
void request_stop(SshClient& c) {
  c.stop.store(true);
  const char x = 'x';
  (void)base::retry_eintr([&] { return ::write(c.wake_write.get(), &x, 1); });
}

// The client threads still running. The process must not exit while one
// of them is in the SSH or crypto library, whose exit handlers free what
// the thread uses; never destroyed for the same reason.
struct LiveClients {
  // Guards both `clients` and `running`.
  std::mutex mu;
  std::condition_variable cv;
  // Weak, so that being listed does not keep a client's keys and sockets alive after its thread
  // let go of them.
  std::vector<std::weak_ptr<SshClient>> clients;
  // Counted apart from `clients`, because a client is freed a little before its thread counts as
  // ended.
  size_t running = 0;
};

LiveClients& live_clients() {
  static auto* live = new LiveClients;
  return *live;
}

// Empties the pipe, or the poll would report it readable again at once. The loop ends because the
// pipe is non-blocking and an empty one makes `read` fail. Stopping is left to the main loop,
// which looks at `stop`.
int on_wake(socket_t fd, int, void*) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  return 0;
}

// Returns 0 once all is written and -1 on failure. With 10 bytes of which the socket takes 4, `p`
// moves on by 4 and 6 remain. A full socket makes it wait for room on the client's thread, which
// meanwhile reads nothing more from the session, so a slow reader holds the machine back.
int plain_write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = base::retry_eintr([&] { return ::write(fd, p, n); });
    if (w < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, 1000);
      continue;
    }
    if (w <= 0) return -1;
    p += w;
    n -= size_t(w);
  }
  return 0;
}

// The return value tells libssh how many bytes were consumed. It is the full length even for
// dropped or failed data, since anything less would stay buffered in the channel. A failed write
// sets `channel_done`, which ends the loop after the current poll.
int on_channel_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  auto* c = static_cast<SshClient*>(userdata);
  // The machine's standard error is not part of the control-mode stream.
  if (is_stderr || !c->plain) return int(len);
  if (plain_write_all(c->plain.get(), static_cast<const uint8_t*>(data), len) != 0) c->channel_done = true;
  return int(len);
}

void on_channel_eof(ssh_session, ssh_channel, void* userdata) { static_cast<SshClient*>(userdata)->channel_done = true; }
void on_channel_close(ssh_session, ssh_channel, void* userdata) {
  static_cast<SshClient*>(userdata)->channel_done = true;
}

// What `on_plain_ready` needs, passed by address. Once `eof` is set nothing more is read from the
// plain socket, and the main loop takes it out of the event.
struct PlainPump {
  ssh_channel channel;
  bool eof = false;
};

// Sends the merge's input to the channel. When the input has ended, the channel gets an EOF, which
// closes this direction only, so the machine's remaining output still arrives. Other outcomes than
// `more` and `ended` stop the reading without an EOF.
int on_plain_ready(socket_t fd, int, void* userdata) {
  auto* p = static_cast<PlainPump*>(userdata);
  if (p->eof) return 0;
  const ssh::PumpStep step = ssh::pump_to_channel(fd, p->channel);
  if (step == ssh::PumpStep::more) return 0;
  p->eof = true;
  if (step == ssh::PumpStep::ended && ssh_channel_is_open(p->channel)) ssh_channel_send_eof(p->channel);
  return 0;
}

// The handshake, host-key check, login and exec; the error on failure.
std::optional<base::Error> ssh_open(SshClient& c, ssh_session session, ssh_channel& channel) {
  int fd = c.wire.get();
  // In seconds, the unit this option takes: a limit of 20 s gives 20.
  long timeout = long(backend_dial_limit.count());
  bool no = false;
  // With a descriptor set, `ssh_connect` speaks over it instead of opening a connection of its
  // own.
  ssh_options_set(session, SSH_OPTIONS_FD, &fd);
  ssh_options_set(session, SSH_OPTIONS_HOST, c.host.c_str());
  ssh_options_set(session, SSH_OPTIONS_USER, c.user.c_str());
  // Nothing of the user's own ssh_config applies: the way is the endpoint.
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
  const auto handshake = [&](std::string why) { return base::Error({fmt::format("{}: ssh handshake", c.label), why}); };
  if (ssh_connect(session) != SSH_OK) return handshake(ssh_error(session));
  // The host key is checked before the login, so the certificate is offered to no one but the
  // dialled endpoint. A key that cannot be exported or decoded leaves `blob` empty and is refused
  // like a wrong one.
  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(session, &server_key) != SSH_OK || !server_key)
    return handshake("the machine showed no host key");
  char* b64 = nullptr;
  const bool exported = ssh_pki_export_pubkey_base64(server_key, &b64) == SSH_OK && b64;
  ssh_key_free(server_key);
  std::optional<ssh::Bytes> blob = exported ? ssh::base64_decode(b64) : std::nullopt;
  if (b64) ssh_string_free_char(b64);
  if (!blob || !verify_backend_host_key(*blob, c.dialled))
    return handshake("the host key is not the key of the dialled endpoint");
  // The certificate travels inside the private key, where `connect_backend` put it. A refusal by
  // the machine gets a message of its own; other failures carry libssh's text.
  const int auth = ssh_userauth_publickey(session, nullptr, c.identity->key);
  if (auth == SSH_AUTH_DENIED || auth == SSH_AUTH_PARTIAL)
    return base::Error(fmt::format("{}: certificate rejected", c.label));
  if (auth != SSH_AUTH_SUCCESS) return base::Error({fmt::format("{}: auth", c.label), ssh_error(session)});
  // Stored in the caller's variable before the later steps, so the caller's cleanup frees it if
  // one of them fails.
  channel = ssh_channel_new(session);
  if (!channel) return base::Error(ssh_error(session));
  c.channel_cb.userdata = &c;
  c.channel_cb.channel_data_function = on_channel_data;
  c.channel_cb.channel_eof_function = on_channel_eof;
  c.channel_cb.channel_close_function = on_channel_close;
  // Fills in the struct's size, which libssh checks on registration. The callbacks are set before
  // the channel opens, so that no early data or close goes by unseen.
  ssh_callbacks_init(&c.channel_cb);
  ssh_set_channel_callbacks(channel, &c.channel_cb);
  if (ssh_channel_open_session(channel) != SSH_OK) return base::Error(ssh_error(session));
  if (ssh_channel_request_exec(channel, "cc") != SSH_OK) return base::Error(ssh_error(session));
  return std::nullopt;
}

// Answers `opened` once: with the error, or with an empty optional after the exec. A failure later
// than that has no message; the backend sees its socket end.
void run_ssh_client(std::shared_ptr<SshClient> c, base::OneshotSender<std::optional<base::Error>> opened) {
  ssh_session session = ssh_new();
  ssh_channel channel = nullptr;
  ssh_event event = nullptr;
  PlainPump pump{};
  bool pump_added = false;
  // Holds references, so it acts on whatever was created by the time the function returns.
  // Descriptors leave the event before it is freed, and the channel goes before its session.
  struct Cleanup {
    ssh_session& session;
    ssh_channel& channel;
    ssh_event& event;
    SshClient& c;
    bool& pump_added;
    ~Cleanup() {
      if (event && pump_added) ssh_event_remove_fd(event, c.plain.get());
      if (event) ssh_event_free(event);
      // The merge's reader sees the end of the channel.
      if (c.plain) ::shutdown(c.plain.get(), SHUT_RDWR);
      if (channel) ssh_channel_free(channel);
      if (session) {
        ssh_disconnect(session);
        ssh_free(session);
      }
    }
  } cleanup{session, channel, event, *c, pump_added};
  if (!session) {
    opened.send(base::Error(fmt::format("{}: ssh handshake: no session", c->label)));
    return;
  }
  if (auto e = ssh_open(*c, session, channel)) {
    opened.send(std::move(*e));
    return;
  }
  opened.send(std::nullopt);
  event = ssh_event_new();
  pump.channel = channel;
  if (!event || ssh_event_add_session(event, session) != SSH_OK) return;
  pump_added = ssh_event_add_fd(event, c->plain.get(), POLLIN, on_plain_ready, &pump) == SSH_OK;
  if (!pump_added) return;
  const bool wake_added = ssh_event_add_fd(event, c->wake_read.get(), POLLIN, on_wake, nullptr) == SSH_OK;
  // Declared after `cleanup`, so it is destroyed first, while the event still exists.
  struct WakeRemoval {
    ssh_event event;
    int fd;
    bool added;
    ~WakeRemoval() {
      if (added) ssh_event_remove_fd(event, fd);
    }
  } wake_removal{event, c->wake_read.get(), wake_added};
  auto last_keep_alive = std::chrono::steady_clock::now();
  while (!c->stop.load() && !c->channel_done) {
    // Waits at most a second, so an idle client still comes round to the keep-alive check: with a
    // 15 s interval the message goes out after 15 to about 16 s.
    const int rc = ssh_event_dopoll(event, 1000);
    if (rc == SSH_ERROR || !ssh_is_connected(session)) break;
    // A socket at its end stays readable and would wake every poll. Clearing `pump_added` keeps
    // the cleanup from removing it twice.
    if (pump.eof && pump_added) {
      ssh_event_remove_fd(event, c->plain.get());
      pump_added = false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_keep_alive >= backend_keep_alive) {
      last_keep_alive = now;
      ssh_send_ignore(session, "");
    }
  }
}

// The QUIC stream and the library's socket, joined both ways.
asio::awaitable<void> pump_stream(p2p::BiStream stream, std::shared_ptr<base::UnixSocket> sock) {
  auto inbound = [](p2p::RecvStream recv, std::shared_ptr<base::UnixSocket> s) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(pump_bytes);
    try {
      for (;;) {
        const size_t n = co_await recv.read_some(buf);
        if (n == 0) break;
        co_await asio::async_write(*s, asio::buffer(buf.data(), n), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
    // Tells libssh that no more comes from the machine; an error here means the socket is already
    // down and is ignored.
    boost::system::error_code ec;
    s->shutdown(asio::socket_base::shutdown_send, ec);
  };
  auto outbound = [](p2p::SendStream send, std::shared_ptr<base::UnixSocket> s) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(pump_bytes);
    try {
      for (;;) {
        boost::system::error_code ec;
        const size_t n = co_await s->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) break;
        co_await send.write_all(std::span<const uint8_t>(buf.data(), n));
      }
      co_await send.finish();
    } catch (const std::exception&) {
    }
  };
  auto in_task = inbound(std::move(stream.recv), sock);
  auto out_task = outbound(std::move(stream.send), sock);
  co_await (std::move(in_task) && std::move(out_task));
}

}  // namespace

// Takes strong references under the lock, then signals outside it. The wait runs through
// `run_blocking`, since a condition variable would block the executor's thread. It returns at once
// when no client runs, and says nothing if the limit passes first.
asio::awaitable<void> stop_ssh_backends(std::chrono::milliseconds limit) {
  LiveClients& live = live_clients();
  std::vector<std::shared_ptr<SshClient>> clients;
  {
    std::lock_guard lk(live.mu);
    for (const auto& w : live.clients)
      if (auto c = w.lock()) clients.push_back(std::move(c));
  }
  for (const auto& c : clients) request_stop(*c);
  // The threads let go of their clients themselves.
  clients.clear();
  auto wait = [&live, limit] {
    std::unique_lock lk(live.mu);
    return live.cv.wait_for(lk, limit, [&] { return live.running == 0; });
  };
  (void)co_await base::run_blocking<bool>(std::move(wait));
}

// The blob is two length-prefixed strings, the type and the key: 4 + 11 + 4 + 32 = 51 bytes. Bytes
// left over are refused, and the sizes are compared before `std::equal`, which relies on them. A
// malformed blob makes the reader throw, which counts as a mismatch.
bool verify_backend_host_key(std::span<const uint8_t> key_blob, const p2p::EndpointId& dialled) {
  try {
    ssh::WireReader r(key_blob);
    if (r.text() != "ssh-ed25519") return false;
    auto key = r.string();
    if (!r.done() || key.size() != dialled.size()) return false;
    return std::equal(key.begin(), key.end(), dialled.begin());
  } catch (const base::Error&) {
    return false;
  }
}

// Holds references to `machine` and `endpoint` across its suspensions, so both must outlive the
// coroutine.
asio::awaitable<Backend> connect_backend(const ssh::EnrolledMachine& machine, p2p::Endpoint& endpoint) {
  const std::string& label = machine.name;
  std::string why;
  auto id = p2p::parse_endpoint_id(machine.host_name, &why);
  if (!id) throw base::errorf("{}: bad endpoint id: {}", label, why);
  const fs::path key_file = ssh::find_matching_key(machine);
  auto identity = std::make_shared<SshKey>();
  {
    // No passphrase and no prompt callback are given, so an encrypted key fails here instead of
    // asking at the terminal.
    const std::string text = read_text(key_file);
    if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &identity->key) != SSH_OK ||
        !identity->key)
      throw base::Error({fmt::format("loading {}", key_file.string()),
                         "not an OpenSSH private key without a passphrase"});
  }
  const std::string cert_text(base::trim_white_space(read_text(machine.certificate_file)));
  {
    SshKey cert;
    try {
      // Splits "type base64 comment": for "a  b c" the type is "a", the trimmed rest "b c", and
      // the cut at its first blank leaves "b". Without a comment the whole rest is kept.
      const auto sp = cert_text.find_first_of(" \t");
      if (sp == std::string::npos) throw base::Error("no key data");
      const std::string type = cert_text.substr(0, sp);
      std::string b64(base::trim_white_space(std::string_view(cert_text).substr(sp)));
      b64 = b64.substr(0, b64.find_first_of(" \t"));
      auto blob = ssh::base64_decode(b64);
      if (!blob) throw base::Error("not base64");
      ssh::parse_certificate(*blob);
      if (ssh_pki_import_cert_base64(b64.c_str(), ssh_key_type_from_name(type.c_str()), &cert.key) != SSH_OK ||
          !cert.key)
        throw base::Error("not an OpenSSH certificate");
    } catch (const base::Error& e) {
      throw e.context("parsing certificate");
    }
    if (ssh_pki_copy_cert_to_privkey(cert.key, identity->key) != SSH_OK)
      throw base::Error(std::vector<std::string>{"parsing certificate", "the certificate is not for this key"});
  }

  auto ex = co_await asio::this_coro::executor;
  p2p::EndpointAddr addr;
  addr.id = *id;
  p2p::Connection conn;
  {
    asio::steady_timer limit(ex);
    limit.expires_after(backend_dial_limit);
    std::optional<base::Error> failed;
    bool timed_out = false;
    try {
      auto dial = endpoint.connect(addr, p2p::alpn_ssh);
      auto expired = limit.async_wait(asio::use_awaitable);
      // Whichever finishes first cancels the other; index 1 is the timer.
      auto r = co_await (std::move(dial) || std::move(expired));
      if (r.index() == 1) timed_out = true;
      else conn = std::get<0>(std::move(r));
    } catch (const base::Error& e) {
      failed = e.context(fmt::format("{}: connect", label));
    }
    if (timed_out) throw base::Error("timeout");
    if (failed) throw *failed;
  }
  p2p::BiStream stream = co_await conn.open_bi();

  // libssh needs a descriptor and the QUIC stream has none, so `wire` carries the encrypted bytes
  // between them, while `plain` carries the channel's data to the backend.
  auto [wire_ours, wire_theirs] = base::unix_socketpair_fds();
  auto [plain_ours, plain_theirs] = base::unix_socketpair_fds();
  auto wire = std::make_shared<base::UnixSocket>(ex);
  wire->assign(asio::local::stream_protocol(), wire_ours.release());
  // The connection lives as long as its stream is pumped.
  auto pumped = [](p2p::Connection c, p2p::BiStream s, std::shared_ptr<base::UnixSocket> w) -> asio::awaitable<void> {
    co_await pump_stream(std::move(s), std::move(w));
    c.close(p2p::close_ok, p2p::reason_done);
  };
  asio::co_spawn(ex, pumped(conn, std::move(stream), wire), asio::detached);

  auto client = std::make_shared<SshClient>();
  client->label = label;
  client->host = machine.host_name;
  client->user = machine.user;
  client->dialled = *id;
  client->identity = identity;
  client->wire = std::move(wire_theirs);
  client->plain = std::move(plain_theirs);
  // `plain_write_all` counts on `EAGAIN` from a full socket, where a blocking one would hang in
  // `write`.
  const int flags = ::fcntl(client->plain.get(), F_GETFL);
  ::fcntl(client->plain.get(), F_SETFL, flags | O_NONBLOCK);
  {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw base::os_error("making the SSH client's wake pipe");
    client->wake_read = base::UniqueFd(p[0]);
    client->wake_write = base::UniqueFd(p[1]);
  }
  auto [tx, rx] = base::oneshot<std::optional<base::Error>>();
  {
    // Counted before the thread starts, or `stop_ssh_backends` could find zero while one is about
    // to run. Expired entries are dropped here so the list does not grow with each connection.
    LiveClients& live = live_clients();
    std::lock_guard lk(live.mu);
    std::erase_if(live.clients, [](const auto& w) { return w.expired(); });
    live.clients.push_back(client);
    ++live.running;
  }
  base::spawn_detached("ssh-backend", [client, tx = std::move(tx)]() mutable {
    // The client, its keys and its session are freed before the thread
    // counts as ended.
    run_ssh_client(std::move(client), std::move(tx));
    LiveClients& live = live_clients();
    {
      std::lock_guard lk(live.mu);
      --live.running;
    }
    live.cv.notify_all();
  });
  // The outer optional is empty if the thread ended without answering; the inner one holds the
  // error, or nothing on success.
  std::optional<std::optional<base::Error>> opened = co_await rx.recv();
  if (!opened) throw base::Error(fmt::format("{}: ssh handshake: the client ended", label));
  if (*opened) throw **opened;

  base::UniqueFd read_fd(std::move(plain_ours));
  // The backend stream takes two owned descriptors, so the one socket is duplicated for writing.
  base::UniqueFd write_fd(::fcntl(read_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!write_fd) throw base::os_error("duplicating the channel's socket");
  // Weak, so the backend does not keep the client alive; disconnecting after its thread has ended
  // does nothing.
  std::weak_ptr<SshClient> weak = client;
  auto disconnect = [weak] {
    if (auto c = weak.lock()) request_stop(*c);
  };
  co_return start_backend(ex, label, fd_backend_stream(ex, std::move(read_fd), std::move(write_fd), disconnect));
}

}  // namespace zezozuzizovu
