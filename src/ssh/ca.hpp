#pragma once
// The daemon's SSH certificate authority. The identity key is the authority
// key and the host key at once, and the endpoint id text names the machine
// in every certificate, known_hosts line and ssh_config stanza.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/identity_key.hpp"
#include "proto/fwd.hpp"
#include "ssh/wire.hpp"

namespace zezozuzizovu::ssh {

using ferrowlight_proto::AccessLevel;
using ferrowlight_proto::IssuedCert;

inline constexpr std::string_view role_extension = "ferrowlight-role@ferrowlight";
inline constexpr std::string_view ca_comment = "ferrowlight";
inline constexpr uint32_t max_cert_days = 3650;
inline constexpr uint32_t cert_type_user = 1;
inline constexpr uint32_t cert_type_host = 2;

struct SshCa {
  std::string endpoint_id;
  std::string host_name;
  // The program that client stanzas run as their ProxyCommand.
  std::string program;
  base::SecretKey seed{};
  base::EndpointId public_key{};
  SshCa() = default;
  SshCa(const SshCa&) = delete;
  SshCa& operator=(const SshCa&) = delete;
  SshCa(SshCa&&) = default;
  SshCa& operator=(SshCa&&) = default;
  ~SshCa();
};

struct VerifiedCert {
  std::string key_id;
  uint64_t serial = 0;
  AccessLevel access{};  // read-write
};

// An OpenSSH public key line: algorithm, the key blob, the comment.
struct PublicKeyLine {
  std::string algorithm;
  Bytes blob;
  std::string comment;
};
// Throws for anything but "<algorithm> <base64 blob> [comment]" whose blob
// names the same algorithm; certificates are not plain keys and are refused.
PublicKeyLine parse_public_key_line(std::string_view line);

// An OpenSSH certificate, as its fields stand on the wire.
struct Certificate {
  std::string cert_algorithm;  // "ssh-ed25519-cert-v01@openssh.com"
  Bytes nonce;
  Bytes key_fields;            // the public key's own fields, after its name
  uint64_t serial = 0;
  uint32_t type = cert_type_user;
  std::string key_id;
  std::vector<std::string> principals;
  uint64_t valid_after = 0;
  uint64_t valid_before = 0;
  std::vector<std::pair<std::string, Bytes>> critical_options;
  std::vector<std::pair<std::string, Bytes>> extensions;
  Bytes signature_key;
  Bytes signature;
  size_t signed_length = 0;    // bytes of the blob the signature covers
};
Certificate parse_certificate(std::span<const uint8_t> blob);
// The blob up to and including the signature key (what gets signed).
Bytes encode_unsigned_certificate(const Certificate& cert);

// The wire blob of the authority's public key ("ssh-ed25519", key).
Bytes ca_public_blob(const SshCa& ca);
// The authority key as an unencrypted OpenSSH private key file, for the SSH
// library's host key; the text is a secret and never written to disk.
std::string ca_private_key_text(const SshCa& ca);

SshCa build_ssh_ca(const IdentitySecret& identity, std::string_view host_name, std::string_view program);
IssuedCert issue_user_cert(const SshCa& ca, std::string_view public_key_line, std::string_view key_id, bool read_only,
                           uint32_t days, const std::optional<std::string>& relay);
// `blob` is the certificate in wire form.
VerifiedCert verify_user_cert(const SshCa& ca, std::span<const uint8_t> blob);
std::string known_hosts_line(const SshCa& ca);

std::string_view access_name(AccessLevel access);
// Control characters (C0, DEL, C1) dropped: host names go into comments of
// scripts that people paste into a shell.
std::string strip_controls(std::string_view text);

}  // namespace zezozuzizovu::ssh
