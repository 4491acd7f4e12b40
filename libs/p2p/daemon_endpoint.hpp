#pragma once
// How the daemon configures its endpoint, and how its log lines name peers.
#include <optional>
#include <string>

#include "p2p/endpoint.hpp"

namespace p2p {

// The daemon's endpoint: its identity secret, both protocols ("ferrowlight/0"
// first), idle timeout 10 s and keep-alive 4 s, on every interface, with its
// address published for dialling by id. A relay URL is kept in the address
// (there are no relay connections here); one that does not parse fails with
// the context "relay url".
EndpointOptions daemon_endpoint_options(const SecretKey& identity, const std::optional<std::string>& relay_url);

// The label of a client-protocol peer: its endpoint id.
std::string peer_label(const EndpointId& id);
// The label of an SSH peer: its endpoint id, " via ", the transport's name.
std::string ssh_peer_label(const EndpointId& id);

}  // namespace p2p
