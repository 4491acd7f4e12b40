#pragma once
// A passkey login as the client sends it in its hello.
#include <cstdint>
#include <vector>

namespace ferrowlight_proto {

struct PasskeyAssertion {
  int32_t algorithm = 0;
  std::vector<uint8_t> certificate;
  std::vector<uint8_t> public_key;
  std::vector<uint8_t> authenticator_data;
  std::vector<uint8_t> client_data_json;
  std::vector<uint8_t> signature;
  bool operator==(const PasskeyAssertion&) const = default;
};

}  // namespace ferrowlight_proto
