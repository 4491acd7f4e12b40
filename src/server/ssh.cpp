#include "server/ssh.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/socket.hpp"
#include "base/syscall.hpp"
#include "base/text.hpp"
#include "core/text.hpp"
#include "daemon/context.hpp"
#include "daemon/control_mode.hpp"
#include "daemon/local.hpp"
#include "ssh/pump.hpp"
#include "core/log_targets.hpp"

namespace zezozuzizovu::ssh {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// SSH control-mode clients count from their own base, apart from local ones.
std::atomic<uint64_t> next_ssh_client_id{first_ssh_client_id};

// Sessions that have not logged in yet, by peer and in all, oldest first.
class LoginSlot;
std::mutex login_mu;
std::map<std::string, size_t> logins_by_peer;
std::list<LoginSlot*> logins_waiting;

// One session's place among those; given back when it logs in or ends.
class LoginSlot {
 public:
  explicit LoginSlot(std::string peer) : peer_(std::move(peer)) {}
  LoginSlot(const LoginSlot&) = delete;
  LoginSlot& operator=(const LoginSlot&) = delete;
  ~LoginSlot() { release(); }
  void release() {
    std::function<void()> dropped;
    std::lock_guard lk(login_mu);
    dropped = give_back_locked();
  }
  void logged_in() {
    logged_in_ = true;
    release();
  }
  bool has_logged_in() const { return logged_in_.load(); }
  // What closes the session when a newer one needs its place; run at once
  // when one already took it.
  void on_evict(std::function<void()> close) {
    {
      std::lock_guard lk(login_mu);
      if (held_) {
        close_ = std::move(close);
        return;
      }
    }
    close();
  }

 private:
  friend std::shared_ptr<LoginSlot> take_login_slot(const std::string& peer, const SshServerConfig& c);
  // Under login_mu; hands back the closer, to be dropped or run unlocked.
  std::function<void()> give_back_locked() {
    if (!held_.exchange(false)) return {};
    logins_waiting.erase(pos_);
    if (auto it = logins_by_peer.find(peer_); it != logins_by_peer.end() && --it->second == 0) logins_by_peer.erase(it);
    return std::exchange(close_, {});
  }

