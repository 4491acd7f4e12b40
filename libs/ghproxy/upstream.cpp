/*
 * Makes the proxy's outgoing connections and the TLS settings behind them. At start the extra
 * roots are only parsed and stored; the client context is built on the first tls() call and shared
 * from then on. A request goes through open_upstream, which checks the host name, gets a TCP
 * socket from connect_upstream and then runs a handshake that verifies the certificate against
 * that same host. Failures on the way leave the coroutines as ProxyError with the host attached.
 */
#include "ghproxy/upstream.hpp"

#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/socket.hpp"
#include "ghproxy/proxy.hpp"

namespace ferrowlight_ghproxy {

extern const std::string_view builtin_roots_pem;

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Reports the oldest entry of OpenSSL's per-thread error queue and drops the rest, so that a later
// failure on this thread is not described by a stale error.
std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Parsed once; every upstream store gets its own references.
const std::vector<X509*>& builtin_roots() {
  // A function-local static is initialised by one thread while others wait. The certificates are
  // never freed, so the pointers stay valid for the life of the process.
  static const std::vector<X509*> roots = [] {
    std::vector<X509*> out;
    BIO* bio = BIO_new_mem_buf(builtin_roots_pem.data(), int(builtin_roots_pem.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(cert);
    ERR_clear_error();  // the end of the text reads as an error
    BIO_free(bio);
    return out;
  }();
  return roots;
}

}  // namespace

void install_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); });
}

void apply_crypto_provider(SSL_CTX* ctx) {
  // TLS 1.3 takes its suites from the ciphersuites call and TLS 1.2 from the cipher list, so a
  // change to one does not affect the other. The chain stops at the first call that fails.
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") == 1 &&
            SSL_CTX_set_cipher_list(ctx,
                                    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                                    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                                    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") == 1 &&
            SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") == 1 &&
            SSL_CTX_set1_sigalgs_list(ctx,
                                      "ECDSA+SHA384:ECDSA+SHA256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
                                      "rsa_pss_rsae_sha256:RSA+SHA512:RSA+SHA384:RSA+SHA256") == 1;
  FL_INVARIANT(ok, "OpenSSL 3 knows every version, suite, group and scheme named here");
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
}

namespace {

X509* read_der_root(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, long(der.size()));
  // d2i_X509 moves p past what it parsed, so p short of the end means trailing bytes, and those
  // are refused too. X509_free accepts null. On success the caller owns the certificate.
  if (!cert || p != der.data() + der.size()) {
    X509_free(cert);
    throw ProxyError::tls(fmt::format("extra root: {}", openssl_error_text()));
  }
  return cert;
}

}  // namespace

std::shared_ptr<const UpstreamConfig> upstream_tls_config(const std::vector<std::vector<uint8_t>>& extra_roots,
                                                           std::map<std::string, tcp::endpoint> overrides) {
  // A root that does not read fails the start, not the first request.
  for (const auto& der : extra_roots) X509_free(read_der_root(der));
  auto cfg = std::make_shared<UpstreamConfig>();
  cfg->resolve_overrides = std::move(overrides);
  cfg->extra_roots = extra_roots;
  return cfg;
}

asio::ssl::context& UpstreamConfig::tls() const {
  std::call_once(built_, [this] {
    install_crypto_provider();
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* raw = ctx->native_handle();
    apply_crypto_provider(raw);
    X509_STORE* store = SSL_CTX_get_cert_store(raw);
    for (X509* root : builtin_roots()) X509_STORE_add_cert(store, root);
    for (const auto& der : extra_roots) {
      X509* cert = read_der_root(der);
      int added = X509_STORE_add_cert(store, cert);
      // The store holds its own reference, so ours is released whether or not the add worked.
      X509_free(cert);
      if (added != 1) throw ProxyError::tls(fmt::format("extra root: {}", openssl_error_text()));
    }
    // Without this an OpenSSL client finishes the handshake even when the certificate does not
    // verify.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    // ALPN names carry a length byte: 8 for "http/1.1". The array has 10 bytes with its closing
    // zero, so 9 are passed.
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(raw, alpn, sizeof alpn - 1);
    // Assigned last: a throw above frees the unfinished context and leaves tls_ empty for the next
    // attempt.
    tls_ = std::move(ctx);
  });
  return *tls_;
}

