#pragma once
// Passkey logins: a WebAuthn get-assertion over a challenge the browser
// chose, beginning with the current time, checked against the passkey's
// public key from its certificate.
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "core/tokens.hpp"
#include "proto/fwd.hpp"

namespace zezozuzizovu {

inline constexpr uint64_t passkey_clock_skew_seconds = 120;

struct DerTlv {
  uint8_t tag = 0;
  std::span<const uint8_t> content;
  std::span<const uint8_t> rest;
};

// Throws base::Error: "truncated DER", "bad DER length", "truncated DER value".
DerTlv read_der_tlv(std::span<const uint8_t> bytes);

// The checks of one assertion, at the time `now`. Throws base::Error with
// the refusal (and its context) on the first failing check.
void verify_passkey_assertion(std::span<const uint8_t> public_key, int32_t algorithm,
                              std::span<const uint8_t> authenticator_data, std::span<const uint8_t> client_data_json,
                              std::span<const uint8_t> signature, uint64_t now);

// Remembers accepted assertions for as long as their challenge is current,
// so a captured hello cannot be replayed inside the clock window.
class PasskeyReplayGuard {
 public:
  // False when this (key, challenge) was already accepted; otherwise
  // records it until `challenge_time` + the window has passed.
  bool accept(std::span<const uint8_t> key_digest, std::span<const uint8_t> challenge, uint64_t challenge_time,
              uint64_t now);

 private:
  std::mutex mutex_;
  std::map<std::vector<uint8_t>, uint64_t> seen_;  // key digest + challenge -> forget after
};

// The hello's passkey login: the certificate first, then the assertion,
// then the replay guard. Returns the certificate's role or throws
// base::Error with the refusal.
AccessLevel check_passkey_login(const TokenKey& key, const ferrowlight_proto::PasskeyAssertion& assertion,
                                PasskeyReplayGuard& guard, uint64_t now);
AccessLevel check_passkey_login(const TokenKey& key, const ferrowlight_proto::PasskeyAssertion& assertion,
                                PasskeyReplayGuard& guard);

}  // namespace zezozuzizovu
