// GnuTLS, with the eight libraries under it and its constructor, costs every
// process that links it several milliseconds before main(), and only the
// daemon's endpoint uses it. So the program does not link it: each GnuTLS
// function used here (by our code and by ngtcp2's crypto layer) is a jump
// through a slot, and the first call through any slot loads the library and
// fills every slot. `ls`, `attach` and `run` never load it.
//
// A function used here that is missing from the list below fails the link
// (an undefined reference), so the list cannot fall behind silently.


#include "base/lazy_stubs.hpp"
#include "p2p/endpoint.hpp"

#define FL_TLS_FUNCTIONS(X, P)                  \
  X(P, gnutls_aead_cipher_decrypt)              \
  X(P, gnutls_aead_cipher_deinit)               \
  X(P, gnutls_aead_cipher_encrypt)              \
  X(P, gnutls_aead_cipher_init)                 \
  X(P, gnutls_alert_get_name)                   \
  X(P, gnutls_alert_send_appropriate)           \
  X(P, gnutls_alert_set_read_function)          \
  X(P, gnutls_alpn_get_selected_protocol)       \
  X(P, gnutls_alpn_set_protocols)               \
  X(P, gnutls_buffer_append_data)               \
  X(P, gnutls_certificate_allocate_credentials) \
  X(P, gnutls_certificate_free_credentials)     \
  X(P, gnutls_certificate_get_peers)            \
  X(P, gnutls_certificate_server_set_request)   \
  X(P, gnutls_certificate_set_verify_function)  \
  X(P, gnutls_certificate_set_x509_key)         \
  X(P, gnutls_cipher_deinit)                    \
  X(P, gnutls_cipher_encrypt2)                  \
  X(P, gnutls_cipher_get)                       \
  X(P, gnutls_cipher_get_iv_size)               \
  X(P, gnutls_cipher_get_key_size)              \
  X(P, gnutls_cipher_get_tag_size)              \
  X(P, gnutls_cipher_init)                      \
  X(P, gnutls_cipher_set_iv)                    \
  X(P, gnutls_credentials_set)                  \
  X(P, gnutls_deinit)                           \
  X(P, gnutls_early_cipher_get)                 \
  X(P, gnutls_early_prf_hash_get)               \
  X(P, gnutls_error_is_fatal)                   \
  X(P, gnutls_handshake)                        \
  X(P, gnutls_handshake_set_read_function)      \
  X(P, gnutls_handshake_set_secret_function)    \
  X(P, gnutls_handshake_write)                  \
  X(P, gnutls_hash_get_len)                     \
  X(P, gnutls_hkdf_expand)                      \
  X(P, gnutls_hkdf_extract)                     \
  X(P, gnutls_init)                             \
  X(P, gnutls_prf_hash_get)                     \
  X(P, gnutls_priority_set_direct)              \
  X(P, gnutls_pubkey_deinit)                    \
  X(P, gnutls_pubkey_export_ecc_raw)            \
  X(P, gnutls_pubkey_get_pk_algorithm)          \
  X(P, gnutls_pubkey_import_x509)               \
  X(P, gnutls_pubkey_init)                      \
  X(P, gnutls_rnd)                              \
  X(P, gnutls_session_ext_register)             \
  X(P, gnutls_session_get_ptr)                  \
  X(P, gnutls_session_set_ptr)                  \
  X(P, gnutls_strerror)                         \
  X(P, gnutls_x509_crt_deinit)                  \
  X(P, gnutls_x509_crt_import)                  \
  X(P, gnutls_x509_crt_init)                    \
  X(P, gnutls_x509_crt_set_activation_time)     \
  X(P, gnutls_x509_crt_set_dn_by_oid)           \
  X(P, gnutls_x509_crt_set_expiration_time)     \
  X(P, gnutls_x509_crt_set_key)                 \
  X(P, gnutls_x509_crt_set_serial)              \
  X(P, gnutls_x509_crt_set_version)             \
  X(P, gnutls_x509_crt_sign2)                   \
  X(P, gnutls_x509_privkey_deinit)              \
  X(P, gnutls_x509_privkey_import_ecc_raw)      \
  X(P, gnutls_x509_privkey_init)

namespace {
constexpr const char* library_soname = "libgnutls.so.30";
}

FL_LAZY_SLOTS(tls, FL_TLS_FUNCTIONS)

extern "C" {

typedef void (*FreeFunction)(void*);
extern __attribute__((visibility("hidden"))) FreeFunction gnutls_free;

__attribute__((visibility("hidden"))) void fl_tls_load();

// gnutls_free is a variable holding the library's deallocator. Ours is
// hidden (so the header is not included here): exported, it would stand
// in for the library's own while the library loads.
static void fl_tls_first_free(void* p) {
  fl_tls_load();
  gnutls_free(p);
}
__attribute__((visibility("hidden"))) FreeFunction gnutls_free = fl_tls_first_free;

}  // extern "C"

FL_LAZY_LOADER(tls, FL_TLS_FUNCTIONS, library_soname, gnutls_free = *static_cast<FreeFunction*>(find("gnutls_free"));)

namespace p2p {
void preload_tls() { fl_tls_load(); }
}  // namespace p2p

FL_LAZY_STUBS(tls, FL_TLS_FUNCTIONS)
