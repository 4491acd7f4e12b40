/*
 * Checks the project's own edwards25519 code against OpenSSL. Public keys are compared with fixed
 * RFC 8032 vectors and with the keys OpenSSL derives from the same seeds; the point check is
 * compared with a second version written in OpenSSL big numbers. The random generators have fixed
 * seeds, so a failure repeats on the next run.
 */
#include "p2p/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "p2p/endpoint.hpp"

namespace p2p {
namespace {

// Expects 64 hex digits, two to a byte: "9d" becomes 0x9d.
base::SecretKey from_hex(const std::string& h) {
  base::SecretKey k{};
  for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return k;
}

base::EndpointId tls_library_public_key(const base::SecretKey& seed) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
  base::EndpointId id{};
  size_t len = id.size();
  // A key that could not be made is null and fails the expectation before it is used; the id
  // returned is then all zeros.
  EXPECT_TRUE(key && EVP_PKEY_get_raw_public_key(key.get(), id.data(), &len) == 1 && len == 32);
  return id;
}

// The point check in big numbers, as RFC 8032 section 5.1.3 writes it.
bool reference_is_point(const base::EndpointId& key) {
  uint8_t be[32];
  // The key is little-endian and BN_bin2bn reads big-endian, so the bytes are turned round; the
  // sign bit, the top bit of key[31], is then in be[0].
  for (int i = 0; i < 32; ++i) be[i] = key[31 - i];
  const bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  auto bn = [] { return std::unique_ptr<BIGNUM, decltype(&BN_free)>(BN_new(), &BN_free); };
  auto p = bn(), y = bn(), one = bn(), d = bn(), t = bn(), u = bn(), v = bn(), x2 = bn(), e = bn();
  BN_set_word(one.get(), 1);
  BN_lshift(p.get(), one.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_bin2bn(be, 32, y.get());
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  BN_set_word(t.get(), 121666);
  BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get());
  BN_set_word(d.get(), 121665);
  // d = -121665 / 121666: the minus sign becomes p - 121665, and the division a product with the
  // inverse just computed.
  BN_sub(d.get(), p.get(), d.get());
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  // v has an inverse for any y: v = 0 would need y^2 = -1/d, which is not a square mod p.
  BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get());
  if (BN_is_zero(x2.get())) return !sign;
  // Euler's criterion: a nonzero x2 is a square exactly when x2^((p-1)/2) is 1.
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(t.get());
}

TEST(Ed25519, PublicKeysOfRfc8032AndOfRandomSeedsMatchTheTlsLibrary) {
  struct Case {
    const char* seed;
    const char* public_key;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_id_to_string(ed25519_public_key(from_hex(c.seed))), c.public_key);
  std::mt19937_64 rng(25519);
  for (int i = 0; i < 300; ++i) {
    base::SecretKey seed{};
    for (auto& b : seed) b = static_cast<uint8_t>(rng());
    // The first two rounds replace the random bytes with the extreme seeds, all zeros and all
    // ones.
    if (i == 0) seed.fill(0);
    if (i == 1) seed.fill(0xff);
    const auto ours = ed25519_public_key(seed);
    ASSERT_EQ(endpoint_id_to_string(ours), endpoint_id_to_string(tls_library_public_key(seed))) << i;
    ASSERT_TRUE(ed25519_is_point(ours)) << i;
  }
}

TEST(Ed25519, PointCheckAgreesWithTheBigNumberReference) {
  std::vector<base::EndpointId> keys;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 400; ++i) {
    base::EndpointId k{};
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    keys.push_back(k);
  }
  // The edges: y = 0, 1, p - 1, p, p + 1 and 2^255 - 1, each with either sign.
  for (uint8_t low : {0x00, 0x01, 0xec, 0xed, 0xee, 0xff}) {
    base::EndpointId k{};
    // p is ed ff .. ff 7f in little-endian, so the low byte 0xec gives p - 1 and 0xee gives p + 1.
    k.fill(low <= 0x01 ? 0 : 0xff);
    k[0] = low;
    if (low > 0x01) k[31] = 0x7f;
    keys.push_back(k);
    k[31] |= 0x80;
    keys.push_back(k);
  }
  int points = 0;
  for (const auto& k : keys) {
    const bool want = reference_is_point(k);
    points += want;
    ASSERT_EQ(ed25519_is_point(k), want) << endpoint_id_to_string(k);
  }
  // About half of all y are points: both answers were asked for.
  EXPECT_GT(points, 100);
  // There are 412 keys, 400 random and 12 edges, so between 101 and 311 must be points.
  EXPECT_LT(points, int(keys.size()) - 100);
}

}  // namespace
}  // namespace p2p
