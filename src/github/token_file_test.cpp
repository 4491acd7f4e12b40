/*
 * Exercises the login file against real files, each test in a temporary folder of its own. The
 * tests go from the expiry arithmetic to the exact bytes on disk, then to file modes, concurrent
 * writers and the errors a reader reports. Most of them save and read back, so the writer and the
 * reader are held to the same format.
 */
#include "github/token_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "github/apps.hpp"
#include "github/test_util.hpp"

namespace zezozuzizovu {
namespace {

namespace fs = std::filesystem;

using testing::slurp;
using testing::TempDir;

// Drops the file type bits but keeps setuid, setgid and sticky, so a stray special bit would fail
// the comparison as well.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(TokenFile, ExpiryTimesCountFromNow) {
  ferrowlight_ghproxy::Tokens t;
  t.access_token = "a";
  t.expires_in = 3600;
  t.refresh_token = "r";
  t.refresh_token_expires_in = 7200;
  // With `now` at 1000 the expiries become 1000 + 3600 = 4600 and 1000 + 7200 = 8200.
  TokenFile f = token_file_from_response("id", "octocat", t, 1000);
  EXPECT_EQ(f.expires_at, 4600u);
  EXPECT_EQ(f.refresh_expires_at, 8200u);
  EXPECT_EQ(f.refresh_token, "r");
  ferrowlight_ghproxy::Tokens bare;
  bare.access_token = "a";
  TokenFile g = token_file_from_response("id", "octocat", bare, 1000);
  EXPECT_FALSE(g.expires_at);
  EXPECT_FALSE(g.refresh_expires_at);
}

TEST(TokenFile, WrittenByteForByteInTheFixedLayout) {
  TempDir d;
  TokenFile f{"test-standard-app-01", "octocat", "gho_1", 4600, std::nullopt, std::nullopt};
  save_token_file(f, d.path / "github.json");
  EXPECT_EQ(slurp(d.path / "github.json"),
            "{\n"
            "  \"client_id\": \"test-standard-app-01\",\n"
            "  \"login\": \"octocat\",\n"
            "  \"access_token\": \"gho_1\",\n"
            "  \"expires_at\": 4600,\n"
            "  \"refresh_token\": null,\n"
            "  \"refresh_expires_at\": null\n"
            "}");
  // The nulls in the text must come back as empty optionals for this to be equal.
  EXPECT_EQ(read_token_file(d.path / "github.json"), f);
}

TEST(TokenFile, OwnerOnlyWhateverTheUmaskAndAStaleTemporary) {
  TempDir d;
  const fs::path path = d.path / "github.json";
  // Loose leftovers of an older writer lend nothing to the new file.
  std::ofstream(d.path / "github.json.tmp") << "stale";
  ::chmod((d.path / "github.json.tmp").c_str(), 0666);
  // With a umask of 0 nothing is masked off, so a file created with loose permissions would show
  // them. The umask belongs to the whole process and is put back after the saves.
  const mode_t old = ::umask(0);
  save_token_file({"a", "b", "c", {}, {}, {}}, path);
  // The first save creates the file and this one replaces it, so the mode is checked on a
  // replacement.
  save_token_file({"a", "b", "d", {}, {}, {}}, path);
  ::umask(old);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_token_file(path)->access_token, "d");
  // Only the stale file and ours are left: no temporary of our own stays.
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(d.path)) (void)e, ++entries;
  EXPECT_EQ(entries, 2u);
}

// One record is over 3000 bytes long and the other is short, so a mixed file or a leftover tail
// would fail to parse or match neither.
TEST(TokenFile, ConcurrentWritersNeverMixAFile) {
  TempDir d;
  const fs::path path = d.path / "github.json";
  const TokenFile a{"a", std::string(3000, 'a'), "ta", 1, "ra", 2};
  const TokenFile b{"b", "b", "tb", std::nullopt, std::nullopt, std::nullopt};
  // Written before the threads start, so the reader may treat a missing file as a failure.
  save_token_file(a, path);
  std::atomic<bool> stop{false};
  std::thread wa([&] {
    for (int i = 0; i < 200; ++i) save_token_file(a, path);
  });
  std::thread wb([&] {
    for (int i = 0; i < 200; ++i) save_token_file(b, path);
  });
  // A failed ASSERT in a lambda returns from the lambda alone. The reader thread then ends and the
  // joins below still finish.
  std::thread reader([&] {
    while (!stop) {
      auto f = read_token_file(path);
      ASSERT_TRUE(f);
      ASSERT_TRUE(*f == a || *f == b);
    }
  });
  // The writers are joined before `stop` is set, so the reader keeps running until the last save
  // is done.
  wa.join();
  wb.join();
  stop = true;
  reader.join();
}

TEST(TokenFile, ReadingReportsWhatIsWrong) {
  TempDir d;
  EXPECT_FALSE(read_token_file(d.path / "github.json"));
  std::ofstream(d.path / "min.json") << R"({"client_id":"c","login":"l","access_token":"t"})";
  auto min = read_token_file(d.path / "min.json");
  ASSERT_TRUE(min);
  EXPECT_FALSE(min->expires_at);
  EXPECT_FALSE(min->refresh_token);

  std::ofstream(d.path / "nologin.json") << R"({"client_id":"c","access_token":"t"})";
  // Opening a directory for reading works on Linux; the read then fails. The error therefore comes
  // from the read loop.
  fs::create_directory(d.path / "dir.json");
  struct Case {
    std::string file, context, cause;
  };
  const Case cases[] = {
      {"nologin.json", "parsing ", "missing field `login`"},
      {"dir.json", "reading ", "Is a directory"},
  };
  for (const auto& c : cases) {
    try {
      read_token_file(d.path / c.file);
      ADD_FAILURE() << c.file;
    } catch (const base::Error& e) {
      // The outer message tells which stage failed on which path, and the second link of the chain
      // holds the cause.
      EXPECT_EQ(e.message(), c.context + (d.path / c.file).string());
      ASSERT_EQ(e.chain().size(), 2u);
      EXPECT_NE(e.chain()[1].find(c.cause), std::string::npos) << e.chain()[1];
    }
  }
}

TEST(TokenFile, TheDangerousAppIsKnownByItsClientId) {
  EXPECT_FALSE(is_dangerous_token(std::nullopt));
  // An ordinary app's id must not match, and no file at all counts as not dangerous.
  EXPECT_FALSE(is_dangerous_token(TokenFile{std::string(standard_app().client_id), "l", "t", {}, {}, {}}));
  EXPECT_TRUE(is_dangerous_token(TokenFile{std::string(dangerous_app().client_id), "l", "t", {}, {}, {}}));
}

}  // namespace
}  // namespace zezozuzizovu
