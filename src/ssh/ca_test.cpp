// The authority against OpenSSH's own ssh-keygen: it reads what we sign,
// and what it signs (with another authority, as a host certificate, out of
// date) we refuse with the right reason.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "proto/access_level.hpp"
#include "proto/records.hpp"
#include "ssh/ca.hpp"
#include "ssh/test_shell.hpp"

namespace zezozuzizovu::ssh {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testing::Ran;
using testing::sh;
using testing::slurp;

// The default mode is owner-only because ssh-keygen refuses a private key file that group or
// others can read, and the tests hand it such files. The temporary stream closes at the end of its
// statement, so the text is on disk before the next command opens the file.
void spit(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(p) << text;
  fs::permissions(p, mode);
}

// The wire blob of a certificate file's text.
Bytes cert_blob(const std::string& text) {
  // A certificate file is one line, type, base64 and comment; only the second word is decoded, so
  // the comment and the newline don't matter.
  std::istringstream words(text);
  std::string type, b64;
  words >> type >> b64;
  auto blob = base64_decode(b64);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and can't be used here. After
  // a failure the caller goes on with an empty blob.
  EXPECT_TRUE(blob) << text;
  return blob.value_or(Bytes{});
}

class CaTest : public ::testing::Test {
 protected:
  // Leaves three key files behind: user, whose public half gets certified, ourca, the private key
  // of ca_, and otherca, an unrelated authority. A failed ASSERT here keeps the test body from
  // running, so the tests rely on the files being there.
  void SetUp() override {
    dir_ = testing::scratch_dir("fl-ca-");
    base::SecretKey seed{};
    // A fixed seed (1, 8, 15 and so on) gives the same authority key in each run; only the
    // ssh-keygen keys differ.
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(i * 7 + 1);
    IdentitySecret secret(seed);
    ca_ = std::make_unique<SshCa>(build_ssh_ca(secret, "Build-Box.example.org", "dunecell"));
    ASSERT_EQ(sh(keygen("-t ed25519 -N '' -C me@laptop -f " + (dir_ / "user").string())).status, 0);
    // The authority key as a file, so ssh-keygen can sign with it too.
    spit(dir_ / "ourca", ca_private_key_text(*ca_));
    ASSERT_EQ(sh(keygen("-t ed25519 -N '' -f " + (dir_ / "otherca").string())).status, 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The arguments pass through a shell, which is why an empty passphrase is written as ''. With
  // stdin at /dev/null, a question such as whether to overwrite a file ends in an error instead of
  // a hanging test.
  static std::string keygen(const std::string& args) { return "ssh-keygen -q " + args + " </dev/null"; }

  // Signs user.pub with ssh-keygen and returns the certificate's blob.
  Bytes keygen_cert(const std::string& ca, const std::string& args) {
    // ssh-keygen derives the output name from user.pub. Removing the previous result first means a
    // failed signing can't hand back the certificate of an earlier case.
    fs::remove(dir_ / "user-cert.pub");
    auto r = sh(keygen("-s " + (dir_ / ca).string() + " " + args + " " + (dir_ / "user.pub").string()));
    EXPECT_EQ(r.status, 0) << r.out;
    return cert_blob(slurp(dir_ / "user-cert.pub"));
  }

  // Turns the outcome into text, so a table can compare refusals and acceptance alike. Only
  // base::Error is caught; an exception of another type escapes and fails the test.
  std::string refusal(const Bytes& blob) {
    try {
      verify_user_cert(*ca_, blob);
    } catch (const base::Error& e) {
      return e.one_line();
    }
    return "accepted";
  }

  fs::path dir_;
  std::unique_ptr<SshCa> ca_;
};

TEST_F(CaTest, ssh_keygen_reads_our_certificate_with_principals_validity_and_extensions) {
  // The spaces around the label must be gone from the key id, the file comment and the verified
  // result below. The true asks for a read-only certificate, the 30 is its days.
  IssuedCert c = issue_user_cert(*ca_, slurp(dir_ / "user.pub"), "  laptop  ", true, 30, std::nullopt);
  spit(dir_ / "ours-cert.pub", c.certificate + "\n");
  auto r = sh("ssh-keygen -L -f " + (dir_ / "ours-cert.pub").string());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Type: ssh-ed25519-cert-v01@openssh.com user certificate"));
  EXPECT_THAT(r.out, HasSubstr("Key ID: \"laptop\""));
  EXPECT_THAT(r.out, HasSubstr("Serial: " + std::to_string(c.serial)));
  // Both principals matter: the endpoint id ties the certificate to this daemon, and cc is the
  // user name the ssh_config stanzas log in with.
  EXPECT_THAT(r.out, HasSubstr("Principals: \n                " + ca_->endpoint_id + "\n                cc\n"));
  EXPECT_THAT(r.out, HasSubstr("Critical Options: (none)"));
  // Extensions in name order, the role's value a string of its own.
  const auto role_at = r.out.find("ferrowlight-role@ferrowlight");
  ASSERT_NE(role_at, std::string::npos) << r.out;
  EXPECT_LT(role_at, r.out.find("permit-pty")) << r.out;
  const Certificate parsed = parse_certificate(cert_blob(c.certificate));
  ASSERT_EQ(parsed.extensions.size(), 2u);
  // An extension's value is itself a length-prefixed string inside the outer one: four bytes
  // giving 2, then "ro". The flag permit-pty carries no data, so its value is empty.
  EXPECT_EQ(parsed.extensions[0].second, (Bytes{0, 0, 0, 2, 'r', 'o'}));
  EXPECT_EQ(parsed.extensions[1].second, Bytes{});
  // The signer ssh-keygen names is our authority key.
  spit(dir_ / "ca.pub", "ssh-ed25519 " + known_hosts_line(*ca_).substr(ca_->endpoint_id.size() + 13) + "\n");
  // The 13 characters skipped after the id are a space, the eleven of "ssh-ed25519" and another
  // space, leaving the base64 key. The fingerprint is the second field of -l output, and its
  // newline is cut off before the comparison.
  auto fp = sh("ssh-keygen -l -f " + (dir_ / "ca.pub").string() + " | cut -d' ' -f2");
  ASSERT_EQ(fp.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Signing CA: ED25519 " + fp.out.substr(0, fp.out.size() - 1)));
  // The serial is the issue time in milliseconds, so dividing by 1000 gives the start in seconds.
  // The difference must be exactly 2,592,000, which holds only if serial and expiry come from one
  // clock reading.
  EXPECT_EQ(c.expires_unix - (c.serial / 1000), 30u * 86'400);
  EXPECT_EQ(c.certificate.substr(c.certificate.rfind(' ') + 1), "laptop");

  VerifiedCert v = verify_user_cert(*ca_, cert_blob(c.certificate));
  EXPECT_EQ(v.key_id, "laptop");
  EXPECT_EQ(v.serial, c.serial);
  EXPECT_EQ(v.access, AccessLevel::ReadOnly);
}

TEST_F(CaTest, certificates_for_rsa_and_ecdsa_keys_are_read_by_ssh_keygen_and_verify) {
  for (std::string type : {"rsa -b 2048", "ecdsa"}) {
    // The second round reuses the name k; with the old files in place ssh-keygen would ask before
    // overwriting and fail on its empty stdin.
    fs::remove(dir_ / "k");
    fs::remove(dir_ / "k.pub");
    ASSERT_EQ(sh(keygen("-t " + type + " -N '' -f " + (dir_ / "k").string())).status, 0);
    IssuedCert c = issue_user_cert(*ca_, slurp(dir_ / "k.pub"), "k", false, 1, std::nullopt);
    spit(dir_ / "k-cert.pub", c.certificate + "\n");
    auto r = sh("ssh-keygen -L -f " + (dir_ / "k-cert.pub").string());
    EXPECT_EQ(r.status, 0) << type << ": " << r.out;
    // The key being certified may be of another type than the Ed25519 authority key that signs it.
    // Asking for no read-only role must come back as ReadWrite.
    EXPECT_EQ(verify_user_cert(*ca_, cert_blob(c.certificate)).access, AccessLevel::ReadWrite) << type;
  }
}

// Each case departs from an acceptable certificate in one respect, so the reason shows which check
// stopped it. A wrong authority and a wrong date share one message. A certificate without
// principals, which OpenSSH's format treats as valid for all names, is refused here, and listing
// cc alone isn't enough either.
TEST_F(CaTest, refusals_name_the_failed_check) {
  const std::string id = ca_->endpoint_id;
  struct Case {
    const char* what;
    // The name of a private key file in dir_, not a path.
    std::string ca;
    std::string args;
    std::string reason;
  } cases[] = {
      {"another authority", "otherca", "-I x -n " + id, "certificate rejected: certificate validation failed"},
      {"expired", "ourca", "-I x -n " + id + " -V 20200101:20200102", "certificate rejected: certificate validation failed"},
      {"not valid yet", "ourca", "-I x -n " + id + " -V +1d:+2d", "certificate rejected: certificate validation failed"},
      {"host certificate", "ourca", "-h -I x -n " + id, "not a user certificate"},
      {"another endpoint", "ourca", "-I x -n " + std::string(64, 'a') + ",cc", "certificate is for another endpoint"},
      {"no principals", "ourca", "-I x", "certificate is for another endpoint"},
      {"force-command", "ourca", "-I x -n " + id + " -O force-command=/bin/true",
       "certificate carries critical option force-command, which this server does not enforce"},
      {"source-address", "ourca", "-I x -n " + id + " -O source-address=10.0.0.1/32",
       "certificate carries critical option source-address, which this server does not enforce"},
      {"unknown option", "ourca", "-I x -n " + id + " -O critical:no-such@example.org=1",
       "certificate carries critical option no-such@example.org, which this server does not enforce"},
  };
  // The whole one-line text is compared, so rewording a refusal in the authority means changing
  // this table too.
  for (const auto& c : cases) EXPECT_EQ(refusal(keygen_cert(c.ca, c.args)), c.reason) << c.what;
}

// The role is compared exactly: "RO" and "r" don't narrow access, and neither does leaving the
// extension out. A certificate signed outside this program is therefore read-write unless it says
// precisely "ro".
TEST_F(CaTest, a_certificate_of_ssh_keygen_with_our_key_is_accepted_and_only_ro_is_read_only) {
  struct Case {
    std::string options;
    AccessLevel access;
  } cases[] = {
      {"-O extension:ferrowlight-role@ferrowlight=ro", AccessLevel::ReadOnly},
      {"-O extension:ferrowlight-role@ferrowlight=RO", AccessLevel::ReadWrite},
      {"-O extension:ferrowlight-role@ferrowlight=r", AccessLevel::ReadWrite},
      {"", AccessLevel::ReadWrite},
  };
  for (const auto& c : cases) {
    // The id "kid" and serial 42 are set by hand to show that both are read from the certificate
    // rather than made up by the check.
    VerifiedCert v = verify_user_cert(*ca_, keygen_cert("ourca", "-I kid -z 42 -n " + ca_->endpoint_id + " " + c.options));
    EXPECT_EQ(v.access, c.access) << c.options;
    EXPECT_EQ(v.key_id, "kid");
    EXPECT_EQ(v.serial, 42u);
  }
}

TEST_F(CaTest, a_tampered_certificate_is_refused) {
  IssuedCert c = issue_user_cert(*ca_, slurp(dir_ / "user.pub"), "laptop", false, 1, std::nullopt);
  Bytes blob = cert_blob(c.certificate);
  // Xor with 1 is certain to change the byte, and the blob keeps its length.
  blob[blob.size() / 2] ^= 1;
  EXPECT_EQ(refusal(blob), "certificate rejected: certificate validation failed");
}

TEST_F(CaTest, validity_is_capped_and_zero_days_is_one) {
  const std::string key = slurp(dir_ / "user.pub");
  // Pairs of days asked and days granted: 0 is raised to 1, 3650 is the largest value kept, and
  // 5000 is cut to it.
  for (auto [days, expect] : {std::pair<uint32_t, uint64_t>{0, 1}, {365, 365}, {3650, 3650}, {5000, 3650}}) {
    // Issuing falls between two clock readings, so the test also holds when the second changes in
    // the middle.
    const uint64_t before = base::unix_seconds();
    IssuedCert c = issue_user_cert(*ca_, key, "k", false, days, std::nullopt);
    const uint64_t after = base::unix_seconds();
    EXPECT_GE(c.expires_unix, before + expect * 86'400) << days;
    EXPECT_LE(c.expires_unix, after + expect * 86'400) << days;
    EXPECT_GE(c.serial, before * 1000);
    // The reading after is cut to whole seconds, so a serial in milliseconds may exceed it by up
    // to 999; hence the bound is the start of the next second.
    EXPECT_LT(c.serial, (after + 1) * 1000);
  }
}

TEST_F(CaTest, key_ids_must_be_printable_labels) {
  const std::string key = slurp(dir_ / "user.pub");
  // Three spaces trim down to an empty label. U+0085 is a control character outside ASCII, two
  // bytes in UTF-8, so a check of single bytes below 0x20 would miss it.
  for (std::string bad : {"   ", "", "a\tb", "say \"hi\"", "next\u0085line", "bell\x07"}) {
    try {
      issue_user_cert(*ca_, key, bad, false, 1, std::nullopt);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "key id must be a short printable label");
    }
  }
  // Letters outside ASCII and punctuation other than the double quote pass, and the id comes back
  // unchanged.
  for (std::string good : {"laptop", "Jörg's MacBook (work) #2", "a-b_c.d"})
    EXPECT_EQ(issue_user_cert(*ca_, key, good, false, 1, std::nullopt).key_id, good);
}

TEST_F(CaTest, only_public_key_lines_are_signed) {
  const std::string key = slurp(dir_ / "user.pub");
  EXPECT_NO_THROW(issue_user_cert(*ca_, "\n  " + key + "  \n", "k", false, 1, std::nullopt));
  IssuedCert c = issue_user_cert(*ca_, key, "k", false, 1, std::nullopt);
  // In order: a private key file, a line that is already a certificate, a type with no key, and a
  // key that isn't base64.
  for (std::string bad : {slurp(dir_ / "user"), c.certificate, std::string("ssh-ed25519"), std::string("ssh-ed25519 !!!")}) {
    try {
      issue_user_cert(*ca_, bad, "k", false, 1, std::nullopt);
      ADD_FAILURE() << "signed " << bad;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "parsing the public key (expected an OpenSSH public key line)");
      // Two entries are the context message compared above and one underlying cause.
      EXPECT_EQ(e.chain().size(), 2u);
    }
  }
}

TEST_F(CaTest, known_hosts_line_lets_ssh_keygen_find_the_host_key_under_the_endpoint_id) {
  const std::string line = known_hosts_line(*ca_);
  // A key blob starts with the length of its type name, 0 0 0 11; the three zero bytes encode as
  // "AAAA".
  EXPECT_TRUE(line.starts_with(ca_->endpoint_id + " ssh-ed25519 AAAA")) << line;
  EXPECT_FALSE(line.ends_with("ferrowlight"));
  EXPECT_EQ(line.find('\n'), std::string::npos);
  spit(dir_ / "known_hosts", line + "\n");
  auto r = sh("ssh-keygen -F " + ca_->endpoint_id + " -f " + (dir_ / "known_hosts").string());
  EXPECT_EQ(r.status, 0) << r.out;
  // And the public half of the key file ssh-keygen derives is that key.
  auto pub = sh("ssh-keygen -y -f " + (dir_ / "ourca").string());
  ASSERT_EQ(pub.status, 0) << pub.out;
  // "ssh-ed25519 " is 12 characters long, so the search from there finds the space after the
  // base64 and drops the comment.
  EXPECT_THAT(line, HasSubstr(pub.out.substr(0, pub.out.find(' ', 12))));
}

// Only the control characters go; the shell text and the "[2J" left of the escape sequence stay.
// Code that puts a host name into a command or path has to narrow it further, as machine_name
// does.
TEST_F(CaTest, host_names_lose_their_controls) {
  base::SecretKey seed{};
  seed[0] = 9;
  IdentitySecret secret(seed);
  EXPECT_EQ(build_ssh_ca(secret, "box\n; rm -rf ~\r\x1b[2J", "dunecell").host_name, "box; rm -rf ~[2J");
}

}  // namespace
}  // namespace zezozuzizovu::ssh
