#pragma once
// Connect tickets: where the daemon's endpoint is, plus a ticket token, as
// "ferrowlight" followed by lower-case base32 of a packed message.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/endpoint_addr.hpp"
#include "base/error.hpp"
#include "proto/fwd.hpp"

namespace ferrowlight_proto {

inline constexpr std::string_view ticket_prefix = "ferrowlight";

struct ConnectTicket {
  base::EndpointAddr address;
  std::vector<uint8_t> token;
  uint64_t expires = 0;
  AccessLevel role{};  // read-write
  bool operator==(const ConnectTicket&) const = default;
};

class TicketParseError : public base::Error {
 public:
  enum class Kind { wrong_prefix, encoding, verification };
  TicketParseError(Kind kind, std::string text) : base::Error(std::move(text)), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

std::vector<uint8_t> encode_ticket(const ConnectTicket& ticket);
std::string ticket_to_string(const ConnectTicket& ticket);
// Throws TicketParseError.
ConnectTicket parse_ticket(std::string_view text);
ConnectTicket decode_ticket_payload(std::span<const uint8_t> bytes);

// Whether a text is a relay URL: scheme "://" host, optional port and path.
bool is_relay_url(std::string_view text);

}  // namespace ferrowlight_proto
