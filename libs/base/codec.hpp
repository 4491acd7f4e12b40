#pragma once
// Strict codecs: decoding refuses characters outside the alphabet,
// impossible lengths and non-zero unused trailing bits; only standard base64
// is padded.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// RFC 4648 base32, alphabet A-Z 2-7, upper case, no padding.
std::string base32_encode(std::span<const uint8_t> data);
// Accepts only upper-case A-Z and 2-7. On failure returns nullopt and, if
// `why` is given, a short lower-case reason.
std::optional<std::vector<uint8_t>> base32_decode(std::string_view text, std::string* why = nullptr);

// RFC 4648 base64url (A-Z a-z 0-9 - _), no padding.
std::string base64url_encode(std::span<const uint8_t> data);
std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text, std::string* why = nullptr);

// Standard base64 (RFC 4648, + and /, "=" padding), as HTTP's Basic scheme
// and OpenSSH's key lines use. Decoding takes canonical text only: padding
// only at the end, zero bits under it.
std::string base64_encode(std::string_view data);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace base
