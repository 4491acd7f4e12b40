/*
 * Turns the daemon's identity and an optional relay URL into endpoint options, and formats
 * endpoint ids as the labels for its two kinds of peer.
 */
#include "p2p/daemon_endpoint.hpp"

#include <boost/url/parse.hpp>

#include "base/error.hpp"

namespace p2p {

EndpointOptions daemon_endpoint_options(const SecretKey& identity, const std::optional<std::string>& relay_url) {
  EndpointOptions o;
  o.secret = identity;
  o.alpns = {std::string(alpn_client), std::string(alpn_ssh)};
  o.idle_timeout = idle_deadline;
  o.keep_alive = keep_alive_interval;
  o.publish = true;
  if (relay_url) {
    // No URL skips the parse, but an empty string is parsed and fails.
    auto parsed = boost::urls::parse_absolute_uri(*relay_url);
    if (!parsed) throw base::Error({"relay url", parsed.error().message()});
    o.relay_urls.push_back(std::string(parsed->buffer()));
  }
  return o;
}

std::string peer_label(const EndpointId& id) { return endpoint_id_to_string(id); }

std::string ssh_peer_label(const EndpointId& id) {
  return endpoint_id_to_string(id) + " via " + std::string(transport_name);
}

}  // namespace p2p
