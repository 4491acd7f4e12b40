#pragma once
// The GitHub proxy: a CONNECT-only HTTP proxy on loopback that admits a
// session by its own credentials, intercepts GitHub's hosts with leaves of
// its own CA, injects the user's token and tunnels every other host unseen.
#include <utility>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"
#include "base/text.hpp"

namespace ferrowlight_ghproxy {

inline constexpr std::string_view log_target_name = "ferrowlight_ghproxy::proxy";

// The failures of the proxy package; what() is the display text.
class ProxyError : public base::Error {
 public:
  enum class Kind { Io, Certificate, Pem, Tls, Http, Upstream };

  static ProxyError io(std::string_view context, std::string_view error);
  static ProxyError io(std::string_view context, const boost::system::error_code& ec);
  static ProxyError certificate(std::string_view message);
  static ProxyError pem(std::string_view message);
  static ProxyError tls(std::string_view message);
  static ProxyError http(std::string_view message);
  static ProxyError upstream(std::string_view host, std::string_view message);

  Kind kind() const { return kind_; }

 private:
  ProxyError(Kind kind, std::string text) : base::Error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

// Where release assets are downloaded from; never intercepted.
inline constexpr std::string_view release_asset_host = "release-assets.githubusercontent.com";

using HostSet = std::unordered_set<std::string>;
HostSet intercepted_hosts();

// ---- request policy ---------------------------------------------------------

struct PolicyVerdict {
  std::optional<std::string> refusal;  // none: allowed
  static PolicyVerdict allowed() { return {}; }
  static PolicyVerdict refused(std::string reason) { return {std::move(reason)}; }
  bool is_allowed() const { return !refusal; }
};

// Lower-case names in order of first appearance, values in arrival order.
using HeaderMap = std::vector<std::pair<std::string, std::vector<std::string>>>;
HeaderMap header_map(const boost::beast::http::fields& fields);

struct PolicyRequest {
  const std::string& session;
  const std::vector<std::string>& profiles;
  const std::string& host;
  const std::string& method;
  const std::string& path;
  const HeaderMap& headers;
  const std::optional<std::string>& body;
  bool body_truncated;
};

class RequestPolicy {
 public:
  virtual ~RequestPolicy() = default;
  virtual PolicyVerdict check_connect(const std::string& session, const std::vector<std::string>& profiles,
                                      const std::string& host);
  virtual bool needs_body(const std::string& host, const std::string& method, const std::string& path) = 0;
  virtual boost::asio::awaitable<PolicyVerdict> decide(const PolicyRequest& request) = 0;
};

class AllowAll final : public RequestPolicy {
 public:
  PolicyVerdict check_connect(const std::string&, const std::vector<std::string>&, const std::string&) override {
    return PolicyVerdict::allowed();
  }
  bool needs_body(const std::string&, const std::string&, const std::string&) override { return false; }
  boost::asio::awaitable<PolicyVerdict> decide(const PolicyRequest&) override;
};

// Refuses everything with one reason: GitHub access whose policy could not
// be read must not fall open.
class RefuseAll final : public RequestPolicy {
 public:
  explicit RefuseAll(std::string reason) : reason_(std::move(reason)) {}
  PolicyVerdict check_connect(const std::string&, const std::vector<std::string>&, const std::string&) override {
    return PolicyVerdict::refused(reason_);
  }
  bool needs_body(const std::string&, const std::string&, const std::string&) override { return false; }
  boost::asio::awaitable<PolicyVerdict> decide(const PolicyRequest&) override;

 private:
  std::string reason_;
};

// ---- login requester --------------------------------------------------------

class LoginRequester {
 public:
  virtual ~LoginRequester() = default;
  // Resolves to the new token once the login for the session is over, or
  // to none when no token came of it.
  virtual boost::asio::awaitable<std::optional<std::string>> request_login(std::string user, std::string host) = 0;
};

// ---- configuration and running state ----------------------------------------

class CaKeeper;
class CertificateAuthority;
class ConnectionCounter;
struct ConnectionLimits;
struct UpstreamConfig;
class TokenSource;
struct ProxyHandle;

struct ProxyCredential {
  std::string password;
  std::vector<std::string> profiles;
  bool operator==(const ProxyCredential&) const = default;
};

struct ProxyConfig {
  std::vector<std::vector<uint8_t>> extra_roots;  // DER
  std::map<std::string, boost::asio::ip::tcp::endpoint> resolve_overrides;
  boost::asio::ip::tcp::endpoint listen;
  HostSet intercepted;
  std::shared_ptr<RequestPolicy> policy;
  std::shared_ptr<TokenSource> token_source;
  std::shared_ptr<CaKeeper> ca;
  std::shared_ptr<LoginRequester> login_requester;
  // How long an intercepted connection may take to complete its TLS hello.
  std::chrono::milliseconds tls_handshake_limit{30000};
  // Open connections in all and per session; none: from the descriptor
  // limit when the proxy starts.
  std::shared_ptr<const ConnectionLimits> connection_limits;

  static ProxyConfig make(std::shared_ptr<CertificateAuthority> ca, std::shared_ptr<TokenSource> tokens);
  static ProxyConfig make(std::shared_ptr<CaKeeper> ca, std::shared_ptr<TokenSource> tokens);
  void set_policy(std::shared_ptr<RequestPolicy> p) { policy = std::move(p); }
  void set_login_requester(std::shared_ptr<LoginRequester> r) { login_requester = std::move(r); }
};

class GithubProxy {
 public:
  boost::asio::ip::tcp::endpoint addr;
  HostSet intercepted;
  std::shared_ptr<RequestPolicy> policy;
  std::shared_ptr<TokenSource> token_source;
  std::shared_ptr<CaKeeper> ca;
  std::shared_ptr<const UpstreamConfig> upstream_config;
  std::shared_ptr<LoginRequester> login_requester;
  std::chrono::milliseconds tls_handshake_limit{30000};
  std::shared_ptr<ConnectionCounter> connections;
  int listener_fd = -1;

  // Credentials, one entry per living session ("s{id}").
  std::string register_session(const std::string& user, std::vector<std::string> profiles);
  bool remove_credentials(const std::string& user);
  std::vector<std::pair<std::string, ProxyCredential>> credential_entries() const;
  std::optional<std::string> authenticate_proxy_request(const boost::beast::http::fields& headers) const;
  std::optional<std::vector<std::string>> session_profiles(const std::string& user) const;
  void restore_credentials(std::vector<std::pair<std::string, ProxyCredential>> entries);

 private:
  mutable std::mutex credentials_lock_;
  std::unordered_map<std::string, ProxyCredential> credentials_;
};

// Starts serving on `listener` (bound and listening). Throws ProxyError.
ProxyHandle start_proxy(boost::asio::ip::tcp::acceptor listener, ProxyConfig config,
                        std::vector<std::pair<std::string, ProxyCredential>> restore);

// ---- helpers shared by the proxy's parts --------------------------------------

// Visible ASCII (0x20-0x7E) or tab only.
bool is_header_text(std::string_view v);
// A path with every query value replaced, for log lines: pre-signed links
// and tokens in queries are credentials.
std::string redact_query(std::string_view path);

}  // namespace ferrowlight_ghproxy
