/*
 * Sets up the TLS half of a QUIC connection, with keys as identities and no certificate authority.
 * Identity builds one self-signed certificate on first use and installs verify_peer in its
 * credentials; make_tls_session ties those credentials and the caller's `cref` to a new session.
 * During the handshake verify_peer follows `cref` back to the ConnState and leaves there either
 * the peer's id or the reason for refusal. So `cref` and its ConnState must stay valid while the
 * session can still run a handshake.
 */
#include "p2p/tls.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/error.hpp"
#include "p2p/core.hpp"

namespace p2p::detail {
namespace {

// TLS 1.3 only (QUIC has no other), no middlebox compatibility records.
constexpr const char* priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

// GnuTLS reports errors as negative numbers, so zero and positive results pass.
void check(int rv, const char* what) {
  if (rv < 0) throw base::errorf("{}: {}", what, gnutls_strerror(rv));
}

// These owners let a throw or early return release whatever was made so far; a null handle means
// there is nothing to free.
struct X509Key {
  gnutls_x509_privkey_t key = nullptr;
  ~X509Key() {
    if (key) gnutls_x509_privkey_deinit(key);
  }
};
struct X509Crt {
  gnutls_x509_crt_t crt = nullptr;
  ~X509Crt() {
    if (crt) gnutls_x509_crt_deinit(crt);
  }
};
struct PubKey {
  gnutls_pubkey_t key = nullptr;
  ~PubKey() {
    if (key) gnutls_pubkey_deinit(key);
  }
};

// The casts hold only for sessions from make_tls_session, whose session pointer is the `cref`.
ConnState* conn_of(gnutls_session_t session) {
  auto* cref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<ConnState*>(cref->user_data);
}

// The peer's certificate only carries its key: the handshake's
// CertificateVerify proves the peer holds the matching secret, and the key
// must be the dialled id (client) or becomes the peer's id (server).
int verify_peer(gnutls_session_t session) {
  ConnState* c = conn_of(session);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) {
    c->failure = "the peer presented no certificate";
    return -1;
  }
  X509Crt crt;
  PubKey pub;
  // `||` stops at the first failure, so nothing is imported into a handle that was not
  // initialised. Only the first certificate, the peer's own, is read.
  if (gnutls_x509_crt_init(&crt.crt) < 0 || gnutls_x509_crt_import(crt.crt, &certs[0], GNUTLS_X509_FMT_DER) < 0 ||
      gnutls_pubkey_init(&pub.key) < 0 || gnutls_pubkey_import_x509(pub.key, crt.crt, 0) < 0) {
    c->failure = "the peer's certificate does not parse";
    return -1;
  }
  if (gnutls_pubkey_get_pk_algorithm(pub.key, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
    c->failure = "the peer's key is not an Ed25519 key";
    return -1;
  }
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{};
  if (gnutls_pubkey_export_ecc_raw(pub.key, &curve, &x, nullptr) < 0) {
    c->failure = "the peer's key cannot be read";
    return -1;
  }
  // The export allocates `x.data` and leaves it to the caller, so this frees it on each return
  // below.
  struct FreeDatum {
    gnutls_datum_t& d;
    ~FreeDatum() { gnutls_free(d.data); }
  } hold{x};
  // The size test also protects the fixed 32-byte copy that follows.
  if (curve != GNUTLS_ECC_CURVE_ED25519 || x.size != 32) {
    c->failure = "the peer's key is not an Ed25519 key";
    return -1;
  }
  EndpointId got{};
  std::copy(x.data, x.data + 32, got.begin());
  // With no expected id, any Ed25519 key passes and names the peer.
  if (c->expected_id) {
    if (got != *c->expected_id) {
      c->failure = fmt::format("the peer's key {} is not the dialled endpoint id", endpoint_id_to_string(got));
      return -1;
    }
  }
  c->remote_id = got;
  c->peer_verified = true;
  return 0;
}

}  // namespace

Identity::Identity(const SecretKey& secret) : secret_(secret), id_(public_key_of(secret)) {}

gnutls_certificate_credentials_t Identity::credentials() const {
  // An exception leaving the lambda keeps `made_` unset, which is what allows a later retry;
  // concurrent callers wait for the running attempt.
  std::call_once(made_, [this] {
    X509Key key;
    X509Crt crt;
    check(gnutls_x509_privkey_init(&key.key), "tls key");
    gnutls_datum_t x{const_cast<unsigned char*>(id_.data()), 32};
    gnutls_datum_t k{const_cast<unsigned char*>(secret_.data()), 32};
    check(gnutls_x509_privkey_import_ecc_raw(key.key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k), "tls key");
    check(gnutls_x509_crt_init(&crt.crt), "tls certificate");
    check(gnutls_x509_crt_set_version(crt.crt, 3), "tls certificate");
    const unsigned char serial[1] = {1};
    check(gnutls_x509_crt_set_serial(crt.crt, serial, sizeof serial), "tls certificate");
    const time_t now = std::time(nullptr);
    // Dated 86400 seconds, one day, back, so the certificate is already active for a peer whose
    // clock runs somewhat behind. verify_peer itself reads no dates.
    check(gnutls_x509_crt_set_activation_time(crt.crt, now - 86400), "tls certificate");
    check(gnutls_x509_crt_set_expiration_time(crt.crt, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION), "tls certificate");
    const std::string cn = endpoint_id_to_string(id_);
    check(gnutls_x509_crt_set_dn_by_oid(crt.crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size()),
          "tls certificate");
    check(gnutls_x509_crt_set_key(crt.crt, key.key), "tls certificate");
    // Issuer and signing key are the certificate's own. Signing comes after the fields are set
    // because the signature covers them.
    check(gnutls_x509_crt_sign2(crt.crt, crt.crt, key.key, GNUTLS_DIG_SHA512, 0), "signing the tls certificate");
    check(gnutls_certificate_allocate_credentials(&cred_), "tls credentials");
    int rv = gnutls_certificate_set_x509_key(cred_, &crt.crt, 1, key.key);
    // Nulling `cred_` after the free matters: the destructor would otherwise free it a second time
    // if no retry succeeded.
    if (rv < 0) {
      gnutls_certificate_free_credentials(cred_);
      cred_ = nullptr;
      check(rv, "tls credentials");
    }
    gnutls_certificate_set_verify_function(cred_, verify_peer);
  });
  return cred_;
}

Identity::~Identity() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
  // A plain memset on an object about to die may be optimised away; explicit_bzero is not.
  explicit_bzero(secret_.data(), secret_.size());
}

