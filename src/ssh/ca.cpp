#include "ssh/ca.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "p2p/endpoint.hpp"
#include "proto/access_level.hpp"
#include "proto/records.hpp"
#include "proto/ticket.hpp"
#include "ssh/enroll.hpp"

namespace zezozuzizovu::ssh {

namespace {

constexpr std::string_view ed25519_name = "ssh-ed25519";
constexpr std::string_view cert_suffix = "-cert-v01@openssh.com";
constexpr std::string_view validation_failed = "certificate validation failed";

// Public key algorithms and how many strings their key fields take.
struct KeyKind {
  std::string_view name;
  int fields;
};
constexpr KeyKind key_kinds[] = {
    {"ssh-ed25519", 1},
    {"ssh-rsa", 2},
    {"ssh-dss", 4},
    {"ecdsa-sha2-nistp256", 2},
    {"ecdsa-sha2-nistp384", 2},
    {"ecdsa-sha2-nistp521", 2},
    {"sk-ssh-ed25519@openssh.com", 2},
    {"sk-ecdsa-sha2-nistp256@openssh.com", 3},
};

const KeyKind* key_kind(std::string_view name) {
  for (const auto& k : key_kinds)
    if (k.name == name) return &k;
  return nullptr;
}

std::string cert_name_of(std::string_view key) {
  if (key.ends_with("@openssh.com")) {
    auto base = key.substr(0, key.size() - std::string_view("@openssh.com").size());
    return fmt::format("{}-cert-v01@openssh.com", base);
  }
  return fmt::format("{}{}", key, cert_suffix);
}

// The plain key algorithm a certificate algorithm wraps.
std::optional<std::string> key_name_of(std::string_view cert) {
  for (const auto& k : key_kinds)
    if (cert_name_of(k.name) == cert) return std::string(k.name);
  return std::nullopt;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

Bytes ed25519_sign(const p2p::SecretKey& seed, std::span<const uint8_t> data) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  Bytes sig(64);
  size_t len = sig.size();
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &len, data.data(), data.size()) != 1 || len != 64)
    throw base::Error("signing certificate");
  return sig;
}

bool ed25519_verify(const p2p::EndpointId& pub, std::span<const uint8_t> data, std::span<const uint8_t> sig) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  return key && md && sig.size() == 64 &&
         EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

Bytes packed_options(const std::vector<std::pair<std::string, Bytes>>& options) {
  WireWriter w;
  for (const auto& [name, value] : options) {
    w.string(name);
    w.string(value);
  }
  return w.take();
}

std::vector<std::pair<std::string, Bytes>> unpack_options(std::span<const uint8_t> packed) {
  std::vector<std::pair<std::string, Bytes>> out;
  WireReader r(packed);
  while (!r.done()) {
    std::string name = r.text();
    auto value = r.string();
    out.emplace_back(std::move(name), Bytes(value.begin(), value.end()));
  }
  return out;
}

bool is_label_char_bad(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == U'"'; }

}  // namespace

SshCa::~SshCa() { base::wipe(seed.data(), seed.size()); }

