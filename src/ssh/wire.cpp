/*
 * Encodes and decodes big-endian integers and strings prefixed by a 32-bit length, and wraps the
 * base64 codec for byte vectors. Every read goes through WireReader::take, which checks the bounds
 * and moves the position. The spans it returns point into the input and must not outlive it.
 */
#include "ssh/wire.hpp"

#include "base/codec.hpp"
#include "base/error.hpp"

namespace zezozuzizovu::ssh {

void WireWriter::u32(uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out_.push_back(uint8_t(v >> s));
}

void WireWriter::u64(uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out_.push_back(uint8_t(v >> s));
}

void WireWriter::string(std::span<const uint8_t> s) {
  u32(uint32_t(s.size()));
  raw(s);
}

void WireWriter::string(std::string_view s) { string(as_bytes(s)); }

void WireWriter::raw(std::span<const uint8_t> s) { out_.insert(out_.end(), s.begin(), s.end()); }

std::span<const uint8_t> WireReader::take(size_t n) {
  // pos_ never passes the end, so this subtraction cannot wrap, while pos_ + n could with a 32-bit
  // size_t.
  if (n > in_.size() - pos_) throw base::Error("truncated key data");
  auto s = in_.subspan(pos_, n);
  pos_ += n;
  return s;
}

uint32_t WireReader::u32() {
  auto b = take(4);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

uint64_t WireReader::u64() {
  uint64_t hi = u32();
  return hi << 32 | u32();
}

std::span<const uint8_t> WireReader::string() { return take(u32()); }

std::string WireReader::text() {
  auto s = string();
  return {s.begin(), s.end()};
}

// The proxy's codec: standard, padded and canonical, as key files are.
std::string base64_encode(std::span<const uint8_t> data) {
  return base::base64_encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::optional<Bytes> base64_decode(std::string_view text) {
  auto decoded = base::base64_decode(text);
  // Text that decodes to nothing counts as a failure, so a result always holds at least one byte.
  if (!decoded || decoded->empty()) return std::nullopt;
  return Bytes(decoded->begin(), decoded->end());
}

}  // namespace zezozuzizovu::ssh
