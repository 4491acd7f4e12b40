/*
 * Turns endpoint ids into hex text and back, makes secret keys, picks the default directory and
 * words a closed connection for display. An id is a 32-byte Ed25519 public key, so its text is 64
 * digits, and parsing refuses bytes that fail the curve check.
 */
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <gnutls/crypto.h>

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "p2p/ed25519.hpp"
#include "p2p/endpoint.hpp"

namespace p2p {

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

// `why` may be null; it is written only on failure, so a successful parse leaves its old content.
std::optional<EndpointId> parse_endpoint_id(std::string_view text, std::string* why) {
  auto fail = [&](const char* reason) -> std::optional<EndpointId> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (text.size() != 64) return fail("expected 64 hexadecimal digits");
  EndpointId id{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = base::hex_digit(text[2 * i]);
    int lo = base::hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("expected 64 hexadecimal digits");
    // The first digit is the high half: "af" gives 10 << 4 | 15 = 175, matching the order
    // endpoint_id_to_string writes.
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (!ed25519_is_point(id)) return fail("not an Ed25519 public key");
  return id;
}

EndpointId public_key_of(const SecretKey& secret) { return ed25519_public_key(secret); }

SecretKey random_secret_key() {
  SecretKey k{};
  FL_INVARIANT(gnutls_rnd(GNUTLS_RND_KEY, k.data(), k.size()) == 0, "the system random source works");
  return k;
}

std::filesystem::path default_directory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset, since joining onto an empty path would give one relative to
  // the working directory.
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
      // Here a reason replaces the code, while an application close shows both.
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
