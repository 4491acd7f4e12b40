#pragma once
// The arithmetic of edwards25519 the endpoint needs without the TLS library:
// an identity's public key from its seed (RFC 8032 section 5.1.5) and the
// check that 32 bytes encode a point (section 5.1.3).
#include "base/endpoint_addr.hpp"

namespace p2p {

// The public key of the seed; runs in time independent of the seed.
base::EndpointId ed25519_public_key(const base::SecretKey& seed);

// Whether the bytes are a point: y below p and (y^2 - 1) / (d y^2 + 1) a
// square, with x = 0 only for a clear sign bit.
bool ed25519_is_point(const base::EndpointId& key);

}  // namespace p2p
