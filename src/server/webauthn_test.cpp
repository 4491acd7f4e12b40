/*
 * Checks passkey assertions, the DER reader, the login path and the replay guard against recorded
 * assertions in passkeys.json. The recordings are parsed once and shared, so a test that needs a
 * bad input edits its own copy. Refusals are caught and turned into their message chains or a
 * single line of text, which lets a table of cases compare exact words. The time is passed in as a
 * plain number everywhere, so the clock window and the expiry are tested without waiting.
 */
#include "proto/access_level.hpp"
#include "proto/passkey_assertion.hpp"
#include "server/webauthn.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/codec.hpp"

namespace zezozuzizovu {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits at a time, so "30ff" gives 0x30 and 0xff; an odd last digit is dropped.
Bytes hex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct Fixture {
  std::string name;
  int32_t algorithm;
  uint64_t time;
  Bytes public_key, authenticator_data, client_data_json, signature;
};

// The function-local static is built on first use and lives until exit, so references into it stay
// valid across tests.
const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> all = [] {
    std::ifstream f(FERROWLIGHT_SOURCE_DIR "/src/server/testdata/passkeys.json");
    auto j = nlohmann::json::parse(f);
    std::vector<Fixture> out;
    for (auto& e : j)
      out.push_back({e["name"], e["algorithm"], e["time"], hex(e["public_key"]), hex(e["authenticator_data"]),
                     hex(e["client_data_json"]), hex(e["signature"])});
    return out;
  }();
  return all;
}

// An unknown name throws, so a misspelt fixture fails its test instead of passing on empty data.
const Fixture& fixture(std::string_view name) {
  for (auto& f : fixtures())
    if (f.name == name) return f;
  throw std::runtime_error("no fixture " + std::string(name));
}

// The chain of the refusal, or empty when the assertion verifies.
std::vector<std::string> refusal(const Fixture& f, uint64_t now) {
  try {
    verify_passkey_assertion(f.public_key, f.algorithm, f.authenticator_data, f.client_data_json, f.signature, now);
    return {};
  } catch (const base::Error& e) {
    return e.chain();
  }
}

using Chain = std::vector<std::string>;
const Chain does_not_verify = {"passkey signature does not verify"};

TEST(Passkeys, FixturesOfEverySchemeVerify) {
  for (auto name : {"es256", "ed25519", "rs256", "ed25519 with a trailing line feed", "es256 with a 16-byte challenge"}) {
    auto& f = fixture(name);
    EXPECT_EQ(refusal(f, f.time), Chain{}) << name;
  }
  // A key that is too small is refused with the same words as a bad signature, so the text does
  // not tell the two apart.
  auto& small = fixture("rs256 with a 1024-bit key");
  EXPECT_EQ(refusal(small, small.time), does_not_verify);
}

TEST(Passkeys, ChallengeTimeWindowIs120SecondsEitherWay) {
  auto& f = fixture("es256");
  const Chain stale = {"assertion challenge is not current (clock off by more than 120s?)"};
  // Both ends of the window are included: 120 seconds off passes and 121 does not, whether the
  // clock is ahead of the challenge or behind it.
  EXPECT_EQ(refusal(f, f.time + 120), Chain{});
  EXPECT_EQ(refusal(f, f.time - 120), Chain{});
  EXPECT_EQ(refusal(f, f.time + 121), stale);
  EXPECT_EQ(refusal(f, f.time - 121), stale);
}

// Changes the first match only. When there is none, the expectation records it and the string's
// replace then throws out_of_range, so a case cannot go on with unedited text.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

std::string client_data_with_challenge(const Bytes& challenge) {
  return R"({"type":"webauthn.get","challenge":")" + base::base64url_encode(challenge) + R"("})";
}

// The time goes into the first eight bytes, highest byte first, and the rest stays 0xAB. For t =
// 1000 (0x3E8) bytes 6 and 7 are 0x03 and 0xE8. The size must be at least 8, as those bytes are
// written unconditionally.
Bytes challenge_at(uint64_t t, size_t size) {
  Bytes c(size, 0xAB);
  for (int i = 0; i < 8; ++i) c[size_t(i)] = uint8_t(t >> (56 - 8 * i));
  return c;
}