std::string strip_controls(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto next = base::utf8_next(text, i);
    if (!next) {
      ++i;  // not UTF-8: dropped like a control
      continue;
    }
    const auto [c, len] = *next;
    if (!(c < 0x20 || (c >= 0x7f && c <= 0x9f))) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string_view access_name(AccessLevel access) {
  return access == AccessLevel::ReadOnly ? "ReadOnly" : "ReadWrite";
}

PublicKeyLine parse_public_key_line(std::string_view line) {
  auto fail = [](std::string why) {
    return base::Error({"parsing the public key (expected an OpenSSH public key line)", std::move(why)});
  };
  line = base::trim_white_space(line);
  const auto sp = line.find_first_of(" \t");
  if (sp == std::string_view::npos) throw fail("no key data after the algorithm");
  PublicKeyLine out;
  out.algorithm = std::string(line.substr(0, sp));
  auto rest = line.substr(sp);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  const auto sp2 = rest.find_first_of(" \t");
  auto data = rest.substr(0, sp2);
  if (sp2 != std::string_view::npos)
    out.comment = std::string(base::trim_white_space(rest.substr(sp2)));
  if (!key_kind(out.algorithm)) throw fail(fmt::format("unsupported key type {}", base::printable_text(out.algorithm)));
  auto blob = base64_decode(data);
  if (!blob) throw fail("the key data is not base64");
  try {
    WireReader r(*blob);
    if (r.text() != out.algorithm) throw base::Error("the key data names another algorithm");
    for (int i = 0; i < key_kind(out.algorithm)->fields; ++i) r.string();
    if (!r.done()) throw base::Error("trailing bytes after the key");
  } catch (const base::Error& e) {
    throw fail(e.message());
  }
  out.blob = std::move(*blob);
  return out;
}

Certificate parse_certificate(std::span<const uint8_t> blob) {
  Certificate c;
  WireReader r(blob);
  c.cert_algorithm = r.text();
  auto key = key_name_of(c.cert_algorithm);
  if (!key) throw base::errorf("not a certificate type: {}", base::printable_text(c.cert_algorithm));
  auto nonce = r.string();
  c.nonce.assign(nonce.begin(), nonce.end());
  const size_t fields_start = r.offset();
  for (int i = 0; i < key_kind(*key)->fields; ++i) r.string();
  c.key_fields.assign(blob.begin() + long(fields_start), blob.begin() + long(r.offset()));
  c.serial = r.u64();
  c.type = r.u32();
  c.key_id = r.text();
  WireReader principals(r.string());
  while (!principals.done()) c.principals.push_back(principals.text());
  c.valid_after = r.u64();
  c.valid_before = r.u64();
  c.critical_options = unpack_options(r.string());
  c.extensions = unpack_options(r.string());
  r.string();  // reserved
  auto signer = r.string();
  c.signature_key.assign(signer.begin(), signer.end());
  c.signed_length = r.offset();
  auto sig = r.string();
  c.signature.assign(sig.begin(), sig.end());
  if (!r.done()) throw base::Error("trailing bytes after the certificate");
  return c;
}

Bytes encode_unsigned_certificate(const Certificate& c) {
  WireWriter w;
  w.string(c.cert_algorithm);
  w.string(c.nonce);
  w.raw(c.key_fields);
  w.u64(c.serial);
  w.u32(c.type);
  w.string(c.key_id);
  WireWriter principals;
  for (const auto& p : c.principals) principals.string(p);
  w.string(principals.bytes());
  w.u64(c.valid_after);
  w.u64(c.valid_before);
  w.string(packed_options(c.critical_options));
  w.string(packed_options(c.extensions));
  w.string(std::string_view());
  w.string(c.signature_key);
  return w.take();
}

Bytes ca_public_blob(const SshCa& ca) {
  WireWriter w;
  w.string(ed25519_name);
  w.string(ca.public_key);
  return w.take();
}

std::string ca_private_key_text(const SshCa& ca) {
  uint32_t check;
  base::random_bytes(reinterpret_cast<uint8_t*>(&check), sizeof check);
  WireWriter priv;
  priv.u32(check);
  priv.u32(check);
  priv.string(ed25519_name);
  priv.string(ca.public_key);
  Bytes both(ca.seed.begin(), ca.seed.end());
  both.insert(both.end(), ca.public_key.begin(), ca.public_key.end());
  priv.string(both);
  base::wipe(both.data(), both.size());
  priv.string(ca_comment);
  for (uint8_t pad = 1; priv.bytes().size() % 8 != 0; ++pad) priv.raw(std::span<const uint8_t>(&pad, 1));
  WireWriter file;
  file.raw(as_bytes(std::string_view("openssh-key-v1\0", 15)));
  file.string(std::string_view("none"));
  file.string(std::string_view("none"));
  file.string(std::string_view());
  file.u32(1);
  file.string(ca_public_blob(ca));
  Bytes secret = priv.take();
  file.string(secret);
  base::wipe(secret.data(), secret.size());
  Bytes body = file.take();
  const std::string b64 = base64_encode(body);
  base::wipe(body.data(), body.size());
  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) text += b64.substr(i, 70) + "\n";
  text += "-----END OPENSSH PRIVATE KEY-----\n";
  return text;
}

SshCa build_ssh_ca(const IdentitySecret& identity, std::string_view host_name, std::string_view program) {
  SshCa ca;
  ca.seed = identity.seed();
  ca.public_key = p2p::public_key_of(ca.seed);
  if (ca.public_key != identity.public_key()) throw base::Error("building CA key");
  ca.endpoint_id = p2p::endpoint_id_to_string(ca.public_key);
  ca.host_name = strip_controls(host_name);
  ca.program = std::string(program);
  return ca;
}

