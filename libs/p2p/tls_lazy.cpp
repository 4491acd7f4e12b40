// GnuTLS, with the eight libraries under it and its constructor, costs every
// process that links it several milliseconds before main(), and only the
// daemon's endpoint uses it. So the program does not link it: each GnuTLS
// function used here (by our code and by ngtcp2's crypto layer) is a jump
// through a slot, and the first call through any slot loads the library and
// fills every slot. `ls`, `attach` and `run` never load it.
//
// A function used here that is missing from the list below fails the link
// (an undefined reference), so the list cannot fall behind silently.

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/lazy_library.hpp"
#include "p2p/endpoint.hpp"

#define FL_TLS_FUNCTIONS(X)                                                                                          \
  X(gnutls_aead_cipher_decrypt)                                                                                      \
  X(gnutls_aead_cipher_deinit)                                                                                       \
  X(gnutls_aead_cipher_encrypt)                                                                                      \
  X(gnutls_aead_cipher_init)                                                                                         \
  X(gnutls_alert_get_name)                                                                                           \
  X(gnutls_alert_send_appropriate)                                                                                   \
  X(gnutls_alert_set_read_function)                                                                                  \
  X(gnutls_alpn_get_selected_protocol)                                                                               \
  X(gnutls_alpn_set_protocols)                                                                                       \
  X(gnutls_buffer_append_data)                                                                                       \
  X(gnutls_certificate_allocate_credentials)                                                                         \
  X(gnutls_certificate_free_credentials)                                                                             \
  X(gnutls_certificate_get_peers)                                                                                    \
  X(gnutls_certificate_server_set_request)                                                                           \
  X(gnutls_certificate_set_verify_function)                                                                          \
  X(gnutls_certificate_set_x509_key)                                                                                 \
  X(gnutls_cipher_deinit)                                                                                            \
  X(gnutls_cipher_encrypt2)                                                                                          \
  X(gnutls_cipher_get)                                                                                               \
  X(gnutls_cipher_get_iv_size)                                                                                       \
  X(gnutls_cipher_get_key_size)                                                                                      \
  X(gnutls_cipher_get_tag_size)                                                                                      \
  X(gnutls_cipher_init)                                                                                              \
  X(gnutls_cipher_set_iv)                                                                                            \
  X(gnutls_credentials_set)                                                                                          \
  X(gnutls_deinit)                                                                                                   \
  X(gnutls_early_cipher_get)                                                                                         \
  X(gnutls_early_prf_hash_get)                                                                                       \
  X(gnutls_error_is_fatal)                                                                                           \
  X(gnutls_handshake)                                                                                                \
  X(gnutls_handshake_set_read_function)                                                                              \
  X(gnutls_handshake_set_secret_function)                                                                            \
  X(gnutls_handshake_write)                                                                                          \
  X(gnutls_hash_get_len)                                                                                             \
  X(gnutls_hkdf_expand)                                                                                              \
  X(gnutls_hkdf_extract)                                                                                             \
  X(gnutls_init)                                                                                                     \
  X(gnutls_prf_hash_get)                                                                                             \
  X(gnutls_priority_set_direct)                                                                                      \
  X(gnutls_pubkey_deinit)                                                                                            \
  X(gnutls_pubkey_export_ecc_raw)                                                                                    \
  X(gnutls_pubkey_get_pk_algorithm)                                                                                  \
  X(gnutls_pubkey_import_x509)                                                                                       \
  X(gnutls_pubkey_init)                                                                                              \
  X(gnutls_rnd)                                                                                                      \
  X(gnutls_session_ext_register)                                                                                     \
  X(gnutls_session_get_ptr)                                                                                          \
  X(gnutls_session_set_ptr)                                                                                          \
  X(gnutls_strerror)                                                                                                 \
  X(gnutls_x509_crt_deinit)                                                                                          \
  X(gnutls_x509_crt_import)                                                                                          \
  X(gnutls_x509_crt_init)                                                                                            \
  X(gnutls_x509_crt_set_activation_time)                                                                             \
  X(gnutls_x509_crt_set_dn_by_oid)                                                                                   \
  X(gnutls_x509_crt_set_expiration_time)                                                                             \
  X(gnutls_x509_crt_set_key)                                                                                         \
  X(gnutls_x509_crt_set_serial)                                                                                      \
  X(gnutls_x509_crt_set_version)                                                                                     \
  X(gnutls_x509_crt_sign2)                                                                                           \
  X(gnutls_x509_privkey_deinit)                                                                                      \
  X(gnutls_x509_privkey_import_ecc_raw)                                                                              \
  X(gnutls_x509_privkey_init)

namespace {
constexpr const char* kLibrary = "libgnutls.so.30";
}

