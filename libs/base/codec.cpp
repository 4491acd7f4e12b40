/*
 * Turns bytes into base32 and base64 text and back with one bit-accumulator loop per direction,
 * templated on the bits per character. The public functions pick the width and alphabet: the
 * encoders pass an alphabet string, the decoders a function that maps a character to its value or
 * -1. Padding is handled only by the standard base64 pair, outside the shared loops.
 */
#include "base/codec.hpp"

namespace base {
namespace {

constexpr char base32_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char base64url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

template <char c62, char c63>
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == c62) return 62;
  if (c == c63) return 63;
  return -1;
}

// Decode's failures leave through here; a null `why` just drops the reason.
std::optional<std::vector<uint8_t>> refuse(std::string* why, const char* reason) {
  if (why) *why = reason;
  return std::nullopt;
}

// Both alphabets: `bits` per character, most significant bit first.
template <int bits>
std::string encode(std::span<const uint8_t> data, const char* alphabet) {
  std::string out;
  out.reserve((data.size() * 8 + bits - 1) / bits);
  uint32_t acc = 0;
  int have = 0;
  for (uint8_t b : data) {
    // Bits shifted off the top of acc have already been written: at most 12 are pending.
    acc = (acc << 8) | b;
    have += 8;
    while (have >= bits) {
      have -= bits;
      out += alphabet[(acc >> have) & ((1u << bits) - 1)];
    }
  }
  // The last bits are moved up and zero-filled: for 'f' in base32, M takes 01100, and the
  // remaining 110 becomes 11000, which is Y.
  if (have > 0) out += alphabet[(acc << (bits - have)) & ((1u << bits) - 1)];
  return out;
}

template <int bits>
std::optional<std::vector<uint8_t>> decode(std::string_view text, int (*value)(char), std::string* why) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * bits / 8);
  uint32_t acc = 0;
  int have = 0;
  for (char c : text) {
    if (c == '=') return refuse(why, "padding is not allowed");
    const int v = value(c);
    if (v < 0) return refuse(why, "invalid character");
    // At most 12 bits are pending here, so masking to 16 drops only bits already written out.
    acc = ((acc << bits) | static_cast<uint32_t>(v)) & 0xFFFF;
    have += bits;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<uint8_t>(acc >> have));
    }
  }
  // A whole character left over means an impossible length (base32 remainders
  // 1, 3, 6; base64 remainder 1); fewer bits are the last character's filler.
  if (have >= bits) return refuse(why, "invalid length");
  // For MZ the two bits left are 01, so it is refused; otherwise MY and MZ would both read as 'f'.
  if ((acc & ((1u << have) - 1)) != 0) return refuse(why, "non-zero trailing bits");
  return out;
}

}  // namespace

std::string base32_encode(std::span<const uint8_t> data) { return encode<5>(data, base32_alphabet); }

std::optional<std::vector<uint8_t>> base32_decode(std::string_view text, std::string* why) {
  return decode<5>(text, base32_value, why);
}

std::string base64url_encode(std::span<const uint8_t> data) { return encode<6>(data, base64url_alphabet); }

std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text, std::string* why) {
  return decode<6>(text, base64_value<'-', '_'>, why);
}

// Standard base64 is the same code with another alphabet, padded to whole
// groups of four.
std::string base64_encode(std::string_view data) {
  std::string out = encode<6>({reinterpret_cast<const uint8_t*>(data.data()), data.size()}, base64_alphabet);
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two are stripped, so a third = reaches decode and is refused there. The length check
  // must come first, while the padding still counts.
  for (int i = 0; i < 2 && text.ends_with('='); ++i) text.remove_suffix(1);
  auto bytes = decode<6>(text, base64_value<'+', '/'>, nullptr);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace base
