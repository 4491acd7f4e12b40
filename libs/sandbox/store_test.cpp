/*
 * The tests run the image store's functions on a real directory tree and compare the paths, links
 * and files they leave behind. Each test gets a fresh temporary directory, with the store's root
 * one level below it, so other files can lie beside the store. Images are made present by writing
 * their marker by hand; no archive is unpacked. The overlay test alone forks, because it changes
 * mounts.
 */
#include "sandbox/store.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace fs = std::filesystem;

namespace ferrowlight_sandbox {
namespace {

// The digest is the same 64 letters for every image, so the tests tell images apart by name, file
// and type only.
Image img(const std::string& name, const std::string& file, ImageType type = ImageType::Ro) {
  Image i;
  i.name = name;
  i.file = file;
  i.type = type;
  i.sha256 = std::string(64, 'a');
  return i;
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X in place, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/fl-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    store.root = dir / "store";
  }
  void TearDown() override { fs::remove_all(dir); }
  // Creates the image's folder with a marker holding the digest and nothing else; a test that
  // needs content adds it afterwards.
  void make_present(const Image& i) {
    fs::create_directories(image_dir(store, i));
    std::ofstream(image_dir(store, i) / complete_marker) << i.sha256 << "\n";
  }
  fs::path dir;
  ImageStore store;
};

TEST_F(Store, MarkerDecidesPresence) {
  Image a = img("a", "rootfs-2024.tar.zst");
  // Both suffixes go: rootfs-2024.tar.zst gives the folder rootfs-2024, not rootfs-2024.tar.
  EXPECT_EQ(image_dir(store, a), store.root / "images/rootfs-2024");
  EXPECT_FALSE(image_complete(store, a));
  fs::create_directories(image_dir(store, a) / complete_marker);  // a directory is no marker
  EXPECT_FALSE(image_complete(store, a));
  fs::remove(image_dir(store, a) / complete_marker);
  std::ofstream(dir / "real");
  fs::create_symlink(dir / "real", image_dir(store, a) / complete_marker);
  EXPECT_TRUE(image_complete(store, a));
  // This removes the link and not its target. Were the link left, the next line would write
  // through it to the file outside the store.
  fs::remove(image_dir(store, a) / complete_marker);
  std::ofstream(image_dir(store, a) / complete_marker);  // empty is fine
  EXPECT_TRUE(image_complete(store, a));
}

TEST_F(Store, MissingImagesKeepManifestOrder) {
  Manifest m;
  m.image = {img("r", "r.tar.zst", ImageType::Rootfs), img("b", "b.tar.zst"), img("c", "c.tar.zst")};
  // With only the middle image present, the result has to skip b and still list r before c.
  make_present(m.image[1]);
  auto missing = missing_images(store, m);
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0]->name, "r");
  EXPECT_EQ(missing[1]->name, "c");
  make_present(m.image[0]);
  make_present(m.image[2]);
  EXPECT_TRUE(missing_images(store, m).empty());
}

