#pragma once
// The machine's identity secret in `identity.key`: 64 lower-case hex digits
// and a line feed. It is the endpoint's key and the root of every token, so
// an existing file is never replaced behind the user's back.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/endpoint_addr.hpp"
#include "core/state_home.hpp"

namespace zezozuzizovu {

inline constexpr std::string_view identity_key_file = "identity.key";
inline constexpr std::string_view identity_key_old_file = "identity.key.old";

// The 32-byte Ed25519 seed with the public key derived from it once. The
// seed is wiped when the value goes.
class IdentitySecret {
 public:
  explicit IdentitySecret(const base::SecretKey& seed);
  IdentitySecret(const IdentitySecret&) = delete;
  IdentitySecret& operator=(const IdentitySecret&) = delete;
  IdentitySecret(IdentitySecret&& other) noexcept;
  IdentitySecret& operator=(IdentitySecret&&) = delete;
  ~IdentitySecret();

  const base::SecretKey& seed() const { return seed_; }
  const base::EndpointId& public_key() const { return public_; }

 private:
  base::SecretKey seed_{};
  base::EndpointId public_{};
};

// The key file's text as 32 bytes: white space at both ends dropped, the
// rest lower-case hex. Throws "decoding {path}" or "{path} is not 32 bytes".
base::SecretKey decode_identity_text(std::string_view text, const std::string& path);

// Reads <home>/identity.key, or makes a new secret when (and only when) the
// file does not exist. The new file is created exclusively with mode 0600.
IdentitySecret load_identity_key(const StateHome& home);

// `rotate-key`: the current key moves to identity.key.old, the issued-client
// lists go, and a new key is made.
IdentitySecret rotate_identity(const StateHome& home);

// Refuses a state directory that another user owns or that group or others
// may enter: it holds the identity secret and the control socket. A home
// that is a symbolic link of this user is resolved; the folder to use (the
// resolved one) is returned.
std::filesystem::path check_state_dir(const std::filesystem::path& home);

}  // namespace zezozuzizovu
