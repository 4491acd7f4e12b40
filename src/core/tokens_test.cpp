/*
 * Tests issue tokens under one fixed key and check what verification returns or the exact words it
 * refuses with. Damaged, foreign and out-of-range tokens are built from issued ones or through
 * issue_token directly, which accepts kinds and roles that verification rejects. Expiry is tested
 * by passing the time in, so no test sleeps. The key derivation and the MAC are also compared with
 * Python's hashlib and hmac, which needs /usr/bin/python3.
 */
#include "core/tokens.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "proto/access_level.hpp"
#include "proto/ticket.hpp"

namespace zezozuzizovu {
namespace {

// Secrets that differ only in `fill` stand for different machines: 7 for the shared key, 8 for a
// foreign one.
std::array<uint8_t, 32> secret(uint8_t fill) {
  std::array<uint8_t, 32> s;
  s.fill(fill);
  return s;
}

// Runs `f` and returns its refusal. The chain must hold one message, since callers put it inside
// their own words; the text for no error makes a missing throw show up as a plain mismatch.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.chain().size(), 1u) << e.one_line();
    return e.what();
  }
  return "(no error)";
}

const TokenKey key = derive_token_key(secret(7));

TEST(Tokens, IssuedTokensVerifyWithTheirRoleAndPayload) {
  // The three bytes stand for a public key. The certificate carries their SHA-256, which is why
  // the payload comes back as 32 bytes.
  auto cert = issue_passkey_cert(key, AccessLevel::ReadOnly, std::vector<uint8_t>{1, 2, 3});
  auto got = verify_passkey_cert(key, cert.bytes);
  EXPECT_EQ(got.role, AccessLevel::ReadOnly);
  EXPECT_EQ(got.expires, cert.expires);
  EXPECT_EQ(got.payload.size(), 32u);
  auto cred = issue_credential(key, AccessLevel::ReadWrite);
  EXPECT_EQ(verify_credential(key, cred.bytes).expires, cred.expires);
  // The clock is read again after issuing, so one second of slack allows for a tick in between.
  EXPECT_GE(cred.expires, base::unix_seconds() + credential_ttl_seconds - 1);
  // Role 1 is given as a raw number and must come back as ReadOnly, which ties the enum to its
  // value in the token.
  auto ticket = issue_token(key, 0, 1, 60, ticket_mac_bytes, {});
  EXPECT_EQ(verify_ticket_token(key, ticket.bytes), AccessLevel::ReadOnly);
}

TEST(Tokens, RefusalsInTheirOrderAndWords) {
  auto ticket = issue_token(key, 0, 0, 60, 16, {});
  auto cred = issue_credential(key, AccessLevel::ReadWrite);
  auto extra = cred.bytes;
  // Anything after the body counts as MAC, so one more byte makes it 33 bytes long and the length
  // check fails.
  extra.push_back(0);
  auto cut_mac = cred.bytes;
  cut_mac.pop_back();
  // Five bytes end inside the packed body, so reading stops before any MAC is looked at.
  auto cut_body = std::vector<uint8_t>(cred.bytes.begin(), cred.bytes.begin() + 5);
  // These two are signed with the right key, so they pass the MAC check and reach the range checks
  // on kind and role.
  auto kind3 = issue_token(key, 3, 0, 60, 32, {});
  auto role2 = issue_token(key, 1, 2, 60, 32, {});
  auto other = issue_credential(derive_token_key(secret(8)), AccessLevel::ReadWrite);
  struct Case {
    const char* what;
    std::function<void()> f;
    const char* text;
  };
  // A ticket shown as a credential fails on its 16-byte MAC before its kind is read, while a
  // credential shown as a passkey certificate has the expected 32 bytes and gets as far as the
  // kind check.
  std::vector<Case> cases = {
      {"ticket as credential", [&] { verify_credential(key, ticket.bytes); }, "token not issued by this machine"},
      {"credential as passkey cert", [&] { verify_passkey_cert(key, cred.bytes); }, "wrong kind of token"},
      {"extra byte", [&] { verify_credential(key, extra); }, "token not issued by this machine"},
      {"short MAC", [&] { verify_credential(key, cut_mac); }, "token not issued by this machine"},
      {"empty", [&] { verify_credential(key, {}); }, "malformed token"},
      {"cut body", [&] { verify_credential(key, cut_body); }, "malformed token"},
      {"kind 3", [&] { verify_credential(key, kind3.bytes); }, "unknown kind of token"},
      {"role 2", [&] { verify_credential(key, role2.bytes); }, "unknown role"},
      {"other machine", [&] { verify_credential(key, other.bytes); }, "token not issued by this machine"},
  };
  for (auto& c : cases) EXPECT_EQ(error_of(c.f), c.text) << c.what;
}

