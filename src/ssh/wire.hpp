#pragma once
// The SSH wire encoding the key and certificate formats are made of
// (uint32, uint64, length-prefixed strings) and standard base64.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zezozuzizovu::ssh {

using Bytes = std::vector<uint8_t>;

class WireWriter {
 public:
  void u32(uint32_t v);
  void u64(uint64_t v);
  void string(std::span<const uint8_t> s);
  void string(std::string_view s);
  void raw(std::span<const uint8_t> s);
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Reads from a view; every read past the end throws "truncated key data".
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> in) : in_(in) {}
  uint32_t u32();
  uint64_t u64();
  std::span<const uint8_t> string();
  std::string text();
  size_t offset() const { return pos_; }
  bool done() const { return pos_ == in_.size(); }

 private:
  std::span<const uint8_t> take(size_t n);
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

std::string base64_encode(std::span<const uint8_t> data);
// Strict standard base64 with padding; nullopt for anything else.
std::optional<Bytes> base64_decode(std::string_view text);

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace zezozuzizovu::ssh
