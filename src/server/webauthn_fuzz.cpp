// Bounded fuzz runs of the passkey assertion check, built with ASan and
// UBSan:
//
//   webauthn_fuzz [--seconds N] [--seed S]
//
// Seeds: the real assertions of testdata/passkeys.json (every scheme). One
// or more of a seed's parts (public key, authenticator data, client data,
// signature, algorithm) are mutated and the assertion is checked at its own
// time. The check may refuse with base::Error; anything else escaping
// aborts, and so does a changed assertion that verifies (the public key's
// envelope aside, which is not examined).
#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fuzz.hpp"
#include "server/webauthn.hpp"

namespace {

using base::fuzz::fault;
using Bytes = std::vector<uint8_t>;

struct Seed {
  int32_t algorithm;
  uint64_t time;
  Bytes public_key, authenticator_data, client_data_json, signature;
  bool verifies;
};

Bytes hex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The key bits of a public key: the BIT STRING after the AlgorithmIdentifier.
Bytes examined_key(const Bytes& spki) {
  try {
    auto outer = zezozuzizovu::read_der_tlv(spki);
    auto bits = zezozuzizovu::read_der_tlv(zezozuzizovu::read_der_tlv(outer.content).rest);
    return Bytes(bits.content.begin(), bits.content.end());
  } catch (const base::Error&) {
    return {};
  }
}

void mutate(Bytes& b, std::mt19937& rng, const std::vector<std::string>& tokens = {}) {
  std::string s(b.begin(), b.end());
  base::fuzz::mutate(s, rng, tokens);
  b.assign(s.begin(), s.end());
}

}  // namespace

int main(int argc, char** argv) {
  auto args = base::fuzz::parse_args(argc, argv, "webauthn_fuzz");
  std::mt19937 rng(args.seed);
  std::ifstream f(FERROWLIGHT_SOURCE_DIR "/src/server/testdata/passkeys.json");
  std::vector<Seed> seeds;
  for (auto& e : nlohmann::json::parse(f)) {
    Seed s{e["algorithm"], e["time"], hex(e["public_key"]), hex(e["authenticator_data"]),
           hex(e["client_data_json"]), hex(e["signature"]), false};
    try {
      zezozuzizovu::verify_passkey_assertion(s.public_key, s.algorithm, s.authenticator_data, s.client_data_json,
                                             s.signature, s.time);
      s.verifies = true;
    } catch (const base::Error&) {
    }
    seeds.push_back(std::move(s));
  }
  const std::vector<std::string> json_tokens = {"\"", "{", "}", ":", ",", "\\u0000", "\\ud800", "\"challenge\"",
                                                "\"type\"", "\"webauthn.get\"", "null", "1e999", "[", "]"};
  const std::vector<std::string> der_tokens = {std::string("\x30\x80", 2), std::string("\x02\x84\xff\xff\xff\xff", 6),
                                               std::string("\x03\x00", 2), std::string("\x30\x00", 2)};
  size_t verified = 0;
  size_t runs = base::fuzz::run_for(args.seconds, rng, [&](std::mt19937& r) {
    const Seed& seed = seeds[r() % seeds.size()];
    Seed s = seed;
    const unsigned parts = 1 + r() % 31;
    if (parts & 1) mutate(s.public_key, r, der_tokens);
    if (parts & 2) mutate(s.authenticator_data, r);
    if (parts & 4) mutate(s.client_data_json, r, json_tokens);
    if (parts & 8) mutate(s.signature, r, der_tokens);
    if (parts & 16) s.algorithm = std::array<int32_t, 5>{-7, -8, -257, 0, int32_t(r())}[r() % 5];
    const bool changed = s.public_key != seed.public_key || s.authenticator_data != seed.authenticator_data ||
                         s.client_data_json != seed.client_data_json || s.signature != seed.signature ||
                         s.algorithm != seed.algorithm;
    try {
      zezozuzizovu::verify_passkey_assertion(s.public_key, s.algorithm, s.authenticator_data, s.client_data_json,
                                             s.signature, s.time);
      ++verified;
      // The key's envelope is not examined: only the key it carries counts.
      if (changed && (examined_key(s.public_key) != examined_key(seed.public_key) ||
                      s.authenticator_data != seed.authenticator_data ||
                      s.client_data_json != seed.client_data_json || s.signature != seed.signature ||
                      s.algorithm != seed.algorithm))
        fault("a changed assertion verifies: public key " + to_hex(s.public_key) + ", signature " +
              to_hex(s.signature));
    } catch (const base::Error&) {
    } catch (const std::exception& e) {
      fault(std::string("assertion: ") + typeid(e).name() + ": " + e.what());
    }
    try {
      zezozuzizovu::read_der_tlv(s.signature);
    } catch (const base::Error&) {
    } catch (const std::exception& e) {
      fault(std::string("DER: ") + typeid(e).name() + ": " + e.what());
    }
  });
  std::printf("%zu runs, %zu verified\n", runs, verified);
  return runs > 0 ? 0 : 1;
}
