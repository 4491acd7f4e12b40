// The fetch against a real HTTP(S) server on loopback (a python3 helper with
// switches for each way a download goes wrong).
#include "sandbox/fetch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/test_util.hpp"

namespace fs = std::filesystem;

namespace ferrowlight_sandbox {
namespace {

// The images come from the build tree and the helper script from the source tree, both fixed when
// the tests are compiled.
const std::string images_dir = std::string(FERROWLIGHT_BINARY_DIR) + "/test-images";
const std::string image_server_script = std::string(FERROWLIGHT_SOURCE_DIR) + "/tests/e2e/helpers/image_server.py";

// A file that cannot be opened reads as an empty string, so a missing log or marker shows up as a
// failed comparison rather than an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives the raw wait status of the shell, which is 0 only when the whole command succeeded;
// callers compare it with 0 and nothing else.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// The server as a child of the test; killed and reaped when it goes.
struct Server {
  std::optional<base::Child> child;
  int port = 0;
  fs::path log;

  // Starts the helper with its standard output on a pipe and waits for its first line, "port N",
  // so the port is known once the constructor returns. The shell replaces itself through exec,
  // which makes the forked PID that of python: killing the child then ends the server and not just
  // a shell around it.
  Server(const std::string& mode, const fs::path& log_file, const std::string& tls_args = "") : log(log_file) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      std::string cmd = "exec /usr/bin/python3 " + image_server_script + " " + images_dir + " --mode " + mode + " --log " +
                        log_file.string() + " " + tls_args;
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    child.emplace(pid);
    FILE* f = ::fdopen(fds[0], "r");
    char line[64] = {};
    // Our copy of the write end is closed by now, so a helper that dies without printing gives end
    // of file and a test failure instead of a read that blocks forever.
    if (!std::fgets(line, sizeof line, f) || std::sscanf(line, "port %d", &port) != 1) ADD_FAILURE() << "no port";
    std::fclose(f);
  }
  // Reads the log again at every call, one line per request in order of arrival. A line holds the
  // path, the Range value or "-" when there was none, then the user agent.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(log));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// Records the progress of a fetch in order. The callback from fn() holds a pointer to this object,
// so it must stay in place until the fetch has ended.
struct Events {
  std::vector<ImageProgress> all;
  ProgressFn fn() {
    return [this](const ImageProgress& e) { all.push_back(e); };
  }
  // The running byte counts: the first shows where a fetch began counting, the last where it
  // ended.
  std::vector<std::uint64_t> downloaded() const {
    std::vector<std::uint64_t> out;
    for (const auto& e : all)
      if (auto* d = std::get_if<progress::Downloading>(&e)) out.push_back(d->done);
    return out;
  }
  // Tests use this to tell how often an archive was checked: a download that fails its digest and
  // is repeated gives 2.
  int count_verifying() const {
    int n = 0;
    for (const auto& e : all) n += std::holds_alternative<progress::Verifying>(e);
    return n;
  }
};

// Gives each test a store of its own in a new temporary directory. The image is a copy of the
// manifest's entry, so a test can change its URL, digest or file count and leave the manifest as
// loaded.
class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fl-fetch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    store.root = dir / "store";
    manifest = load_manifest(read_file(images_dir + "/manifest.toml"));
    image = manifest.image[1];  // za2-tools: small, with a few files
    // The image is picked by position, so a reordered manifest stops the test here and not in some
    // later, puzzling check.
    ASSERT_EQ(image.name, "za2-tools");
    archive = read_file(images_dir + "/" + image.file);
    // Tests plant prefixes of these bytes as partial downloads and compare lengths with
    // image.size, so the two must agree.
    ASSERT_EQ(archive.size(), image.size);
    client = build_download_client();
    // Short, to keep the stall test quick; that test also expects the text "400 ms", so both
    // change together.
    client.stall_limit = std::chrono::milliseconds(400);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Starts a server in the given mode, replacing an earlier one, and points image.url at it. The
  // prefix goes before the normal path: "/redirect" gives /redirect/images/r/ and the file name.
  void serve(const std::string& mode, const std::string& tls = "", const std::string& scheme = "http",
             const std::string& prefix = "") {
    server.emplace(mode, dir / "requests.log", tls);
    image.url = scheme + "://127.0.0.1:" + std::to_string(server->port) + prefix + "/images/r/" + image.file;
  }
  fs::path fetch(Events& ev) { return base::testing::run(fetch_image(store, image, ev.fn(), &client)); }
  // Returns the error's messages, outermost context first. A fetch that succeeds is recorded as a
  // failure and gives an empty list, so callers assert the size before they index.
  std::vector<std::string> fetch_error(Events& ev) {
    try {
      fetch(ev);
    } catch (const base::Error& e) {
      return e.chain();
    }
    ADD_FAILURE() << "fetch succeeded";
    return {};
  }
  // Where a download in progress is kept. Writing a file here before a fetch plays the part of an
  // interrupted earlier one.
  fs::path part() const { return store.root / "downloads" / image.file; }
  // What a finished fetch leaves: the marker with the digest and a newline, the unpacked files,
  // and no part file.
  void expect_present(const fs::path& d) {
    EXPECT_EQ(d, image_dir(store, image));
    EXPECT_EQ(read_file(d / complete_marker), image.sha256 + "\n");
    EXPECT_TRUE(fs::is_regular_file(d / "etc/certs/ca-certificates.crt"));
    EXPECT_FALSE(fs::exists(part()));
  }

