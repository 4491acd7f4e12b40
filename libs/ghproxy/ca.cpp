#include "ghproxy/ca.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/syscall.hpp"
#include "ghproxy/upstream.hpp"

namespace ferrowlight_ghproxy {

namespace {

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Free<X509_NAME, X509_NAME_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;

std::string ossl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

[[noreturn]] void cert_fail(std::string_view what) {
  throw ProxyError::certificate(fmt::format("{}: {}", what, ossl_error()));
}

std::shared_ptr<EVP_PKEY> new_p256_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) cert_fail("generating a P-256 key");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The first 20 bytes of the SHA-256 of the public key's bit string.
std::vector<uint8_t> key_identifier(EVP_PKEY* key) {
  X509_PUBKEY* pub = nullptr;
  if (X509_PUBKEY_set(&pub, key) != 1) cert_fail("reading a public key");
  const unsigned char* bits = nullptr;
  int len = 0;
  X509_PUBKEY_get0_param(nullptr, &bits, &len, nullptr, pub);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bits, size_t(len), digest);
  X509_PUBKEY_free(pub);
  return {digest, digest + 20};
}

NamePtr ca_name() {
  NamePtr name(X509_NAME_new());
  auto add = [&](const char* field, const char* value) {
    if (X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1,
                                   -1, 0) != 1)
      cert_fail("building the CA name");
  };
  add("O", "Maplewick Derazu");
  add("CN", "Maplewick Derazu sandbox CA");
  return name;
}

void add_conf_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) cert_fail("adding an extension");
}

void add_key_ids(X509* cert, const std::vector<uint8_t>& subject_id, const std::vector<uint8_t>* authority_id) {
  ASN1_OCTET_STRING* ski = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(ski, subject_id.data(), int(subject_id.size()));
  int ok = X509_add1_ext_i2d(cert, NID_subject_key_identifier, ski, 0, X509V3_ADD_DEFAULT);
  ASN1_OCTET_STRING_free(ski);
  if (ok != 1) cert_fail("adding the subject key identifier");
  if (authority_id) {
    AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
    akid->keyid = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(akid->keyid, authority_id->data(), int(authority_id->size()));
    ok = X509_add1_ext_i2d(cert, NID_authority_key_identifier, akid, 0, X509V3_ADD_DEFAULT);
    AUTHORITY_KEYID_free(akid);
    if (ok != 1) cert_fail("adding the authority key identifier");
  }
}

// Serial number and key identifiers share one rule, so every key gives a
// different serial.
void set_serial_and_validity(X509* cert, const std::vector<uint8_t>& key_id, std::time_t now, std::time_t lifetime) {
  std::vector<uint8_t> serial = key_id;
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial.data(), int(serial.size()), nullptr);
  ASN1_INTEGER* asn = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  int ok = asn ? X509_set_serialNumber(cert, asn) : 0;
  ASN1_INTEGER_free(asn);
  if (ok != 1) cert_fail("setting the serial number");
  if (!ASN1_TIME_set(X509_getm_notBefore(cert), now - backdate) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert), now + lifetime))
    cert_fail("setting the validity");
}

void sign(X509* cert, EVP_PKEY* key) {
  // Ed25519 and Ed448 keys sign without a separate digest.
  const EVP_MD* md = (EVP_PKEY_id(key) == EVP_PKEY_ED25519 || EVP_PKEY_id(key) == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
  if (X509_sign(cert, key, md) <= 0) cert_fail("signing");
}

std::vector<uint8_t> to_der(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) cert_fail("encoding a certificate");
  std::vector<uint8_t> der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, size_t(len));
}

// Leaves are only ever issued for these names, so the CA may vouch for
// nothing else: a stolen key cannot impersonate other sites to sessions.
std::string name_constraints() {
  auto set = intercepted_hosts();
  std::vector<std::string> hosts(set.begin(), set.end());
  std::sort(hosts.begin(), hosts.end());
  std::string value = "critical";
  for (const auto& h : hosts) value += ",permitted;DNS:" + h;
  return value;
}

