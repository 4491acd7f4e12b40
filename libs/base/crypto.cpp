/*
 * Implements SHA-256 and SHA-512 through one templated compression and padding routine, and builds
 * HMAC-SHA256 on top of sha256. The public hash functions hand digest their initial words and a
 * block function; digest runs that over the message and its padding, and block256 or block512
 * supplies compress with the constants and rotations for the word size. No hash state outlives a
 * call. random_bytes and equal_in_constant_time stand on their own.
 */
#include "base/crypto.hpp"

#include <string.h>
#include <sys/random.h>

#include <cstring>
#include <vector>

#include "base/error.hpp"
#include "base/syscall.hpp"

namespace base {

namespace {

// One constant per round, used in order; compress takes its round count from the length of this
// array, so 64 entries mean 64 rounds.
constexpr uint32_t k256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};
constexpr uint32_t h256[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};
constexpr uint64_t k512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};
constexpr uint64_t h512[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

// n must lie strictly between 0 and the width of W in bits, since a shift by the full width is
// undefined.
template <typename W>
constexpr W rotr(W x, int n) {
  return static_cast<W>((x >> n) | (x << (sizeof(W) * 8 - n)));
}

template <typename W>
W load_be(const uint8_t* p) {
  W w = 0;
  for (size_t i = 0; i < sizeof(W); ++i) w = static_cast<W>(w << 8 | p[i]);
  return w;
}

template <typename W>
void store_be(uint8_t* p, W w) {
  for (size_t i = 0; i < sizeof(W); ++i) p[i] = static_cast<uint8_t>(w >> (8 * (sizeof(W) - 1 - i)));
}

// SHA-2's compression: one round for both word sizes; the sizes differ in
// their constants, round count and rotations.
struct Rotations {
  int s0[3], s1[3], e[3], a[3];  // the last of s0 and s1 is a shift
};

// Folds one block of 16 words at p into h in place. h must carry over from block to block, as each
// block starts from the result of the one before.
template <typename W, int Rounds>
void compress(W h[8], const uint8_t* p, const W (&k)[Rounds], const Rotations& r) {
  W w[Rounds];
  for (int i = 0; i < 16; ++i) w[i] = load_be<W>(p + sizeof(W) * i);
  for (int i = 16; i < Rounds; ++i) {
    const W s0 = rotr(w[i - 15], r.s0[0]) ^ rotr(w[i - 15], r.s0[1]) ^ (w[i - 15] >> r.s0[2]);
    const W s1 = rotr(w[i - 2], r.s1[0]) ^ rotr(w[i - 2], r.s1[1]) ^ (w[i - 2] >> r.s1[2]);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  W a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int i = 0; i < Rounds; ++i) {
    // (e & f) ^ (~e & g) takes f's bit where e has a one and g's elsewhere; the last term of t2 is
    // the majority bit of a, b and c.
    const W t1 = hh + (rotr(e, r.e[0]) ^ rotr(e, r.e[1]) ^ rotr(e, r.e[2])) + ((e & f) ^ (~e & g)) + k[i] + w[i];
    const W t2 = (rotr(a, r.a[0]) ^ rotr(a, r.a[1]) ^ rotr(a, r.a[2])) + ((a & b) ^ (a & c) ^ (b & c));
    // The shift runs from hh down so that each variable is read before it is overwritten; e must
    // take d before d becomes c.
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  // The schedule begins with a copy of the block, which under HMAC can hold key material.
  wipe(w, sizeof w);
}

void block256(uint32_t h[8], const uint8_t* p) { compress(h, p, k256, {{7, 18, 3}, {17, 19, 10}, {6, 11, 25}, {2, 13, 22}}); }

void block512(uint64_t h[8], const uint8_t* p) { compress(h, p, k512, {{1, 8, 7}, {19, 61, 6}, {14, 18, 41}, {28, 34, 39}}); }

// From the initial words: the whole message in blocks, then the padding (a
// one bit, zeros, and the length in bits in the last 8 (SHA-256) or 16
// (SHA-512) bytes), and the words big-endian.
template <typename W, size_t Block, typename F>
std::array<uint8_t, 8 * sizeof(W)> digest(const W (&initial)[8], std::span<const uint8_t> data, F block) {
  W h[8];
  std::memcpy(h, initial, sizeof h);
  size_t full = data.size() / Block * Block;
  for (size_t off = 0; off < full; off += Block) block(h, data.data() + off);
  uint8_t tail[2 * Block] = {};
  const size_t rest = data.size() - full;
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (rest) std::memcpy(tail, data.data() + full, rest);
  tail[rest] = 0x80;
  const size_t length_bytes = Block / 8;
  // The marker byte and the length need room after the rest. With 64-byte blocks, 55 left over
  // makes 55 + 1 + 8 = 64 and fits one block; 56 makes 65 and needs a second.
  const size_t total = rest + 1 + length_bytes <= Block ? Block : 2 * Block;
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  // For SHA-512 only the low 8 of the 16 length bytes are written; the high ones stay zero from
  // the initialiser.
  store_be<uint64_t>(tail + total - 8, bits);
  for (size_t off = 0; off < total; off += Block) block(h, tail + off);
  wipe(tail, sizeof tail);
  std::array<uint8_t, 8 * sizeof(W)> out;
  for (int i = 0; i < 8; ++i) store_be<W>(out.data() + sizeof(W) * i, h[i]);
  wipe(h, sizeof h);
  return out;
}

}  // namespace

void wipe(void* p, size_t n) { ::explicit_bzero(p, n); }

void random_bytes(uint8_t* dest, size_t len) {
  // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped. A
  // failure aborts the process rather than returning with dest partly filled.
  while (len > 0) {
    const ssize_t n = retry_eintr([&] { return ::getrandom(dest, len, 0); });
    FL_INVARIANT(n > 0, "the system random source works");
    dest += n;
    len -= static_cast<size_t>(n);
  }
}

bool equal_in_constant_time(const uint8_t* a, const uint8_t* b, size_t n) {
  // Differences are collected over all n bytes instead of returning at the first, so the time does
  // not show where they lie; n of 0 compares equal.
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  // The compiler may not turn the loop into an early exit through this.
  __asm__ volatile("" : "+r"(diff));
  return diff == 0;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) { return digest<uint32_t, 64>(h256, data, block256); }

std::array<uint8_t, 64> sha512(std::span<const uint8_t> data) { return digest<uint64_t, 128>(h512, data, block512); }

std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  constexpr size_t block = 64;
  // A key over 64 bytes is replaced by its 32-byte hash, a shorter one is extended with these
  // zeros, and one of exactly 64 is used as it is.
  uint8_t k[block] = {};
  if (key.size() > block) {
    const auto hashed = sha256(key);
    std::memcpy(k, hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  // inner = H((k ^ ipad) || data), mac = H((k ^ opad) || inner)
  std::array<uint8_t, 32> inner;
  {
    // sha256 takes a single span, so the padded key and the data are joined in one buffer, which
    // is wiped before the vector frees it.
    std::vector<uint8_t> buf(block + data.size(), 0);
    for (size_t i = 0; i < block; ++i) buf[i] = k[i] ^ 0x36;
    if (!data.empty()) std::memcpy(buf.data() + block, data.data(), data.size());
    inner = sha256(buf);
    wipe(buf.data(), buf.size());
  }
  uint8_t outer[block + 32];
  for (size_t i = 0; i < block; ++i) outer[i] = k[i] ^ 0x5c;
  std::memcpy(outer + block, inner.data(), inner.size());
  auto mac = sha256(outer);
  wipe(k, sizeof k);
  wipe(outer, sizeof outer);
  wipe(inner.data(), inner.size());
  return mac;
}

}  // namespace base
