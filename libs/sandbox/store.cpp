// The image store's layout and the operations on it. Images and clones come
// into being only by renaming a complete temporary directory, so a reader
// never sees half of one.
#include "sandbox/store.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <system_error>

#include "base/error.hpp"

namespace fs = std::filesystem;

namespace ferrowlight_sandbox {
namespace {

constexpr std::string_view archive_suffix = ".tar.zst";
constexpr long overlay_magic = 0x794C7630;

// A missing path, or one that cannot be examined, gives false instead of an exception. Symbolic
// links are followed.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Carries the system's text without a path, unlike the base::os_error calls here, which name one.
[[noreturn]] void throw_fs(const std::error_code& ec) { throw base::Error(base::os_error_text(ec.value())); }

// Copies what lies in source into dest, which must already exist, using a stack of relative paths
// instead of recursion. The empty path stands for the top; a folder "usr" found there is pushed
// and later listed as source/usr. The first error throws and leaves a partial tree behind.
void copy_tree(const fs::path& source, const fs::path& dest) {
  std::vector<fs::path> stack{fs::path()};
  while (!stack.empty()) {
    fs::path rel = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(source / rel, ec), end;
    if (ec) throw base::os_error("listing " + (source / rel).string(), ec.value());
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      fs::path r = rel / it->path().filename();
      fs::path s = source / r, d = dest / r;
      // Looks at the entry itself, so a link to a folder is recreated as a link and never
      // descended into.
      fs::file_status st = it->symlink_status(ec);
      if (ec) throw base::os_error("examining " + s.string(), ec.value());
      if (fs::is_directory(st)) {
        if (::mkdir(d.c_str(), 0700) != 0) throw base::os_error("creating " + d.string());
        // mkdir's mode is reduced by the umask, so the source's bits are set separately. A folder
        // of mode 1777 would otherwise end up as 0700.
        struct stat sb{};
        if (::lstat(s.c_str(), &sb) != 0 || ::chmod(d.c_str(), sb.st_mode & 07777) != 0)
          throw base::os_error("setting permissions of " + d.string());
        stack.push_back(r);
      } else if (fs::is_symlink(st)) {
        // The target text is kept as it is, so a relative link points to the matching place within
        // the copy.
        fs::path target = fs::read_symlink(s, ec);
        if (ec) throw base::os_error("reading link " + s.string(), ec.value());
        fs::create_symlink(target, d, ec);
        if (ec) throw base::os_error("creating link " + d.string(), ec.value());
      } else if (::link(s.c_str(), d.c_str()) != 0) {
        // Reached when the hard link could not be made, for instance across file systems; this
        // file then gets contents of its own.
        fs::copy_file(s, d, ec);
        if (ec) throw base::os_error("copying " + s.string(), ec.value());
      }
    }
    // A failed increment moves the iterator to the end, so the loop stops as if it were done; this
    // tells the two apart.
    if (ec) throw base::os_error("listing " + (source / rel).string(), ec.value());
  }
}

}  // namespace

std::string image_stem(const Image& image) {
  std::string_view f = image.file;
  // The length test comes first because the subtraction is unsigned and would wrap for a short
  // name. "base.tar.zst" gives "base", while "base.tar" is returned unchanged.
  if (f.size() >= archive_suffix.size() && f.substr(f.size() - archive_suffix.size()) == archive_suffix)
    return std::string(f.substr(0, f.size() - archive_suffix.size()));
  return image.file;
}

fs::path image_dir(const ImageStore& store, const Image& image) { return store.root / "images" / image_stem(image); }

// The marker's presence decides; its contents are not read.
bool image_complete(const ImageStore& store, const Image& image) {
  return is_regular(image_dir(store, image) / complete_marker);
}

// The pointers refer into `manifest`, which must outlive the result, and keep its order.
std::vector<const Image*> missing_images(const ImageStore& store, const Manifest& manifest) {
  std::vector<const Image*> out;
  for (const Image& im : manifest.image)
    if (!image_complete(store, im)) out.push_back(&im);
  return out;
}

// Returns the existing clone when it is complete, otherwise replaces the label's clones by a new
// one built under a temporary name.
fs::path clone_image(const ImageStore& store, const Image& image, const std::string& label) {
  if (!image_complete(store, image)) throw base::errorf("image {} is not in the store", image.name);
  const fs::path source = image_dir(store, image);
  const fs::path clones = store.root / "clones";
  const std::string name = label + "-" + image_stem(image);
  const fs::path dest = clones / name;
  if (is_regular(dest / complete_marker)) return dest;

  std::error_code ec;
  const std::string prefix = label + "-";
  // Clears this label's other clones and an incomplete one at dest, which would block the rename.
  // The dash is part of the prefix, so label "7" removes "7-old" but not "70-old". When the clones
  // folder does not exist yet, the loop is skipped.
  for (fs::directory_iterator it(clones, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string& entry = it->path().filename().native();
    std::error_code ignored;
    if (entry.rfind(prefix, 0) == 0) fs::remove_all(it->path(), ignored);
  }
  // The leading dot gives a name outside the label's prefix, so a leftover from an interrupted run
  // is removed separately. Being in the same folder as dest lets a plain rename finish the job.
  const fs::path tmp = clones / ("." + name + ".tmp");
  fs::remove_all(tmp, ec);
  fs::create_directories(tmp, ec);
  if (ec) throw_fs(ec);
  base::with_context("cloning " + source.string(), [&] { copy_tree(source, tmp); });
  // The marker was copied along with the tree, so dest counts as complete as soon as it appears.
  fs::rename(tmp, dest, ec);
  if (ec) throw_fs(ec);
  return dest;
}

void ensure_state_dir(const fs::path& path, std::string_view home_env) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw base::os_error("creating " + path.string(), ec.value());
  struct statfs st{};
  // The folder had to be created first for this to have something to examine. If the file system's
  // type cannot be read, the folder is accepted.
  if (::statfs(path.c_str(), &st) != 0) return;
  if (static_cast<long>(st.f_type) == overlay_magic)
    throw base::errorf(
        "{} is on an overlay filesystem, which cannot hold overlay upper directories; put the sandbox state "
        "directory on a real filesystem ({} or a bind mount)",
        path.string(), home_env);
}

fs::path default_workspace_dir(const fs::path& sandbox_state, std::uint64_t number) {
  return sandbox_state / "work" / std::to_string(number);
}

// Picks the first candidate that exists as a file: the tools image's bundle, then the root
// image's. The result is a path inside the store, or nothing when neither has one.
std::optional<fs::path> find_ca_bundle(const Manifest& manifest, const ImageStore& store) {
  std::vector<fs::path> candidates;
  for (const Image& im : manifest.image) {
    if (im.name == "za2-tools") {
      candidates.push_back(image_dir(store, im) / "etc/certs/ca-certificates.crt");
      break;
    }
  }
  candidates.push_back(image_dir(store, manifest.rootfs_image()) / "etc/ssl/certs/ca-certificates.crt");
  for (const fs::path& c : candidates)
    if (is_regular(c)) return c;
  return std::nullopt;
}

}  // namespace ferrowlight_sandbox
