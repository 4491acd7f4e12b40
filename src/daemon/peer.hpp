#pragma once
// The daemon's peer-to-peer endpoint: bound with the identity secret, each
// incoming connection served as a task of its own, dispatched by protocol.
#include <utility>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/identity_key.hpp"
#include "daemon/byte_stream.hpp"
#include "daemon/local.hpp"

namespace p2p {
struct BiStream;
class Connection;
class Endpoint;
class Incoming;
}

namespace zezozuzizovu {

struct DaemonContext;

inline constexpr std::string_view ssh_missing = "ssh is not served by this daemon yet";

// Binds the endpoint (online once bound) and logs its id and addresses.
// A relay URL that does not parse fails with the context "relay url".
p2p::Endpoint bind_endpoint(const boost::asio::any_io_executor& ex, const std::optional<std::string>& relay_url,
                            const IdentitySecret& secret);

// One incoming connection from its handshake to its close.
boost::asio::awaitable<void> serve_incoming(p2p::Incoming incoming, std::shared_ptr<DaemonContext> context);

// Opens further bidirectional streams on the connection.
StreamOpener open_endpoint_stream(p2p::Connection conn);

// The two halves of one stream as the request server takes them.
ByteStream wrap_stream(p2p::BiStream stream);

}  // namespace zezozuzizovu