  fs::path dir;
  ImageStore store;
  Manifest manifest;
  Image image;
  std::string archive;
  DownloadClient client;
  std::optional<Server> server;
};

TEST_F(Fetch, TruncatedDownloadResumesWithRange) {
  serve("truncate:1000");
  Events first;
  auto chain = fetch_error(first);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "downloading image za2-tools");
  EXPECT_EQ(chain[1], image.url + ": got 1000 bytes, expected " + std::to_string(image.size));
  // The bytes that did arrive are kept after the failure; they are what the second fetch builds
  // on.
  EXPECT_EQ(fs::file_size(part()), 1000u);
  Events second;
  expect_present(fetch(second));
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].find(" - ferrowlight-sandbox/0.0.1"), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[1].find(" bytes=1000- "), std::string::npos) << reqs[1];
  auto done = second.downloaded();
  ASSERT_FALSE(done.empty());
  // Counts are positions in the whole file and include the 1000 bytes already held, so even the
  // first report lies above 1000.
  EXPECT_GT(done.front(), 1000u);
  EXPECT_EQ(done.back(), image.size);
}

TEST_F(Fetch, ServerIgnoringRangeRestartsTheFile) {
  serve("ignore-range");
  fs::create_directories(part().parent_path());
  // Real leading bytes of the archive, so the client has good reason to ask for the rest only.
  std::ofstream(part(), std::ios::binary) << archive.substr(0, 1000);
  Events ev;
  expect_present(fetch(ev));
  EXPECT_LE(ev.downloaded().front(), 64u * 1024);
  // The client did ask for a range, so the restart comes from the server's answer and not from a
  // part file that was overlooked.
  EXPECT_NE(server->requests().at(0).find(" bytes=1000- "), std::string::npos);
}

TEST_F(Fetch, CorruptDownloadIsFetchedAgainOnce) {
  serve("corrupt");
  Events ev;
  expect_present(fetch(ev));
  // The first copy fails its digest and the second passes: two checks and two requests within a
  // single call.
  EXPECT_EQ(ev.count_verifying(), 2);
  EXPECT_EQ(server->requests().size(), 2u);
}

TEST_F(Fetch, WrongDigestFailsAfterTwoDownloads) {
  serve("none");
  const std::string real = image.sha256;
  // With a digest the archive does not have, the repeated download fails as well, which shows that
  // the retry happens once and not without end. The real digest was saved above for the expected
  // message.
  image.sha256 = std::string(64, '0');
  Events ev;
  auto chain = fetch_error(ev);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0], "image za2-tools: sha256 mismatch (got " + real + ", manifest says " + image.sha256 + ")");
  EXPECT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(ev.count_verifying(), 2);
  // Rejected bytes must not stay behind, or the next call would resume from them.
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(image_dir(store, image)));
}

