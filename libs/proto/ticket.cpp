/*
 * Turns a ConnectTicket into text and back. Writing goes from a packed Cap'n Proto message to
 * lower-case base32 behind a fixed prefix; parsing undoes these steps in reverse order. A refusal
 * is a TicketParseError whose kind names the stage that failed: prefix, base32 or payload. Payload
 * refusals share one text, so it does not tell which field was wrong.
 */
#include "proto/ticket.hpp"

#include "base/codec.hpp"
#include "base/text.hpp"
#include "proto/access_level.hpp"
#include "proto/ed25519.hpp"
#include "proto/packed.hpp"
#include "proto/schema/ferrowlight.capnp.h"
#include "proto/text.hpp"

namespace ferrowlight_proto {

namespace wire = schema;

std::vector<uint8_t> encode_ticket(const ConnectTicket& ticket) {
  MessageBuilder message;
  auto b = message.initRoot<wire::ConnectTicket>();
  b.setEndpointId(as_data(ticket.address.id));
  // A Cap'n Proto list gets its length when it is initialised, so the count is taken before the
  // loop and `i` must fill exactly that many slots.
  auto relays = b.initRelayUrls(unsigned(ticket.address.relay_urls.size()));
  unsigned i = 0;
  for (const auto& url : ticket.address.relay_urls) relays.set(i++, as_text(url));
  auto direct = b.initDirectAddresses(unsigned(ticket.address.direct_addresses.size()));
  i = 0;
  // The temporary string lives until the end of the full expression, long enough for `set` to copy
  // it into the message.
  for (const auto& addr : ticket.address.direct_addresses) direct.set(i++, as_text(base::socket_addr_to_string(addr)));
  b.setToken(as_data(ticket.token));
  b.setRole(uint16_t(ticket.role));
  b.setExpires(ticket.expires);
  auto bytes = write_packed(message);
  FL_INVARIANT(!bytes.empty(), "ticket serializes");
  return bytes;
}

std::string ticket_to_string(const ConnectTicket& ticket) {
  return std::string(ticket_prefix) + base::ascii_lower(base::base32_encode(encode_ticket(ticket)));
}

namespace {

TicketParseError verification_failed() {
  return TicketParseError(TicketParseError::Kind::verification, "verification failed: malformed ferrowlight ticket");
}

}  // namespace

bool is_relay_url(std::string_view s) {
  size_t colon = s.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!alpha(s[0])) return false;
  for (size_t i = 1; i < colon; ++i)
    if (!alpha(s[i]) && !digit(s[i]) && s[i] != '+' && s[i] != '-' && s[i] != '.') return false;
  for (char c : s)
    if (uint8_t(c) <= 0x20 || c == 0x7F || c == '\\' || c == '"' || c == '<' || c == '>') return false;
  std::string_view rest = s.substr(colon + 3);
  // With no '/', '?' or '#', find_first_of gives npos and substr takes the whole rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) authority = authority.substr(authority.rfind('@') + 1);
  std::string_view host = authority, port;
  // An IPv6 literal holds colons itself, so a port may start only after the closing bracket. The
  // brackets stay in `host`, which is why "[]" counts as empty below.
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty() || host == "[]") return false;
  // At most five digits keeps the sum at 99999 or less, so it cannot overflow before the range
  // test. A missing or empty port leaves `value` at 0 and passes.
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!digit(c)) return false;
    value = value * 10 + unsigned(c - '0');
  }
  return value <= 65535;
}

ConnectTicket decode_ticket_payload(std::span<const uint8_t> bytes) {
  try {
    auto packed = read_packed_prefix(bytes);
    auto r = packed.message.root<wire::ConnectTicket>();
    // A failure inside the library leaves this lambda as base::Error, which the last handler turns
    // into the common refusal.
    return decoding([&] {
      ConnectTicket ticket;
      auto id = r.getEndpointId();
      // The size is tested first, and it bounds the copy below to 32 bytes.
      if (id.size() != 32 || !is_ed25519_point({id.begin(), id.size()})) throw verification_failed();
      std::copy(id.begin(), id.end(), ticket.address.id.begin());
      for (auto url : read_text_list(r.getRelayUrls())) {
        if (!is_relay_url(url)) throw verification_failed();
        ticket.address.relay_urls.insert(url);
      }
      for (auto text : read_text_list(r.getDirectAddresses())) {
        auto addr = base::parse_socket_addr(text);
        if (!addr) throw verification_failed();
        ticket.address.direct_addresses.insert(*addr);
      }
      ticket.token = data_to_bytes(r.getToken());
      auto role = access_level_from(r.getRole());
      if (!role) throw verification_failed();
      ticket.role = *role;
      // The expiry is stored without a look at the clock, so an expired ticket still decodes and
      // its caller has to compare the time.
      ticket.expires = r.getExpires();
      return ticket;
    });
  } catch (const TicketParseError&) {
    // This handler must stand before the one for base::Error: TicketParseError derives from it,
    // and the first matching handler wins.
    throw;
  } catch (const base::Error&) {
    // The library's own description is not part of the refusal.
    throw verification_failed();
  }
}

// Surrounding white space is dropped and the body may mix cases, but the prefix must match exactly
// in lower case. Letters are raised before decoding because the decoder is given the upper-case
// alphabet. An empty body gets past base32 and is refused as a payload.
ConnectTicket parse_ticket(std::string_view text) {
  auto trimmed = base::trim_white_space(text);
  if (!trimmed.starts_with(ticket_prefix))
    throw TicketParseError(TicketParseError::Kind::wrong_prefix,
                           fmt::format("wrong prefix, expected {}", ticket_prefix));
  std::string body(trimmed.substr(ticket_prefix.size()));
  for (auto& c : body)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  auto bytes = base::base32_decode(body);
  if (!bytes) throw TicketParseError(TicketParseError::Kind::encoding, "ticket is not valid base32");
  return decode_ticket_payload(*bytes);
}

}  // namespace ferrowlight_proto