  std::string peer_;
  std::atomic<bool> held_{true};
  std::atomic<bool> logged_in_{false};
  std::list<LoginSlot*>::iterator pos_;
  std::function<void()> close_;
};

// A place, or none when this peer already waits with as many as it may. At
// the cap in all, the oldest waiting session is closed for the new one, so
// a flood from many peers cannot keep a real login out.
std::shared_ptr<LoginSlot> take_login_slot(const std::string& peer, const SshServerConfig& c) {
  auto slot = std::make_shared<LoginSlot>(peer);
  std::function<void()> evicted;
  {
    std::lock_guard lk(login_mu);
    auto it = logins_by_peer.find(peer);
    if (it != logins_by_peer.end() && it->second >= c.max_unauthenticated_per_peer) {
      slot->held_ = false;
      return nullptr;
    }
    if (logins_waiting.size() >= c.max_unauthenticated && !logins_waiting.empty())
      evicted = logins_waiting.front()->give_back_locked();
    ++logins_by_peer[peer];
    slot->pos_ = logins_waiting.insert(logins_waiting.end(), slot.get());
  }
  if (evicted) evicted();
  return slot;
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Pump {
  base::UniqueFd fd;
  ssh_channel channel = nullptr;
  bool done = false;
  bool registered = false;
};

enum class Deferred { WatchPump, RefuseExec };

// One SSH session on its own thread. libssh sessions are not thread-safe,
// so the session, its channels and the output pumps all live here.
struct Handler {
  std::string peer;
  std::optional<VerifiedCert> cert;
  std::shared_ptr<DaemonContext> context;
  std::shared_ptr<const SshCa> authority;
  std::shared_ptr<const SshServerConfig> settings;
  std::shared_ptr<std::atomic<int64_t>> last_activity;
  std::shared_ptr<LoginSlot> login;
  base::UniqueFd cc_input;
  int refusals = 0;
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  std::vector<std::unique_ptr<Pump>> pumps;
  std::vector<std::pair<ssh_channel, Deferred>> deferred;
  ssh_channel_callbacks_struct channel_cb{};

  bool bad_signature = false;  // a signed request the library dropped unanswered

  int refuse() {
    const auto delay = refusals++ == 0 ? settings->first_auth_rejection_delay : settings->auth_rejection_delay;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return SSH_AUTH_DENIED;
  }
};

// libssh drops a public-key request whose signature does not verify (made
// with another key than the one offered) without any answer, and says so
// only in its debug log; the peer would wait for the login grace. The log of
// this session's thread is watched for it until the login, and the refusal
// OpenSSH gives, SSH_MSG_USERAUTH_FAILURE, is sent in its place.
void watch_library_log(int, const char*, const char* text, void* userdata) {
  if (!text || !userdata) return;
  const std::string_view line(text);
  if (line.find("Received an invalid signature from peer") != std::string_view::npos ||
      line.find("Invalid signature packet from peer") != std::string_view::npos)
    static_cast<Handler*>(userdata)->bad_signature = true;
}

void watch_for_bad_signatures(Handler* h) {
  // The library's log level, callback and its data belong to this thread;
  // with no callback its log would go to standard error.
  if (h) {
    ssh_set_log_userdata(h);
    ssh_set_log_callback(watch_library_log);
    ssh_set_log_level(SSH_LOG_PACKET);
  } else {
    ssh_set_log_level(SSH_LOG_NOLOG);
    ssh_set_log_callback(nullptr);
    ssh_set_log_userdata(nullptr);
  }
}

// The library answers an authentication request only through a message, and
// exports no way to make one: this stands in with the two members its
// default answer reads, the session and the request's type, laid out as the
// library's message begins. The type is read back through the library
// before anything is sent; should the layout ever differ, the peer is
// disconnected instead of left waiting.
void refuse_dropped_request(Handler& h) {
  struct MessageHead {
    ssh_session session;
    int type;
  };
  alignas(std::max_align_t) std::array<unsigned char, 4096> storage{};
  auto* head = reinterpret_cast<MessageHead*>(storage.data());
  head->session = h.session;
  head->type = SSH_REQUEST_AUTH;
  auto* message = reinterpret_cast<ssh_message>(storage.data());
  h.refuse();
  if (ssh_message_type(message) != SSH_REQUEST_AUTH || ssh_message_reply_default(message) != SSH_OK)
    ssh_disconnect(h.session);
}

bool is_cert_key(ssh_key key) {
  switch (ssh_key_type(key)) {
    case SSH_KEYTYPE_RSA_CERT01:
    case SSH_KEYTYPE_DSS_CERT01:
    case SSH_KEYTYPE_ECDSA_P256_CERT01:
    case SSH_KEYTYPE_ECDSA_P384_CERT01:
    case SSH_KEYTYPE_ECDSA_P521_CERT01:
    case SSH_KEYTYPE_ED25519_CERT01:
      return true;
    default:
      return false;
  }
}

int auth_none(ssh_session, const char*, void* userdata) { return static_cast<Handler*>(userdata)->refuse(); }

int auth_password(ssh_session, const char*, const char*, void* userdata) {
  return static_cast<Handler*>(userdata)->refuse();
}

int auth_pubkey(ssh_session, const char* user, ssh_key key, char state, void* userdata) {
  auto* h = static_cast<Handler*>(userdata);
  // A probe without a signature learns nothing: any key "would do".
  if (state == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;
  if (state != SSH_PUBLICKEY_STATE_VALID || !is_cert_key(key)) return h->refuse();
  // The library hands over a certificate key as the whole certificate.
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) return h->refuse();
  std::optional<Bytes> decoded = base64_decode(b64);
  ssh_string_free_char(b64);
  if (!decoded) return h->refuse();
  const Bytes& bytes = *decoded;
  try {
    VerifiedCert v = verify_user_cert(*h->authority, bytes);
    base::log::info(log_target::sshsrv, "ssh {}: accepted certificate {} (serial {}) for user {}", h->peer,
                    base::printable_text(v.key_id), v.serial, base::printable_text(user ? user : ""));
    h->cert = std::move(v);
    h->login->logged_in();
    return SSH_AUTH_SUCCESS;
  } catch (const base::Error& e) {
    base::log::warn(log_target::sshsrv, "ssh {}: {}", h->peer, e.one_line());
    return h->refuse();
  }
}

int channel_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  auto* h = static_cast<Handler*>(userdata);
  h->last_activity->store(now_seconds());
  if (is_stderr || !h->cc_input) return int(len);
  const auto* p = static_cast<const uint8_t*>(data);
  size_t left = len;
  // Waits while control mode's input is full: that holds up this session.
  // The descriptor shares its open file with the pump's, which does not
  // block, so a full buffer answers EAGAIN and is waited out here.
  while (left > 0) {
    const ssize_t w = base::retry_eintr([&] { return ::write(h->cc_input.get(), p, left); });
    if (w < 0 && errno == EAGAIN) {
      pollfd room{h->cc_input.get(), POLLOUT, 0};
      if (base::retry_eintr([&] { return ::poll(&room, 1, -1); }) < 0) break;
      continue;
    }
    if (w <= 0) break;  // lost, as control mode has gone
    p += w;
    left -= size_t(w);
  }
  return int(len);
}

void end_cc_input(Handler* h) {
  if (!h->cc_input) return;
  ::shutdown(h->cc_input.get(), SHUT_WR);
  h->cc_input.reset();
}

void channel_eof(ssh_session, ssh_channel, void* userdata) { end_cc_input(static_cast<Handler*>(userdata)); }

void channel_close(ssh_session, ssh_channel channel, void* userdata) {
  end_cc_input(static_cast<Handler*>(userdata));
  if (ssh_channel_is_open(channel)) ssh_channel_close(channel);
}

int channel_pty(ssh_session, ssh_channel, const char*, int, int, int, int, void*) {
  // The terminal is not used; OpenSSH only carries on quietly when told yes.
  return 0;
}

void start_control_mode(Handler* h, ssh_channel channel);

int channel_shell(ssh_session, ssh_channel channel, void* userdata) {
  start_control_mode(static_cast<Handler*>(userdata), channel);
  return 0;
}

int channel_exec(ssh_session, ssh_channel channel, const char* command, void* userdata) {
  auto* h = static_cast<Handler*>(userdata);
  if (is_control_mode_command(command ? command : "")) start_control_mode(h, channel);
  // The refusal goes out once the reply is out, so the client sees it first.
  else h->deferred.emplace_back(channel, Deferred::RefuseExec);
  return 0;
}

ssh_channel open_session_channel(ssh_session session, void* userdata) {
  auto* h = static_cast<Handler*>(userdata);
  ssh_channel channel = ssh_channel_new(session);
  if (!channel) return nullptr;
  ssh_set_channel_callbacks(channel, &h->channel_cb);
  return channel;
}

int pump_ready(socket_t fd, int, void* userdata) {
  auto* pump = static_cast<Pump*>(userdata);
  if (pump->done) return 0;
  const ssh::PumpStep step = ssh::pump_to_channel(fd, pump->channel);
  if (step == ssh::PumpStep::more) return 0;
  pump->done = true;
  if (step == ssh::PumpStep::channel_gone) return 0;
  if (ssh_channel_is_open(pump->channel)) {
    ssh_channel_send_eof(pump->channel);
    ssh_channel_request_send_exit_status(pump->channel, 0);
    ssh_channel_close(pump->channel);
  }
  return 0;
}

void start_control_mode(Handler* h, ssh_channel channel) {
  if (h->cc_input || !h->cert || !h->context->serve_control_mode) return;
  auto [ours, theirs] = base::unix_socketpair_fds();
  // The kernel doubles these: about 1 MiB held in each direction.
  const int half = int(cc_pipe_bytes / 2);
  for (int fd : {ours.get(), theirs.get()}) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &half, sizeof half);
  auto pump = std::make_unique<Pump>();
  pump->fd = base::UniqueFd(::fcntl(ours.get(), F_DUPFD_CLOEXEC, 0));
  if (!pump->fd) return;
  const int flags = ::fcntl(pump->fd.get(), F_GETFL);
  ::fcntl(pump->fd.get(), F_SETFL, flags | O_NONBLOCK);
  pump->channel = channel;
  h->cc_input = std::move(ours);