TEST_F(Fetch, StalledServerFailsAndTheNextCallResumes) {
  serve("stall:700");
  Events first;
  auto chain = fetch_error(first);
  // Three levels here, against two for a short body: the image, the read of the URL, and the stall
  // as its cause.
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "downloading image za2-tools");
  EXPECT_EQ(chain[1], "reading " + image.url);
  EXPECT_EQ(chain[2], "no data received for 400 ms");
  // A stall keeps what came before it, so the next call asks from byte 700.
  EXPECT_EQ(fs::file_size(part()), 700u);
  Events second;
  expect_present(fetch(second));
  EXPECT_NE(server->requests().at(1).find(" bytes=700- "), std::string::npos);
}

TEST_F(Fetch, RedirectIsFollowedKeepingTheRange) {
  serve("none", "", "http", "/redirect");
  fs::create_directories(part().parent_path());
  std::ofstream(part(), std::ios::binary) << archive.substr(0, 10);
  Events ev;
  expect_present(fetch(ev));
  auto reqs = server->requests();
  // One fetch makes two requests, the redirect and its target.
  ASSERT_EQ(reqs.size(), 2u);
  // rfind with position 0 tests for a prefix: the result is 0 only when the line begins with this
  // text.
  EXPECT_EQ(reqs[0].rfind("/redirect/images/", 0), 0u);
  EXPECT_EQ(reqs[1].rfind("/images/r/" + image.file + " bytes=10- ", 0), 0u) << reqs[1];
}

TEST_F(Fetch, BadStatusAndOverlongBodyFail) {
  serve("status:404");
  Events ev;
  auto chain = fetch_error(ev);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1], "GET " + image.url + ": HTTP 404 Not Found");
  server.reset();
  serve("extra");
  chain = fetch_error(ev);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1], image.url + ": server sent more than the expected " + std::to_string(image.size) + " bytes");
  // The surplus byte is on disk too, which sets up the oversized part file for the next fetch.
  EXPECT_EQ(fs::file_size(part()), image.size + 1);
  // A part file longer than the archive is dropped and fetched whole.
  expect_present(fetch(ev));
  // Both servers of this test log to the same path, so the last line is taken instead of a fixed
  // index.
  EXPECT_EQ(server->requests().back().find("bytes="), std::string::npos);
}

TEST_F(Fetch, HttpsWithTheTestAuthority) {
  const std::string d = dir.string();
  ASSERT_EQ(sh("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                   "-subj /CN=test-ca -keyout ca.key -out ca.pem 2>/dev/null && "
                   "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
                   "-keyout srv.key -out srv.csr 2>/dev/null && "
                   "printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
                   "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext "
                   "-out srv.pem 2>/dev/null"),
            0);
  serve("none", "--cert " + d + "/srv.pem --key " + d + "/srv.key", "https");
  // Without the test authority the server is not trusted.
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  // The client takes its trusted authorities from the environment while it is built, so it is
  // built again after each change of the variables. That is also why they can be unset below
  // before the last fetch runs.
  client = build_download_client();
  Events ev;
  auto chain = fetch_error(ev);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[1], "GET " + image.url);
  EXPECT_NE(chain[2].find("certificate verify failed"), std::string::npos) << chain[2];
  ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  client = build_download_client();
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  expect_present(fetch(ev));
}

TEST_F(Fetch, FromDirLinksTheArchiveWithoutNetwork) {
  store.from_dir = images_dir;
  // Nothing is served at this address, so a fetch that tried the network would fail.
  image.url = "http://127.0.0.1:1/never";
  Events ev;
  expect_present(fetch(ev));
  // A single report with the full size stands for the whole download.
  ASSERT_EQ(ev.downloaded(), std::vector<std::uint64_t>{image.size});
  store.from_dir = dir / "empty";
  // Another image is needed: the first is now in the store and would be reported ready without
  // looking for its archive.
  Image other = manifest.image[2];
  Events ev2;
  try {
    base::testing::run(fetch_image(store, other, ev2.fn(), &client));
    ADD_FAILURE() << "fetched without its archive";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "image za2-x86_64-linux-gnu: " + other.file + " not found in " + (dir / "empty").string());
  }
}

TEST_F(Fetch, AnArchiveWithMoreEntriesThanTheManifestSaysIsRefused) {
  store.from_dir = images_dir;
  // Keeps the lowered count above zero.
  ASSERT_GT(image.files, 1u);
  image.files -= 1;
  Events ev;
  const auto chain = fetch_error(ev);
  std::string all;
  for (const auto& c : chain) all += c + "; ";
  EXPECT_NE(all.find(fmt::format("the archive holds more than {} members", image.files)), std::string::npos) << all;
  // Without the marker the directory does not count as a present image, whatever was unpacked into
  // it.
  EXPECT_FALSE(fs::exists(image_dir(store, image) / complete_marker));
}