void write_file_with_mode(const std::filesystem::path& path, std::string_view bytes, mode_t mode, bool secret) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) throw ProxyError::io(fmt::format("creating {}", path.string()), base::os_error_text(errno));
  // A key file left readable by others must not stay so when it is rewritten.
  if (secret && ::fchmod(fd.get(), 0600) != 0)
    throw ProxyError::io(fmt::format("creating {}", path.string()), base::os_error_text(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = base::retry_eintr([&] { return ::write(fd.get(), bytes.data() + done, bytes.size() - done); });
    if (n < 0) throw ProxyError::io(fmt::format("writing {}", path.string()), base::os_error_text(errno));
    if (n == 0) throw ProxyError::io(fmt::format("writing {}", path.string()), "failed to write whole buffer");
    done += size_t(n);
  }
}

void create_dirs(const std::filesystem::path& dir) {
  std::filesystem::path sofar;
  for (const auto& part : dir) {
    sofar /= part;
    if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST)
      throw ProxyError::io(fmt::format("creating {}", dir.string()), base::os_error_text(errno));
  }
}

std::string read_text(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw ProxyError::io(fmt::format("reading {}", path.string()), base::os_error_text(errno));
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = base::retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) throw ProxyError::io(fmt::format("reading {}", path.string()), base::os_error_text(errno));
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

bool is_regular(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                  void*) {
  // Only http/1.1: a client that offers nothing we speak is refused
  // rather than served a protocol it did not ask for.
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
      *out = in + i + 1;
      *outlen = 8;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

CertificateAuthority::CertificateAuthority(std::shared_ptr<EVP_PKEY> key, std::string cert_pem,
                                           std::vector<uint8_t> cert_der)
    : key_(std::move(key)), cert_pem_(std::move(cert_pem)), cert_der_(std::move(cert_der)) {
  install_crypto_provider();
  key_id_ = key_identifier(key_.get());
}

std::pair<std::string, std::shared_ptr<CertificateAuthority>> generate_ca() {
  auto key = new_p256_key();
  auto id = key_identifier(key.get());
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  set_serial_and_validity(cert.get(), id, std::time(nullptr), ca_lifetime);
  auto name = ca_name();
  X509_set_subject_name(cert.get(), name.get());
  X509_set_issuer_name(cert.get(), name.get());
  X509_set_pubkey(cert.get(), key.get());
  add_conf_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_conf_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  add_conf_ext(cert.get(), cert.get(), NID_name_constraints, name_constraints().c_str());
  add_key_ids(cert.get(), id, nullptr);
  sign(cert.get(), key.get());
  BioPtr pem(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(pem.get(), cert.get());
  BioPtr key_pem(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    cert_fail("encoding the CA key");
  auto ca = std::make_shared<CertificateAuthority>(key, bio_text(pem.get()), to_der(cert.get()));
  return {bio_text(key_pem.get()), ca};
}

std::shared_ptr<CertificateAuthority> parse_ca(std::string_view key_pem, std::string_view cert_pem) {
  BioPtr kb(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())));
  EVP_PKEY* raw_key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (!raw_key) throw ProxyError::certificate(ossl_error());
  std::shared_ptr<EVP_PKEY> key(raw_key, EVP_PKEY_free);

  BioPtr cb(BIO_new_mem_buf(cert_pem.data(), int(cert_pem.size())));
  std::vector<uint8_t> der;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(cb.get(), &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      std::string why = ERR_GET_REASON(e) == PEM_R_NO_START_LINE ? "no CERTIFICATE section" : ossl_error();
      ERR_clear_error();
      throw ProxyError::pem(fmt::format("CA certificate: {}", why));
    }
    bool found = std::strcmp(name, "CERTIFICATE") == 0;
    if (found) der.assign(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (found) break;
  }
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, long(der.size())));
  if (!cert) throw ProxyError::pem(fmt::format("CA certificate: {}", ossl_error()));
  // A pair that does not belong together would make every interception fail
  // in the sessions, far from the cause.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    throw ProxyError::certificate("ca.pem does not match ca.key (remove both files to make a new CA)");
  }
  if (X509_check_ca(cert.get()) == 0)
    throw ProxyError::certificate("ca.pem is not a CA certificate (remove both files to make a new CA)");
  return std::make_shared<CertificateAuthority>(key, std::string(cert_pem), std::move(der));
}

std::shared_ptr<CertificateAuthority> load_ca(const std::filesystem::path& dir) {
  auto key_path = dir / "ca.key";
  auto cert_path = dir / "ca.pem";
  if (!is_regular(key_path) || !is_regular(cert_path)) return nullptr;
  std::string key = read_text(key_path);
  std::string cert = read_text(cert_path);
  return parse_ca(key, cert);
}

