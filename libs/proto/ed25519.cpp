#include "proto/ed25519.hpp"

#include <memory>

#include <openssl/bn.h>

#include "base/error.hpp"

namespace ferrowlight_proto {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
  Bn b(BN_new());
  FL_INVARIANT(b, "allocating a big number succeeds");
  return b;
}

}  // namespace

// Decompression as RFC 8032 5.1.3: y below p, and x^2 = (y^2 - 1) / (d y^2 + 1)
// has a root (x = 0 only with a clear sign bit).
bool is_ed25519_point(std::span<const uint8_t> key) {
  if (key.size() != 32) return false;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  FL_INVARIANT(ctx, "allocating a big-number context succeeds");
  uint8_t le[32];
  for (int i = 0; i < 32; ++i) le[i] = key[i];
  bool sign = le[31] & 0x80;
  le[31] &= 0x7F;

  Bn p = bn(), y = bn(), d = bn(), t = bn(), u = bn(), v = bn(), x2 = bn(), e = bn(), one = bn();
  bool ok = BN_set_word(p.get(), 1) && BN_lshift(p.get(), p.get(), 255) && BN_sub_word(p.get(), 19) &&
            BN_lebin2bn(le, 32, y.get()) && BN_one(one.get());
  FL_INVARIANT(ok, "big-number set-up succeeds");
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // d = -121665 / 121666 mod p
  ok = BN_set_word(t.get(), 121666) && BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) &&
       BN_mul_word(d.get(), 121665) && BN_sub(d.get(), p.get(), d.get()) &&
       BN_nnmod(d.get(), d.get(), p.get(), ctx.get()) &&
       BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) &&                 // y^2
       BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get()) &&      // y^2 - 1
       BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) &&        // d y^2
       BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());        // d y^2 + 1
  FL_INVARIANT(ok, "big-number arithmetic succeeds");
  // v is never zero: -1/d is not a square mod p.
  ok = BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) != nullptr &&
       BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get());
  FL_INVARIANT(ok, "d y^2 + 1 is invertible");
  if (BN_is_zero(x2.get())) return !sign;
  // Euler's criterion: x2^((p-1)/2) is 1 for a square.
  ok = BN_copy(e.get(), p.get()) && BN_sub_word(e.get(), 1) && BN_rshift1(e.get(), e.get()) &&
       BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
  FL_INVARIANT(ok, "big-number exponentiation succeeds");
  return BN_is_one(t.get());
}

}  // namespace ferrowlight_proto