TEST_F(Fetch, PresentImageOnlyReportsReady) {
  fs::create_directories(image_dir(store, image));
  // The marker's text is not the digest, yet the image is accepted: its existence is what decides.
  std::ofstream(image_dir(store, image) / complete_marker) << "x";
  Events ev;
  EXPECT_EQ(fetch(ev), image_dir(store, image));
  ASSERT_EQ(ev.all.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<progress::Ready>(ev.all[0]));
  EXPECT_FALSE(fs::exists(store.root / "downloads"));
}

TEST_F(Fetch, LeftoversOfAnInterruptedUnpackAreReplaced) {
  store.from_dir = images_dir;
  const fs::path tmp = store.root / "images" / ("." + image_stem(image) + ".tmp");
  fs::create_directories(tmp / "junk");
  // An image directory without its marker counts as unfinished. It must be replaced and not
  // unpacked over, or "stale" would survive among the new files.
  fs::create_directories(image_dir(store, image) / "stale");
  Events ev;
  expect_present(fetch(ev));
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_FALSE(fs::exists(image_dir(store, image) / "stale"));
}

// Archives that try to write outside their directory.
class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fl-unpack-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // "target" and "outside" are siblings, so a member named ../outside/victim would reach a real
    // file if it were let through.
    fs::create_directories(dir / "target");
    fs::create_directories(dir / "outside");
  }
  void TearDown() override { fs::remove_all(dir); }
  // Members from a python tarfile snippet that adds to `t`.
  fs::path make(const std::string& body) {
    // Each call overwrites the same script and archive, so an archive has to be used before the
    // next one is made.
    const fs::path tar = dir / "a.tar";
    std::ofstream(dir / "make.py") << "import tarfile, io\n"
                                      "def f(t, name, data=b'x', mode=0o644):\n"
                                      "    i = tarfile.TarInfo(name); i.size = len(data); i.mode = mode\n"
                                      "    t.addfile(i, io.BytesIO(data))\n"
                                      "def link(t, name, target, kind):\n"
                                      "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = target\n"
                                      "    t.addfile(i)\n"
                                      "t = tarfile.open('"
                                   << tar.string() << "', 'w', format=tarfile.GNU_FORMAT)\n"
                                   << body << "\nt.close()\n";
    EXPECT_EQ(sh("/usr/bin/python3 " + (dir / "make.py").string()), 0);
    return compress(tar);
  }
  fs::path compress(const fs::path& tar) {
    EXPECT_EQ(sh("zstd -q -f " + tar.string() + " -o " + tar.string() + ".zst"), 0);
    return tar.string() + ".zst";
  }
  // Checks that the outermost message names the archive, then returns the full chain on one line
  // for the caller to search. `max` is the limit on unpacked bytes.
  std::string refusal(const fs::path& archive, std::uint64_t max = 0) {
    try {
      unpack_archive(archive, dir / "target", max);
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "unpacking " + archive.string());
      return e.one_line();
    }
    ADD_FAILURE() << "unpacked";
    return {};
  }
  fs::path dir;
};

TEST_F(Unpack, HostileMembersAreRefused) {
  const std::string out = (dir / "outside").string();
  struct Case {
    std::string body;
    std::string why;
  };
  // The fourth case needs both its members: "l" points to the outside directory, and writing
  // "l/escape" through it would create outside/escape.
  std::vector<Case> cases = {
      {"f(t, '../escape')", "path contains \"..\""},
      {"f(t, 'a/../../escape')", "path contains \"..\""},
      {"f(t, '" + out + "/escape')", "absolute path"},
      {"link(t, 'l', '" + out + "', tarfile.SYMTYPE)\nf(t, 'l/escape')", ""},
      {"link(t, 'h', '../outside/victim', tarfile.LNKTYPE)", "path contains \"..\""},
      {"link(t, 'h', '" + out + "/victim', tarfile.LNKTYPE)", "absolute path"},
      {"i = tarfile.TarInfo('dev'); i.type = tarfile.CHRTYPE; i.devmajor = 1; i.devminor = 3; t.addfile(i)",
       "device nodes and other special files are not allowed"},
      {"i = tarfile.TarInfo('fifo'); i.type = tarfile.FIFOTYPE; t.addfile(i)",
       "device nodes and other special files are not allowed"},
  };
  std::ofstream(dir / "outside/victim") << "keep";
  for (const auto& c : cases) {
    auto text = refusal(make(c.body));
    EXPECT_NE(text.find(c.why), std::string::npos) << c.body << ": " << text;
    // From target, both "../escape" and "a/../../escape" end at dir/escape; the absolute name and
    // the symlink lead to outside/escape. Both places are checked for every case.
    EXPECT_FALSE(fs::exists(dir / "outside/escape")) << c.body;
    EXPECT_FALSE(fs::exists(dir / "escape")) << c.body;
    EXPECT_EQ(read_file(dir / "outside/victim"), "keep");
    // A refused archive may have unpacked its earlier members, such as the link "l"; they must not
    // affect the next case.
    fs::remove_all(dir / "target");
    fs::create_directories(dir / "target");
  }
}