std::string server_name_problem(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) return {};
  std::string_view name = host;
  // One closing dot is allowed, so "api.github.com." is checked as "api.github.com", while "."
  // alone becomes empty and is refused.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return "invalid dns name";
  size_t start = 0;
  // The <= matters: "a.." is cut to "a.", start then reaches 2, equal to the size, and the empty
  // last label is seen and refused.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return "invalid dns name";
    for (char c : label)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return "invalid dns name";
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {};
}

namespace {

// Ends the attempt in progress when the connect limit passes.
struct Deadline {
  explicit Deadline(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  // Tells a cancellation by the timer apart from a genuine network error, as both arrive as an
  // error code.
  bool expired = false;
  std::optional<tcp::resolver> resolver;
  // Not owned; points at the socket of the current attempt and is null between attempts.
  tcp::socket* socket = nullptr;
};

}  // namespace

asio::awaitable<tcp::socket> connect_upstream(std::shared_ptr<const UpstreamConfig> config, std::string host,
                                              uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto deadline = std::make_shared<Deadline>(ex);
  deadline->resolver.emplace(ex);
  // One limit for the name lookup and all addresses together, not for each attempt.
  deadline->timer.expires_after(20s);
  deadline->timer.async_wait([deadline](boost::system::error_code ec) {
    if (ec) return;
    deadline->expired = true;
    deadline->resolver->cancel();
    if (deadline->socket) {
      boost::system::error_code ignored;
      deadline->socket->close(ignored);
    }
  });
  struct Disarm {
    std::shared_ptr<Deadline> d;
    // Runs on every way out, exceptions included. cancel() cannot recall a handler that is already
    // queued, so the pointer is cleared as well and such a handler finds no socket to close.
    ~Disarm() {
      d->socket = nullptr;
      d->timer.cancel();
    }
  } disarm{deadline};

  std::vector<tcp::endpoint> addresses;
  boost::system::error_code ec;
  // An override replaces the port along with the address, and the host must match its key exactly.
  if (auto it = config->resolve_overrides.find(host); it != config->resolve_overrides.end()) {
    addresses.push_back(it->second);
  } else {
    auto results = co_await deadline->resolver->async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                                              asio::redirect_error(asio::use_awaitable, ec));
    if (deadline->expired) throw ProxyError::upstream(host, "connect timed out");
    if (ec) throw ProxyError::upstream(host, fmt::format("connect: {}", ec.message()));
    for (const auto& r : results) addresses.push_back(r.endpoint());
    if (addresses.empty()) throw ProxyError::upstream(host, "connect: no address could be resolved");
  }
  for (const auto& address : addresses) {
    tcp::socket socket = base::tcp_socket(ex, address.protocol());
    deadline->socket = &socket;
    co_await socket.async_connect(address, asio::redirect_error(asio::use_awaitable, ec));
    deadline->socket = nullptr;
    if (deadline->expired) throw ProxyError::upstream(host, "connect timed out");
    if (!ec) {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      co_return socket;
    }
  }
  // The list is not empty here, so ec holds the error of the last address tried.
  throw ProxyError::upstream(host, fmt::format("connect: {}", ec.message()));
}

asio::awaitable<std::unique_ptr<TlsStream>> open_upstream(std::shared_ptr<const UpstreamConfig> config,
                                                          std::string host) {
  if (auto why = server_name_problem(host); !why.empty())
    throw ProxyError::upstream(host, fmt::format("invalid server name: {}", why));
  tcp::socket socket = co_await connect_upstream(config, host, 443);
  auto stream = std::make_unique<TlsStream>(beast::tcp_stream(std::move(socket)), config->tls());
  SSL* ssl = stream->native_handle();
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    // For an address the certificate must list that IP, and no server name is sent, because SNI
    // carries only DNS names.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.to_string().c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    // The call above only sends the name; this one makes verification compare the certificate with
    // it.
    SSL_set1_host(ssl, host.c_str());
  }
  co_await stream->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw ProxyError::upstream(host, fmt::format("TLS: {}", ec.message()));
  co_return stream;
}

}  // namespace ferrowlight_ghproxy
