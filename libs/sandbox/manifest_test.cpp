/*
 * Checks the parsing and validation behind load_manifest by feeding it small TOML texts and
 * comparing either the error chain or the resulting Manifest. The helpers build a valid header and
 * valid image tables, and a failing case is made by spoiling such a text, so the reported error
 * points to the change. Later tests load the manifest files from the source and build trees and
 * compare the embedded text with the latter. Those tests pin exact names, order and counts, so a
 * changed image set or environment needs matching changes here.
 */
#include "sandbox/manifest.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace ferrowlight_sandbox {
namespace {

// A digest that passes validation: 64 characters, all hex digits. Cases below drop one, add one or
// swap one for "g" to break exactly one of these rules.
const std::string sha = std::string(64, 'a');

// Builds one [[image]] table with the required keys only. `extra` goes in after `url`, so its keys
// still belong to this image; several keys need newlines between them.
std::string image(const std::string& name, const std::string& type, const std::string& extra = "") {
  return "[[image]]\nname = \"" + name + "\"\nmount = \"/opt/" + name + "\"\ntype = \"" + type +
         "\"\nfile = \"" + name + ".tar.zst\"\nsha256 = \"" + sha +
         "\"\nsize = 10\nurl = \"https://example.org/" + name + "\"\n" + extra + "\n";
}

const std::string meta =
    "[manifest]\nversion = 1\nplatform = \"x86_64-linux-gnu\"\ncreated = \"2026-01-01T00:00:00Z\"\n"
    "release = \"images-0123456789ab\"\nrelease_repo = \"o/n\"\n\n";

// Returns the messages of the error that load_manifest throws, outermost first. An accepted text
// marks the test failed and gives an empty chain, so callers check the size before indexing.
// Exceptions of other types pass through.
std::vector<std::string> failure(const std::string& text) {
  try {
    load_manifest(text);
  } catch (const base::Error& e) {
    return e.chain();
  }
  ADD_FAILURE() << "accepted:\n" << text;
  return {};
}

TEST(Manifest, InvalidTextsFailWithTheirMessage) {
  struct Case {
    std::string text;
    std::string message;
    // Start of the second message in the chain; left empty, only the first message is compared.
    std::string cause_starts = "";
  };
  std::string ok_img = image("rootfs", "rootfs");
  // Changes the first occurrence only, on a copy, so `meta` and `ok_img` stay intact for the next
  // case. `a` must occur in `s`: EXPECT_NE doesn't stop the lambda, and replacing at npos then
  // throws std::out_of_range.
  auto replace = [](std::string s, const std::string& a, const std::string& b) {
    auto p = s.find(a);
    EXPECT_NE(p, std::string::npos) << a;
    return s.replace(p, a.size(), b);
  };
  // Image and mount cases keep a valid rootfs in front, since without one the text would also
  // break the rule of exactly one rootfs. The number 4294967296 is 2^32, one more than a u32
  // holds.
  std::vector<Case> cases = {
      {"x = [", "parsing the image manifest"},
      {ok_img, "parsing the image manifest", "missing field `manifest` at line 1"},
      {meta, "manifest must have exactly one rootfs image, found 0"},
      {meta + ok_img + image("b", "rootfs"), "manifest must have exactly one rootfs image, found 2"},
      {replace(meta, "version = 1", "version = 2") + ok_img, "unsupported manifest version 2"},
      // A missing key of an image is reported before the version.
      {replace(meta, "version = 1", "version = 2") + replace(ok_img, "size = 10\n", ""),
       "parsing the image manifest", "missing field `size`"},
      {replace(meta, "version = 1", "version = 4294967296") + ok_img, "parsing the image manifest",
       "invalid value: integer `4294967296`, expected u32"},
      {meta + replace(ok_img, "size = 10", "size = -1"), "parsing the image manifest",
       "invalid value: integer `-1`, expected u64"},
      {meta + replace(ok_img, "type = \"rootfs\"", "type = \"ROOTFS\""), "parsing the image manifest",
       "unknown variant `ROOTFS`, expected one of `rootfs`, `overlay`, `ro`"},
      {meta + ok_img + replace(image("b", "ro"), sha, sha.substr(1)), "image b: sha256 is not 64 hex digits"},
      {meta + ok_img + replace(image("b", "ro"), sha, sha + "a"), "image b: sha256 is not 64 hex digits"},
      {meta + ok_img + replace(image("b", "ro"), sha, "g" + sha.substr(1)), "image b: sha256 is not 64 hex digits"},
      {meta + ok_img + replace(image("b", "ro"), "b.tar.zst", "b.TAR.ZST"), "image b: file b.TAR.ZST is not a .tar.zst"},
      // An empty stem would make the store's images/ itself the image directory.
      {meta + ok_img + replace(image("b", "ro"), "b.tar.zst", ".tar.zst"), "image b: file .tar.zst is not a .tar.zst"},
      {meta + ok_img + replace(image("b", "ro"), "b.tar.zst", "d/b.tar.zst"),
       "image b: file name contains a path separator"},
      {meta + ok_img + replace(image("b", "ro"), "/opt/b", "opt/b"), "image b: mount point opt/b is not absolute"},
      {meta + ok_img + replace(image("b", "ro"), "/opt/b", ""), "image b: mount point  is not absolute"},
      {meta + ok_img + "[[mount]]\nmount = \"/m\"\ntype = \"rw\"\nhost = \"\"\n", "mount /m: bad host directory name "},
      {meta + ok_img + "[[mount]]\nmount = \"/m\"\ntype = \"rw\"\nhost = \"..\"\n", "mount /m: bad host directory name .."},
      {meta + ok_img + "[[mount]]\nmount = \"/m\"\ntype = \"rw\"\nhost = \".x\"\n", "mount /m: bad host directory name .x"},
      {meta + ok_img + "[[mount]]\nmount = \"/m\"\ntype = \"rw\"\nhost = \"a/b\"\n", "mount /m: bad host directory name a/b"},
      {meta + "[image]\nname = \"x\"\n", "parsing the image manifest", "invalid type: map, expected a sequence"},
      {meta + ok_img + "[env]\nA = 1\n", "parsing the image manifest", "invalid type: integer `1`, expected a string"},
      {meta + ok_img + "[env]\nA = {b = \"c\"}\n", "parsing the image manifest", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    auto chain = failure(c.text);
    // Has to be an ASSERT, because chain[0] on an empty chain is undefined; the first accepted
    // text therefore ends the whole test.
    ASSERT_FALSE(chain.empty()) << c.text;
    EXPECT_EQ(chain[0], c.message) << c.text;
    if (!c.cause_starts.empty()) {
      ASSERT_EQ(chain.size(), 2u) << c.text;
      // rfind with position 0 can match only at the start, which makes this a prefix test:
      // whatever follows, such as a line and column, may vary.
      EXPECT_EQ(chain[1].rfind(c.cause_starts, 0), 0u) << chain[1];
    }
  }
}

TEST(Manifest, ErrorsNameLineAndColumn) {
  std::string text = meta + image("rootfs", "rootfs", "files = \"many\"");
  auto chain = failure(text);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1], "invalid type: string \"many\", expected u64 at line 16 column 9");
  chain = failure("[manifest]\nversion = = 1\n");
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_NE(chain[1].find("at line 2 column"), std::string::npos) << chain[1];
}