extern "C" {

typedef void (*FreeFunction)(void*);
extern __attribute__((visibility("hidden"))) FreeFunction gnutls_free;

// One slot per function, first pointing at its loader entry.
#define FL_TLS_DECLARE(name) \
  void fl_tls_lazy_##name();  \
  __attribute__((visibility("hidden"))) void* fl_tls_slot_##name = reinterpret_cast<void*>(&fl_tls_lazy_##name);
FL_TLS_FUNCTIONS(FL_TLS_DECLARE)
#undef FL_TLS_DECLARE

// Fills every slot; the program cannot go on without the library.
__attribute__((visibility("hidden"))) void fl_tls_load() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = base::open_library_or_abort(kLibrary);
    auto find = [lib](const char* name) { return base::library_symbol_or_abort(lib, kLibrary, name); };
#define FL_TLS_FILL(name) __atomic_store_n(&fl_tls_slot_##name, find(#name), __ATOMIC_RELEASE);
    FL_TLS_FUNCTIONS(FL_TLS_FILL)
#undef FL_TLS_FILL
    gnutls_free = *static_cast<FreeFunction*>(find("gnutls_free"));
  });
}

// gnutls_free is a variable holding the library's deallocator. Ours is
// hidden (so the header is not included here): exported, it would stand
// in for the library's own while the library loads.
static void fl_tls_first_free(void* p) {
  fl_tls_load();
  gnutls_free(p);
}
__attribute__((visibility("hidden"))) FreeFunction gnutls_free = fl_tls_first_free;

}  // extern "C"

namespace p2p {
void preload_tls() { fl_tls_load(); }
}  // namespace p2p

// The entry jumps through its slot. Entries are hidden, so the library's
// own calls to these names never come back here while it loads. The loader entry keeps every
// argument register (the integer ones, %rax for variadic calls, the vector
// ones) across the load, then jumps where the slot now points; %r11 is
// scratch at a call in the x86-64 ABI, as a lazy PLT binding uses it.
#define FL_TLS_STUB(name)                                   \
  ".globl " #name "\n"                                      \
  ".hidden " #name "\n"                                      \
  ".type " #name ",@function\n" #name ":\n"                 \
  "  jmp *fl_tls_slot_" #name "(%rip)\n"                    \
  ".size " #name ",.-" #name "\n"                           \
  ".globl fl_tls_lazy_" #name "\n"                          \
  ".hidden fl_tls_lazy_" #name "\n"                         \
  ".type fl_tls_lazy_" #name ",@function\n"                 \
  "fl_tls_lazy_" #name ":\n"                                \
  "  leaq fl_tls_slot_" #name "(%rip), %r11\n"             \
  "  jmp fl_tls_lazy_common\n"                              \
  ".size fl_tls_lazy_" #name ",.-fl_tls_lazy_" #name "\n"

__asm__(
    ".pushsection .text\n"
    ".type fl_tls_lazy_common,@function\n"
    "fl_tls_lazy_common:\n"
    "  pushq %r11\n"
    "  pushq %rdi\n"
    "  pushq %rsi\n"
    "  pushq %rdx\n"
    "  pushq %rcx\n"
    "  pushq %r8\n"
    "  pushq %r9\n"
    "  pushq %rax\n"
    // Entered with %rsp at 8 mod 16 (the caller's return address); eight
    // pushes keep that, and 136 bytes more align the call.
    "  subq $136, %rsp\n"
    "  movdqu %xmm0, 0(%rsp)\n"
    "  movdqu %xmm1, 16(%rsp)\n"
    "  movdqu %xmm2, 32(%rsp)\n"
    "  movdqu %xmm3, 48(%rsp)\n"
    "  movdqu %xmm4, 64(%rsp)\n"
    "  movdqu %xmm5, 80(%rsp)\n"
    "  movdqu %xmm6, 96(%rsp)\n"
    "  movdqu %xmm7, 112(%rsp)\n"
    "  call fl_tls_load\n"
    "  movdqu 0(%rsp), %xmm0\n"
    "  movdqu 16(%rsp), %xmm1\n"
    "  movdqu 32(%rsp), %xmm2\n"
    "  movdqu 48(%rsp), %xmm3\n"
    "  movdqu 64(%rsp), %xmm4\n"
    "  movdqu 80(%rsp), %xmm5\n"
    "  movdqu 96(%rsp), %xmm6\n"
    "  movdqu 112(%rsp), %xmm7\n"
    "  addq $136, %rsp\n"
    "  popq %rax\n"
    "  popq %r9\n"
    "  popq %r8\n"
    "  popq %rcx\n"
    "  popq %rdx\n"
    "  popq %rsi\n"
    "  popq %rdi\n"
    "  popq %r11\n"
    "  jmp *(%r11)\n"
    ".size fl_tls_lazy_common,.-fl_tls_lazy_common\n"
    FL_TLS_FUNCTIONS(FL_TLS_STUB)
    ".popsection\n");
