#pragma once
// The SSH server on the peer-to-peer endpoint: every bidirectional stream of
// an SSH connection is one SSH session. Only user certificates of our own
// authority log in, and the only service is control mode.
#include <utility>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/byte_stream.hpp"
#include "ssh/ca.hpp"

namespace zezozuzizovu {
struct DaemonContext;
}

namespace zezozuzizovu::ssh {

inline constexpr std::string_view exec_refusal = "ferrowlight: only control mode is served over ssh (use `cc`)\r\n";
inline constexpr size_t cc_pipe_bytes = 1 << 20;
inline constexpr size_t pump_bytes = 32'768;
inline constexpr uint64_t first_ssh_client_id = 100'000;

struct SshServerConfig {
  std::string host_key;  // OpenSSH private key text of the authority key
  std::chrono::milliseconds auth_rejection_delay{2'000};
  std::chrono::milliseconds first_auth_rejection_delay{0};
  std::chrono::seconds inactivity_timeout{3'600};
  // A session that has not logged in by then is closed, as OpenSSH's
  // LoginGraceTime does; FERROWLIGHT_SSH_LOGIN_GRACE (seconds) sets it.
  std::chrono::milliseconds login_grace{120'000};
  // Sessions not logged in yet, from one peer and in all: each holds a
  // thread, so one beyond is closed at once.
  size_t max_unauthenticated_per_peer = 10;
  size_t max_unauthenticated = 64;
};

std::shared_ptr<const SshServerConfig> ssh_server_config(const SshCa& authority);

// Serves one SSH session on one stream until it ends; failures end in a
// log line.
boost::asio::awaitable<void> serve_ssh(std::shared_ptr<const SshServerConfig> settings,
                                       std::shared_ptr<DaemonContext> context,
                                       std::shared_ptr<const SshCa> authority, ByteStream stream, std::string peer);

// serve_ssh with the context's authority: the daemon's SSH hook.
boost::asio::awaitable<void> serve_ssh_stream(ByteStream stream, std::string peer,
                                              std::shared_ptr<DaemonContext> context);

// Whether an exec command asks for control mode.
bool is_control_mode_command(std::string_view command);

}  // namespace zezozuzizovu::ssh
