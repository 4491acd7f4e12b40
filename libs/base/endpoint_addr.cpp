/*
 * Converts a socket address to text and back, bracketing IPv6 so that the port's colon can be told
 * from the address's own.
 */
#include "base/endpoint_addr.hpp"

#include "base/decimal.hpp"

namespace base {

std::string socket_addr_to_string(const SocketAddr& addr) {
  const auto ip = addr.address();
  std::string host = ip.to_string();
  if (ip.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(addr.port());
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  // The last colon splits off the port, as an IPv6 host has colons of its own.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  // parse_decimal would take a leading + and any number of leading zeros, hence the checks before
  // it.
  if (port_text.empty() || port_text.size() > 5 || port_text.front() == '+') return std::nullopt;
  const auto port = parse_decimal(port_text, 65535);
  if (!port) return std::nullopt;
  boost::system::error_code err;
  boost::asio::ip::address ip;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    auto v6 = boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), err);
    if (err) return std::nullopt;
    ip = v6;
  } else {
    // An unbracketed IPv6 text such as ::1:5 ends here, with ::1 refused as IPv4.
    auto v4 = boost::asio::ip::make_address_v4(std::string(host), err);
    if (err) return std::nullopt;
    ip = v4;
  }
  return SocketAddr(ip, static_cast<uint16_t>(*port));
}

}  // namespace base
