#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include "base/error.hpp"
#include "p2p/endpoint.hpp"

namespace p2p {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct BnCtx {
  BN_CTX* ctx = BN_CTX_new();
  ~BnCtx() { BN_CTX_free(ctx); }
};
struct Bn {
  BIGNUM* b = BN_new();
  ~Bn() { BN_free(b); }
};

// Whether the 32 bytes are the encoding of a point on edwards25519 (RFC 8032
// section 5.1.3): y below p, and (y^2 - 1) / (d y^2 + 1) a square, with
// x = 0 only for a clear sign bit.
bool is_curve_point(const EndpointId& key) {
  uint8_t le[32];
  std::copy(key.begin(), key.end(), le);
  const bool sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7f;
  uint8_t be[32];
  for (int i = 0; i < 32; ++i) be[i] = le[31 - i];
  BnCtx ctx;
  Bn p, y, one, d, t, u, v, x2, e;
  if (!ctx.ctx || !p.b || !y.b || !one.b || !d.b || !t.b || !u.b || !v.b || !x2.b || !e.b) return false;
  // p = 2^255 - 19
  BN_one(one.b);
  BN_lshift(p.b, one.b, 255);
  BN_sub_word(p.b, 19);
  BN_bin2bn(be, 32, y.b);
  if (BN_cmp(y.b, p.b) >= 0) return false;
  // d = -121665 / 121666 mod p
  BN_set_word(t.b, 121666);
  if (!BN_mod_inverse(t.b, t.b, p.b, ctx.ctx)) return false;
  BN_set_word(d.b, 121665);
  BN_sub(d.b, p.b, d.b);
  BN_mod_mul(d.b, d.b, t.b, p.b, ctx.ctx);
  // u = y^2 - 1, v = d y^2 + 1
  BN_mod_sqr(t.b, y.b, p.b, ctx.ctx);
  BN_mod_sub(u.b, t.b, one.b, p.b, ctx.ctx);
  BN_mod_mul(v.b, d.b, t.b, p.b, ctx.ctx);
  BN_mod_add(v.b, v.b, one.b, p.b, ctx.ctx);
  // x^2 = u / v
  if (!BN_mod_inverse(t.b, v.b, p.b, ctx.ctx)) return false;
  BN_mod_mul(x2.b, u.b, t.b, p.b, ctx.ctx);
  if (BN_is_zero(x2.b)) return !sign;
  // Euler's criterion: x2^((p-1)/2) == 1.
  BN_sub(e.b, p.b, one.b);
  BN_rshift1(e.b, e.b);
  BN_mod_exp(t.b, x2.b, e.b, p.b, ctx.ctx);
  return BN_is_one(t.b);
}

}  // namespace

std::string endpoint_id_to_string(const EndpointId& id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : id) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<EndpointId> parse_endpoint_id(std::string_view text, std::string* why) {
  auto fail = [&](const char* reason) -> std::optional<EndpointId> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (text.size() != 64) return fail("expected 64 hexadecimal digits");
  EndpointId id{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("expected 64 hexadecimal digits");
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (!is_curve_point(id)) return fail("not an Ed25519 public key");
  return id;
}

EndpointId public_key_of(const SecretKey& secret) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()), &EVP_PKEY_free);
  FL_INVARIANT(key != nullptr, "every 32-byte string is an Ed25519 secret");
  EndpointId id{};
  size_t len = id.size();
  FL_INVARIANT(EVP_PKEY_get_raw_public_key(key.get(), id.data(), &len) == 1 && len == 32,
               "an Ed25519 key has a 32-byte public half");
  return id;
}

SecretKey random_secret_key() {
  SecretKey k{};
  FL_INVARIANT(gnutls_rnd(GNUTLS_RND_KEY, k.data(), k.size()) == 0, "the system random source works");
  return k;
}

std::filesystem::path default_directory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return std::filesystem::path(runtime) / "ferrowlight-endpoints";
  return std::filesystem::path(fmt::format("/tmp/ferrowlight-endpoints-{}", geteuid()));
}

std::string CloseInfo::to_string() const {
  switch (kind) {
    case Kind::Application: {
      std::string s = fmt::format("closed {}with code {}", by_peer ? "by peer " : "", code);
      if (!reason.empty()) s += fmt::format(": {}", reason);
      return s;
    }
    case Kind::Transport: {
      std::string s = by_peer ? "refused by peer" : "connection failed";
      if (!reason.empty()) return s + ": " + reason;
      return fmt::format("{}: transport error {:#x}", s, code);
    }
    case Kind::TimedOut:
      return "timed out";
    case Kind::EndpointClosed:
      return "endpoint closed";
  }
  return "closed";
}

}  // namespace p2p
