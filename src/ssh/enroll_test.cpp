// The enrolment texts, and what bash and OpenSSH's ssh make of them on a
// client with a scratch HOME.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "p2p/endpoint.hpp"
#include "proto/records.hpp"
#include "proto/ticket.hpp"
#include "ssh/ca.hpp"
#include "ssh/test_shell.hpp"
#include "ssh/enroll.hpp"
#include "ssh/machines.hpp"

namespace zezozuzizovu::ssh {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::Ran;
using testing::sh;
using testing::slurp;

// Has the length of an endpoint id but needn't be a real key, since the stanza tests only compare
// text.
const std::string endpoint(64, 'e');

// The two UTF-8 bytes of "ö" are each dropped, so "Jörg!" becomes "jrg". An empty host and an
// empty first label both fall back to "host".
TEST(MachineName, first_label_lower_case_and_only_plain_characters) {
  struct {
    const char* host;
    const char* name;
  } cases[] = {
      {"Build-Box.example.org", "build-box"}, {"my host_1", "myhost_1"}, {".hidden", "host"},
      {"", "host"},                           {"Jörg!", "jrg"},          {"a;b$c", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(machine_name(c.host), c.name) << c.host;
}

// An absent host in the table means that no relay is expected. The word "none" is matched in lower
// case only, so "None" is a host name like others.
TEST(Relay, user_part_dropped_port_only_when_all_digits_and_unsafe_names_refused) {
  struct {
    std::optional<std::string> text;
    std::optional<std::string> host;
    std::optional<std::string> port;
  } cases[] = {
      {"me@relay.example:2222", "relay.example", "2222"},
      {"relay.example", "relay.example", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"none", std::nullopt, std::nullopt},
      {"None", "None", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_relay(c.text);
    // Presence is compared first, and the fields are read only when both sides have a value.
    EXPECT_EQ(r.has_value(), c.host.has_value()) << c.text.value_or("(absent)");
    if (r && c.host) {
      EXPECT_EQ(r->host, *c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
  // Taken whole as the host, which then holds a ':' and is refused.
  for (std::string bad : {"relay:", "relay:22x", "relay;touch x", "$(id)@relay", "re lay", "relay\n"})
    EXPECT_THROW(parse_relay(bad), base::Error) << bad;
}

TEST(Stanza, without_relay_dials_through_the_running_program) {
  // The whole stanza is compared, since ssh gives each option to the nearest Host line above it
  // and a moved line could change its meaning. The %h must reach the file untouched for ssh to
  // fill in.
  EXPECT_EQ(ssh_config_block("box", endpoint, std::nullopt, "dunecell"),
            "Host box.ferrowlight\n  HostName " + endpoint +
                "\n  User cc\n"
                "  # no relay: the local `dunecell` binary dials the daemon over QUIC\n"
                "  ProxyCommand dunecell ssh-proxy %h\n"
                "  CertificateFile ~/.ssh/ferrowlight/box/cert.pub\n"
                "  UserKnownHostsFile ~/.ssh/ferrowlight/box/known_hosts\n"
                "  RequestTTY yes\n");
}

TEST(Stanza, with_relay_jumps_through_it_on_port_22_by_default) {
  // The program name passed here must not show up in the result: with a relay ssh connects through
  // ProxyJump, and there is no ProxyCommand to run it.
  const std::string s = ssh_config_block("box", endpoint, parse_relay("relay.example"), "ferrowlight");
  EXPECT_EQ(s, "Host box.ferrowlight\n  HostName " + endpoint +
                   "\n  User cc\n"
                   "  ProxyJump cc@box.relay.ferrowlight\n"
                   "  CertificateFile ~/.ssh/ferrowlight/box/cert.pub\n"
                   "  UserKnownHostsFile ~/.ssh/ferrowlight/box/known_hosts\n"
                   "  RequestTTY yes\n"
                   "Host box.relay.ferrowlight\n  HostName relay.example\n  Port 22\n  User cc\n"
                   "  CertificateFile ~/.ssh/ferrowlight/box/cert.pub\n"
                   "  UserKnownHostsFile ~/.ssh/ferrowlight/box/known_hosts\n");
}

TEST(ScpCommand, carries_a_ticket_without_addresses) {
  ferrowlight_proto::ConnectTicket t;
  // A random key makes the ticket text differ in each run, so the expected command is built from a
  // stripped copy of the ticket instead of a literal.
  t.address.id = p2p::public_key_of(p2p::random_secret_key());
  // Both kinds of address are filled in; with either left empty, the test couldn't tell whether it
  // had been cleared.
  t.address.relay_urls = {"https://relay.example/"};
  t.address.direct_addresses = {base::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 4242)};
  t.token = {1, 2, 3, 4};
  t.expires = 1'900'000'000;
  auto scp = scp_enroll_command(ferrowlight_proto::ticket_to_string(t), "me@relay.example:2222", "Box.lan");
  auto bare = t;
  bare.address.relay_urls.clear();
  bare.address.direct_addresses.clear();
  EXPECT_EQ(scp.command, "mkdir -p ~/.ssh/ferrowlight && scp -r -P 2222 enroll@relay.example:" +
                             ferrowlight_proto::ticket_to_string(bare) + " ~/.ssh/ferrowlight/box");
  EXPECT_EQ(scp.machine, "box");
  EXPECT_EQ(scp.expires, t.expires);
  // Cuts the ticket out between the first ':', which follows the relay's host, and the last space,
  // which precedes the target directory. Parsing it again shows that it survives as a remote path
  // with its token and expiry intact.
  EXPECT_EQ(ferrowlight_proto::parse_ticket(scp.command.substr(scp.command.find(':') + 1,
                                                               scp.command.rfind(' ') - scp.command.find(':') - 1)),
            bare);
  auto no_port = scp_enroll_command(ferrowlight_proto::ticket_to_string(t), "relay.example", "box");
  // Without a port the -P option is left out entirely, so the port is the client's own choice.
  EXPECT_THAT(no_port.command, HasSubstr("scp -r enroll@relay.example:"));
  try {
    scp_enroll_command("garbage", "relay.example", "box");
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.message().starts_with("parsing ticket: ")) << e.message();
  }
}

// Gives each test a scratch home with a user key and an authority, so the scripts can be run for
// real without touching the home of whoever runs the tests.
class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testing::scratch_dir("fl-enroll-");
    p2p::SecretKey seed{};
    seed[3] = 3;
    IdentitySecret secret(seed);
    // The host name tries to break out of the script in two ways: a newline, which would end a
    // comment line, and backticks, which the shell would run wherever it expands text.
    ca_ = std::make_unique<SshCa>(build_ssh_ca(secret, "Box.lan\n`touch pwned`", "dunecell"));
    fs::create_directories(home_ / ".ssh");
    sh("ssh-keygen -q -t ed25519 -N '' -C me@laptop -f " + (home_ / ".ssh/k").string() + " </dev/null");
  }
  void TearDown() override { fs::remove_all(home_); }

  // The relay decides which form of stanza the certificate's ssh_config holds; the rest is the
  // same for all tests.
  IssuedCert issue(const std::optional<std::string>& relay) {
    return issue_user_cert(*ca_, slurp(home_ / ".ssh/k.pub"), "laptop", false, 7, relay);
  }
  Ran run_script(const std::string& script) {
    std::ofstream(home_ / "enrol.sh") << script;
    // Changing into the home first means that a command slipping out of the script would leave its
    // file pwned there, where the test looks for it. HOME is set for bash alone and the test
    // process keeps its own.
    return sh("cd " + home_.string() + " && HOME=" + home_.string() + " bash " + (home_ / "enrol.sh").string());
  }

  // ssh -G of the client's ~/.ssh/config. ssh takes "~" from the password
  // database, not HOME, so the top-level file is read with the scratch
  // HOME written out.
  Ran ssh_view(const std::string& host) {
    // The sed expression uses '#' as delimiter because the paths contain slashes. Only the
    // top-level file is rewritten, which makes its Include path absolute; the included stanza
    // stays as the script wrote it.
    sh("sed 's#~/#" + home_.string() + "/#g' " + (home_ / ".ssh/config").string() + " > " + (home_ / "cfg").string());
    // With -G ssh prints the options it would use for the host and exits without connecting, so no
    // daemon or relay is needed.
    return sh("ssh -G -F " + (home_ / "cfg").string() + " " + host);
  }

  fs::path home_;
  std::unique_ptr<SshCa> ca_;
};

TEST_F(ScriptTest, bash_writes_a_config_ssh_accepts_with_the_proxy_command) {
  IssuedCert c = issue(std::nullopt);
  const std::string script = enrollment_script(c, false);
  // The newline is gone from the host name while the backticks remain, which is harmless only
  // because this line is a shell comment.
  EXPECT_THAT(script, HasSubstr("# ferrowlight SSH enrollment for laptop (Box.lan`touch pwned`) \u2014 ReadWrite, serial " +
                                std::to_string(c.serial)));
  EXPECT_THAT(script, HasSubstr("/config <<'EOF'\n" + c.ssh_config + "EOF\n"));
  auto r = run_script(script);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(home_ / "pwned"));
  // The directory is "box", the first label of the host name in lower case; what follows the dot,
  // backticks included, doesn't reach the path.
  const fs::path dir = home_ / ".ssh/ferrowlight/box";
  EXPECT_EQ(slurp(dir / "cert.pub"), c.certificate + "\n");
  EXPECT_EQ(slurp(dir / "known_hosts"), c.known_hosts + "\n");
  // There was no config before, so the script created it with the Include line, and its next step
  // found the line and added nothing.
  EXPECT_EQ(slurp(home_ / ".ssh/config"), std::string(include_line) + "\n");
  auto g = ssh_view("box.ferrowlight");
  ASSERT_EQ(g.status, 0) << g.out;
  // ssh -G prints option names in lower case. The newlines on both sides make this match a whole
  // line rather than part of another option.
  EXPECT_THAT(g.out, HasSubstr("\nproxycommand dunecell ssh-proxy %h\n"));
  EXPECT_THAT(g.out, HasSubstr("\nhostname " + ca_->endpoint_id + "\n"));
  EXPECT_THAT(g.out, HasSubstr("\nuser cc\n"));
  EXPECT_THAT(g.out, HasSubstr("/.ssh/ferrowlight/box/cert.pub\n"));
  EXPECT_THAT(g.out, HasSubstr("/.ssh/ferrowlight/box/known_hosts\n"));
  // The reader of enrolled machines finds the same machine back.
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home_.c_str(), 1);
  // Takes no path, so the scratch home has to be put into the environment of this process for the
  // call to find the machine.
  auto paths = list_enrolled_machines();
  ASSERT_EQ(paths.size(), 1u);
  auto machines = read_machine_config(paths[0]);
  ASSERT_EQ(machines.size(), 1u);
  EXPECT_EQ(machines[0].name, "box.ferrowlight");
  EXPECT_EQ(machines[0].host_name, ca_->endpoint_id);
  // The key is found from the certificate: k is the one whose public half was signed in issue().
  EXPECT_EQ(find_matching_key(machines[0]), home_ / ".ssh/k");
  ::setenv("HOME", old_home.c_str(), 1);
}

// The Include has to come first: placed after "Host other" it would belong to that section and
// apply to that host only.
TEST_F(ScriptTest, an_existing_config_gets_the_include_on_top_and_an_empty_one_gets_it_too) {
  // The two contents take different branches of the script: the empty file is filled by echo, the
  // other gets the line from sed.
  for (std::string before : {"", "Host other\n  User x\n"}) {
    // Opening for output truncates, so the second round doesn't start from what the first one
    // left.
    std::ofstream(home_ / ".ssh/config") << before;
    auto r = run_script(enrollment_script(issue("relay.example:2200"), false));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(slurp(home_ / ".ssh/config"), std::string(include_line) + "\n" + before) << "before: " << before;
    // Run twice: the line is not added again.
    ASSERT_EQ(run_script(enrollment_script(issue("relay.example:2200"), false)).status, 0);
    // The second run carries a freshly issued certificate, yet the top-level config must be
    // identical, old contents included.
    EXPECT_EQ(slurp(home_ / ".ssh/config"), std::string(include_line) + "\n" + before);
  }
  // Run after the loop, so the config holds the Include and the older Host section together. The
  // alias is resolved through the included file, where the port from the relay setting must have
  // arrived.
  auto g = ssh_view("box.relay.ferrowlight");
  EXPECT_THAT(g.out, HasSubstr("hostname relay.example"));
  EXPECT_THAT(g.out, HasSubstr("port 2200"));
}

TEST_F(ScriptTest, json_form_has_its_keys_in_lexical_order) {
  IssuedCert c = issue(std::nullopt);
  const std::string text = enrollment_script(c, true);
  ASSERT_TRUE(text.ends_with("}\n"));
  // ordered_json keeps the keys in the order of the text; the plain json type would sort them
  // while parsing and hide a wrong order.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"certificate", "endpoint_id", "expires_unix", "hostname", "key_id",
                                            "known_hosts", "role", "serial", "ssh_config"}));
  EXPECT_EQ(j["certificate"], c.certificate);
  EXPECT_EQ(j["serial"], c.serial);
  EXPECT_EQ(j["role"], "ReadWrite");
  // Pins the layout as well: one key to a line, indented by two spaces.
  EXPECT_THAT(text, HasSubstr("\n  \"certificate\": "));
}

}  // namespace
}  // namespace zezozuzizovu::ssh
