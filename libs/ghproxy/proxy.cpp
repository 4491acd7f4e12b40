/*
 * Runs the client-facing side of the proxy: accepts TCP connections, authenticates and checks each
 * CONNECT, and hands accepted ones to a tunnel task. start_proxy fills one shared GithubProxy
 * before the accept loop starts, because connection tasks read its policy and host set without a
 * lock. Each connection answers plain HTTP requests in a loop until a CONNECT succeeds;
 * handle_connect then takes over the socket, the bytes already read and the Hold that counts the
 * connection. The session credentials, which have their own lock, and the reply builders used on
 * that path are here too.
 */
#include "ghproxy/proxy.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/decimal.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/socket.hpp"
#include "ghproxy/ca.hpp"
#include "ghproxy/handle.hpp"
#include "ghproxy/hosts.hpp"
#include "ghproxy/internal.hpp"
#include "ghproxy/upstream.hpp"

namespace ferrowlight_ghproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// ---- errors -------------------------------------------------------------------

ProxyError ProxyError::io(std::string_view context, std::string_view error) {
  return ProxyError(Kind::Io, fmt::format("{}: {}", context, error));
}
ProxyError ProxyError::io(std::string_view context, const boost::system::error_code& ec) {
  return io(context, ec.message());
}
ProxyError ProxyError::certificate(std::string_view m) { return ProxyError(Kind::Certificate, fmt::format("certificate: {}", m)); }
ProxyError ProxyError::pem(std::string_view m) { return ProxyError(Kind::Pem, fmt::format("PEM: {}", m)); }
ProxyError ProxyError::tls(std::string_view m) { return ProxyError(Kind::Tls, fmt::format("TLS: {}", m)); }
ProxyError ProxyError::http(std::string_view m) { return ProxyError(Kind::Http, fmt::format("HTTP: {}", m)); }
ProxyError ProxyError::upstream(std::string_view host, std::string_view m) {
  return ProxyError(Kind::Upstream, fmt::format("upstream {}: {}", host, m));
}

// ---- hosts --------------------------------------------------------------------

HostSet intercepted_hosts() {
  HostSet set;
  set.reserve(7);
  for (auto role : {GithubHost::Web, GithubHost::Api, GithubHost::Uploads, GithubHost::Codeload, GithubHost::Objects,
                    GithubHost::Raw, GithubHost::Gist})
    set.emplace(github_host_name(role));
  return set;
}

// ---- token slot ---------------------------------------------------------------

TokenSlot::TokenSlot(std::optional<std::string> initial) : cell_(std::make_shared<Cell>()) {
  // The cell exists even when there is no initial token, so set and current_token need no null
  // check.
  cell_->token = std::move(initial);
}

void TokenSlot::set(std::optional<std::string> token) {
  std::unique_lock lock(cell_->lock);
  cell_->token = std::move(token);
}

std::optional<std::string> TokenSlot::current_token() const {
  std::shared_lock lock(cell_->lock);
  // Returns a copy made under the shared lock; a later set does not change what the caller already
  // holds.
  return cell_->token;
}

// ---- policy -------------------------------------------------------------------

PolicyVerdict RequestPolicy::check_connect(const std::string&, const std::vector<std::string>&, const std::string&) {
  // Ignores the session, its profiles and the host: this base answer lets every CONNECT through to
  // the next step.
  return PolicyVerdict::allowed();
}

asio::awaitable<PolicyVerdict> AllowAll::decide(const PolicyRequest&) { co_return PolicyVerdict::allowed(); }

asio::awaitable<PolicyVerdict> RefuseAll::decide(const PolicyRequest&) { co_return PolicyVerdict::refused(reason_); }

// Groups fields by lower-cased name, keeping the order in which names first appear and the order
// of values under each. "Accept: a" and "ACCEPT: b" become one entry "accept" with the values a
// and b.
HeaderMap header_map(const http::fields& fields) {
  HeaderMap out;
  for (const auto& f : fields) {
    std::string name = base::ascii_lower(std::string_view(f.name_string().data(), f.name_string().size()));
    std::string value(f.value());
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == name; });
    if (it == out.end())
      out.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
    else
      it->second.push_back(std::move(value));
  }
  return out;
}