TEST_F(Unpack, TheNumberOfMembersIsBounded) {
  // Thirty empty members: a limit of 20 refuses them and a limit of exactly 30 lets them through,
  // so the bound is inclusive.
  const auto a = make("for n in range(30): f(t, 'e%d' % n, b'')");
  try {
    unpack_archive(a, dir / "target", 0, 20);
    ADD_FAILURE() << "unpacked";
  } catch (const base::Error& e) {
    EXPECT_NE(e.one_line().find("the archive holds more than 20 members"), std::string::npos) << e.one_line();
  }
  fs::remove_all(dir / "target");
  fs::create_directories(dir / "target");
  EXPECT_NO_THROW(unpack_archive(a, dir / "target", 0, 30));
}

TEST_F(Unpack, LinksStayInsideAndSetIdBitsAreDropped) {
  auto a = make("f(t, 'bin/tool', b'#!/bin/sh\\n', 0o4755)\n"
                "link(t, 'bin/again', 'bin/tool', tarfile.LNKTYPE)\n"
                "link(t, 'etc-link', '/etc', tarfile.SYMTYPE)\n"
                "i = tarfile.TarInfo('tmp'); i.type = tarfile.DIRTYPE; i.mode = 0o1777; t.addfile(i)");
  unpack_archive(a, dir / "target", 1000);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "target/bin/tool").c_str(), &st), 0);
  // The set-user-ID bit is gone and the rest stays: 04755 becomes 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  struct stat st2{};
  ASSERT_EQ(::stat((dir / "target/bin/again").c_str(), &st2), 0);
  // Equal inodes show a real hard link and not a second copy.
  EXPECT_EQ(st.st_ino, st2.st_ino);
  // A link's text is the sandbox's business: it is kept as written.
  EXPECT_EQ(fs::read_symlink(dir / "target/etc-link"), "/etc");
  ASSERT_EQ(::stat((dir / "target/tmp").c_str(), &st), 0);
  // The sticky bit is not a set-id bit and is kept.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST_F(Unpack, SparseClaimBeyondTheExpectedSizeIsRefusedBeforeWriting) {
  ASSERT_EQ(sh("cd " + dir.string() + " && truncate -s 10G big && tar --sparse -cf a.tar big && rm big"), 0);
  auto a = compress(dir / "a.tar");
  // The 10 GiB file is one hole, so its archive is tiny. The refusal must come from the size the
  // member claims, not from the bytes read.
  ASSERT_LT(fs::file_size(a), 1u << 20);
  auto text = refusal(a, 1 << 20);
  EXPECT_NE(text.find("member big: the archive unpacks to more than the expected 1048576 bytes"), std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(dir / "target/big"));
}

TEST_F(Unpack, MissingArchiveAndCorruptStream) {
  try {
    // refusal() does not fit here, since a missing archive fails with "opening" as its outermost
    // message and not "unpacking".
    unpack_archive(dir / "none.tar.zst", dir / "target");
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "opening " + (dir / "none.tar.zst").string());
  }
  std::ofstream(dir / "bad.tar.zst") << "not zstd at all, not tar either";
  // Only the context is checked, inside refusal(); the decoder's own wording is left open.
  refusal(dir / "bad.tar.zst");
}

}  // namespace
}  // namespace ferrowlight_sandbox
