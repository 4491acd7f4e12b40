/*
 * Checks the codecs against fixed vectors, by round trips over random data, and with tables of
 * malformed text paired with the expected reason or result. The refusal tables matter as much as
 * the vectors: they hold the decoders to one accepted spelling per byte string.
 */
#include "base/codec.hpp"

#include <random>

#include <gtest/gtest.h>

namespace base {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Codec, Rfc4648Vectors) {
  struct Case {
    std::string_view plain, base32, base64url;
  };
  // The prefixes of foobar end at each possible remainder of both block sizes; the last row has
  // bytes that reach - and _, where base64url differs from standard base64.
  const Case cases[] = {
      {"", "", ""},
      {"f", "MY", "Zg"},
      {"fo", "MZXQ", "Zm8"},
      {"foo", "MZXW6", "Zm9v"},
      {"foob", "MZXW6YQ", "Zm9vYg"},
      {"fooba", "MZXW6YTB", "Zm9vYmE"},
      {"foobar", "MZXW6YTBOI", "Zm9vYmFy"},
      {"\xfb\xff", "7P7Q", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plain));
    EXPECT_EQ(base32_encode(bytes(c.plain)), c.base32);
    EXPECT_EQ(base64url_encode(bytes(c.plain)), c.base64url);
    EXPECT_EQ(base32_decode(c.base32), bytes(c.plain));
    EXPECT_EQ(base64url_decode(c.base64url), bytes(c.plain));
  }
}

TEST(Codec, EveryLengthRoundTrips) {
  // The fixed seed makes a failing length repeat on the next run.
  std::mt19937 rng(7);
  for (size_t n = 0; n < 70; ++n) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(base32_decode(base32_encode(data)), data) << n;
    EXPECT_EQ(base64url_decode(base64url_encode(data)), data) << n;
  }
}

struct Refusal {
  std::string_view text, why;
};

TEST(Codec, Base32RefusesNonCanonicalText) {
  // Each row fails one check of decode. MZXR ends with R = 17, 10001; its 20 bits leave four after
  // two bytes, 0001, so the filler is not zero.
  const Refusal cases[] = {
      {"MY======", "padding is not allowed"},
      {"MZXW6===", "padding is not allowed"},
      {"my", "invalid character"},
      {"MzXQ", "invalid character"},
      {"M1", "invalid character"},
      {"MZ XQ", "invalid character"},
      {"M", "invalid length"},          // remainder 1
      {"MZX", "invalid length"},        // remainder 3
      {"MZXW6Y", "invalid length"},     // remainder 6
      {"MZXW6YTBM", "invalid length"},  // remainder 1 after a full block
      {"MZ", "non-zero trailing bits"},
      {"MZXR", "non-zero trailing bits"},
      {"MZXW7", "non-zero trailing bits"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(base32_decode(c.text, &why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
  EXPECT_FALSE(base32_decode("M"));  // no reason wanted
}

TEST(Codec, Base64UrlRefusesNonCanonicalText) {
  // + and / belong to standard base64 only. Zm9 has 18 bits: after two bytes the low two bits of 9
  // (61, 111101) are left, 01, so it is refused.
  const Refusal cases[] = {
      {"Zg==", "padding is not allowed"},
      {"Zm8=", "padding is not allowed"},
      {"Zg+", "invalid character"},
      {"Zg/", "invalid character"},
      {"Z g", "invalid character"},
      {"Z", "invalid length"},
      {"Zm9vY", "invalid length"},
      {"Zh", "non-zero trailing bits"},
      {"Zm9", "non-zero trailing bits"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(base64url_decode(c.text, &why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
}

}  // namespace

TEST(Codec, Base64RefusesNonCanonicalText) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"YR==", std::nullopt},  // bits under the padding
      {"YWJ=", std::nullopt},
      {"YQ", std::nullopt},
      {"Y===", std::nullopt},
      {"YQ==YQ==", std::nullopt},
      {"Y Q==", std::nullopt},
      {"-_-_", std::nullopt},
  };
  // YQ==YQ== loses only its final two =, so the inner pair reaches decode and is refused; joined
  // base64 texts are not accepted.
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.want) << c.text;
  for (std::string s : {"", "a", "ab", "abc", "x-access-token:T"}) EXPECT_EQ(base64_decode(base64_encode(s)), s);
}

}  // namespace base