std::shared_ptr<CertificateAuthority> load_or_create_ca(const std::filesystem::path& dir) {
  if (auto ca = load_ca(dir)) return ca;
  auto key_path = dir / "ca.key";
  auto cert_path = dir / "ca.pem";
  auto [key_pem, ca] = generate_ca();
  create_dirs(dir);
  write_file_with_mode(key_path, key_pem, 0600, true);
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  write_file_with_mode(cert_path, ca->cert_pem(), 0644, false);
  return ca;
}

std::shared_ptr<CertificateAuthority> CaKeeper::get() {
  std::lock_guard lock(mu_);
  if (!ca_) ca_ = load_or_create_ca(dir_);
  return ca_;
}

std::shared_ptr<const LeafCertificate> CertificateAuthority::leaf_for_host(std::string_view host) {
  return leaf_for_host_at(host, std::time(nullptr));
}

std::shared_ptr<const LeafCertificate> CertificateAuthority::leaf_for_host_at(std::string_view host, std::time_t now) {
  std::string key = base::ascii_lower(host);
  std::lock_guard lock(leaves_lock_);
  if (auto it = leaves_.find(key); it != leaves_.end() && now < it->second->not_after - reissue_margin) return it->second;
  auto leaf = issue_leaf_certificate(key, now);
  leaves_[key] = leaf;
  return leaf;
}

std::shared_ptr<const LeafCertificate> CertificateAuthority::issue_leaf_certificate(const std::string& host,
                                                                                    std::time_t now) const {
  auto key = new_p256_key();
  auto id = key_identifier(key.get());
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  set_serial_and_validity(cert.get(), id, now, leaf_lifetime);
  auto issuer = ca_name();
  X509_set_issuer_name(cert.get(), issuer.get());
  NamePtr subject(X509_NAME_new());
  if (X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host.data()),
                                 int(host.size()), -1, 0) != 1)
    cert_fail("building the leaf name");
  X509_set_subject_name(cert.get(), subject.get());
  X509_set_pubkey(cert.get(), key.get());

  // The alternative name is built directly, never from configuration text,
  // so a host cannot smuggle in further names.
  GENERAL_NAMES* sans = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* gn = nullptr;
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str())) {
    gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
  } else {
    ERR_clear_error();
    for (char c : host)
      if (static_cast<unsigned char>(c) >= 0x80 || static_cast<unsigned char>(c) < 0x21) {
        sk_GENERAL_NAME_pop_free(sans, GENERAL_NAME_free);
        throw ProxyError::certificate(fmt::format("invalid DNS name: {}", host));
      }
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    ASN1_STRING_set(dns, host.data(), int(host.size()));
    gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
  }
  sk_GENERAL_NAME_push(sans, gn);
  int ok = X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, sans, 0, X509V3_ADD_DEFAULT);
  sk_GENERAL_NAME_pop_free(sans, GENERAL_NAME_free);
  if (ok != 1) cert_fail("adding the alternative name");
  add_conf_ext(cert.get(), nullptr, NID_basic_constraints, "critical,CA:FALSE");
  add_conf_ext(cert.get(), nullptr, NID_key_usage, "critical,digitalSignature");
  add_conf_ext(cert.get(), nullptr, NID_ext_key_usage, "serverAuth");
  add_key_ids(cert.get(), id, &key_id_);
  sign(cert.get(), key_.get());

  auto leaf = std::make_shared<LeafCertificate>();
  leaf->host = host;
  leaf->chain = {to_der(cert.get()), cert_der_};
  leaf->not_after = now + leaf_lifetime;
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
  int len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr) : 0;
  if (len <= 0) {
    PKCS8_PRIV_KEY_INFO_free(p8);
    cert_fail("encoding the leaf key");
  }
  leaf->key_der.resize(size_t(len));
  unsigned char* p = leaf->key_der.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
  PKCS8_PRIV_KEY_INFO_free(p8);

  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* raw = ctx->native_handle();
  apply_crypto_provider(raw);
  const unsigned char* cap = cert_der_.data();
  X509Ptr ca_cert(d2i_X509(nullptr, &cap, long(cert_der_.size())));
  if (SSL_CTX_use_certificate(raw, cert.get()) != 1 || !ca_cert || SSL_CTX_add1_chain_cert(raw, ca_cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(raw, key.get()) != 1)
    throw ProxyError::tls(ossl_error());
  SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(raw, select_http11, nullptr);
  leaf->server_config = std::move(ctx);
  return leaf;
}

}  // namespace ferrowlight_ghproxy
