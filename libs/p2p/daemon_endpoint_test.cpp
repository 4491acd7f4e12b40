/*
 * Checks the option values the daemon's endpoint gets, how a relay URL is kept or refused, and the
 * text of both peer labels.
 */
#include "p2p/daemon_endpoint.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace p2p {
namespace {

TEST(DaemonEndpoint, OffersBothProtocolsWithTheDaemonsTimeouts) {
  const SecretKey secret = random_secret_key();
  auto o = daemon_endpoint_options(secret, std::nullopt);
  EXPECT_EQ(o.secret, secret);
  EXPECT_EQ(o.alpns, (std::vector<std::string>{"ferrowlight/0", "ferrowlight-ssh/0"}));
  EXPECT_EQ(o.idle_timeout, std::chrono::seconds(10));
  EXPECT_EQ(o.keep_alive, std::chrono::seconds(4));
  EXPECT_TRUE(o.relay_urls.empty());
  EXPECT_TRUE(o.publish);
}

TEST(DaemonEndpoint, RelayUrlIsKeptAndABadOneFailsUnderRelayUrl) {
  auto o = daemon_endpoint_options(random_secret_key(), std::string("https://relay.example.org/"));
  EXPECT_EQ(o.relay_urls, std::vector<std::string>{"https://relay.example.org/"});
  // An empty string, a text with no scheme and one whose scheme is empty must each throw; falling
  // through to ADD_FAILURE means the text was accepted.
  for (const char* bad : {"", "not a url", "://x"}) {
    try {
      daemon_endpoint_options(random_secret_key(), std::string(bad));
      ADD_FAILURE() << "accepted " << bad;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "relay url");
      // Two links: the context "relay url" and under it the URL parser's own message.
      EXPECT_EQ(e.chain().size(), 2u);
    }
  }
}

TEST(DaemonEndpoint, SshLabelNamesTheTransport) {
  EndpointId id{};
  id[0] = 0xab;
  EXPECT_EQ(ssh_peer_label(id), endpoint_id_to_string(id) + " via QUIC");
  EXPECT_EQ(peer_label(id), endpoint_id_to_string(id));
}

}  // namespace
}  // namespace p2p
