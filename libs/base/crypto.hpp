#pragma once
// SHA-256, SHA-512, HMAC-SHA256 and random bytes. The daemon's start derives
// its keys with them; loading the TLS library for a few hashes would cost
// every idle daemon megabytes of it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);
std::array<uint8_t, 64> sha512(std::span<const uint8_t> data);
std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// Bytes from the kernel's generator.
void random_bytes(uint8_t* dest, size_t len);

// Whether a and b hold the same n bytes, in time that depends on n alone.
bool equal_in_constant_time(const uint8_t* a, const uint8_t* b, size_t n);

// Wipes memory that held a secret; the compiler may not drop it.
void wipe(void* p, size_t n);

}  // namespace base
