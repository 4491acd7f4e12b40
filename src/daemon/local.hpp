#pragma once
// The accept side of the daemon's Unix sockets: the control socket `sock`
// and one socket per sandboxed session. Only peers running as the daemon's
// own user get past accept.
#include <utility>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/socket.hpp"
#include "daemon/byte_stream.hpp"
#include "daemon/connection.hpp"

namespace zezozuzizovu {

struct DaemonContext;
struct SocketTask;

// Both halves of one accepted Unix socket; they share the socket, and
// dropping the writer shuts down its sending direction.
ByteStream split_unix_socket(base::UnixSocket socket);

StreamOpener refuse_control_stream();
StreamOpener refuse_session_stream();

// The control socket: any file at `path` is replaced; the socket is made
// under umask 077 and then set to 0600.
base::UniqueFd bind_control_socket(const std::string& path);

// The accept loop of the control socket; never returns.
boost::asio::awaitable<void> accept_control(base::UnixAcceptor listener, std::shared_ptr<DaemonContext> context);

// The handler the registry calls with a session's listening socket: starts
// that socket's accept loop and returns how to stop it.
SocketTask spawn_session_accept(std::shared_ptr<DaemonContext> context, uint64_t session, base::UniqueFd listener);

// The uid check every local connection passes before its hello; false (and
// one WARN line) for a peer running as another user.
bool local_peer_allowed(int fd, const std::string& socket_label);

}  // namespace zezozuzizovu