TEST(Manifest, DefaultsUnknownKeysAndEnvOrder) {
  std::string text = "# header\n" + meta + "[manifest.jlls]\nA = \"1\"\n[manifest.packages.p]\nversion = \"1\"\n\n" +
                     image("rootfs", "rootfs", "upstream_url = \"u\"\nupstream_sha256 = \"s\"") +
                     image("tools", "ro", "unpacked_size = 7\nfiles = 3") +
                     "[[mount]]\nmount = \"/opt/npm\"\ntype = \"rw\"\nhost = \"npm\"\n" +
                     "[[mount]]\nmount = \"/root/.julia\"\ntype = \"ro\"\nhost = \"julia_depot\"\nnote = \"n\"\n" +
                     "[other]\nx = 1\n[env]\nza2 = \"1\"\nPATH = \"/p\"\nZA2AR = \"2\"\nAR = \"3\"\n";
  Manifest m = load_manifest(text);
  EXPECT_EQ(m.manifest.julia, "");
  EXPECT_EQ(m.manifest.release, "images-0123456789ab");
  ASSERT_EQ(m.image.size(), 2u);
  // The rootfs image sets neither key, so both counts fall back to 0, whereas a missing `size` is
  // an error.
  EXPECT_EQ(m.image[0].unpacked_size, 0u);
  EXPECT_EQ(m.image[0].files, 0u);
  EXPECT_EQ(m.image[1].unpacked_size, 7u);
  EXPECT_EQ(m.image[1].files, 3u);
  EXPECT_EQ(m.image[1].type, ImageType::Ro);
  EXPECT_EQ(m.rootfs_image().name, "rootfs");
  ASSERT_EQ(m.mount.size(), 2u);
  EXPECT_EQ(m.mount[0].note, "");
  EXPECT_EQ(m.mount[1].note, "n");
  std::vector<std::string> names;
  for (const auto& [k, v] : m.env) names.push_back(k);
  // Byte order puts upper case before lower case, so "za2" comes last although the text lists it
  // first.
  EXPECT_EQ(names, (std::vector<std::string>{"AR", "PATH", "ZA2AR", "za2"}));
  // Upper-case hex passes validation.
  std::string upper = meta + image("rootfs", "rootfs");
  upper.replace(upper.find(sha), 64, std::string(64, 'A'));
  EXPECT_NO_THROW(load_manifest(upper));
}

