/*
 * Checks passkey (WebAuthn) assertions and turns a valid one into an access level. A login first
 * ties the public key to a certificate token, then checks the client data and its time-stamped
 * challenge, then the signature, and last records the challenge so it cannot be used twice. The
 * key builders report failure as a null key, while the checks above them throw base::Error. The
 * replay guard is the only state kept between calls, and it relies on the same clock-skew limit as
 * the challenge check.
 */
#include "server/webauthn.hpp"

#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "base/clock.hpp"
#include "base/codec.hpp"
#include "base/error.hpp"
#include "proto/ed25519.hpp"
#include "proto/passkey_assertion.hpp"

namespace zezozuzizovu {

namespace {

// These deleters let unique_ptr own the OpenSSL objects, so every early return frees them.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Builds a P-256 key from a raw point: the 0x04 marker and two 32-byte coordinates, 65 bytes in
// all. Returns null on failure.
Pkey p256_key(std::span<const uint8_t> point) {
  // Only the uncompressed form; OpenSSL would also take compressed points.
  if (point.size() != 65 || point[0] != 0x04) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  char group[] = "prime256v1";
  // OSSL_PARAM takes non-const pointers and does not copy, so the point and the group name live in
  // local buffers that must outlast the fromdata call.
  std::vector<uint8_t> pub(point.begin(), point.end());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  return Pkey(key);
}

// OpenSSL checks only the length of a raw Ed25519 key, so the point check has to come first.
Pkey ed25519_key(std::span<const uint8_t> raw) {
  if (!ferrowlight_proto::is_ed25519_point(raw)) return nullptr;
  return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

// For RSA the bit string holds a DER key of its own, modulus and exponent, rather than raw bytes.
// The upper limit on the modulus also bounds the cost of a verification.
Pkey rsa_key(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  Pkey key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(der.size())));
  if (!key) return nullptr;
  int bits = EVP_PKEY_get_bits(key.get());
  if (bits < 2048 || bits > 8192) return nullptr;
  return key;
}

// A null `md` is required for Ed25519, which hashes internally and works only through the one-shot
// call used here. OpenSSL returns 0 for a mismatch and may return a negative value for an error,
// so only 1 counts as success.
bool verify_signature(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> data,
                      std::span<const uint8_t> signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

// The key inside a SubjectPublicKeyInfo: the BIT STRING after the
// AlgorithmIdentifier, whose contents are not examined.
std::span<const uint8_t> spki_key(std::span<const uint8_t> spki) {
  return base::with_context("parsing the passkey's public key", [&] {
    auto outer = read_der_tlv(spki);
    if (outer.tag != 0x30) throw base::Error("not a SEQUENCE");
    auto algorithm = read_der_tlv(outer.content);
    if (algorithm.tag != 0x30) throw base::Error("no AlgorithmIdentifier");
    // The key follows the algorithm inside the outer SEQUENCE, hence `algorithm.rest`.
    auto bits = read_der_tlv(algorithm.rest);
    // The first content byte of a BIT STRING counts its unused bits. It must be 0 and is then
    // dropped: 66 content bytes give a 65-byte P-256 point. The result is a view into `spki`, not
    // a copy.
    if (bits.tag != 0x03 || bits.content.empty() || bits.content[0] != 0) throw base::Error("no BIT STRING");
    return bits.content.subspan(1);
  });
}

// Reads the first eight bytes as a big-endian number; the caller must supply at least that many.
uint64_t be64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[i];
  return v;
}

// `time` is the first eight bytes of `bytes`, in seconds on the same clock as `now`. The replay
// guard needs both.
struct Challenge {
  std::vector<uint8_t> bytes;
  uint64_t time = 0;
};

// The client data and its challenge, checked before the signature.
Challenge read_client_data(std::span<const uint8_t> client_data_json, uint64_t now) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(client_data_json.begin(), client_data_json.end());
  } catch (const nlohmann::json::exception& e) {
    throw base::Error(std::vector<std::string>{"clientDataJSON is not JSON", e.what()});
  }
  if (!value.is_object()) throw base::Error("not a webauthn.get assertion");
  auto type = value.find("type");
  // The type keeps a signature made for another ceremony, such as registration, from passing as a
  // login.
  if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "webauthn.get")
    throw base::Error("not a webauthn.get assertion");
  auto challenge = value.find("challenge");
  if (challenge == value.end() || !challenge->is_string()) throw base::Error("clientDataJSON has no challenge");
  std::string why;
  auto decoded = base::base64url_decode(challenge->get_ref<const std::string&>(), &why);
  if (!decoded) throw base::Error(std::vector<std::string>{"challenge is not base64url", why.empty() ? "invalid base64url" : why});
  // Eight bytes carry the time, so at least eight more remain to tell apart challenges made in the
  // same second.
  if (decoded->size() < 16) throw base::Error("challenge too short");
  uint64_t t = be64(*decoded);
  // Subtracting the smaller from the larger keeps the unsigned difference from wrapping.
  // Challenges ahead of the clock are allowed as much as late ones: 1000 against 1090 and 1090
  // against 1000 both give 90.
  uint64_t off = t > now ? t - now : now - t;
  if (off > passkey_clock_skew_seconds)
    throw base::errorf("assertion challenge is not current (clock off by more than {}s?)",
                       passkey_clock_skew_seconds);
  return {std::move(*decoded), t};
}

