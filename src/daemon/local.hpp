#pragma once
// What every listener hands to the client request server, and the accept
// side of the daemon's Unix sockets: the control socket `sock` and one
// socket per sandboxed session. Only peers running as the daemon's own user
// get past accept.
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
#include "daemon/context.hpp"
#include "session/registry.hpp"

namespace zezozuzizovu {

// The receiving direction of a client connection.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to buf.size() bytes; 0 at the end of the stream.
  virtual boost::asio::awaitable<size_t> read_some(std::span<uint8_t> buf) = 0;
};

// A write to a client that has already closed its end: the client left.
class PeerClosed : public base::Error {
 public:
  using base::Error::Error;
};

// The sending direction; dropping it ends the sending side.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual boost::asio::awaitable<void> write_all(std::span<const uint8_t> data) = 0;
  virtual boost::asio::awaitable<void> finish() = 0;
};

using ByteStream = std::pair<std::unique_ptr<ByteSource>, std::unique_ptr<ByteSink>>;
// Opens another stream to the same client, or fails.
using StreamOpener = std::function<boost::asio::awaitable<ByteStream>()>;

namespace origin {
struct Peer {};
struct Local {};
struct Session {
  uint64_t id = 0;
};
}  // namespace origin
using ConnectionOrigin = std::variant<origin::Peer, origin::Local, origin::Session>;

struct ViewerConnection {
  ConnectionOrigin origin;
  std::string label;
  std::optional<int32_t> descriptor;
  std::unique_ptr<ByteSource> reader;
  std::unique_ptr<ByteSink> writer;
  StreamOpener opener;
  std::shared_ptr<DaemonContext> context;
};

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
