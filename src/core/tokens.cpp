/*
 * Tokens here carry their own kind, role, expiry and payload, so checking one needs the key and no
 * list of tokens issued. Each issuer goes through issue_token, which serializes the body and
 * appends its MAC. Each verifier goes through verify_token, which finds where the body ends,
 * checks the MAC over exactly those bytes and only then reads the fields. Both sides must agree on
 * the MAC length for a kind: 16 bytes for tickets, 32 for credentials and passkey certificates.
 */
#include "core/tokens.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>


#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "proto/packed.hpp"
#include "proto/text.hpp"
#include "proto/ticket.hpp"
#include "proto/schema/ferrowlight.capnp.h"

namespace zezozuzizovu {

namespace proto = ferrowlight_proto;

namespace {

// Mixed into the key so that it differs from every other use of the secret.
constexpr char token_key_label[] = "ferrowlight-token-key";
// derive_token_key copies exactly 21 bytes, the label without its terminating NUL; a label of
// another length must change the sizes there too.
static_assert(sizeof(token_key_label) - 1 == 21);

base::Error token_error(const char* text) { return base::Error(text); }

// The default case stands for kind 2: verify_token has refused kinds from 3 up, and any mismatch
// with the expected kind, before it asks for this text.
const char* expiry_text(uint16_t kind) {
  switch (kind) {
    case 0: return "ticket expired; mint a new one with `ferrowlight ticket`";
    case 1: return "credential expired; unlock with your passkey or connect with a fresh ticket";
    default: return "passkey certificate expired; save the passkey again from a browser that is connected";
  }
}

}  // namespace

TokenKey derive_token_key(std::span<const uint8_t, 32> identity_secret) {
  // The hash input is 53 bytes, the label followed by the secret; changing either part makes every
  // token issued so far fail its MAC check.
  uint8_t input[21 + 32];
  std::memcpy(input, token_key_label, 21);
  std::memcpy(input + 21, identity_secret.data(), 32);
  TokenKey key;
  key.bytes = base::sha256(input);
  // The buffer holds a copy of the identity secret, so it is wiped as soon as the hash is taken.
  base::wipe(input, sizeof input);
  return key;
}

std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t, 32> key, std::span<const uint8_t> data) {
  return base::hmac_sha256(key, data);
}

IssuedToken issue_token(const TokenKey& key, uint16_t kind, uint16_t role, uint64_t ttl_seconds, size_t mac_bytes,
                        std::span<const uint8_t> payload) {
  // The append at the end copies mac_bytes from a 32-byte array, so a larger count would read past
  // it.
  FL_INVARIANT(mac_bytes <= 32, "MACs are cut from a 32-byte HMAC");
  // The random nonce makes two tokens differ even when kind, role, payload and expiry second are
  // equal.
  uint8_t nonce[8];
  base::random_bytes(nonce, sizeof nonce);
  IssuedToken out;
  out.expires = base::unix_seconds() + ttl_seconds;
  proto::MessageBuilder message;
  auto body = message.initRoot<proto::schema::TokenBody>();
  body.setKind(kind);
  body.setRole(role);
  body.setExpires(out.expires);
  body.setNonce(kj::ArrayPtr<const kj::byte>(nonce, sizeof nonce));
  body.setPayload(proto::as_data(payload));
  out.bytes = proto::write_packed(message);
  FL_INVARIANT(!out.bytes.empty(), "token serializes");
  // The MAC covers the packed bytes as they will be sent, so it is taken after the body is
  // complete and before anything is appended. A ticket then gets the first 16 of the 32 bytes.
  auto mac = hmac_sha256(key.bytes, out.bytes);
  out.bytes.insert(out.bytes.end(), mac.begin(), mac.begin() + std::ptrdiff_t(mac_bytes));
  return out;
}