TEST(Tokens, ValidThroughTheExpirySecondAndExpiredAfter) {
  struct Case {
    uint16_t kind;
    size_t mac;
    const char* text;
  };
  for (auto c : std::vector<Case>{
           {0, 16, "ticket expired; mint a new one with `ferrowlight ticket`"},
           {1, 32, "credential expired; unlock with your passkey or connect with a fresh ticket"},
           {2, 32, "passkey certificate expired; save the passkey again from a browser that is connected"}}) {
    auto t = issue_token(key, c.kind, 0, 10, c.mac, {});
    // The same token is checked at its last valid second and one second later, which pins the
    // boundary as inclusive.
    EXPECT_NO_THROW(verify_token(key, c.kind, t.bytes, c.mac, t.expires));
    EXPECT_EQ(error_of([&] { verify_token(key, c.kind, t.bytes, c.mac, t.expires + 1); }), c.text);
  }
}

TEST(Tokens, EveryFlippedBitFails) {
  auto t = issue_token(key, 1, 0, 600, 32, std::vector<uint8_t>{4, 5});
  // Bit i is bit i % 8 of byte i / 8, so i = 11 flips bit 3 of byte 1. A flip may break the packed
  // form or only the MAC; either way a base::Error must come out.
  for (size_t i = 0; i < t.bytes.size() * 8; ++i) {
    auto bad = t.bytes;
    bad[i / 8] ^= uint8_t(1u << (i % 8));
    EXPECT_THROW(verify_credential(key, bad), base::Error) << "bit " << i;
  }
}

TEST(Tokens, SameArgumentsGiveDifferentTokensThatBothVerify) {
  auto a = issue_credential(key, AccessLevel::ReadWrite);
  auto b = issue_credential(key, AccessLevel::ReadWrite);
  // The nonce alone has to make the difference here, since both tokens may be issued within the
  // same second.
  EXPECT_NE(a.bytes, b.bytes);
  EXPECT_NO_THROW(verify_credential(key, a.bytes));
  EXPECT_NO_THROW(verify_credential(key, b.bytes));
}

// The code goes to the shell inside single quotes, so it must not contain any itself. The output
// keeps the newline that print adds, and the comparisons append one to match.
std::string python(const std::string& code) {
  std::string cmd = "/usr/bin/python3 -c '" + code + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string to_hex(std::span<const uint8_t> b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

TEST(Tokens, KeyAndMacMatchAnIndependentImplementation) {
  // The seven repeated 32 times is the same secret that the shared key was derived from.
  auto want_key = python(
      "import hashlib; print(hashlib.sha256(b\"ferrowlight-token-key\" + bytes([7]*32)).hexdigest())");
  EXPECT_EQ(to_hex(key.bytes) + "\n", want_key);
  auto t = issue_credential(key, AccessLevel::ReadOnly);
  // A credential carries the whole 32-byte HMAC, so the body is everything before the last 32
  // bytes.
  auto body = std::span(t.bytes).first(t.bytes.size() - 32);
  auto want_mac = python("import hmac, hashlib; print(hmac.new(bytes.fromhex(\"" + to_hex(key.bytes) +
                         "\"), bytes.fromhex(\"" + to_hex(body) + "\"), hashlib.sha256).hexdigest())");
  EXPECT_EQ(to_hex(std::span(t.bytes).last(32)) + "\n", want_mac);
}

TEST(Tokens, MintedTicketsClampTheirLifetimeAndCarryAVerifiableToken) {
  base::EndpointAddr addr;
  addr.id[0] = 1;  // the identity point: a valid key
  addr.relay_urls.insert("https://relay.example/");
  // The lambda holds `addr` by reference, so `addr` must outlive the minter.
  auto mint = make_mint_ticket(std::make_shared<TokenKey>(key), [&] { return addr; });
  struct Case {
    uint64_t ttl, lifetime;
  };
  // The lifetimes lie below, inside and above the allowed range, giving 5, 600 and 86400 seconds.
  for (auto c : std::vector<Case>{{0, 5}, {600, 600}, {100000, 86400}}) {
    // The clock is read before and after minting, so the expiry is held between two bounds and a
    // tick in between does no harm.
    uint64_t before = base::unix_seconds();
    auto ticket = ferrowlight_proto::parse_ticket(mint(AccessLevel::ReadOnly, c.ttl));
    EXPECT_GE(ticket.expires, before + c.lifetime);
    EXPECT_LE(ticket.expires, base::unix_seconds() + c.lifetime);
    EXPECT_EQ(ticket.role, AccessLevel::ReadOnly);
    EXPECT_EQ(ticket.address, addr);
    EXPECT_EQ(verify_ticket_token(key, ticket.token), AccessLevel::ReadOnly);
  }
}

}  // namespace
}  // namespace zezozuzizovu
