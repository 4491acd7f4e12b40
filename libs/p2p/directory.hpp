#pragma once
// The per-user directory of endpoint addresses on this machine: one file per
// endpoint id, written by an endpoint that publishes, read by dialling by id.
#include <filesystem>
#include <optional>
#include <string>

#include "p2p/endpoint.hpp"

namespace p2p::detail {

// The text a published file holds for `addr`: "direct <addr>" and
// "relay <url>" lines.
std::string address_text(const EndpointAddr& addr);
// Writes the entry for addr.id (mode 0600, in a 0700 directory of ours);
// returns the file's path.
std::filesystem::path publish_address(const std::filesystem::path& dir, const EndpointAddr& addr);
// Removes the entry if it still holds `text`.
void withdraw_address(const std::filesystem::path& file, const std::string& text);
// The published address of `id`, if any endpoint of ours publishes one.
std::optional<EndpointAddr> lookup_address(const std::filesystem::path& dir, const EndpointId& id);

}  // namespace p2p::detail