TEST(Passkeys, RefusalsInTheirOrderAndWords) {
  const auto& base_fixture = fixture("ed25519");
  const std::string json(base_fixture.client_data_json.begin(), base_fixture.client_data_json.end());
  const uint64_t t = base_fixture.time;
  // Twelve characters lead from the start of the member's name to its value: nine letters, a
  // quote, a colon and a quote. The 32 characters taken stand for 24 bytes.
  auto challenge = json.substr(json.find("challenge") + 12, 32);

  Bytes spki = base_fixture.public_key;
  // Byte 1 is the outer length. 0x80 is BER's indefinite form, which DER forbids, and 0x85
  // announces five length bytes.
  Bytes long80 = spki, long85 = spki, set_bits = spki, not_seq = spki;
  long80[1] = 0x80;
  long85[1] = 0x85;
  // An Ed25519 key is the last 32 bytes, so the byte 33 from the end counts the BIT STRING's
  // unused bits, which must be 0 for a whole number of bytes.
  set_bits[spki.size() - 33] = 1;  // first content byte of the BIT STRING
  not_seq[0] = 0x31;
  auto off_curve = hex("302a300506032b6570032100" + std::string(64, '0'));
  // The header takes 12 bytes, so index 12 is the lowest byte of the key's little-endian y
  // coordinate, which becomes 2.
  off_curve[12] = 2;
  auto no_presence = base_fixture.authenticator_data;
  // The flags follow the 32-byte hash of the relying party's id. 0x04 says the user was verified
  // but leaves out 0x01, user present.
  no_presence[32] = 0x04;

  struct Case {
    const char* what;
    std::function<void(Fixture&)> edit;
    Chain chain;  // empty: only the first message is compared
    std::string first;
  };
  // The cases follow the order of the checks. Many edits would also break the signature, so
  // getting the earlier message shows that the check in question runs first.
  std::vector<Case> cases = {
      {"trailing junk", [&](Fixture& f) { f.client_data_json = bytes(json + "x"); }, {}, "clientDataJSON is not JSON"},
      {"not an object", [&](Fixture& f) { f.client_data_json = bytes("[]"); }, {"not a webauthn.get assertion"}, ""},
      {"create ceremony", [&](Fixture& f) { f.client_data_json = bytes(replace(json, "webauthn.get", "webauthn.create")); },
       {"not a webauthn.get assertion"}, ""},
      {"type not a string", [&](Fixture& f) { f.client_data_json = bytes(R"({"type":1})"); },
       {"not a webauthn.get assertion"}, ""},
      {"no challenge", [&](Fixture& f) { f.client_data_json = bytes(R"({"type":"webauthn.get","challenge":7})"); },
       {"clientDataJSON has no challenge"}, ""},
      {"padded challenge",
       [&](Fixture& f) {
         // Sixteen bytes encode to 22 characters, for which "==" is the correct padding, so the
         // padding alone is what gets refused.
         f.client_data_json = bytes(R"({"type":"webauthn.get","challenge":")" +
                                    base::base64url_encode(challenge_at(t, 16)) + R"(=="})");
       },
       {}, "challenge is not base64url"},
      {"15-byte challenge", [&](Fixture& f) { f.client_data_json = bytes(client_data_with_challenge(challenge_at(t, 15))); },
       {"challenge too short"}, ""},
      {"36-byte authenticator data", [&](Fixture& f) { f.authenticator_data.resize(36); },
       {"authenticatorData too short"}, ""},
      {"no user presence", [&](Fixture& f) { f.authenticator_data = no_presence; }, {"assertion without user presence"}, ""},
      {"length byte 0x80", [&](Fixture& f) { f.public_key = long80; },
       {"parsing the passkey's public key", "bad DER length"}, ""},
      {"length byte 0x85", [&](Fixture& f) { f.public_key = long85; },
       {"parsing the passkey's public key", "bad DER length"}, ""},
      {"unused bits", [&](Fixture& f) { f.public_key = set_bits; }, {"parsing the passkey's public key", "no BIT STRING"}, ""},
      {"not a sequence", [&](Fixture& f) { f.public_key = not_seq; },
       {"parsing the passkey's public key", "not a SEQUENCE"}, ""},
      {"algorithm -35", [&](Fixture& f) { f.algorithm = -35; }, {"unsupported passkey algorithm -35"}, ""},
      {"wrong scheme for the key", [&](Fixture& f) { f.algorithm = -7; }, does_not_verify, ""},
      {"off-curve Ed25519 key", [&](Fixture& f) { f.public_key = off_curve; }, does_not_verify, ""},
      {"altered origin", [&](Fixture& f) { f.client_data_json = bytes(replace(json, "127.0.0.1", "127.0.0.2")); },
       does_not_verify, ""},
      {"altered challenge",
       [&](Fixture& f) {
         // Character 20 holds bits 120 to 125, which lie in byte 15. The time in the first eight
         // bytes is untouched, so the window check passes and only the signature can refuse it.
         auto other = challenge;
         other[20] = other[20] == 'A' ? 'B' : 'A';
         f.client_data_json = bytes(replace(json, challenge, other));
       },
       does_not_verify, ""},
      {"altered signature", [&](Fixture& f) { f.signature[10] ^= 1; }, does_not_verify, ""},
  };
  for (auto& c : cases) {
    // Each case starts from a fresh copy and is checked at the fixture's own time, so neither an
    // earlier edit nor the clock can cause the refusal.
    Fixture f = base_fixture;
    c.edit(f);
    auto got = refusal(f, t);
    if (c.chain.empty()) {
      // The chain must have a cause below the first message, but the cause's text is left open.
      // ASSERT ends the test here, before an empty chain could be indexed.
      ASSERT_GE(got.size(), 2u) << c.what;
      EXPECT_EQ(got[0], c.first) << c.what;
    } else {
      EXPECT_EQ(got, c.chain) << c.what;
    }
  }
}

