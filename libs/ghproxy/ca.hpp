#pragma once
// The proxy's certificate authority and the leaf certificates it issues for
// the intercepted hosts, one per host, cached and reissued before expiry.
#include <utility>

#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "ghproxy/proxy.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace ferrowlight_ghproxy {

struct LeafCertificate {
  std::vector<uint8_t> key_der;  // PKCS#8
  std::string host;
  std::vector<std::vector<uint8_t>> chain;  // the leaf, then the CA
  std::time_t not_after = 0;
  std::shared_ptr<boost::asio::ssl::context> server_config;
};

class CertificateAuthority {
 public:
  CertificateAuthority(std::shared_ptr<EVP_PKEY> key, std::string cert_pem, std::vector<uint8_t> cert_der);

  const std::string& cert_pem() const { return cert_pem_; }
  const std::vector<uint8_t>& cert_der() const { return cert_der_; }

  // The leaf for `host` (any letter case), issued now when there is none or
  // it has a day or less to live. Throws ProxyError.
  std::shared_ptr<const LeafCertificate> leaf_for_host(std::string_view host);
  std::shared_ptr<const LeafCertificate> leaf_for_host_at(std::string_view host, std::time_t now);
  std::shared_ptr<const LeafCertificate> issue_leaf_certificate(const std::string& host, std::time_t now) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::vector<uint8_t> key_id_;
  std::string cert_pem_;
  std::vector<uint8_t> cert_der_;
  std::mutex leaves_lock_;
  std::unordered_map<std::string, std::shared_ptr<const LeafCertificate>> leaves_;
};

// The CA kept in a folder, read or made when it is first asked for: a proxy
// that has intercepted nothing has loaded no TLS library for it.
class CaKeeper {
 public:
  explicit CaKeeper(std::filesystem::path dir) : dir_(std::move(dir)) {}
  explicit CaKeeper(std::shared_ptr<CertificateAuthority> ready) : ca_(std::move(ready)) {}

  // Throws ProxyError; a failure is tried again at the next call.
  std::shared_ptr<CertificateAuthority> get();

 private:
  std::filesystem::path dir_;
  std::mutex mu_;
  std::shared_ptr<CertificateAuthority> ca_;
};

// Reads "ca.key" and "ca.pem" from `dir`, or makes a new CA there when either
// is missing. Throws ProxyError.
std::shared_ptr<CertificateAuthority> load_or_create_ca(const std::filesystem::path& dir);
// The CA kept in `dir`; none when either file is missing. Throws ProxyError.
std::shared_ptr<CertificateAuthority> load_ca(const std::filesystem::path& dir);
std::shared_ptr<CertificateAuthority> parse_ca(std::string_view key_pem, std::string_view cert_pem);
// A new CA: the key in PKCS#8 PEM and the authority.
std::pair<std::string, std::shared_ptr<CertificateAuthority>> generate_ca();

inline constexpr std::time_t ca_lifetime = 630720000;
inline constexpr std::time_t leaf_lifetime = 31536000;
inline constexpr std::time_t backdate = 3600;
inline constexpr std::time_t reissue_margin = 86400;

}  // namespace ferrowlight_ghproxy