TEST_F(Store, CloneSharesFilesAndReplacesOlderCopies) {
  Image r = img("rootfs", "rootfs-8.tar.zst", ImageType::Rootfs);
  // The inner handler checks the text and throws again, so that the outer check still sees the
  // exception and its type.
  EXPECT_THROW(
      {
        try {
          clone_image(store, r, "daemon");
        } catch (const base::Error& e) {
          EXPECT_EQ(e.message(), "image rootfs is not in the store");
          throw;
        }
      },
      base::Error);
  make_present(r);
  const fs::path src = image_dir(store, r);
  fs::create_directories(src / "etc/sub");
  fs::permissions(src / "etc/sub", fs::perms(0750));
  std::ofstream(src / "etc/file") << "content";
  fs::create_symlink("/usr/lib/os-release", src / "etc/os-release");
  // Three folders are laid out before the call: an older copy for the same owner and image, a
  // half-made copy under the temporary name, and another owner's copy. The first two must be gone
  // afterwards and the third must stay.
  fs::create_directories(store.root / "clones/daemon-rootfs-7/x");
  fs::create_directories(store.root / "clones/.daemon-rootfs-8.tmp/leftover");
  fs::create_directories(store.root / "clones/other-rootfs-7");

  fs::path c = clone_image(store, r, "daemon");
  EXPECT_EQ(c, store.root / "clones/daemon-rootfs-8");
  EXPECT_TRUE(fs::is_regular_file(c / complete_marker));
  EXPECT_FALSE(fs::exists(store.root / "clones/daemon-rootfs-7"));
  EXPECT_FALSE(fs::exists(store.root / "clones/.daemon-rootfs-8.tmp"));
  EXPECT_TRUE(fs::exists(store.root / "clones/other-rootfs-7"));
  EXPECT_EQ(fs::read_symlink(c / "etc/os-release"), "/usr/lib/os-release");
  struct stat a{}, b{};
  ASSERT_EQ(::stat((src / "etc/file").c_str(), &a), 0);
  ASSERT_EQ(::stat((c / "etc/file").c_str(), &b), 0);
  // Equal inode numbers mean a hard link, not a copy: writing into the file in place through
  // either path changes both.
  EXPECT_EQ(a.st_ino, b.st_ino);
  ASSERT_EQ(::stat((c / "etc/sub").c_str(), &b), 0);
  // The mask drops the file type bits. Mode 0750 differs from the 0755 a new folder gets under the
  // common umask 022, so it shows that the mode was carried over.
  EXPECT_EQ(b.st_mode & 07777, 0750u);
  // A second call reuses the copy as it is.
  std::ofstream(c / "mine") << "kept";
  EXPECT_EQ(clone_image(store, r, "daemon"), c);
  EXPECT_TRUE(fs::exists(c / "mine"));
}

TEST_F(Store, CaBundleOrder) {
  Manifest m;
  m.image = {img("rootfs", "r.tar.zst", ImageType::Rootfs), img("za2-tools", "t.tar.zst")};
  EXPECT_EQ(find_ca_bundle(m, store), std::nullopt);
  fs::path root_ca = image_dir(store, m.image[0]) / "etc/ssl/certs/ca-certificates.crt";
  fs::create_directories(root_ca.parent_path());
  std::ofstream(root_ca) << "x";
  EXPECT_EQ(find_ca_bundle(m, store), root_ca);
  fs::path tools_ca = image_dir(store, m.image[1]) / "etc/certs/ca-certificates.crt";
  fs::create_directories(tools_ca.parent_path());
  std::ofstream(tools_ca) << "x";
  // The tools image wins although it comes second in the manifest and the root image's bundle is
  // still there.
  EXPECT_EQ(find_ca_bundle(m, store), tools_ca);
  // The tools bundle stays on disk, but its image has left the manifest, so the search falls back
  // to the root image.
  m.image.pop_back();
  EXPECT_EQ(find_ca_bundle(m, store), root_ca);
  EXPECT_EQ(default_workspace_dir(dir / "sandbox", 7), dir / "sandbox/work/7");
}

TEST_F(Store, StateDirIsRefusedOnOverlay) {
  ensure_state_dir(dir / "plain/sandbox");
  ensure_state_dir(dir / "plain/sandbox");
  EXPECT_TRUE(fs::is_directory(dir / "plain/sandbox"));
  for (const char* d : {"lower", "upper", "work", "merged"}) fs::create_directories(dir / d);
  // The overlay lives in a mount namespace of a child of its own.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Making every mount private keeps the overlay from spreading to the parent's namespace.
    // Statuses 2 and 3 mean the system does not allow the setup, 4 a wrong message, 5 that nothing
    // was thrown. The child leaves by _exit, so it never reaches TearDown, which would delete the
    // directory the parent still uses.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(2);
    std::string opts = "lowerdir=" + (dir / "lower").string() + ",upperdir=" + (dir / "upper").string() +
                       ",workdir=" + (dir / "work").string();
    if (::mount("overlay", (dir / "merged").c_str(), "overlay", 0, opts.c_str()) != 0) _exit(3);
    try {
      ensure_state_dir(dir / "merged/sandbox");
    } catch (const base::Error& e) {
      std::string want = (dir / "merged/sandbox").string() + " is on an overlay filesystem";
      _exit(e.message().rfind(want, 0) == 0 ? 0 : 4);
    }
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2 || WEXITSTATUS(status) == 3) GTEST_SKIP() << "no overlay mounts here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ferrowlight_sandbox