  const uint64_t id = next_ssh_client_id.fetch_add(1);
  const std::string label = fmt::format("{} (ssh)", h->cert->key_id);
  base::log::info(log_target::sshsrv, "ssh {}: control mode for {} ({})", h->peer, base::printable_text(label),
                  access_name(h->cert->access));
  base::UnixSocket socket(h->context->runtime);
  socket.assign(asio::local::stream_protocol(), theirs.release());
  auto [reader, writer] = split_unix_socket(std::move(socket));
  ControlModeConnection conn{std::move(reader), std::move(writer), {}, label, id, h->cert->access, {}, std::nullopt};
  asio::co_spawn(asio::make_strand(h->context->runtime), h->context->serve_control_mode(std::move(conn), h->context),
                 asio::detached);
  // cc_input is set now, so data right behind the request is not lost; the
  // pump joins the poll set once the library's poll has returned.
  h->pumps.push_back(std::move(pump));
  h->deferred.emplace_back(channel, Deferred::WatchPump);
}

void refuse_exec(ssh_channel channel) {
  ssh_channel_write(channel, exec_refusal.data(), uint32_t(exec_refusal.size()));
  ssh_channel_request_send_exit_status(channel, 1);
  ssh_channel_close(channel);
}

std::string session_error(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e && *e ? e : "an unknown error";
}

