#pragma once
// TLS 1.3 for QUIC with GnuTLS: a self-signed Ed25519 certificate from the
// endpoint's secret, presented on both sides, and the peer's key pinned by
// our own check instead of any certificate authority.
#include <mutex>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "p2p/endpoint.hpp"

namespace p2p::detail {

class Identity {
 public:
  explicit Identity(const SecretKey& secret);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const EndpointId& id() const { return id_; }
  // Made at the first handshake: an endpoint that only listens never loads
  // the TLS library. Throws when they cannot be made; the next call tries again.
  gnutls_certificate_credentials_t credentials() const;

 private:
  SecretKey secret_{};
  EndpointId id_{};
  mutable std::once_flag made_;
  mutable gnutls_certificate_credentials_t cred_ = nullptr;
};

// A session for one QUIC connection. `cref->user_data` is the ConnState,
// which the certificate check reads and fills.
gnutls_session_t make_tls_session(const Identity& identity, bool server,
                                  const std::vector<std::string>& alpns, ngtcp2_crypto_conn_ref* cref);

// "No supported application protocol could be negotiated" and the like
// for a TLS alert number.
std::string alert_text(uint8_t alert);

}  // namespace p2p::detail
