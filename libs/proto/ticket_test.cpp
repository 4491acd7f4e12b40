/*
 * Tests the ticket text format, the relay URL syntax, the Ed25519 point check and the packed
 * reader beneath them. Most ticket tests start from sample() or from a message built directly with
 * the schema, which can hold values a ConnectTicket would not. Two tests run outside programs
 * through popen, Python's cryptography package and the base32 and capnp tools, so that the code is
 * not judged only against itself.
 */
#include "proto/access_level.hpp"
#include "proto/ticket.hpp"

#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "base/codec.hpp"
#include "proto/ed25519.hpp"
#include "proto/frame.hpp"
#include "proto/packed.hpp"
#include "proto/text.hpp"
#include "proto/schema/ferrowlight.capnp.h"

namespace ferrowlight_proto {
namespace {

// Reads two digits per byte; an odd last digit is ignored.
std::vector<uint8_t> hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 8032 test key 1.
const char* valid_key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Fills each field with something other than its default, so a field lost on the way makes the
// round-trip comparison fail. The direct addresses cover both IPv4 and bracketed IPv6.
ConnectTicket sample() {
  ConnectTicket t;
  auto key = hex(valid_key);
  std::copy(key.begin(), key.end(), t.address.id.begin());
  t.address.relay_urls = {"https://relay.example.org/", "https://b.example:8443/x"};
  t.address.direct_addresses = {*base::parse_socket_addr("192.0.2.7:4433"), *base::parse_socket_addr("[2001:db8::1]:9")};
  t.token = {1, 2, 3, 4, 5};
  t.expires = 1800000000;
  t.role = AccessLevel::ReadOnly;
  return t;
}

TEST(Ed25519, PointsThatDecompressAreKeysAndOthersAreNot) {
  struct Case {
    const char* key;
    bool valid;
  };
  // The sign cases differ only in the top bit of the last byte: with x = 0 there is no negative x
  // for it to select. The y = p case is refused for its encoding, since a coordinate must be below
  // p even though p is congruent to 0.
  for (auto c : std::vector<Case>{
           {valid_key, true},
           {"5866666666666666666666666666666666666666666666666666666666666666", true},  // base point
           {"0100000000000000000000000000000000000000000000000000000000000000", true},  // identity
           {"0100000000000000000000000000000000000000000000000000000000000080", false},  // x = 0, sign set
           {"0200000000000000000000000000000000000000000000000000000000000000", false},  // off the curve
           {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p
       }) {
    EXPECT_EQ(is_ed25519_point(hex(c.key)), c.valid) << c.key;
  }
  // One byte short of a key.
  EXPECT_FALSE(is_ed25519_point(std::vector<uint8_t>(31)));
}

TEST(Ed25519, KeysMadeByAnIndependentImplementationAreAccepted) {
  FILE* p = popen(
      "/usr/bin/python3 -c 'from cryptography.hazmat.primitives.asymmetric import ed25519 as e\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "for _ in range(64): print(e.Ed25519PrivateKey.generate().public_key().public_bytes("
      "s.Encoding.Raw, s.PublicFormat.Raw).hex())'",
      "r");
  ASSERT_TRUE(p);
  // A line is 64 hex digits, a newline and the terminating zero, 66 bytes in all, so each fgets
  // call reads one whole key.
  char line[80];
  int n = 0;
  while (fgets(line, sizeof line, p)) {
    std::string key(line, 64);
    EXPECT_TRUE(is_ed25519_point(hex(key))) << key;
    ++n;
  }
  // If Python or its package is absent, the exit status is nonzero and no key is counted, so the
  // test fails rather than passing on an empty loop.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(n, 64);
}

TEST(Tickets, TextRoundTripsCanonicallyWhateverTheCaseAndSpacing) {
  auto t = sample();
  auto text = ticket_to_string(t);
  EXPECT_TRUE(text.starts_with("ferrowlight"));
  // The prefix letters also belong to the lower-case base32 alphabet, so the whole text can be
  // checked at once. It also shows that no '=' padding is written.
  for (char c : text) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << c;
  EXPECT_EQ(parse_ticket(text), t);
  std::string upper = text;
  // Starts at 11, the length of "ferrowlight", because the prefix is case-sensitive, and raises
  // every second character to give a mixed-case body.
  for (size_t i = 11; i < upper.size(); i += 2) upper[i] = char(std::toupper(upper[i]));
  EXPECT_EQ(parse_ticket("  " + upper + "\n"), t);
  // U+3000 and U+2029 are white space outside ASCII, so trimming has to know Unicode.
  EXPECT_EQ(parse_ticket("\u3000" + text + "\u2029"), t);
  EXPECT_EQ(ticket_to_string(parse_ticket(upper)), text);
}

// The message is written through the schema because the address containers of a ConnectTicket
// would already have merged the duplicates.
TEST(Tickets, DuplicateAddressesDisappear) {
  MessageBuilder m;
  auto b = m.initRoot<schema::ConnectTicket>();
  auto key = hex(valid_key);
  b.setEndpointId(as_data(key));
  auto relays = b.initRelayUrls(2);
  relays.set(0, "https://r.example/");
  relays.set(1, "https://r.example/");
  auto direct = b.initDirectAddresses(2);
  direct.set(0, "10.0.0.1:1");
  direct.set(1, "10.0.0.1:1");
  auto t = decode_ticket_payload(write_packed(m));
  EXPECT_EQ(t.address.relay_urls.size(), 1u);
  EXPECT_EQ(t.address.direct_addresses.size(), 1u);
}

// Expects a refusal with exactly this kind and text. An exception of another type is not caught
// here and fails the calling test through GoogleTest.
void expect_parse_error(const std::string& text, TicketParseError::Kind kind, const std::string& message) {
  try {
    parse_ticket(text);
    ADD_FAILURE() << text << " parsed";
  } catch (const TicketParseError& e) {
    EXPECT_EQ(e.kind(), kind) << text;
    EXPECT_EQ(e.what(), message) << text;
  }
}

TEST(Tickets, RefusalsHaveTheirKindAndText) {
  auto text = ticket_to_string(sample());
  const std::string verification = "verification failed: malformed ferrowlight ticket";
  // The body is valid here; the upper-case prefix alone causes the refusal.
  expect_parse_error("FERROWLIGHT" + text.substr(11), TicketParseError::Kind::wrong_prefix,
                     "wrong prefix, expected ferrowlight");
  expect_parse_error("ferrowligh", TicketParseError::Kind::wrong_prefix, "wrong prefix, expected ferrowlight");
  expect_parse_error(text + "=", TicketParseError::Kind::encoding, "ticket is not valid base32");
  // Nothing after the prefix is acceptable base32 but not a message, so the kind is verification,
  // not encoding.
  expect_parse_error("ferrowlight", TicketParseError::Kind::verification, verification);

  // Begins with a valid key and applies one edit, so that the edit is the only possible cause of a
  // refusal. The base32 stays in upper case, which parse_ticket accepts.
  auto with = [](auto edit) {
    MessageBuilder m;
    auto b = m.initRoot<schema::ConnectTicket>();
    auto key = hex(valid_key);
    b.setEndpointId(as_data(key));
    edit(b);
    return "ferrowlight" + base::base32_encode(write_packed(m));
  };
  auto role2 = with([](auto b) { b.setRole(2); });
  auto short_id = with([](auto b) {
    std::vector<uint8_t> id(31, 1);
    b.setEndpointId(as_data(id));
  });
  auto off_curve = with([](auto b) {
    auto id = hex("0200000000000000000000000000000000000000000000000000000000000000");
    b.setEndpointId(as_data(id));
  });
  auto no_port = with([](auto b) { b.initDirectAddresses(1).set(0, "10.0.0.1"); });
  auto bad_url = with([](auto b) { b.initRelayUrls(1).set(0, "not a url"); });
  for (auto& t : {role2, short_id, off_curve, no_port, bad_url})
    expect_parse_error(t, TicketParseError::Kind::verification, verification);
  // An expired ticket still parses.
  EXPECT_EQ(parse_ticket(with([](auto b) { b.setExpires(1); })).expires, 1u);
}

TEST(Tickets, RelayUrlSyntax) {
  for (auto ok : {"https://relay.example/", "http://10.0.0.1:3340", "https://[::1]:443/path?q", "quic://h"})
    EXPECT_TRUE(is_relay_url(ok)) << ok;
  for (auto bad : {"relay.example", "://x", "https://", "https://h:99999", "https://h:x", "1http://h", "https://a b"})
    EXPECT_FALSE(is_relay_url(bad)) << bad;
}

TEST(Tickets, TextDecodesWithStandardTools) {
  auto text = ticket_to_string(sample());
  std::string body = text.substr(11);
  // The base32 tool wants upper case and '=' padding to a multiple of 8, neither of which a ticket
  // has. A body of 13 characters would get three '='.
  for (auto& c : body) c = char(std::toupper(c));
  while (body.size() % 8) body += '=';
  std::string cmd = "echo " + body + " | base32 -d | " FERROWLIGHT_CAPNP " decode --packed --short " FERROWLIGHT_SOURCE_DIR
                    "/schema/ferrowlight.capnp ConnectTicket";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output is read to its end before pclose waits for the command. The status is that of the
  // last program in the pipe, capnp.
  EXPECT_EQ(pclose(p), 0);
  // The role travels as a plain number, so ReadOnly shows up as 1.
  EXPECT_NE(out.find("role = 1"), std::string::npos) << out;
  EXPECT_NE(out.find("expires = 1800000000"), std::string::npos) << out;
  EXPECT_NE(out.find("\"192.0.2.7:4433\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"https://relay.example.org/\""), std::string::npos) << out;
}

TEST(Packed, PrefixReadReportsConsumedBytesAndRefusesTruncation) {
  MessageBuilder m;
  m.initRoot<schema::TokenBody>().setExpires(12345);
  auto packed = write_packed(m);
  auto with_tail = packed;
  with_tail.insert(with_tail.end(), {9, 9, 9});
  auto r = read_packed_prefix(with_tail);
  // The three bytes of the tail must not be counted.
  EXPECT_EQ(r.consumed, packed.size());
  EXPECT_EQ(r.message.root<schema::TokenBody>().getExpires(), 12345u);
  // Tries every proper prefix, from no bytes up to one byte short of the whole message.
  for (size_t cut = 0; cut < packed.size(); ++cut)
    EXPECT_THROW(read_packed_prefix(std::span(packed).first(cut)), base::Error) << cut;
  // A table announcing 512 segments.
  std::vector<uint8_t> many = {0x03, 0xFF, 0x01};
  EXPECT_THROW(read_packed_prefix(many), base::Error);
  // A huge claimed size with no words behind it fails without allocating it.
  std::vector<uint8_t> huge = {0xF0, 0xFF, 0xFF, 0x3F, 0x00};
  EXPECT_THROW(read_packed_prefix(huge), base::Error);
}

}  // namespace
}  // namespace ferrowlight_proto
