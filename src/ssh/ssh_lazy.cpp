// libssh and the Kerberos and OpenSSL libraries under it cost every process
// that links them several milliseconds and some hundred page faults before
// main(), and only the daemon's SSH server uses them. So the program does not
// link libssh: each function used here is a jump through a slot, and the
// first call through any slot loads the library and fills every slot, as the
// endpoint does for GnuTLS. `ls`, `attach` and `run` never load it.
//
// A function used here that is missing from the list below fails the link
// (an undefined reference), so the list cannot fall behind silently.


#include "base/lazy_stubs.hpp"

#define FL_SSH_FUNCTIONS(X, P)               \
  X(P, ssh_bind_accept_fd)                   \
  X(P, ssh_bind_free)                        \
  X(P, ssh_bind_new)                         \
  X(P, ssh_bind_options_set)                 \
  X(P, ssh_channel_close)                    \
  X(P, ssh_channel_free)                     \
  X(P, ssh_channel_is_open)                  \
  X(P, ssh_channel_new)                      \
  X(P, ssh_channel_open_session)             \
  X(P, ssh_channel_request_exec)             \
  X(P, ssh_channel_request_send_exit_status) \
  X(P, ssh_channel_send_eof)                 \
  X(P, ssh_channel_write)                    \
  X(P, ssh_connect)                          \
  X(P, ssh_disconnect)                       \
  X(P, ssh_event_add_fd)                     \
  X(P, ssh_event_add_session)                \
  X(P, ssh_event_dopoll)                     \
  X(P, ssh_event_free)                       \
  X(P, ssh_event_new)                        \
  X(P, ssh_event_remove_fd)                  \
  X(P, ssh_free)                             \
  X(P, ssh_get_clientbanner)                 \
  X(P, ssh_get_error)                        \
  X(P, ssh_get_server_publickey)             \
  X(P, ssh_get_log_level)                    \
  X(P, ssh_get_status)                       \
  X(P, ssh_handle_key_exchange)              \
  X(P, ssh_is_connected)                     \
  X(P, ssh_key_free)                         \
  X(P, ssh_key_type)                         \
  X(P, ssh_key_type_from_name)               \
  X(P, ssh_message_reply_default)            \
  X(P, ssh_message_type)                     \
  X(P, ssh_new)                              \
  X(P, ssh_options_set)                      \
  X(P, ssh_pki_copy_cert_to_privkey)         \
  X(P, ssh_pki_export_pubkey_base64)         \
  X(P, ssh_pki_import_cert_base64)           \
  X(P, ssh_pki_import_privkey_base64)        \
  X(P, ssh_send_ignore)                      \
  X(P, ssh_set_channel_callbacks)            \
  X(P, ssh_set_log_callback)                 \
  X(P, ssh_set_log_level)                    \
  X(P, ssh_set_log_userdata)                 \
  X(P, ssh_set_server_callbacks)             \
  X(P, ssh_string_free_char)                 \
  X(P, ssh_userauth_publickey)

namespace {
constexpr const char* library_soname = "libssh.so.4";
}

FL_LAZY_SLOTS(ssh, FL_SSH_FUNCTIONS)

FL_LAZY_LOADER(ssh, FL_SSH_FUNCTIONS, library_soname)

FL_LAZY_STUBS(ssh, FL_SSH_FUNCTIONS)
