// Reading enrolled machines back from a client's ~/.ssh.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "ssh/machines.hpp"
#include "ssh/test_shell.hpp"

namespace zezozuzizovu::ssh {
namespace {

namespace fs = std::filesystem;

// Points HOME at a scratch folder for each test, because the code under test finds its files
// through that variable. It belongs to the whole process, so TearDown has to put it back.
class MachinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testing::scratch_dir("fl-machines-");
    fs::create_directories(home_ / ".ssh/ferrowlight");
    const char* h = std::getenv("HOME");
    // nullopt keeps an unset HOME apart from an empty one, so that TearDown can unset it again.
    old_home_ = h ? std::optional<std::string>(h) : std::nullopt;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
    fs::remove_all(home_);
  }
  // Takes a path relative to the scratch home and creates its parent folders first, as ofstream
  // would not.
  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((home_ / rel).parent_path());
    std::ofstream(home_ / rel) << text;
  }

  fs::path home_;
  std::optional<std::string> old_home_;
};

// b is written before a, so the expected order comes from sorting and not from creation. The
// folder named config and the entry without one must both be left out.
TEST_F(MachinesTest, machine_configs_in_path_order_then_the_top_level_one) {
  write(".ssh/ferrowlight/b/config", "");
  write(".ssh/ferrowlight/a/config", "");
  write(".ssh/ferrowlight/config", "");
  fs::create_directories(home_ / ".ssh/ferrowlight/c/config");  // a folder, not a file
  fs::create_directories(home_ / ".ssh/ferrowlight/d");
  const fs::path d = home_ / ".ssh/ferrowlight";
  EXPECT_EQ(list_enrolled_machines(), (std::vector<fs::path>{d / "a/config", d / "b/config", d / "config"}));
}

// Of four stanzas two survive: the relay one fails on the length of its host name, and nocert has
// no certificate. The User line before the first host belongs to no stanza, so the first machine
// keeps the default user.
TEST_F(MachinesTest, only_daemon_stanzas_with_a_certificate_are_returned) {
  const std::string id(64, 'f');
  // The first stanza mixes key case, quotes, an equals sign and a CRLF ending, none of which may
  // reach the parsed values.
  write("m.conf",
        "# comment\nUser ignored\n"
        "host one.ferrowlight\n  HOSTNAME \"" + id + "\"\n  CertificateFile ~/c1.pub\n  IdentityFile=~/k1\r\n"
        "Host one.relay.ferrowlight\n  HostName relay.example\n  CertificateFile ~/c1.pub\n"
        "Host nocert\n  HostName " + id + "\n"
        "Host two\n  HostName " + id + "\n  User = admin\n  CertificateFile /abs/c2.pub\n");
  auto ms = read_machine_config(home_ / "m.conf");
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].name, "one.ferrowlight");
  EXPECT_EQ(ms[0].host_name, id);
  EXPECT_EQ(ms[0].user, "cc");
  EXPECT_EQ(ms[0].certificate_file, home_ / "c1.pub");
  EXPECT_EQ(ms[0].identity_file, home_ / "k1");
  EXPECT_EQ(ms[1].name, "two");
  EXPECT_EQ(ms[1].user, "= admin");  // only one separator is taken off
  EXPECT_EQ(ms[1].certificate_file, "/abs/c2.pub");
  try {
    read_machine_config(home_ / "missing");
    // Reached only if the missing file raised no error.
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "reading " + (home_ / "missing").string());
  }
}

TEST_F(MachinesTest, tilde_needs_home) {
  EXPECT_EQ(expand_tilde("~/x/y"), home_ / "x/y");
  EXPECT_EQ(expand_tilde("/abs"), "/abs");
  ::unsetenv("HOME");
  EXPECT_EQ(expand_tilde("~/x"), "~/x");
}

// Real keys from ssh-keygen are used, so the comparison of key fields runs on genuine public key
// and certificate blobs.
TEST_F(MachinesTest, the_private_key_beside_the_matching_public_key_is_found) {
  auto keygen = [&](const std::string& name) {
    // Input comes from /dev/null so that a prompt cannot leave the test waiting on a terminal.
    return std::system(("ssh-keygen -q -t ed25519 -N '' -f " + (home_ / ".ssh" / name).string() + " </dev/null").c_str());
  };
  ASSERT_EQ(keygen("other"), 0);
  ASSERT_EQ(keygen("mine"), 0);
  ASSERT_EQ(keygen("ca"), 0);
  // Signing mine.pub makes ssh-keygen write mine-cert.pub beside it, the certificate used below.
  ASSERT_EQ(std::system(("ssh-keygen -q -s " + (home_ / ".ssh/ca").string() + " -I x -n p " +
                         (home_ / ".ssh/mine.pub").string())
                            .c_str()),
            0);
  EnrolledMachine m;
  m.certificate_file = home_ / ".ssh/mine-cert.pub";
  // A configured identity file that does not exist sends the lookup to the search of ~/.ssh.
  m.identity_file = home_ / "absent";
  EXPECT_EQ(find_matching_key(m), home_ / ".ssh/mine");
  fs::remove(home_ / ".ssh/mine");  // a public key without its private key does not count
  EXPECT_THROW(find_matching_key(m), base::Error);
  // This key does not match the certificate, yet it is returned: an identity file that exists is
  // taken without a comparison.
  m.identity_file = home_ / ".ssh/other";
  EXPECT_EQ(find_matching_key(m), home_ / ".ssh/other");
}

// A dollar sign alone does not call for quotes, but it is escaped once something else in the word
// does, as the say "$x" case shows.
TEST(QuoteArg, quoted_only_when_needed_and_line_breaks_escaped) {
  struct {
    const char* word;
    const char* quoted;
  } cases[] = {
      {"3", "3"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"$HOME", "$HOME"},
      {"it's", "\"it's\""},
      {"a\\b", "\"a\\\\b\""},
      {"say \"$x\" `y`", "\"say \\\"\\$x\\\" \\`y\\`\""},
      {"a\nkill-server", "\"a\\nkill-server\""},
      {"a\tb", "\"a\\tb\""},
      // Other controls stay inside the quotes: they end no line.
      {"a\x1b[A", "\"a\x1b[A\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_arg(c.word), c.quoted) << c.word;
  EXPECT_THROW(quote_arg("a\rkill-server"), base::Error);
}

}  // namespace
}  // namespace zezozuzizovu::ssh