void run_session(Handler& h, base::UniqueFd fd) {
  ssh_bind bind = ssh_bind_new();
  ssh_session session = ssh_new();
  h.session = session;
  struct Cleanup {
    ssh_bind bind;
    ssh_session session;
    Handler& h;
    ~Cleanup() {
      for (auto& p : h.pumps)
        if (p->registered && h.event) ssh_event_remove_fd(h.event, p->fd.get());
      if (h.event) ssh_event_free(h.event);
      // Released without a shut-down: control mode ends once its output
      // finds nobody (the pumps' descriptors go with them).
      h.cc_input.reset();
      h.pumps.clear();
      ssh_disconnect(session);
      ssh_free(session);
      ssh_bind_free(bind);
    }
  } cleanup{bind, session, h};

  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(h.settings->host_key.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
    base::log::warn(log_target::sshsrv, "ssh {}: handshake failed: the host key does not load", h.peer);
    return;
  }
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key);  // the bind owns it now

  ssh_server_callbacks_struct server_cb{};
  server_cb.userdata = &h;
  server_cb.auth_none_function = auth_none;
  server_cb.auth_password_function = auth_password;
  server_cb.auth_pubkey_function = auth_pubkey;
  server_cb.channel_open_request_session_function = open_session_channel;
  ssh_callbacks_init(&server_cb);
  h.channel_cb.userdata = &h;
  h.channel_cb.channel_data_function = channel_data;
  h.channel_cb.channel_eof_function = channel_eof;
  h.channel_cb.channel_close_function = channel_close;
  h.channel_cb.channel_pty_request_function = channel_pty;
  h.channel_cb.channel_shell_request_function = channel_shell;
  h.channel_cb.channel_exec_request_function = channel_exec;
  ssh_callbacks_init(&h.channel_cb);

  if (ssh_bind_accept_fd(bind, session, fd.release()) != SSH_OK) {
    base::log::warn(log_target::sshsrv, "ssh {}: handshake failed: {}", h.peer, session_error(session));
    return;
  }
  ssh_set_server_callbacks(session, &server_cb);
  watch_for_bad_signatures(&h);
  struct Unwatch {
    ~Unwatch() { watch_for_bad_signatures(nullptr); }
  } unwatch;
  if (ssh_handle_key_exchange(session) != SSH_OK) {
    const char* banner = ssh_get_clientbanner(session);
    if (banner && *banner)
      base::log::warn(log_target::sshsrv, "ssh {}: session ended with {}", h.peer, session_error(session));
    else
      base::log::warn(log_target::sshsrv, "ssh {}: handshake failed: {}", h.peer, session_error(session));
    return;
  }
  h.event = ssh_event_new();
  if (!h.event || ssh_event_add_session(h.event, session) != SSH_OK) {
    base::log::warn(log_target::sshsrv, "ssh {}: session ended with {}", h.peer, "no event loop for the session");
    return;
  }
  for (;;) {
    const int rc = ssh_event_dopoll(h.event, 1000);
    if (std::exchange(h.bad_signature, false) && !h.cert) {
      base::log::warn(log_target::sshsrv, "ssh {}: certificate rejected: signed with another key than its own",
                      h.peer);
      refuse_dropped_request(h);
    }
    if (h.cert && ssh_get_log_level() != SSH_LOG_NOLOG) watch_for_bad_signatures(nullptr);
    for (auto& [channel, what] : std::exchange(h.deferred, {})) {
      if (what == Deferred::RefuseExec) {
        refuse_exec(channel);
        continue;
      }
      for (auto& p : h.pumps)
        if (!p->registered && !p->done && p->channel == channel &&
            ssh_event_add_fd(h.event, p->fd.get(), POLLIN, pump_ready, p.get()) == SSH_OK)
          p->registered = true;
    }
    for (auto& p : h.pumps)
      if (p->done && p->registered) {
        ssh_event_remove_fd(h.event, p->fd.get());
        p->registered = false;
      }
    std::erase_if(h.pumps, [](const auto& p) { return p->done && !p->registered; });
    if (rc == SSH_ERROR || !ssh_is_connected(session)) {
      // A client's goodbye, and the stream ending after it, are a clean end.
      const std::string why = session_error(session);
      if ((ssh_get_status(session) & SSH_CLOSED_ERROR) && !why.starts_with("Received SSH_MSG_DISCONNECT") &&
          why != "Socket error: disconnected")
        base::log::warn(log_target::sshsrv, "ssh {}: session ended with {}", h.peer, why);
      return;
    }
    if (now_seconds() - h.last_activity->load() >= h.settings->inactivity_timeout.count()) {
      base::log::warn(log_target::sshsrv, "ssh {}: session ended with {}", h.peer,
                      fmt::format("inactivity time-out after {} s", h.settings->inactivity_timeout.count()));
      return;
    }
  }
}

}  // namespace

