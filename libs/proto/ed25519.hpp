#pragma once
// Whether 32 bytes are an Ed25519 public key: a canonical encoding of a
// point on the curve. OpenSSL takes any 32 bytes as a key, so peers' keys
// are checked here.
#include <cstdint>
#include <span>

namespace ferrowlight_proto {

bool is_ed25519_point(std::span<const uint8_t> key);

}  // namespace ferrowlight_proto