VerifiedToken verify_token(const TokenKey& key, uint16_t expected_kind, std::span<const uint8_t> token,
                           size_t mac_bytes, uint64_t now) {
  std::optional<proto::PackedMessage> packed;
  try {
    // The packed message tells where it ends, so the token needs no length field; whatever follows
    // `consumed` is taken as the MAC.
    packed.emplace(proto::read_packed_prefix(token));
  } catch (const base::Error&) {
    throw token_error("malformed token");
  }
  auto body = token.first(packed->consumed);
  auto presented = token.subspan(packed->consumed);
  auto mac = hmac_sha256(key.bytes, body);
  // Constant time over all N bytes; a wrong length fails the same way.
  if (presented.size() != mac_bytes || !base::equal_in_constant_time(presented.data(), mac.data(), mac_bytes))
    throw token_error("token not issued by this machine");

  VerifiedToken out;
  uint16_t kind;
  try {
    // The fields are read only once the MAC has matched. The checks then run in a fixed order,
    // unknown kind, unknown role, wrong kind, expiry, and the first that fails gives the message.
    auto r = packed->message.root<proto::schema::TokenBody>();
    kind = proto::decoding([&] { return r.getKind(); });
    if (kind >= 3) throw token_error("unknown kind of token");
    uint16_t role = proto::decoding([&] { return r.getRole(); });
    if (role >= 2) throw token_error("unknown role");
    out.role = AccessLevel(role);
    out.expires = r.getExpires();
    // A payload that cannot be read becomes "malformed token" here. The outer handler takes only
    // FrameError, so the refusals thrown above keep their own words.
    try {
      out.payload = proto::decoding([&] { return proto::data_to_bytes(r.getPayload()); });
    } catch (const base::Error&) {
      throw token_error("malformed token");
    }
  } catch (const proto::FrameError&) {
    throw token_error("malformed token");
  }
  // Credentials and passkey certificates have MACs of the same length and key, so this check is
  // what keeps one from passing as the other.
  if (kind != expected_kind) throw token_error("wrong kind of token");
  // The expiry second itself still counts as valid: with expires at 1000, a check at 1000 passes
  // and one at 1001 fails.
  if (now > out.expires) throw token_error(expiry_text(expected_kind));
  return out;
}

VerifiedToken verify_token(const TokenKey& key, uint16_t expected_kind, std::span<const uint8_t> token,
                           size_t mac_bytes) {
  return verify_token(key, expected_kind, token, mac_bytes, base::unix_seconds());
}

AccessLevel verify_ticket_token(const TokenKey& key, std::span<const uint8_t> token) {
  return verify_token(key, uint16_t(TokenKind::Ticket), token, ticket_mac_bytes).role;
}

VerifiedToken verify_credential(const TokenKey& key, std::span<const uint8_t> token) {
  return verify_token(key, uint16_t(TokenKind::Credential), token, long_mac_bytes);
}

VerifiedToken verify_passkey_cert(const TokenKey& key, std::span<const uint8_t> token) {
  return verify_token(key, uint16_t(TokenKind::PasskeyCert), token, long_mac_bytes);
}

IssuedToken issue_credential(const TokenKey& key, AccessLevel role) {
  return issue_token(key, uint16_t(TokenKind::Credential), uint16_t(role), credential_ttl_seconds, long_mac_bytes,
                     {});
}

IssuedToken issue_passkey_cert(const TokenKey& key, AccessLevel role, std::span<const uint8_t> public_key) {
  const auto digest = base::sha256(public_key);
  return issue_token(key, uint16_t(TokenKind::PasskeyCert), uint16_t(role), passkey_cert_ttl_seconds,
                     long_mac_bytes, digest);
}

// The returned function shares ownership of the key, so it may outlive the caller's own pointer.
MintTicket make_mint_ticket(std::shared_ptr<const TokenKey> key, std::function<base::EndpointAddr()> current_address) {
  FL_INVARIANT(key && current_address, "the daemon builds the minter over its key and address");
  return [key = std::move(key), current_address = std::move(current_address)](AccessLevel role, uint64_t ttl) {
    // A lifetime out of range is adjusted, not refused: 0 becomes 5 seconds and 100000 becomes
    // 86400.
    ttl = std::clamp(ttl, min_ticket_ttl_seconds, max_ticket_ttl_seconds);
    auto token = issue_token(*key, uint16_t(TokenKind::Ticket), uint16_t(role), ttl, ticket_mac_bytes, {});
    // The address is asked for at each mint, so a ticket carries the one current at that moment.
    // The expiry is the token's own, which already reflects the clamp.
    proto::ConnectTicket ticket{current_address(), std::move(token.bytes), token.expires, role};
    return proto::ticket_to_string(ticket);
  };
}

}  // namespace zezozuzizovu
