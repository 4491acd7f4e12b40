#include "p2p/ed25519.hpp"

#include <cstdint>
#include <cstring>

#include "base/crypto.hpp"

namespace p2p {

namespace {

using u128 = unsigned __int128;

// An element of GF(2^255 - 19) in five limbs of 51 bits; limbs may run a
// few bits over between reductions.
struct Fe {
  uint64_t v[5];
};

constexpr uint64_t mask51 = (uint64_t(1) << 51) - 1;

uint64_t load64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;  // x86-64: little-endian
}

Fe fe_from_bytes(const uint8_t b[32]) {
  return Fe{{load64(b) & mask51, (load64(b + 6) >> 3) & mask51, (load64(b + 12) >> 6) & mask51,
             (load64(b + 19) >> 1) & mask51, (load64(b + 24) >> 12) & mask51}};
}

Fe fe_small(uint64_t n) { return Fe{{n, 0, 0, 0, 0}}; }

// Limbs back to 51 bits (the top one's carry folds in times 19).
Fe fe_carry(Fe a) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      a.v[i + 1] += a.v[i] >> 51;
      a.v[i] &= mask51;
    }
    a.v[0] += 19 * (a.v[4] >> 51);
    a.v[4] &= mask51;
  }
  return a;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return fe_carry(r);
}

// a - b, with 4p added so that no limb goes below zero.
Fe fe_sub(const Fe& a, const Fe& b) {
  constexpr uint64_t four_p0 = 0x1FFFFFFFFFFFB4, four_p = 0x1FFFFFFFFFFFFC;
  Fe r;
  r.v[0] = a.v[0] + four_p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + four_p - b.v[i];
  return fe_carry(r);
}

Fe fe_mul(const Fe& a, const Fe& b) {
  const uint64_t b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
  const uint64_t* x = a.v;
  const uint64_t* y = b.v;
  u128 r0 = u128(x[0]) * y[0] + u128(x[1]) * b4 + u128(x[2]) * b3 + u128(x[3]) * b2 + u128(x[4]) * b1;
  u128 r1 = u128(x[0]) * y[1] + u128(x[1]) * y[0] + u128(x[2]) * b4 + u128(x[3]) * b3 + u128(x[4]) * b2;
  u128 r2 = u128(x[0]) * y[2] + u128(x[1]) * y[1] + u128(x[2]) * y[0] + u128(x[3]) * b4 + u128(x[4]) * b3;
  u128 r3 = u128(x[0]) * y[3] + u128(x[1]) * y[2] + u128(x[2]) * y[1] + u128(x[3]) * y[0] + u128(x[4]) * b4;
  u128 r4 = u128(x[0]) * y[4] + u128(x[1]) * y[3] + u128(x[2]) * y[2] + u128(x[3]) * y[1] + u128(x[4]) * y[0];
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  const u128 c = r4 >> 51;
  Fe out{{uint64_t(r0) & mask51, uint64_t(r1) & mask51, uint64_t(r2) & mask51, uint64_t(r3) & mask51,
          uint64_t(r4) & mask51}};
  const u128 t = u128(out.v[0]) + c * 19;
  out.v[0] = uint64_t(t) & mask51;
  out.v[1] += uint64_t(t >> 51);
  return out;
}

Fe fe_sq(const Fe& a) { return fe_mul(a, a); }

// a^e for an exponent given as 32 little-endian bytes; the exponents here
// are public constants.
Fe fe_pow(const Fe& a, const uint8_t e[32]) {
  Fe r = fe_small(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = fe_sq(r);
    if ((e[bit / 8] >> (bit % 8)) & 1) r = fe_mul(r, a);
  }
  return r;
}

// The canonical 32 bytes: fully reduced below p.
void fe_to_bytes(uint8_t out[32], const Fe& in) {
  // Two passes leave every limb below 2^51: after one the lowest may still
  // hold a carry folded in from the top.
  Fe a = fe_carry(fe_carry(in));
  // q is 1 exactly when a >= p.
  uint64_t q = (a.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (a.v[i] + q) >> 51;
  a.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= mask51;
  }
  a.v[4] &= mask51;
  const uint64_t w[4] = {a.v[0] | a.v[1] << 51, a.v[1] >> 13 | a.v[2] << 38, a.v[2] >> 26 | a.v[3] << 25,
                         a.v[3] >> 39 | a.v[4] << 12};
  std::memcpy(out, w, 32);
}

bool fe_is_zero(const Fe& a) {
  uint8_t b[32];
  fe_to_bytes(b, a);
  uint8_t acc = 0;
  for (uint8_t x : b) acc |= x;
  return acc == 0;
}

bool fe_equal(const Fe& a, const Fe& b) { return fe_is_zero(fe_sub(a, b)); }

