#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ghproxy/ca.hpp"
#include "ghproxy/proxy.hpp"
#include "ghproxy/upstream.hpp"

namespace ferrowlight_ghproxy {
namespace {

// A root that does not read fails when the proxy starts; the context is
// built once, by whichever thread asks first.
TEST(UpstreamTls, ABadRootFailsAtOnceAndTheContextIsBuiltOnce) {
  EXPECT_THROW(upstream_tls_config({{0x30, 0x03, 0x01}}, {}), ProxyError);

  auto ca = generate_ca().second;
  auto config = upstream_tls_config({ca->cert_der()}, {});
  std::vector<boost::asio::ssl::context*> seen(4);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&] { s = &config->tls(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
}  // namespace ferrowlight_ghproxy
