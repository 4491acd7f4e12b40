/*
 * Checks how the identity secret is decoded, created, loaded and rotated, and which state
 * directories are accepted. Decoding is tested on plain strings; the other tests plant files or
 * links in a fresh temporary directory and call the code with it as the home. Failures are
 * compared through the error's chain, whose first entry is the outermost message. Refusals of a
 * key file also check that what was planted is still there, since losing it would lose the
 * machine's identity. Cases with another owner run only as root, and the unreadable-file case only
 * as another user.
 */
#include "core/identity_key.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "p2p/endpoint.hpp"

namespace zezozuzizovu {
namespace {

namespace fs = std::filesystem;

// Byte i of this seed has the value i, so the decoded result can be built in a loop: the pair "0a"
// is byte 10 and the last pair, "1f", is byte 31.
const std::string digits = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Owns one directory for the length of a test. mkdtemp replaces the X characters in its argument,
// which is why the template is a writable array, and creates the directory with mode 0700. The
// destructor removes the whole tree.
struct TempHome {
  TempHome() {
    char tmpl[] = "/tmp/identity-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempHome() { fs::remove_all(path); }
  // No session socket is set, so only the directory matters to the code under test.
  StateHome home() const { return StateHome{path, std::nullopt}; }
  fs::path key() const { return path / "identity.key"; }
  fs::path path;
};

// Private, as the daemon writes its own files.
void write_file(const fs::path& p, const std::string& text) {
  {
    // The inner block closes the stream before the chmod, so the text is on file by the time the
    // helper returns.
    std::ofstream out(p, std::ios::binary);
    out << text;
  }
  ::chmod(p.c_str(), 0600);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the call and returns its error chain, outermost message first. When nothing is thrown it
// records a test failure and returns an empty vector, so callers assert that the chain is not
// empty before they use front(). Exceptions of other types pass through.
std::vector<std::string> chain_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.chain();
  }
  ADD_FAILURE() << "no error";
  return {};
}

TEST(IdentityKey, TheSameSecretWhateverWhiteSpaceSurroundsTheDigits) {
  p2p::SecretKey expected{};
  for (int i = 0; i < 32; ++i) expected[i] = static_cast<uint8_t>(i);
  // The last text has a no-break space (U+00A0) in front and an em space (U+2003) behind, both as
  // UTF-8, so trimming byte by byte for ASCII blanks would not be enough.
  for (const std::string& text : {digits, digits + "\n", "  \n\n" + digits + " \r\n\t\n",
                                  "\xc2\xa0" + digits + "\xe2\x80\x83"}) {
    EXPECT_EQ(decode_identity_text(text, "k"), expected) << text;
  }
}

TEST(IdentityKey, MalformedKeysAreRefusedWithTheirTexts) {
  struct Case {
    std::string text;
    std::string outer;
  };
  // Only some of the letters are upper case; that is enough to refuse the whole text.
  const std::string upper = "000102030405060708090A0B0C0D0E0F101112131415161718191a1b1c1d1e1f";
  // Text that is not lower-case hex in whole pairs fails as "decoding"; well-formed hex of another
  // length fails on the size. So 63 or 65 digits are a decoding error, while 66 digits (33 bytes),
  // 62 digits (31 bytes) and blank text (0 bytes) are "not 32 bytes".
  const Case cases[] = {
      {upper, "decoding /s/identity.key"},
      {digits.substr(1), "decoding /s/identity.key"},
      {digits + "0", "decoding /s/identity.key"},
      {"", "/s/identity.key is not 32 bytes"},
      {"\n", "/s/identity.key is not 32 bytes"},
      {digits + "00", "/s/identity.key is not 32 bytes"},
      {digits.substr(2), "/s/identity.key is not 32 bytes"},
      {"xyz", "decoding /s/identity.key"},
  };
  for (const auto& c : cases) {
    // The path only goes into the message here; no such file is needed.
    auto chain = chain_of([&] { decode_identity_text(c.text, "/s/identity.key"); });
    ASSERT_FALSE(chain.empty()) << c.text;
    EXPECT_EQ(chain.front(), c.outer) << c.text;
  }
}

TEST(IdentityKey, AFirstLoadCreatesAPrivateKeyFileAndLaterLoadsReturnIt) {
  TempHome t;
  IdentitySecret first = load_identity_key(t.home());
  struct stat st{};
  ASSERT_EQ(::stat(t.key().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the mode has to be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = read_file(t.key());
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text.back(), '\n');
  // The first character outside lower-case hex is at index 64, the line feed, which proves that
  // indexes 0 to 63 are all digits.
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u);
  // The second load finds the file and must return the stored seed; a new random one would differ.
  IdentitySecret again = load_identity_key(t.home());
  EXPECT_EQ(first.seed(), again.seed());
  EXPECT_EQ(first.public_key(), p2p::public_key_of(first.seed()));
}

TEST(IdentityKey, ARefusedKeyFileIsLeftAsItWas) {
  TempHome t;
  const std::string bad[] = {
      "000102030405060708090A0B0C0D0E0F101112131415161718191a1b1c1d1e1f\n",
      digits.substr(1) + "\n",
      digits + "00\n",
      "\xff\xfe" + digits,
  };
  for (const auto& text : bad) {
    // write_file sets mode 0600, so the refusal comes from the text and not from the permissions.
    write_file(t.key(), text);
    EXPECT_THROW(load_identity_key(t.home()), base::Error) << text;
    EXPECT_EQ(read_file(t.key()), text);
  }
}

TEST(IdentityKey, AnUnreadableKeyFileIsAnErrorNotANewIdentity) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  TempHome t;
  write_file(t.key(), digits + "\n");
  ::chmod(t.key().c_str(), 0);
  // With mode 0 the file exists but cannot be opened. Treating that like a missing file would
  // replace a good key, so the error must name the read and the digits must survive.
  auto chain = chain_of([&] { load_identity_key(t.home()); });
  ::chmod(t.key().c_str(), 0600);
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front(), "reading " + t.key().string());
  EXPECT_EQ(read_file(t.key()), digits + "\n");
}