TEST(Passkeys, DerReader) {
  // 0x81 says one length byte follows, and that byte is 2, so the content is 01 02 and ff is left
  // over. The result only views these bytes, so they are kept in a variable.
  auto der = hex("3081020102ff");  // long form where short would do
  auto tlv = read_der_tlv(der);
  EXPECT_EQ(tlv.tag, 0x30);
  EXPECT_EQ(Bytes(tlv.content.begin(), tlv.content.end()), hex("0102"));
  EXPECT_EQ(Bytes(tlv.rest.begin(), tlv.rest.end()), hex("ff"));
  struct Case {
    const char* der;
    const char* text;
  };
  // The last case has all five of its length bytes present, so it is their number that is refused,
  // not a short input.
  for (auto c : std::vector<Case>{{"30", "truncated DER"}, {"3005", "truncated DER value"}, {"3081", "bad DER length"},
                                  {"308500000000000000", "bad DER length"}}) {
    try {
      read_der_tlv(hex(c.der));
      ADD_FAILURE() << c.der;
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), c.text) << c.der;
    }
  }
}

ferrowlight_proto::PasskeyAssertion assertion_of(const Fixture& f, const Bytes& certificate) {
  return {f.algorithm, certificate, f.public_key, f.authenticator_data, f.client_data_json, f.signature};
}

// An empty string means the login passed, and then the guard has recorded the assertion as well.
std::string login_error(const TokenKey& key, const ferrowlight_proto::PasskeyAssertion& a, PasskeyReplayGuard& guard,
                        uint64_t now) {
  try {
    check_passkey_login(key, a, guard, now);
    return "";
  } catch (const base::Error& e) {
    return e.one_line();
  }
}

TEST(Passkeys, LoginChecksTheCertificateThenTheAssertionAndRefusesReplays) {
  std::array<uint8_t, 32> secret{};
  auto key = derive_token_key(secret);
  auto& f = fixture("es256");
  auto cert = issue_passkey_cert(key, AccessLevel::ReadOnly, f.public_key);
  PasskeyReplayGuard guard;

  // This certificate is refused before the guard records anything, which is why the same assertion
  // can still log in further down.
  auto other = issue_passkey_cert(key, AccessLevel::ReadWrite, fixture("rs256").public_key);
  EXPECT_EQ(login_error(key, assertion_of(f, other.bytes), guard, f.time), "passkey certificate is for a different key");
  auto expired = issue_token(key, 2, 0, 0, 32, {});
  EXPECT_EQ(login_error(key, assertion_of(f, expired.bytes), guard, expired.expires + 1),
            "passkey certificate expired; save the passkey again from a browser that is connected");

  EXPECT_EQ(check_passkey_login(key, assertion_of(f, cert.bytes), guard, f.time), AccessLevel::ReadOnly);
  // Sixty seconds later the challenge is still inside its window, so only the guard can refuse it.
  EXPECT_EQ(login_error(key, assertion_of(f, cert.bytes), guard, f.time + 60), "passkey assertion was already used");
  // A different assertion of the same passkey is not held back.
  auto& g = fixture("es256 with a 16-byte challenge");
  EXPECT_EQ(login_error(key, assertion_of(g, cert.bytes), guard, g.time), "");
}

TEST(Passkeys, ReplayGuardForgetsOnlyAfterTheWindow) {
  PasskeyReplayGuard guard;
  Bytes digest(32, 1), challenge = challenge_at(1000, 16);
  EXPECT_TRUE(guard.accept(digest, challenge, 1000, 1000));
  // A challenge of time 1000 is remembered through 1000 + 120 = 1120 and forgotten at 1121.
  // Another key's digest with the same challenge is a separate entry.
  EXPECT_FALSE(guard.accept(digest, challenge, 1000, 1120));
  EXPECT_TRUE(guard.accept(Bytes(32, 2), challenge, 1000, 1120));
  EXPECT_TRUE(guard.accept(digest, challenge, 1000, 1121));
}

}  // namespace
}  // namespace zezozuzizovu
