// What merged control mode checks before and during the SSH login to a
// machine: the host key pinned to the dialled id, and the refusals that
// come before any network work. Keys come from OpenSSH's ssh-keygen.
#include "cc/merged_ssh.hpp"

#include <future>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/error.hpp"
#include "cc/merged.hpp"
#include "ssh/test_shell.hpp"
#include "ssh/wire.hpp"

namespace zezozuzizovu {
namespace {

namespace asio = boost::asio;
using ssh::testing::scratch_dir;
using ssh::testing::sh;
using ssh::testing::slurp;

// Takes the second field of "type base64 comment". In "ssh-ed25519 AAAA t" the spaces are at 11
// and 16, so 4 characters are taken from 12. A failed decode is reported and gives an empty blob.
ssh::Bytes public_blob(const std::filesystem::path& key) {
  const std::string line = slurp(key.string() + ".pub");
  const size_t sp = line.find(' ');
  auto blob = ssh::base64_decode(line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1));
  EXPECT_TRUE(blob.has_value()) << line;
  return blob.value_or(ssh::Bytes{});
}

// The passphrase comes in `args` and the input is /dev/null, so ssh-keygen cannot wait for an
// answer. A failure is reported but the path is still returned.
std::filesystem::path keygen(const std::filesystem::path& dir, const std::string& name, const std::string& args) {
  const auto path = dir / name;
  const auto r = sh("ssh-keygen -q " + args + " -C t -f " + path.string() + " </dev/null");
  EXPECT_EQ(r.status, 0) << r.out;
  return path;
}

TEST(MergedSsh, the_host_key_must_be_the_dialled_endpoints_ed25519_key) {
  const auto dir = scratch_dir("fl-merged-hostkey-");
  const ssh::Bytes daemon = public_blob(keygen(dir, "daemon", "-t ed25519 -N ''"));
  const ssh::Bytes other = public_blob(keygen(dir, "other", "-t ed25519 -N ''"));
  const ssh::Bytes ecdsa = public_blob(keygen(dir, "ecdsa", "-t ecdsa -N ''"));
  // Guards the `end() - 32` below against a shorter blob.
  ASSERT_GE(daemon.size(), 32u);
  p2p::EndpointId dialled{};
  // The raw key is the last string of the blob, so its final 32 bytes are the endpoint id.
  std::copy(daemon.end() - 32, daemon.end(), dialled.begin());
  EXPECT_TRUE(verify_backend_host_key(daemon, dialled));
  EXPECT_FALSE(verify_backend_host_key(other, dialled));
  EXPECT_FALSE(verify_backend_host_key(ecdsa, dialled));
  // Type and key still match here; only the check for leftover bytes can refuse it.
  ssh::Bytes longer = daemon;
  longer.push_back(0);
  EXPECT_FALSE(verify_backend_host_key(longer, dialled));
  std::filesystem::remove_all(dir);
}

TEST(MergedSsh, a_bad_endpoint_id_or_an_encrypted_key_fails_before_dialling) {
  const auto dir = scratch_dir("fl-merged-refuse-");
  const auto locked = keygen(dir, "locked", "-t ed25519 -N secret");
  // A well-formed id, so the second case gets past the id check and on to the key.
  const std::string good_id = p2p::endpoint_id_to_string(p2p::public_key_of(p2p::random_secret_key()));
  struct {
    std::string host_name;
    std::string error_prefix;
  } cases[] = {
      {std::string(64, 'z'), "m.ferrowlight: bad endpoint id: "},
      {good_id, "loading " + locked.string() + ": "},
  };
  asio::io_context io;
  p2p::EndpointOptions options;
  options.secret = p2p::random_secret_key();
  p2p::Endpoint endpoint = p2p::Endpoint::bind(io.get_executor(), options);
  for (const auto& c : cases) {
    // No `cert.pub` is ever made: reading it would fail with another prefix, so the expected one
    // also shows that the key is refused before the certificate is looked at.
    ssh::EnrolledMachine m{"m.ferrowlight", c.host_name, "cc", locked, dir / "cert.pub"};
    auto attempt = [&]() -> asio::awaitable<void> { co_await connect_backend(m, endpoint); };
    auto done = asio::co_spawn(io, attempt(), asio::use_future);
    // The endpoint keeps the runtime busy: run it only until the answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      // A context that has stopped returns from `run_for` at once until it is restarted, so each
      // 20 ms slice begins with this.
      io.restart();
      io.run_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.host_name;
    try {
      done.get();
      ADD_FAILURE() << "connected with " << c.host_name;
    } catch (const base::Error& e) {
      EXPECT_TRUE(e.one_line().starts_with(c.error_prefix)) << e.one_line();
    }
  }
  std::filesystem::remove_all(dir);
}

// A suffix is dropped from the machine's name, not from the value asked for: "alpha" finds
// "alpha.ferrowlight", but "beta.ferrowlight" does not find "beta". Case counts, as "ALPHA" shows.
TEST(MergedSsh, host_values_match_the_name_or_the_name_without_its_suffix) {
  const std::vector<std::string> machines{"alpha.ferrowlight", "beta"};
  // `kept[i]` is the expected answer for `machines[i]`, given the whole list of hosts.
  struct {
    std::vector<std::string> hosts;
    std::vector<bool> kept;
  } cases[] = {
      {{"alpha"}, {true, false}},
      {{"beta"}, {false, true}},
      {{"beta.ferrowlight"}, {false, false}},
      {{"alpha.ferrowlight", "beta"}, {true, true}},
      {{"ALPHA"}, {false, false}},
  };
  for (const auto& c : cases)
    for (size_t i = 0; i < machines.size(); ++i)
      EXPECT_EQ(machine_name_matches(c.hosts, machines[i]), c.kept[i]) << c.hosts[0] << " " << machines[i];
}

}  // namespace
}  // namespace zezozuzizovu
