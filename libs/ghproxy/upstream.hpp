#pragma once
// The proxy's outgoing side: the TLS settings every connection of the proxy
// uses, the built-in trust anchors, the connector and upstream TLS.
#include <utility>

#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

typedef struct ssl_ctx_st SSL_CTX;

namespace ferrowlight_ghproxy {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct UpstreamConfig {
  std::map<std::string, boost::asio::ip::tcp::endpoint> resolve_overrides;
  std::vector<std::vector<uint8_t>> extra_roots;  // DER, each read once already

  // The context of every upstream connection. Its trust roots take tens of
  // milliseconds to read, so it is built when the first connection asks for
  // it: a proxy that never goes upstream never reads them.
  // Throws ProxyError::Tls, and the next call tries again.
  boost::asio::ssl::context& tls() const;

 private:
  mutable std::once_flag built_;
  mutable std::unique_ptr<boost::asio::ssl::context> tls_;
};

// Makes sure the TLS library is initialised; idempotent, never fails.
void install_crypto_provider();
// The versions, suites, groups and signature schemes of every TLS context
// the proxy builds, client and server alike.
void apply_crypto_provider(SSL_CTX* ctx);

// Throws ProxyError::Tls when an extra root does not parse. The TLS
// context is not built yet: see UpstreamConfig::tls.
std::shared_ptr<const UpstreamConfig> upstream_tls_config(const std::vector<std::vector<uint8_t>>& extra_roots,
                                                           std::map<std::string, boost::asio::ip::tcp::endpoint> overrides);

// A TCP connection to host:port within 20 s. Throws ProxyError::Upstream.
boost::asio::awaitable<boost::asio::ip::tcp::socket> connect_upstream(std::shared_ptr<const UpstreamConfig> config,
                                                                      std::string host, uint16_t port);
// A new TLS connection to host:443 with the host's name checked.
// Throws ProxyError::Upstream.
boost::asio::awaitable<std::unique_ptr<TlsStream>> open_upstream(std::shared_ptr<const UpstreamConfig> config,
                                                                 std::string host);

// Why `host` is no valid TLS server name, or empty when it is one.
std::string server_name_problem(const std::string& host);

}  // namespace ferrowlight_ghproxy