// The manifest the program is built with, and the test images' one, have the
// release's shape.
TEST(Manifest, ShippedManifestsHaveTheImageSet) {
  for (std::string path : {std::string(FERROWLIGHT_SOURCE_DIR) + "/images/manifest.toml",
                           std::string(FERROWLIGHT_BINARY_DIR) + "/test-images/manifest.toml"}) {
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream ss;
    ss << in.rdbuf();
    Manifest m = load_manifest(ss.str());
    const std::vector<std::pair<std::string, std::string>> want = {
        {"rootfs", "/"}, {"za2-tools", "/opt/za2-tools"}, {"za2-x86_64-linux-gnu", "/opt/za2-x86_64-linux-gnu"},
        {"i686-i686-linux-gnu", "/opt/i686-i686-linux-gnu"}, {"nodejs", "/opt/nodejs"}, {"gh_cli", "/opt/gh_cli"},
        {"juliaup", "/opt/juliaup"}, {"build_tools", "/opt/build_tools"}};
    // The loop below indexes m.image by position, so a different length must stop the test here.
    ASSERT_EQ(m.image.size(), want.size()) << path;
    for (size_t i = 0; i < want.size(); ++i) {
      const Image& im = m.image[i];
      EXPECT_EQ(im.name, want[i].first);
      EXPECT_EQ(im.mount, want[i].second);
      // Position decides the type: index 0 is the rootfs, 1 to 3 are overlays and 4 to 7 are
      // read-only.
      EXPECT_EQ(im.type, i == 0 ? ImageType::Rootfs : i < 4 ? ImageType::Overlay : ImageType::Ro) << im.name;
      // The file name carries the first 16 digits of the digest, so a new sha256 needs a new file
      // name too, and the URL must end in that name under the release.
      EXPECT_EQ(im.file, im.name + "-" + im.sha256.substr(0, 16) + ".tar.zst");
      std::string tail = "/" + m.manifest.release + "/" + im.file;
      EXPECT_EQ(im.url.substr(im.url.size() - tail.size()), tail);
      EXPECT_GT(im.files, 0u);
    }
    EXPECT_EQ(m.mount.size(), 3u);
    // An exact count: adding or removing a variable in either manifest fails here until the number
    // is updated.
    EXPECT_EQ(m.env.size(), 117u);
    EXPECT_EQ(m.env.at("CC"), "za2-x86_64-linux-gnu-cc");
    EXPECT_EQ(m.env.at("I686CXX"), "i686-i686-linux-gnu-c++");
    EXPECT_EQ(m.env.begin()->first, "AR");
    EXPECT_EQ(m.env.rbegin()->first, "za2_shlibdir");
    EXPECT_EQ(ss.str().back(), '\n');
  }
}

TEST(Manifest, EmbeddedTextIsTheTestImagesManifest) {
  // This test executable is linked with the test images' manifest.
  std::ifstream in(std::string(FERROWLIGHT_BINARY_DIR) + "/test-images/manifest.toml");
  std::stringstream ss;
  ss << in.rdbuf();
  // Compares every byte, so even a lost comment or final newline in the embedded copy fails.
  EXPECT_EQ(std::string(EMBEDDED_MANIFEST), ss.str());
}

}  // namespace
}  // namespace ferrowlight_sandbox