// The signed message is the authenticator data followed by the SHA-256 of the client data JSON, so
// both are covered by one signature.
void check_signature(std::span<const uint8_t> public_key, int32_t algorithm,
                     std::span<const uint8_t> authenticator_data, std::span<const uint8_t> client_data_json,
                     std::span<const uint8_t> signature) {
  // The fixed part is a 32-byte hash, one flags byte and a 4-byte counter. Bit 0 of the flags, at
  // offset 32, means the user was present.
  if (authenticator_data.size() < 37) throw base::Error("authenticatorData too short");
  if (!(authenticator_data[32] & 0x01)) throw base::Error("assertion without user presence");
  std::vector<uint8_t> signed_data(authenticator_data.begin(), authenticator_data.end());
  // Makes room for the digest, which SHA256 writes straight into the tail: 37 bytes become 69.
  signed_data.resize(authenticator_data.size() + 32);
  SHA256(client_data_json.data(), client_data_json.size(), signed_data.data() + authenticator_data.size());

  auto raw = spki_key(public_key);
  Pkey key;
  const EVP_MD* md = EVP_sha256();
  // These are COSE algorithm numbers: ES256, EdDSA and RS256. The number decides how the raw key
  // bytes are parsed, so a key of another kind yields null and fails with the same error as a bad
  // signature.
  switch (algorithm) {
    case -7: key = p256_key(raw); break;
    case -8: key = ed25519_key(raw), md = nullptr; break;
    case -257: key = rsa_key(raw); break;
    default: throw base::errorf("unsupported passkey algorithm {}", algorithm);
  }
  if (!key || !verify_signature(key.get(), md, signed_data, signature))
    throw base::Error("passkey signature does not verify");
}

}  // namespace

// Splits off one DER element; `content` and `rest` are views into `bytes`, which must outlive
// them.
DerTlv read_der_tlv(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) throw base::Error("truncated DER");
  DerTlv tlv;
  tlv.tag = bytes[0];
  uint8_t b = bytes[1];
  size_t header = 2;
  uint64_t length = b;
  // From 0x80 up, the low bits give the number of length bytes. 30 82 01 22 has two, so the length
  // is 290 and the header 4 bytes. The indefinite form, 0x80 alone, is refused.
  if (b >= 0x80) {
    size_t n = b - 0x80;
    if (n < 1 || n > 4 || bytes.size() < 2 + n) throw base::Error("bad DER length");
    length = 0;
    for (size_t i = 0; i < n; ++i) length = length << 8 | bytes[2 + i];
    header = 2 + n;
  }
  // With at most four length bytes the 64-bit sum cannot wrap.
  if (header + length > bytes.size()) throw base::Error("truncated DER value");
  tlv.content = bytes.subspan(header, size_t(length));
  tlv.rest = bytes.subspan(header + size_t(length));
  return tlv;
}

void verify_passkey_assertion(std::span<const uint8_t> public_key, int32_t algorithm,
                              std::span<const uint8_t> authenticator_data, std::span<const uint8_t> client_data_json,
                              std::span<const uint8_t> signature, uint64_t now) {
  // Called for its exceptions only. The challenge is not recorded here, so refusing a repeat is
  // left to the caller.
  read_client_data(client_data_json, now);
  check_signature(public_key, algorithm, authenticator_data, client_data_json, signature);
}

// Returns true the first time a key and challenge pair is seen. The purge and the insert share one
// lock, so of two threads bringing the same assertion only one succeeds.
bool PasskeyReplayGuard::accept(std::span<const uint8_t> key_digest, std::span<const uint8_t> challenge,
                                uint64_t challenge_time, uint64_t now) {
  std::vector<uint8_t> id(key_digest.begin(), key_digest.end());
  id.insert(id.end(), challenge.begin(), challenge.end());
  std::lock_guard lock(mutex_);
  // An entry is dropped only once the challenge check would refuse it as stale. Were the skew 60,
  // a challenge from 1000 would be remembered through 1060 and refused by its age from 1061. Both
  // places must use the same limit.
  std::erase_if(seen_, [&](const auto& entry) { return entry.second < now; });
  auto [it, fresh] = seen_.emplace(std::move(id), challenge_time + passkey_clock_skew_seconds);
  return fresh;
}

AccessLevel check_passkey_login(const TokenKey& key, const ferrowlight_proto::PasskeyAssertion& a,
                                PasskeyReplayGuard& guard, uint64_t now) {
  auto cert = verify_token(key, uint16_t(TokenKind::PasskeyCert), a.certificate, long_mac_bytes, now);
  uint8_t digest[32];
  SHA256(a.public_key.data(), a.public_key.size(), digest);
  // The certificate's payload is the SHA-256 of the key it was issued for. The size is tested
  // first so memcmp never reads past a shorter payload.
  if (cert.payload.size() != 32 || std::memcmp(cert.payload.data(), digest, 32) != 0)
    throw base::Error("passkey certificate is for a different key");
  auto challenge = read_client_data(a.client_data_json, now);
  check_signature(a.public_key, a.algorithm, a.authenticator_data, a.client_data_json, a.signature);
  // Comes last so that only assertions with a valid signature are recorded; a failed attempt does
  // not use up the challenge.
  if (!guard.accept(digest, challenge.bytes, challenge.time, now))
    throw base::Error("passkey assertion was already used");
  return cert.role;
}

AccessLevel check_passkey_login(const TokenKey& key, const ferrowlight_proto::PasskeyAssertion& assertion,
                                PasskeyReplayGuard& guard) {
  // One reading of the clock serves the certificate, challenge and replay checks.
  return check_passkey_login(key, assertion, guard, base::unix_seconds());
}

}  // namespace zezozuzizovu