bool is_control_mode_command(std::string_view command) {
  const std::string text = lossy_utf8(command);
  const std::string_view t = base::trim_white_space(text);
  return t.empty() || t == "cc" || t == "ferrowlight cc";
}

asio::awaitable<void> serve_ssh_stream(ByteStream stream, std::string peer, std::shared_ptr<DaemonContext> context) {
  auto authority = context->ssh_ca;
  auto settings = ssh_server_config(*authority);
  co_await serve_ssh(std::move(settings), std::move(context), std::move(authority), std::move(stream), std::move(peer));
}

std::shared_ptr<const SshServerConfig> ssh_server_config(const SshCa& authority) {
  auto c = std::make_shared<SshServerConfig>();
  c->host_key = ca_private_key_text(authority);
  static const std::optional<uint64_t> grace = []() -> std::optional<uint64_t> {
    const char* v = std::getenv("FERROWLIGHT_SSH_LOGIN_GRACE");
    if (!v) return std::nullopt;
    return base::parse_decimal(v, 3600);
  }();
  if (grace && *grace > 0) c->login_grace = std::chrono::seconds(*grace);
  return c;
}

asio::awaitable<void> serve_ssh(std::shared_ptr<const SshServerConfig> settings, std::shared_ptr<DaemonContext> context,
                                std::shared_ptr<const SshCa> authority, ByteStream stream, std::string peer) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<ByteSource> from_peer = std::move(stream.first);
  std::shared_ptr<ByteSink> to_peer = std::move(stream.second);
  auto login = take_login_slot(peer, *settings);
  if (!login) {
    base::log::debug(log_target::sshsrv, "ssh {}: closed: too many sessions waiting to log in", peer);
    from_peer->stop();
    try {
      co_await to_peer->finish();
    } catch (const std::exception&) {
    }
    co_return;
  }
  auto [ours, theirs] = base::unix_socketpair_fds();
  auto activity = std::make_shared<std::atomic<int64_t>>(now_seconds());
  auto handler = std::make_shared<Handler>();
  handler->login = login;
  handler->peer = peer;
  handler->context = context;
  handler->authority = std::move(authority);
  handler->settings = std::move(settings);
  handler->last_activity = activity;
  std::thread([handler, fd = std::move(theirs)]() mutable { run_session(*handler, std::move(fd)); }).detach();

  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<base::UnixSocket>(ex);
  socket->assign(asio::local::stream_protocol(), ours.release());
  // Closing both sides ends the session's thread and both pumps.
  auto close_session = [ex, weak = std::weak_ptr<base::UnixSocket>(socket), from_peer] {
    asio::post(ex, [weak] {
      boost::system::error_code ignored;
      if (auto s = weak.lock()) {
        s->shutdown(asio::socket_base::shutdown_both, ignored);
        s->close(ignored);
      }
    });
    from_peer->stop();
  };
  login->on_evict(close_session);

  // Not logged in within the grace time: closed.
  auto grace = std::make_shared<asio::steady_timer>(ex, handler->settings->login_grace);
  asio::co_spawn(
      ex,
      [grace, login, close_session, peer]() -> asio::awaitable<void> {
        auto [ec] = co_await grace->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || login->has_logged_in()) co_return;
        base::log::debug(log_target::sshsrv, "ssh {}: closed: no login within the grace time", peer);
        close_session();
      },
      asio::detached);
  struct GraceOver {
    std::shared_ptr<asio::steady_timer> timer;
    ~GraceOver() { timer->cancel(); }
  } grace_over{grace};

  // The stream and the library's socket, joined both ways.
  auto inbound = [](std::shared_ptr<ByteSource> src, std::shared_ptr<base::UnixSocket> sock,
                    std::shared_ptr<std::atomic<int64_t>> act) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(pump_bytes);
    try {
      for (;;) {
        const size_t n = co_await src->read_some(buf);
        if (n == 0) break;
        act->store(now_seconds());
        co_await asio::async_write(*sock, asio::buffer(buf.data(), n), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
    boost::system::error_code ec;
    sock->shutdown(asio::socket_base::shutdown_send, ec);
  };
  auto outbound = [](std::shared_ptr<ByteSink> sink, std::shared_ptr<base::UnixSocket> sock,
                     std::shared_ptr<std::atomic<int64_t>> act) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(pump_bytes);
    try {
      for (;;) {
        boost::system::error_code ec;
        const size_t n =
            co_await sock->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) break;
        act->store(now_seconds());
        co_await sink->write_all(std::span<const uint8_t>(buf.data(), n));
      }
      co_await sink->finish();
    } catch (const std::exception&) {
    }
  };
  // Each direction ends on its own: the library's goodbye must still reach
  // the peer after the peer stopped sending.
  auto in_task = inbound(from_peer, socket, activity);
  auto out_task = outbound(to_peer, socket, activity);
  co_await (std::move(in_task) && std::move(out_task));
}

}  // namespace zezozuzizovu::ssh
