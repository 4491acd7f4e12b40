// libssh and the Kerberos and OpenSSL libraries under it cost every process
// that links them several milliseconds and some hundred page faults before
// main(), and only the daemon's SSH server uses them. So the program does not
// link libssh: each function used here is a jump through a slot, and the
// first call through any slot loads the library and fills every slot, as the
// endpoint does for GnuTLS. `ls`, `attach` and `run` never load it.
//
// A function used here that is missing from the list below fails the link
// (an undefined reference), so the list cannot fall behind silently.

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/lazy_library.hpp"

#define FL_SSH_FUNCTIONS(X)               \
  X(ssh_bind_accept_fd)                   \
  X(ssh_bind_free)                        \
  X(ssh_bind_new)                         \
  X(ssh_bind_options_set)                 \
  X(ssh_channel_close)                    \
  X(ssh_channel_free)                     \
  X(ssh_channel_is_open)                  \
  X(ssh_channel_new)                      \
  X(ssh_channel_open_session)             \
  X(ssh_channel_request_exec)             \
  X(ssh_channel_request_send_exit_status) \
  X(ssh_channel_send_eof)                 \
  X(ssh_channel_write)                    \
  X(ssh_connect)                          \
  X(ssh_disconnect)                       \
  X(ssh_event_add_fd)                     \
  X(ssh_event_add_session)                \
  X(ssh_event_dopoll)                     \
  X(ssh_event_free)                       \
  X(ssh_event_new)                        \
  X(ssh_event_remove_fd)                  \
  X(ssh_free)                             \
  X(ssh_get_clientbanner)                 \
  X(ssh_get_error)                        \
  X(ssh_get_server_publickey)             \
  X(ssh_get_status)                       \
  X(ssh_handle_key_exchange)              \
  X(ssh_is_connected)                     \
  X(ssh_key_free)                         \
  X(ssh_key_type)                         \
  X(ssh_key_type_from_name)               \
  X(ssh_new)                              \
  X(ssh_options_set)                      \
  X(ssh_pki_copy_cert_to_privkey)         \
  X(ssh_pki_export_pubkey_base64)         \
  X(ssh_pki_import_cert_base64)           \
  X(ssh_pki_import_privkey_base64)        \
  X(ssh_send_ignore)                      \
  X(ssh_set_channel_callbacks)            \
  X(ssh_set_server_callbacks)             \
  X(ssh_string_free_char)                 \
  X(ssh_userauth_publickey)

namespace {
constexpr const char* kLibrary = "libssh.so.4";
}

extern "C" {

// One slot per function, first pointing at its loader entry.
#define FL_SSH_DECLARE(name) \
  void fl_ssh_lazy_##name();  \
  __attribute__((visibility("hidden"))) void* fl_ssh_slot_##name = reinterpret_cast<void*>(&fl_ssh_lazy_##name);
FL_SSH_FUNCTIONS(FL_SSH_DECLARE)
#undef FL_SSH_DECLARE

// Fills every slot; the program cannot go on without the library.
__attribute__((visibility("hidden"))) void fl_ssh_load() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = base::open_library_or_abort(kLibrary);
    auto find = [lib](const char* name) { return base::library_symbol_or_abort(lib, kLibrary, name); };
#define FL_SSH_FILL(name) __atomic_store_n(&fl_ssh_slot_##name, find(#name), __ATOMIC_RELEASE);
    FL_SSH_FUNCTIONS(FL_SSH_FILL)
#undef FL_SSH_FILL
  });
}

}  // extern "C"

// The entry jumps through its slot. Entries are hidden, so the library's
// own calls to these names never come back here while it loads. The loader entry keeps every
// argument register (the integer ones, %rax for variadic calls, the vector
// ones) across the load, then jumps where the slot now points; %r11 is
// scratch at a call in the x86-64 ABI, as a lazy PLT binding uses it.
#define FL_SSH_STUB(name)                                   \
  ".globl " #name "\n"                                      \
  ".hidden " #name "\n"                                      \
  ".type " #name ",@function\n" #name ":\n"                 \
  "  jmp *fl_ssh_slot_" #name "(%rip)\n"                    \
  ".size " #name ",.-" #name "\n"                           \
  ".globl fl_ssh_lazy_" #name "\n"                          \
  ".hidden fl_ssh_lazy_" #name "\n"                         \
  ".type fl_ssh_lazy_" #name ",@function\n"                 \
  "fl_ssh_lazy_" #name ":\n"                                \
  "  leaq fl_ssh_slot_" #name "(%rip), %r11\n"             \
  "  jmp fl_ssh_lazy_common\n"                              \
  ".size fl_ssh_lazy_" #name ",.-fl_ssh_lazy_" #name "\n"

__asm__(
    ".pushsection .text\n"
    ".type fl_ssh_lazy_common,@function\n"
    "fl_ssh_lazy_common:\n"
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
    "  call fl_ssh_load\n"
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
    ".size fl_ssh_lazy_common,.-fl_ssh_lazy_common\n"
    FL_SSH_FUNCTIONS(FL_SSH_STUB)
    ".popsection\n");
