/*
 * Checks the two pure helpers without starting a proxy: the rewriting of CA paths for host
 * sessions and the building of the start settings, each compared with literal values.
 */
#include "daemon/github.hpp"
#include "daemon/handoff.hpp"
#include "session/proxy_setup.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

namespace zezozuzizovu {
namespace {

TEST(DaemonGithub, AHostSessionFindsTheCaFilesInTheHostDirectoryAndKeepsTheRest) {
  SessionProxyEnv env;
  // Two values lie under the mount and must change. The proxy URL and token do not start with the
  // prefix, and ODD shares the prefix without a slash after it, so these three must come back as
  // they went in, in the same order.
  env.env = {{"https_proxy", "http://s1:pw@127.0.0.1:9"},
             {"SSL_CERT_FILE", "/etc/ferrowlight/ca-bundle.crt"},
             {"NODE_EXTRA_CA_CERTS", "/etc/ferrowlight/ferrowlight-ca.pem"},
             {"GH_TOKEN", "ferrowlight-proxy"},
             {"ODD", "/etc/ferrowlightx/ca-bundle.crt"}};
  env.ca_mount = {"/h/sandbox/etc/ferrowlight", "/etc/ferrowlight", ferrowlight_sandbox::MountKind::Ro, std::nullopt, std::nullopt};
  SessionProxyEnv host = host_session_proxy_env(env, "/h/sandbox/etc/ferrowlight");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"https_proxy", "http://s1:pw@127.0.0.1:9"},
      {"SSL_CERT_FILE", "/h/sandbox/etc/ferrowlight/ca-bundle.crt"},
      {"NODE_EXTRA_CA_CERTS", "/h/sandbox/etc/ferrowlight/ferrowlight-ca.pem"},
      {"GH_TOKEN", "ferrowlight-proxy"},
      {"ODD", "/etc/ferrowlightx/ca-bundle.crt"}};
  EXPECT_EQ(host.env, want);
}

TEST(DaemonGithub, TheStartTakesTheCarriedProxyAndThePolicyModuleOnlyWithAPolicy) {
  StateHome home;
  home.home = "/h";
  CarriedProxy carried;
  // A duplicate of standard input gives the owner a real descriptor to hold; its number is noted
  // before the move empties `carried`.
  carried.listener_fd.reset(::dup(0));
  const int fd = carried.listener_fd.get();
  carried.passwords = {{"s1", "pw"}};
  carried.profiles = {{"s1", {"ci"}}};
  GithubStart with = daemon_github_start(home, std::filesystem::path("p.cedar"), std::filesystem::path("m.wasm"),
                                         std::move(carried));
  EXPECT_EQ(with.sandbox_state, "/h/sandbox");
  EXPECT_EQ(with.policy_module, std::filesystem::path("m.wasm"));
  ASSERT_TRUE(with.handoff);
  // The same number must arrive, still open and not duplicated. The result holds it without owning
  // it, so the test closes it itself.
  EXPECT_EQ(with.handoff->listener_fd, fd);
  EXPECT_EQ(with.handoff->passwords, (std::vector<std::pair<std::string, std::string>>{{"s1", "pw"}}));
  ::close(fd);
  // A module given without a policy is dropped.
  GithubStart without = daemon_github_start(home, std::nullopt, std::filesystem::path("m.wasm"), std::nullopt);
  EXPECT_FALSE(without.policy_module);
  EXPECT_FALSE(without.handoff);
}

}  // namespace
}  // namespace zezozuzizovu