// The caller owns the returned session. GnuTLS keeps a pointer to the credentials, not a copy, so
// `identity` must outlive it.
gnutls_session_t make_tls_session(const Identity& identity, bool server, const std::vector<std::string>& alpns,
                                  ngtcp2_crypto_conn_ref* cref) {
  gnutls_certificate_credentials_t cred = identity.credentials();
  gnutls_session_t s = nullptr;
  check(gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA |
                            GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET),
        "tls session");
  // On a negative result this frees the session and then throws through check, so the steps below
  // never continue with a dead handle.
  auto fail = [&](int rv, const char* what) {
    if (rv < 0) {
      gnutls_deinit(s);
      check(rv, what);
    }
  };
  fail(gnutls_priority_set_direct(s, priority, nullptr), "tls priorities");
  if (server) {
    if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0) fail(GNUTLS_E_INTERNAL_ERROR, "quic tls");
    // A TLS client sends a certificate only when asked, and the server learns the peer's id from
    // it.
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  } else {
    if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) fail(GNUTLS_E_INTERNAL_ERROR, "quic tls");
  }
  fail(gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred), "tls credentials");
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  // An empty list skips ALPN; otherwise the mandatory flag makes the handshake fail when the two
  // sides share no protocol.
  if (!protos.empty())
    fail(gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY),
         "tls alpn");
  gnutls_session_set_ptr(s, cref);
  return s;
}

// GnuTLS returns null for an alert it does not know, and the number is shown instead.
std::string alert_text(uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  if (name) return name;
  return fmt::format("tls alert {}", alert);
}

}  // namespace p2p::detail