TEST(IdentityKey, ADanglingLinkInPlaceOfTheKeyIsNeverWrittenThrough) {
  TempHome t;
  const fs::path target = t.path / "elsewhere";
  // The link exists but its target does not, so a check that follows links would report no key
  // file. Creating the key through the link would make the target, which the last line rules out.
  fs::create_symlink(target, t.key());
  EXPECT_THROW(load_identity_key(t.home()), base::Error);
  EXPECT_FALSE(fs::exists(target));
}

// Whoever can put a key file in place holds the seed tickets are signed
// with: links, FIFOs, other users' files and readable files are refused and
// left as they are.
TEST(IdentityKey, OnlyAPrivateRegularFileOfOursIsTakenAsTheKey) {
  // `plant` puts one unacceptable thing at the key's path and `says` is a part of the message
  // expected for it.
  struct Case {
    const char* name;
    std::function<void(const TempHome&)> plant;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"link to a valid key",
       [](const TempHome& t) {
         // The target is a valid, private key of this user, so the link itself is the only ground
         // for refusal.
         write_file(t.path / "real", digits + "\n");
         ::chmod((t.path / "real").c_str(), 0600);
         fs::create_symlink(t.path / "real", t.key());
       },
       "is a symbolic link"},
      {"dangling link", [](const TempHome& t) { fs::create_symlink(t.path / "nowhere", t.key()); },
       "is a symbolic link"},
      {"fifo", [](const TempHome& t) { ASSERT_EQ(::mkfifo(t.key().c_str(), 0600), 0); }, "is not a regular file"},
      {"directory", [](const TempHome& t) { fs::create_directory(t.key()); }, "is not a regular file"},
      {"readable by others",
       [](const TempHome& t) {
         // The chmod has to come after write_file, which sets 0600 itself.
         write_file(t.key(), digits + "\n");
         ::chmod(t.key().c_str(), 0644);
       },
       "open to group or others (mode 644)"},
  };
  for (const auto& c : cases) {
    // Each case needs its own directory, as the planted entry is left in place and would collide
    // with the next one.
    TempHome t;
    c.plant(t);
    auto chain = chain_of([&] { load_identity_key(t.home()); });
    ASSERT_FALSE(chain.empty()) << c.name;
    EXPECT_NE(chain.front().find(c.says), std::string::npos) << c.name << ": " << chain.front();
    // symlink_status looks at the entry itself, so the dangling link counts as present; a plain
    // exists() would follow it and report nothing there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(t.key()))) << c.name;
  }
  // Giving a file to another user needs root. Text and mode are both valid here, which leaves the
  // owner as the only reason to refuse.
  if (::geteuid() == 0) {
    TempHome t;
    write_file(t.key(), digits + "\n");
    ::chmod(t.key().c_str(), 0600);
    ASSERT_EQ(::chown(t.key().c_str(), 65534, 65534), 0);
    auto chain = chain_of([&] { load_identity_key(t.home()); });
    ASSERT_FALSE(chain.empty());
    EXPECT_NE(chain.front().find("belongs to uid 65534"), std::string::npos) << chain.front();
    EXPECT_EQ(read_file(t.key()), digits + "\n");
  }
}