// p - 2 and (p - 1) / 2, little-endian.
constexpr uint8_t p_minus_2[32] = {0xeb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr uint8_t p_minus_1_half[32] = {0xf6, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f};
// d = -121665 / 121666, 2d, and the base point's coordinates.
constexpr uint8_t d_bytes[32] = {0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41,
                                 0x41, 0x4d, 0x0a, 0x70, 0x00, 0x98, 0xe8, 0x79, 0x77, 0x79, 0x40,
                                 0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};
constexpr uint8_t d2_bytes[32] = {0x59, 0xf1, 0xb2, 0x26, 0x94, 0x9b, 0xd6, 0xeb, 0x56, 0xb1, 0x83,
                                  0x82, 0x9a, 0x14, 0xe0, 0x00, 0x30, 0xd1, 0xf3, 0xee, 0xf2, 0x80,
                                  0x8e, 0x19, 0xe7, 0xfc, 0xdf, 0x56, 0xdc, 0xd9, 0x06, 0x24};
constexpr uint8_t base_x[32] = {0x1a, 0xd5, 0x25, 0x8f, 0x60, 0x2d, 0x56, 0xc9, 0xb2, 0xa7, 0x25,
                                0x95, 0x60, 0xc7, 0x2c, 0x69, 0x5c, 0xdc, 0xd6, 0xfd, 0x31, 0xe2,
                                0xa4, 0xc0, 0xfe, 0x53, 0x6e, 0xcd, 0xd3, 0x36, 0x69, 0x21};
constexpr uint8_t base_y[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};

Fe fe_invert(const Fe& a) { return fe_pow(a, p_minus_2); }

// A point in extended coordinates: x = X/Z, y = Y/Z, x y = T/Z.
struct Point {
  Fe x, y, z, t;
};

// The unified addition of the twisted curve with a = -1 (Hisil, Wong,
// Carter, Dawson 2008): it also doubles, so every step of the ladder below
// does the same work.
Point point_add(const Point& p, const Point& q, const Fe& d2) {
  const Fe a = fe_mul(fe_sub(p.y, p.x), fe_sub(q.y, q.x));
  const Fe b = fe_mul(fe_add(p.y, p.x), fe_add(q.y, q.x));
  const Fe c = fe_mul(fe_mul(p.t, d2), q.t);
  const Fe zz = fe_mul(p.z, q.z);
  const Fe d = fe_add(zz, zz);
  const Fe e = fe_sub(b, a), f = fe_sub(d, c), g = fe_add(d, c), h = fe_add(b, a);
  return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

// r = bit ? a : r, without a branch on the bit.
void point_select(Point& r, const Point& a, uint64_t bit) {
  const uint64_t mask = 0 - bit;
  Fe* rs[4] = {&r.x, &r.y, &r.z, &r.t};
  const Fe* as[4] = {&a.x, &a.y, &a.z, &a.t};
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 5; ++i) rs[k]->v[i] ^= mask & (rs[k]->v[i] ^ as[k]->v[i]);
}

}  // namespace

base::EndpointId ed25519_public_key(const base::SecretKey& seed) {
  auto h = base::sha512(seed);
  uint8_t scalar[32];
  std::memcpy(scalar, h.data(), 32);
  base::wipe(h.data(), h.size());
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;

  const Fe d2 = fe_from_bytes(d2_bytes);
  const Fe bx = fe_from_bytes(base_x), by = fe_from_bytes(base_y);
  const Point base_point{bx, by, fe_small(1), fe_mul(bx, by)};
  Point r{fe_small(0), fe_small(1), fe_small(1), fe_small(0)};
  for (int bit = 254; bit >= 0; --bit) {
    r = point_add(r, r, d2);
    const Point sum = point_add(r, base_point, d2);
    point_select(r, sum, (scalar[bit / 8] >> (bit % 8)) & 1);
  }
  base::wipe(scalar, sizeof scalar);

  const Fe zinv = fe_invert(r.z);
  uint8_t x[32];
  base::EndpointId out{};
  fe_to_bytes(x, fe_mul(r.x, zinv));
  fe_to_bytes(out.data(), fe_mul(r.y, zinv));
  out[31] |= static_cast<uint8_t>((x[0] & 1) << 7);
  base::wipe(&r, sizeof r);
  return out;
}

bool ed25519_is_point(const base::EndpointId& key) {
  uint8_t le[32];
  std::memcpy(le, key.data(), 32);
  const bool sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7f;
  // y below p: the encoding is canonical when it reads back the same.
  const Fe y = fe_from_bytes(le);
  uint8_t back[32];
  fe_to_bytes(back, y);
  if (std::memcmp(back, le, 32) != 0) return false;
  const Fe one = fe_small(1);
  const Fe y2 = fe_sq(y);
  const Fe u = fe_sub(y2, one);
  const Fe v = fe_add(fe_mul(fe_from_bytes(d_bytes), y2), one);
  const Fe x2 = fe_mul(u, fe_invert(v));
  if (fe_is_zero(x2)) return !sign;
  // Euler's criterion: x2^((p-1)/2) == 1.
  return fe_equal(fe_pow(x2, p_minus_1_half), one);
}

}  // namespace p2p