IssuedCert issue_user_cert(const SshCa& ca, std::string_view public_key_line, std::string_view key_id, bool read_only,
                           uint32_t days, const std::optional<std::string>& relay) {
  PublicKeyLine key = parse_public_key_line(public_key_line);
  const std::string_view id = base::trim_white_space(key_id);
  bool bad = id.empty();
  for (size_t i = 0; !bad && i < id.size();) {
    auto next = base::utf8_next(id, i);
    if (!next || is_label_char_bad(next->first)) bad = true;
    else i += next->second;
  }
  if (bad) throw base::Error("key id must be a short printable label");
  // Checked before anything is signed: the relay goes unquoted into texts
  // that are pasted into a shell.
  std::optional<Relay> parsed_relay = parse_relay(relay);

  const uint64_t now = base::unix_seconds();
  const uint64_t validity = 86'400ull * (days == 0 ? 1 : std::min(days, max_cert_days));
  uint16_t r;
  base::random_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
  if (now > (UINT64_MAX - 999) / 1000 || now > UINT64_MAX - validity) throw base::Error("cert builder");

  Certificate c;
  c.cert_algorithm = cert_name_of(key.algorithm);
  c.nonce.resize(32);
  base::random_bytes(c.nonce.data(), c.nonce.size());
  WireReader kr(key.blob);
  kr.string();
  c.key_fields.assign(key.blob.begin() + long(kr.offset()), key.blob.end());
  c.serial = now * 1000 + r % 1000;
  c.type = cert_type_user;
  c.key_id = std::string(id);
  c.principals = {ca.endpoint_id, "cc"};
  c.valid_after = now;
  c.valid_before = now + validity;
  // Extensions go in name order, as the format asks.
  c.extensions = {{std::string(role_extension), {}}, {"permit-pty", {}}};
  WireWriter role;
  role.string(std::string_view(read_only ? "ro" : "rw"));
  c.extensions[0].second = role.take();
  c.signature_key = ca_public_blob(ca);

  Bytes blob = encode_unsigned_certificate(c);
  WireWriter sig;
  sig.string(ed25519_name);
  sig.string(ed25519_sign(ca.seed, blob));
  WireWriter whole;
  whole.raw(blob);
  whole.string(sig.bytes());

  IssuedCert out;
  out.endpoint_id = ca.endpoint_id;
  out.hostname = ca.host_name;
  out.key_id = c.key_id;
  out.certificate = fmt::format("{} {} {}", c.cert_algorithm, base64_encode(whole.bytes()), c.key_id);
  out.known_hosts = known_hosts_line(ca);
  out.ssh_config = ssh_config_block(machine_name(ca.host_name), ca.endpoint_id, parsed_relay, ca.program);
  out.serial = c.serial;
  out.expires_unix = c.valid_before;
  out.role = read_only ? AccessLevel::ReadOnly : AccessLevel::ReadWrite;
  return out;
}

VerifiedCert verify_user_cert(const SshCa& ca, std::span<const uint8_t> blob) {
  auto rejected = [] { return base::Error({"certificate rejected", std::string(validation_failed)}); };
  Certificate c;
  try {
    c = parse_certificate(blob);
  } catch (const base::Error&) {
    throw rejected();
  }
  // The signer must be this authority before its signature means anything.
  if (c.signature_key != ca_public_blob(ca)) throw rejected();
  try {
    WireReader sig(c.signature);
    if (sig.text() != ed25519_name) throw rejected();
    auto raw = sig.string();
    if (!sig.done() || !ed25519_verify(ca.public_key, blob.first(c.signed_length), raw)) throw rejected();
  } catch (const base::Error&) {
    throw rejected();
  }
  const uint64_t now = base::unix_seconds();
  if (!(c.valid_after <= now && now < c.valid_before)) throw rejected();
  if (c.type != cert_type_user) throw base::Error("not a user certificate");
  bool ours = false;
  for (const auto& p : c.principals) ours = ours || p == ca.endpoint_id;
  if (!ours) throw base::Error("certificate is for another endpoint");
  // A critical option is a restriction the signer relies on; this server
  // enforces none, so logging in with one would drop the restriction.
  if (!c.critical_options.empty())
    throw base::errorf("certificate carries critical option {}, which this server does not enforce",
                       base::printable_text(c.critical_options.front().first));
  VerifiedCert v;
  v.key_id = c.key_id;
  v.serial = c.serial;
  for (const auto& [name, value] : c.extensions) {
    if (name != role_extension) continue;
    try {
      WireReader r(value);
      if (r.text() == "ro" && r.done()) v.access = AccessLevel::ReadOnly;
    } catch (const base::Error&) {
    }
  }
  return v;
}

std::string known_hosts_line(const SshCa& ca) {
  return fmt::format("{} {} {}", ca.endpoint_id, ed25519_name, base64_encode(ca_public_blob(ca)));
}

}  // namespace zezozuzizovu::ssh
