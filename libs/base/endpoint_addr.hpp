#pragma once
// Where a peer-to-peer endpoint can be reached: its id (an Ed25519 public
// key) plus relay URLs and direct socket addresses. Shared by the transport
// and by connect tickets; the sets keep a canonical order so that encoding
// an address twice gives the same bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

namespace base {

using EndpointId = std::array<uint8_t, 32>;
// The Ed25519 seed an endpoint id is derived from.
using SecretKey = std::array<uint8_t, 32>;
using SocketAddr = boost::asio::ip::udp::endpoint;

struct EndpointAddr {
  EndpointId id{};
  std::set<std::string> relay_urls;
  std::set<SocketAddr> direct_addresses;

  bool operator==(const EndpointAddr&) const = default;
};

// "1.2.3.4:5" or "[::1]:5".
std::string socket_addr_to_string(const SocketAddr& addr);
// Strict inverse of socket_addr_to_string: an IPv4 address and port, or a
// bracketed IPv6 address and port; nothing else.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

}  // namespace base