TEST(IdentityKey, RotationMovesTheKeyAsideAndForgetsIssuedClients) {
  TempHome t;
  IdentitySecret before = load_identity_key(t.home());
  // Kept as text, because rotation must preserve the old file byte for byte.
  const std::string old_text = read_file(t.key());
  write_file(t.path / "web-clients.json", "{}");
  write_file(t.path / "ssh-issued.json", "{}");
  IdentitySecret after = rotate_identity(t.home());
  EXPECT_NE(before.seed(), after.seed());
  EXPECT_EQ(read_file(t.path / "identity.key.old"), old_text);
  EXPECT_FALSE(fs::exists(t.path / "web-clients.json"));
  EXPECT_FALSE(fs::exists(t.path / "ssh-issued.json"));
  // Loading again shows that the returned secret is the one on disk, not just a value in memory.
  EXPECT_EQ(load_identity_key(t.home()).seed(), after.seed());
  // Once more: the key just made replaces the older .old.
  const std::string second = read_file(t.key());
  // After this second rotation the first key is in neither file: only one older key is kept.
  rotate_identity(t.home());
  EXPECT_EQ(read_file(t.path / "identity.key.old"), second);
}

TEST(StateDir, OnlyADirectoryOfThisUserThatNoOneElseCanWriteIsAccepted) {
  TempHome t;
  // Read and enter bits for group or others are accepted; none of these modes has a write bit
  // outside the owner's.
  for (mode_t mode : {0700, 0750, 0755}) {
    ::chmod(t.path.c_str(), mode);
    EXPECT_NO_THROW(check_state_dir(t.path)) << std::oct << mode;
  }
  // One write bit for group or others is enough to refuse: 0770 has the group's, 0702 only the
  // others'. The sticky bit in 01777 does not make up for it.
  for (mode_t mode : {0770, 0702, 0777, 01777}) {
    ::chmod(t.path.c_str(), mode);
    auto chain = chain_of([&] { check_state_dir(t.path); });
    ASSERT_FALSE(chain.empty());
    EXPECT_NE(chain.front().find("writable by group or others"), std::string::npos) << chain.front();
    EXPECT_NE(chain.front().find("chmod 700"), std::string::npos) << chain.front();
  }
  ::chmod(t.path.c_str(), 0700);
  if (::geteuid() == 0) {
    // The mode is back at 0700, so only the owner can cause this refusal.
    ASSERT_EQ(::chown(t.path.c_str(), 65534, 65534), 0);
    auto chain = chain_of([&] { check_state_dir(t.path); });
    ASSERT_FALSE(chain.empty());
    EXPECT_NE(chain.front().find("belongs to uid 65534"), std::string::npos) << chain.front();
    ASSERT_EQ(::chown(t.path.c_str(), 0, 0), 0);
  }
}

// A home given as a link is followed once and the folder it names is what
// is checked and used; a link another user owns is never followed.
TEST(StateDir, AHomeThatIsALinkIsResolvedAndItsFolderChecked) {
  TempHome t;
  ::chmod(t.path.c_str(), 0700);
  fs::create_directory(t.path / "real");
  ::chmod((t.path / "real").c_str(), 0700);
  fs::create_directory_symlink(t.path / "real", t.path / "link");
  // The expected path is made canonical too, since the temporary directory may itself be reached
  // through a link.
  EXPECT_EQ(check_state_dir(t.path / "link"), fs::canonical(t.path / "real"));
  ::chmod((t.path / "real").c_str(), 0777);
  // The link is unchanged; the mode of the folder behind it now decides.
  auto open = chain_of([&] { (void)check_state_dir(t.path / "link"); });
  ASSERT_FALSE(open.empty());
  EXPECT_NE(open.front().find("writable by group or others"), std::string::npos) << open.front();
  ::chmod((t.path / "real").c_str(), 0700);
  if (::geteuid() == 0) {
    // lchown changes the owner of the link and not of the folder it names, which stays acceptable.
    ASSERT_EQ(::lchown((t.path / "link").c_str(), 65534, 65534), 0);
    auto chain = chain_of([&] { (void)check_state_dir(t.path / "link"); });
    ASSERT_FALSE(chain.empty());
    EXPECT_NE(chain.front().find("symbolic link of uid 65534"), std::string::npos) << chain.front();
  }
}

}  // namespace
}  // namespace zezozuzizovu