// ---- text helpers ---------------------------------------------------------------

bool is_header_text(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Keeps the path, the parameter names and the separators, and replaces each non-empty value after
// the first '=' of its item. "/s?q=abc&flag&x=" becomes "/s?q=REDACTED&flag&x=": an item without
// '=' is copied as it is, and an empty value stays empty.
std::string redact_query(std::string_view path) {
  auto q = path.find('?');
  if (q == std::string_view::npos) return std::string(path);
  std::string out(path.substr(0, q + 1));
  std::string_view query = path.substr(q + 1);
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    // On the last item amp is npos, and substr then takes all that remains.
    std::string_view item = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      out += item;
    } else {
      out += item.substr(0, eq + 1);
      if (eq + 1 < item.size()) out += "REDACTED";
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// ---- credentials ----------------------------------------------------------------

std::string GithubProxy::register_session(const std::string& user, std::vector<std::string> profiles) {
  std::array<uint8_t, 32> raw{};
  FL_INVARIANT(RAND_bytes(raw.data(), int(raw.size())) == 1, "OpenSSL's generator is seeded from the kernel");
  std::string password = base::base64url_encode(raw);
  // Wiped with OpenSSL's own call, since an ordinary clearing of a buffer that is about to die may
  // be optimised away.
  OPENSSL_cleanse(raw.data(), raw.size());
  std::lock_guard lock(credentials_lock_);
  credentials_[user] = ProxyCredential{password, std::move(profiles)};
  return password;
}

bool GithubProxy::remove_credentials(const std::string& user) {
  std::lock_guard lock(credentials_lock_);
  // False means there was no such user. After a removal, a CONNECT with that user's credentials is
  // answered as unauthenticated.
  return credentials_.erase(user) > 0;
}

// Copies the whole table under the lock, passwords included; restore_credentials takes the same
// form, so sessions can carry over into another proxy state.
std::vector<std::pair<std::string, ProxyCredential>> GithubProxy::credential_entries() const {
  std::lock_guard lock(credentials_lock_);
  return {credentials_.begin(), credentials_.end()};
}

void GithubProxy::restore_credentials(std::vector<std::pair<std::string, ProxyCredential>> entries) {
  std::lock_guard lock(credentials_lock_);
  // Merges instead of replacing the table: a user already present is overwritten, and the others
  // stay.
  for (auto& [user, cred] : entries) credentials_[user] = std::move(cred);
}

std::optional<std::vector<std::string>> GithubProxy::session_profiles(const std::string& user) const {
  std::lock_guard lock(credentials_lock_);
  auto it = credentials_.find(user);
  // No value means an unknown user, which differs from a known user with an empty profile list.
  if (it == credentials_.end()) return std::nullopt;
  return it->second.profiles;
}

// Reads Basic credentials from Proxy-Authorization and returns the user name only on an exact
// password match. Every failure, from a missing header to a wrong password, gives the same empty
// result, so the caller has a single refusal to send.
std::optional<std::string> GithubProxy::authenticate_proxy_request(const http::fields& headers) const {
  auto field = headers.find(http::field::proxy_authorization);
  if (field == headers.end()) return std::nullopt;
  std::string_view value(field->value().data(), field->value().size());
  if (!is_header_text(value)) return std::nullopt;
  value = base::trim_ascii_space(value);
  auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (base::ascii_lower(value.substr(0, space)) != "basic") return std::nullopt;
  auto decoded = base::base64_decode(base::trim_ascii_space(value.substr(space + 1)));
  if (!decoded || !base::valid_utf8(*decoded)) return std::nullopt;
  // The first colon ends the user name, so a password may contain colons but a user name may not:
  // "s1:a:b" gives user s1 and password a:b.
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string user = decoded->substr(0, colon);
  std::string_view presented = std::string_view(*decoded).substr(colon + 1);
  bool match = false;
  {
    std::lock_guard lock(credentials_lock_);
    auto it = credentials_.find(user);
    if (it != credentials_.end() && it->second.password.size() == presented.size()) {
      // No early exit: the time taken does not tell where the bytes differ.
      const std::string& stored = it->second.password;
      unsigned char diff = 0;
      // XOR gives zero only for equal bytes, and the OR keeps any difference found, so diff ends
      // at zero only when all bytes agree.
      for (size_t i = 0; i < stored.size(); ++i) diff |= uint8_t(stored[i]) ^ uint8_t(presented[i]);
      match = diff == 0;
    }
  }
  // Must come after the comparison, because presented points into this buffer. user is a copy of
  // its own and survives the wipe.
  OPENSSL_cleanse(decoded->data(), decoded->size());
  if (!match) return std::nullopt;
  return user;
}

// ---- replies --------------------------------------------------------------------

TextResponse text_response(http::status status, std::string_view text) {
  // 11 is how Beast writes HTTP/1.1.
  TextResponse res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::string(text);
  // Sets Content-Length from the body, so the body has to be assigned first.
  res.prepare_payload();
  return res;
}

TextResponse proxy_auth_required() {
  auto res = text_response(http::status::proxy_authentication_required,
                           "ferrowlight github proxy: session credentials required\n");
  // A 407 reply has to name a scheme, or the client would not know which credentials to send.
  res.set(http::field::proxy_authenticate, "Basic realm=\"ferrowlight\"");
  return res;
}

TextResponse forbidden_response(std::string_view reason, std::string_view host, std::optional<std::string_view> method,
                                std::optional<std::string_view> path) {
  nlohmann::json body = nlohmann::json::object();  // key-sorted, so the members come in alphabetical order
  body["error"] = "forbidden";
  body["host"] = std::string(host);
  // A refused CONNECT has no inner request yet; its method and path appear as null, so the object
  // has the same members in every reply.
  body["method"] = method ? nlohmann::json(std::string(*method)) : nlohmann::json(nullptr);
  body["path"] = path ? nlohmann::json(std::string(*path)) : nlohmann::json(nullptr);
  body["reason"] = std::string(reason);
  TextResponse res{http::status::forbidden, 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  // The replace handler turns invalid UTF-8 into a replacement character; the default handler
  // would throw on such bytes in a host, path or reason.
  res.body() = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  res.prepare_payload();
  return res;
}

// ---- the front door ---------------------------------------------------------------

namespace {

struct ConnectTarget {
  std::string host;
  uint16_t port = 443;
};

// A name as the resolver takes it, or an address literal: nothing is
// percent-decoded (a decoded NUL would end the name the resolver sees), and
// the port is a number of 1 to 65535, never one taken modulo 65536.
std::optional<ConnectTarget> connect_target(std::string_view target) {
  auto parsed = boost::urls::parse_authority(target);
  boost::urls::authority_view auth;
  if (parsed) {
    auth = *parsed;
  } else {
    auto uri = boost::urls::parse_uri(target);
    if (!uri || !uri->has_authority()) return std::nullopt;
    auth = uri->authority();
  }
  std::string host(auth.encoded_host().data(), auth.encoded_host().size());
  // An IPv6 literal loses its brackets, "[::1]" becoming "::1", the form in which an address is
  // resolved. In a name the '%' of any escape fails the character test, so "a%00b" is refused.
  switch (auth.host_type()) {
    case boost::urls::host_type::ipv4: break;
    case boost::urls::host_type::ipv6:
      while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
      while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
      break;
    case boost::urls::host_type::name:
      for (char c : host) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return std::nullopt;
      }
      break;
    // Other kinds of host, such as the bracketed literals reserved for future IP versions, are
    // refused.
    default: return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  // Lower case is needed for the lookup in the intercepted set, whose names start_proxy
  // lower-cases as well; without it "API.GitHub.com" would miss the set and be relayed.
  ConnectTarget out{base::ascii_lower(host), 443};
  // A bare colon, as in "example.com:", keeps the default 443.
  if (auth.has_port() && !auth.port().empty()) {
    auto p = base::parse_decimal(std::string_view(auth.port().data(), auth.port().size()), 65535);
    if (!p || *p == 0) return std::nullopt;
    out.port = static_cast<uint16_t>(*p);
  }
  return out;
}

// The outcome of one proxy request: a reply, and for an accepted CONNECT
// what the tunnel task needs once the 200 is written.
struct FrontAnswer {
  TextResponse reply;
  bool upgrade = false;
  // Stays empty for an intercepted host; handle_connect takes that as the sign to end TLS itself
  // instead of relaying bytes.
  std::optional<tcp::socket> upstream;
  std::string user;
  ConnectTarget target;

  static FrontAnswer refuse(TextResponse r) { return FrontAnswer{std::move(r), false, std::nullopt, {}, {}}; }
};

// The order of the checks matters: credentials come first, so an unauthenticated client gets a 407
// whatever it asked for, and the policy comes before the claim, so a denied CONNECT takes no place
// in its session's count. The upstream is dialled last, when nothing else can refuse.
asio::awaitable<FrontAnswer> proxy_connect_only(std::shared_ptr<GithubProxy> state,
                                                const http::request<http::empty_body>& req,
                                                ConnectionCounter::Hold& hold) {
  auto user = state->authenticate_proxy_request(req.base());
  if (!user) co_return FrontAnswer::refuse(proxy_auth_required());
  if (req.method() != http::verb::connect)
    co_return FrontAnswer::refuse(text_response(http::status::bad_request,
                                        "ferrowlight github proxy: only https (CONNECT) is supported\n"));
  auto target = connect_target(std::string_view(req.target().data(), req.target().size()));
  if (!target) co_return FrontAnswer::refuse(text_response(http::status::bad_request, "CONNECT needs host:port\n"));
  // The session may have been removed since it was authenticated; it then counts as one without
  // profiles.
  auto profiles = state->session_profiles(*user).value_or(std::vector<std::string>{});
  auto verdict = state->policy->check_connect(*user, profiles, target->host);
  if (!verdict.is_allowed()) {
    base::log::info(log_target_name, "session {}: CONNECT {}:{} denied: {}", *user, target->host, target->port,
                    *verdict.refusal);
    co_return FrontAnswer::refuse(forbidden_response(*verdict.refusal, target->host, std::nullopt, std::nullopt));
  }
  // The claim stays with the connection even if dialling fails below. A retry by the same user on
  // this connection finds it in place and is not counted twice.
  if (!state->connections->claim(hold, *user))
    co_return FrontAnswer::refuse(text_response(http::status::service_unavailable,
                                                "ferrowlight github proxy: too many connections for this session\n"));
  // This reply only fills the field: for an upgrade the caller writes its own fixed 200 line.
  FrontAnswer ok{TextResponse{http::status::ok, 11}, true, std::nullopt, *user, *target};
  if (!state->intercepted.contains(target->host)) {
    try {
      // Dialled before any 200 is sent, while a failure can still be reported to the client as a
      // 502.
      ok.upstream = co_await connect_upstream(state->upstream_config, target->host, target->port);
    } catch (const ProxyError& e) {
      base::log::debug(log_target_name, "session {}: CONNECT {}:{}: {}", *user, target->host, target->port, e.what());
      co_return FrontAnswer::refuse(text_response(http::status::bad_gateway, std::string(e.what()) + "\n"));
    }
  }
  co_return ok;
}

std::string peer_text(const tcp::endpoint& peer) {
  // Brackets keep the colons of an IPv6 address apart from the port, as in "[::1]:8080".
  if (peer.address().is_v6()) return fmt::format("[{}]:{}", peer.address().to_string(), peer.port());
  return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

// Serves one client connection until it closes, fails or becomes a tunnel. The hold is owned by
// this task, so each return gives the place back, except after a successful CONNECT, when it moves
// on to the tunnel task.
asio::awaitable<void> serve_proxy_connection(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<GithubProxy> state,
                                             ConnectionCounter::Hold hold) {
  beast::tcp_stream stream(std::move(socket));
  // Shared by all rounds of the loop, since one read may bring in bytes beyond the current
  // request.
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  while (true) {
    // A Beast parser reads a single message, so each round needs a new one.
    http::request_parser<http::empty_body> parser;
    // The head limit also covers waiting for the next request on an idle connection.
    stream.expires_after(30s);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // The client closed between two requests, which is a normal end and is not logged.
    if (ec == http::error::end_of_stream) co_return;
    if (ec) break;
    stream.expires_never();
    if (!parser.is_done()) {
      // A request with a body (never a CONNECT): skip it, within a bound,
      // so the reply keeps the exchange in step.
      http::request_parser<http::string_body> body_parser(std::move(parser));
      // A body over 1 MiB fails the read, and the connection ends without a reply.
      body_parser.body_limit(body_limit_bytes);
      // The body gets 30 seconds of its own, apart from the time spent on the head.
      stream.expires_after(30s);
      co_await http::async_read(stream, buffer, body_parser, asio::redirect_error(asio::use_awaitable, ec));
      stream.expires_never();
      if (ec) break;
      // Keeps only the head; the body was read just to move past it.
      http::request<http::empty_body> head(body_parser.release().base());
      auto answer = co_await proxy_connect_only(state, head, hold);
      answer.reply.keep_alive(head.keep_alive());
      co_await http::async_write(stream, answer.reply, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !head.keep_alive()) break;
      continue;
    }
    auto req = parser.release();
    auto answer = co_await proxy_connect_only(state, req, hold);
    // A refusal need not end the connection: after a 407 the client can send its CONNECT again
    // with credentials on the same socket.
    if (!answer.upgrade) {
      answer.reply.keep_alive(req.keep_alive());
      co_await http::async_write(stream, answer.reply, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (!req.keep_alive()) {
        // Closes the sending side once the reply is written, so the client sees the end of the
        // stream.
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
      continue;
    }
    // 200 with no header of its own, then the connection is the tunnel's.
    static constexpr std::string_view tunnel_ok = "HTTP/1.1 200 OK\r\n\r\n";
    co_await asio::async_write(stream.socket(), asio::buffer(tunnel_ok), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      base::log::debug(log_target_name, "session {}: CONNECT {}:{} upgrade: {}", answer.user, answer.target.host,
                       answer.target.port, ec.message());
      co_return;
    }
    // A client may send its TLS hello right behind the CONNECT head, and the header read may
    // already have taken it in. These bytes must go along with the socket, or the handshake or
    // relay would start with a gap; they are copied because buffer ends with this task.
    std::string early(static_cast<const char*>(buffer.data().data()), buffer.size());
    // The tunnel task runs on the same strand and owns all it is given, so this task can return at
    // once. Moving the hold keeps the connection counted until the tunnel closes.
    asio::co_spawn(co_await asio::this_coro::executor,
                   handle_connect(std::move(answer.upstream), answer.user, answer.target.host, state,
                                  stream.release_socket(), std::move(early), answer.target.port, std::move(hold)),
                   asio::detached);
    co_return;
  }
  base::log::debug(log_target_name, "github proxy {}: {}", peer_text(peer), ec.message());
}

// Accepts until cancelled. A failed accept is logged and retried after a pause, so a passing
// shortage does not end the proxy.
asio::awaitable<void> proxy_accept_loop(tcp::acceptor& listener, std::shared_ptr<GithubProxy> state) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  while (true) {
    // Declared outside the try because co_await is not allowed in a catch block; the handlers only
    // note the text, and the wait follows after them.
    std::string failure;
    try {
      tcp::socket socket = co_await base::accept_tcp(listener);
      auto hold = state->connections->admit();
      // Past the cap a client is closed at once: the descriptors it would
      // hold are the daemon's others' to use.
      if (!hold) continue;
      boost::system::error_code ec;
      socket.set_option(tcp::no_delay(true), ec);  // a failure only costs latency
      // An error here is ignored, as the peer address is used only in log lines.
      tcp::endpoint peer = socket.remote_endpoint(ec);
      // Each connection has its own strand, so its handlers do not run at the same time even when
      // several threads drive the executor.
      asio::co_spawn(asio::make_strand(ex), serve_proxy_connection(std::move(socket), peer, state, std::move(*hold)),
                     asio::detached);
      continue;
    } catch (const boost::system::system_error& e) {
      // Cancellation through ProxyHandle::abort arrives as this code and has to leave the loop;
      // handled like other failures, it would only lead to another accept.
      if (e.code() == asio::error::operation_aborted) throw;
      failure = e.code().message();
    } catch (const base::Error& e) {
      failure = e.causes().empty() ? e.message() : e.causes().back();
    }
    // A lasting failure (descriptors run out) gives about 20 warnings a second.
    base::log::warn(log_target_name, "github proxy accept: {}", failure);
    // Without the wait a lasting failure would make the loop spin. A cancellation during the wait
    // throws outside the try and ends the loop as well.
    pause.expires_after(50ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

ProxyConfig ProxyConfig::make(std::shared_ptr<CertificateAuthority> ca, std::shared_ptr<TokenSource> tokens) {
  // Wraps a fixed authority in a keeper, the form the proxy reads: each intercepted connection
  // asks the keeper for the current one.
  return make(std::make_shared<CaKeeper>(std::move(ca)), std::move(tokens));
}

ProxyConfig ProxyConfig::make(std::shared_ptr<CaKeeper> ca, std::shared_ptr<TokenSource> tokens) {
  ProxyConfig c;
  // Port 0 on loopback lets the system choose a free port. start_proxy does not read this field:
  // it takes an acceptor that is already bound.
  c.listen = tcp::endpoint(asio::ip::address_v4::loopback(), 0);
  c.intercepted = intercepted_hosts();
  // Allows every request until the caller puts a policy of its own here.
  c.policy = std::make_shared<AllowAll>();
  c.token_source = std::move(tokens);
  c.ca = std::move(ca);
  return c;
}

void ProxyHandle::abort() const {
  // Stops only the accepting of new connections; those already running were spawned without this
  // signal and carry on. The type "all" includes terminal cancellation, the one a spawned
  // coroutine reacts to by default.
  if (accept_task) accept_task->emit(asio::cancellation_type::all);
}

ProxyHandle start_proxy(tcp::acceptor listener, ProxyConfig config,
                        std::vector<std::pair<std::string, ProxyCredential>> restore) {
  boost::system::error_code ec;
  // Asks the socket itself, so a listener bound to port 0 reports the port it really got.
  auto addr = listener.local_endpoint(ec);
  if (ec) throw ProxyError::io("local_addr", ec);
  auto state = std::make_shared<GithubProxy>();
  // Done before the loop starts, so restored sessions can authenticate from the first connection
  // on.
  state->restore_credentials(std::move(restore));
  for (const auto& h : config.intercepted) state->intercepted.insert(base::ascii_lower(h));
  state->upstream_config = upstream_tls_config(config.extra_roots, std::move(config.resolve_overrides));
  state->addr = addr;
  state->policy = std::move(config.policy);
  state->token_source = std::move(config.token_source);
  state->ca = std::move(config.ca);
  state->login_requester = std::move(config.login_requester);
  state->tls_handshake_limit = config.tls_handshake_limit;
  state->connections = std::make_shared<ConnectionCounter>(
      config.connection_limits ? *config.connection_limits : ConnectionLimits::for_descriptor_limit(base::open_file_limit()));
  // Records the number only; the acceptor still owns the descriptor and keeps the same one when it
  // is moved below.
  state->listener_fd = listener.native_handle();
  base::log::info(log_target_name, "github proxy on {}", peer_text(addr));
  // The loop does not own this signal, and after the return the handle does. Its slot is valid
  // only while the signal lives, so the handle must be kept as long as the loop runs.
  auto signal = std::make_shared<asio::cancellation_signal>();
  // Taken before listener is moved away on the next line.
  auto ex = listener.get_executor();
  // The loop takes the acceptor by reference, so the lambda's shared pointer keeps it alive until
  // the loop ends.
  auto owned = std::make_shared<tcp::acceptor>(std::move(listener));
  asio::co_spawn(
      ex, [owned, state]() -> asio::awaitable<void> { co_await proxy_accept_loop(*owned, state); },
      asio::bind_cancellation_slot(signal->slot(), asio::detached));
  return ProxyHandle{state, signal};
}

}  // namespace ferrowlight_ghproxy
