#pragma once
// Tokens the daemon signs and alone can check: tickets, credentials and
// passkey certificates. A token is a packed TokenBody followed by a
// truncated HMAC-SHA256 under a key derived from the identity secret.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/endpoint_addr.hpp"
#include "base/error.hpp"
#include "proto/fwd.hpp"

namespace zezozuzizovu {

using ferrowlight_proto::AccessLevel;

enum class TokenKind : uint16_t { Ticket = 0, Credential = 1, PasskeyCert = 2 };

inline constexpr size_t ticket_mac_bytes = 16;
inline constexpr size_t long_mac_bytes = 32;
inline constexpr uint64_t credential_ttl_seconds = 604800;
inline constexpr uint64_t passkey_cert_ttl_seconds = 31536000;
inline constexpr uint64_t min_ticket_ttl_seconds = 5;
inline constexpr uint64_t max_ticket_ttl_seconds = 86400;

struct TokenKey {
  std::array<uint8_t, 32> bytes{};
};

TokenKey derive_token_key(std::span<const uint8_t, 32> identity_secret);
std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t, 32> key, std::span<const uint8_t> data);

struct IssuedToken {
  std::vector<uint8_t> bytes;
  uint64_t expires = 0;
};

IssuedToken issue_token(const TokenKey& key, uint16_t kind, uint16_t role, uint64_t ttl_seconds, size_t mac_bytes,
                        std::span<const uint8_t> payload);

struct VerifiedToken {
  AccessLevel role{};  // read-write
  uint64_t expires = 0;
  std::vector<uint8_t> payload;
};

// Throws base::Error with a single message ("malformed token", "token not
// issued by this machine", ...), which callers show inside their own words.
VerifiedToken verify_token(const TokenKey& key, uint16_t expected_kind, std::span<const uint8_t> token,
                           size_t mac_bytes, uint64_t now);
VerifiedToken verify_token(const TokenKey& key, uint16_t expected_kind, std::span<const uint8_t> token,
                           size_t mac_bytes);

AccessLevel verify_ticket_token(const TokenKey& key, std::span<const uint8_t> token);
VerifiedToken verify_credential(const TokenKey& key, std::span<const uint8_t> token);
VerifiedToken verify_passkey_cert(const TokenKey& key, std::span<const uint8_t> token);

IssuedToken issue_credential(const TokenKey& key, AccessLevel role);
// The payload is the SHA-256 of the passkey's SubjectPublicKeyInfo bytes.
IssuedToken issue_passkey_cert(const TokenKey& key, AccessLevel role, std::span<const uint8_t> public_key);

// Mints ticket texts: (role, time to live in seconds) -> ticket text. Built
// once over the shared key and a function that copies the endpoint's
// current address under its lock.
using MintTicket = std::function<std::string(AccessLevel, uint64_t)>;
MintTicket make_mint_ticket(std::shared_ptr<const TokenKey> key, std::function<base::EndpointAddr()> current_address);

}  // namespace zezozuzizovu
