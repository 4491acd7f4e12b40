#include "base/crypto.hpp"

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

std::string hex(std::span<const uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

TEST(Sha2, KnownAnswers) {
  const std::vector<uint8_t> abc{'a', 'b', 'c'};
  EXPECT_EQ(hex(sha256(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha512(abc)),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  // RFC 4231, test case 2.
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  EXPECT_EQ(hex(hmac_sha256({reinterpret_cast<const uint8_t*>(key.data()), key.size()},
                            {reinterpret_cast<const uint8_t*>(data.data()), data.size()})),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Every length up to past two blocks of each (the padding takes a block of
// its own near the end of one), and keys shorter, as long as and longer than
// a block.
TEST(Sha2, MatchesTheTlsLibraryAtEveryLengthAroundTheBlocks) {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  for (size_t n = 0; n <= data.size(); ++n) {
    const std::span<const uint8_t> in(data.data(), n);
    uint8_t want256[32], want512[64];
    SHA256(in.data(), n, want256);
    SHA512(in.data(), n, want512);
    ASSERT_EQ(hex(sha256(in)), hex(want256)) << n;
    ASSERT_EQ(hex(sha512(in)), hex(want512)) << n;
    for (size_t k : {0, 4, 32, 64, 65, 131}) {
      const std::span<const uint8_t> key(data.data() + 100, k);
      uint8_t mac[32];
      unsigned len = 0;
      ASSERT_TRUE(HMAC(EVP_sha256(), key.data(), int(k), in.data(), n, mac, &len));
      ASSERT_EQ(hex(hmac_sha256(key, in)), hex(mac)) << n << " " << k;
    }
  }
}

}  // namespace
}  // namespace base
