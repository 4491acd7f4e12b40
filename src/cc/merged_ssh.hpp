#pragma once
// A machine of merged control mode reached the way the product does it:
// dialled over the peer-to-peer endpoint by its id, SSH with the host key
// pinned to that id and the enrolled certificate, `exec cc` on a channel.
#include <boost/asio/awaitable.hpp>

#include "cc/merged_backend.hpp"
#include "p2p/endpoint.hpp"
#include "ssh/machines.hpp"

namespace zezozuzizovu {

inline constexpr std::chrono::seconds backend_dial_limit{20};
inline constexpr std::chrono::seconds backend_keep_alive{15};
inline constexpr std::chrono::milliseconds ssh_client_stop_limit{3000};

boost::asio::awaitable<Backend> connect_backend(const ssh::EnrolledMachine& machine, p2p::Endpoint& endpoint);

// Stops every machine's SSH client and waits at most `limit` for their
// threads to end, so the process exits with none of them left running.
boost::asio::awaitable<void> stop_ssh_backends(std::chrono::milliseconds limit);

// Accepts only an Ed25519 key whose 32 bytes are the dialled id.
bool verify_backend_host_key(std::span<const uint8_t> key_blob, const p2p::EndpointId& dialled);

}  // namespace zezozuzizovu
