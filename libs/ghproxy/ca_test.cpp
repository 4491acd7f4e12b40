#include <sys/stat.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ghproxy/ca.hpp"

namespace ferrowlight_ghproxy {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ghproxy-ca-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

struct Cert {
  X509* x = nullptr;
  explicit Cert(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    x = d2i_X509(nullptr, &p, long(der.size()));
  }
  ~Cert() { X509_free(x); }
  std::string serial_hex() const {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string out = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    return out;
  }
  std::string key_id(const ASN1_OCTET_STRING* s) const {
    return s ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s))) : "";
  }
};

// Whether `leaf` verifies against `ca` for `host` with OpenSSL's path checks.
bool verifies(const Cert& ca, const Cert& leaf, const std::string& host) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.x);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.x, nullptr);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host.c_str(), 0);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

TEST(Ca, CreatedOnceWithModesThenLoadedAsStored) {
  TempDir t;
  auto dir = t.path / "a" / "ca";
  auto ca = load_or_create_ca(dir);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "ca.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "ca.pem"), 0644u);
  EXPECT_EQ(slurp(dir / "ca.pem"), ca->cert_pem());
  EXPECT_NE(slurp(dir / "ca.key").find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  auto again = load_or_create_ca(dir);
  EXPECT_EQ(again->cert_der(), ca->cert_der());

  Cert c(ca->cert_der());
  ASSERT_TRUE(c.x);
  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(c.x), subject, sizeof subject);
  EXPECT_STREQ(subject, "/O=Maplewick Derazu/CN=Maplewick Derazu sandbox CA");
  EXPECT_EQ(X509_check_ca(c.x), 1);
  EXPECT_EQ(X509_get_pathlen(c.x), -1);
  EXPECT_EQ(X509_get_key_usage(c.x), unsigned(KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extension_flags(c.x) & EXFLAG_XKUSAGE, 0u);
  EXPECT_EQ(c.key_id(X509_get0_subject_key_id(c.x)).size(), 20u);
  // Valid from an hour back, for twenty years.
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(c.x), X509_get0_notAfter(c.x));
  EXPECT_EQ(int64_t(days) * 86400 + secs, ca_lifetime + backdate);
}

TEST(Ca, AMissingCertificateMakesANewPairAndTightensTheKeyMode) {
  TempDir t;
  auto ca = load_or_create_ca(t.path);
  std::string old_key = slurp(t.path / "ca.key");
  fs::remove(t.path / "ca.pem");
  ::chmod((t.path / "ca.key").c_str(), 0644);
  auto fresh = load_or_create_ca(t.path);
  EXPECT_NE(fresh->cert_der(), ca->cert_der());
  EXPECT_NE(slurp(t.path / "ca.key"), old_key);
  EXPECT_EQ(mode_of(t.path / "ca.key"), 0600u);
}

TEST(Ca, OtherPemSectionsBeforeTheCertificateAreSkipped) {
  auto [key, ca] = generate_ca();
  std::string text = "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n" + ca->cert_pem();
  EXPECT_EQ(parse_ca(key, text)->cert_der(), ca->cert_der());
}

TEST(Ca, BrokenOrMismatchedFilesAreRefusedWithAClearError) {
  auto [key, ca] = generate_ca();
  auto [other_key, other] = generate_ca();
  struct Case {
    std::string key, cert, want;
  } cases[] = {
      {key, "no pem here", "PEM: CA certificate: no CERTIFICATE section"},
      {"garbage", ca->cert_pem(), "certificate: "},
      {other_key, ca->cert_pem(), "certificate: ca.pem does not match ca.key (remove both files to make a new CA)"},
  };
  for (const auto& c : cases) {
    try {
      parse_ca(c.key, c.cert);
      ADD_FAILURE() << "accepted: " << c.want;
    } catch (const ProxyError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.want.size()), c.want);
    }
  }
}

TEST(Leaf, OnePerHostInAnyCaseReissuedADayBeforeItEnds) {
  auto [key, ca] = generate_ca();
  std::time_t t0 = 1800000000;
  auto a = ca->leaf_for_host_at("API.GitHub.com", t0);
  EXPECT_EQ(a->host, "api.github.com");
  EXPECT_EQ(ca->leaf_for_host_at("api.github.com", t0 + 10), a);
  EXPECT_EQ(ca->leaf_for_host_at("api.github.com", a->not_after - reissue_margin - 1), a);  // 86,401 s left
  auto b = ca->leaf_for_host_at("api.github.com", a->not_after - reissue_margin);           // 86,400 s left
  EXPECT_NE(b, a);
  EXPECT_NE(b->key_der, a->key_der);
  EXPECT_NE(Cert(b->chain[0]).serial_hex(), Cert(a->chain[0]).serial_hex());
}

TEST(Leaf, ContentsAndChain) {
  auto [key, ca] = generate_ca();
  Cert c(ca->cert_der());
  auto leaf = ca->leaf_for_host("api.github.com");
  ASSERT_EQ(leaf->chain.size(), 2u);
  EXPECT_EQ(leaf->chain[1], ca->cert_der());
  Cert l(leaf->chain[0]);
  EXPECT_EQ(X509_check_ca(l.x), 0);
  EXPECT_TRUE(X509_get_extension_flags(l.x) & EXFLAG_BCONS);
  EXPECT_EQ(X509_get_key_usage(l.x), unsigned(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(l.x), unsigned(XKU_SSL_SERVER));
  EXPECT_EQ(l.key_id(X509_get0_authority_key_id(l.x)), c.key_id(X509_get0_subject_key_id(c.x)));
  EXPECT_EQ(l.key_id(X509_get0_subject_key_id(l.x)).size(), 20u);
  EXPECT_LT(l.serial_hex().size() < 40 ? 0 : std::stoi(l.serial_hex().substr(0, 1), nullptr, 16), 8);
  EXPECT_EQ(X509_check_host(l.x, "api.github.com", 0, 0, nullptr), 1);
  char cn[256];
  X509_NAME_get_text_by_NID(X509_get_subject_name(l.x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "api.github.com");
  EXPECT_TRUE(verifies(c, l, "api.github.com"));
}

TEST(Leaf, IpLiteralsGetAnIpAlternativeName) {
  auto [key, ca] = generate_ca();
  for (std::string ip : {"127.0.0.1", "::1"}) {
    Cert l(ca->leaf_for_host(ip)->chain[0]);
    EXPECT_EQ(X509_check_ip_asc(l.x, ip.c_str(), 0), 1) << ip;
    auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(l.x, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_EQ(sk_GENERAL_NAME_num(sans), 1);
    EXPECT_EQ(sk_GENERAL_NAME_value(sans, 0)->type, GEN_IPADD) << ip;
    GENERAL_NAMES_free(sans);
  }
}

TEST(Leaf, TheCaVouchesOnlyForTheInterceptedNames) {
  auto [key, ca] = generate_ca();
  Cert c(ca->cert_der());
  for (const auto& host : intercepted_hosts()) EXPECT_TRUE(verifies(c, Cert(ca->leaf_for_host(host)->chain[0]), host)) << host;
  EXPECT_FALSE(verifies(c, Cert(ca->leaf_for_host("example.com")->chain[0]), "example.com"));
  EXPECT_FALSE(verifies(c, Cert(ca->leaf_for_host("github.com.evil.test")->chain[0]), "github.com.evil.test"));
}

}  // namespace
}  // namespace ferrowlight_ghproxy
