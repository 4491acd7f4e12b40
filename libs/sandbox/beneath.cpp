/*
 * Works on files below one root directory, which the constructor opens once as an O_PATH
 * descriptor. Lookups of a relative path start from that descriptor through openat2, which refuses
 * links and anything that leaves the root. Creating and rewriting first open the parent directory
 * that way and then open a single name inside it, so no other component is left to be redirected.
 * Some failures come back through errno, so callers read it right after the failed call.
 */
#include "sandbox/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/syscall.hpp"

namespace fs = std::filesystem;

namespace ferrowlight_sandbox {
namespace {

constexpr unsigned long long resolve_flags = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int open_beneath(int dir, const std::string& rel, int flags, mode_t mode = 0) {
  struct open_how how {};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = resolve_flags;
  int fd;
  do {
    // An empty path stands for the directory itself. The kernel answers EAGAIN when a concurrent
    // rename or mount keeps it from proving that the walk stayed beneath `dir`, so the call is
    // simply repeated.
    fd = static_cast<int>(::syscall(SYS_openat2, dir, rel.empty() ? "." : rel.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EAGAIN);
  return fd;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = base::retry_eintr([&] { return ::write(fd, text.data(), text.size()); });
    if (n < 0) throw base::os_error("write");
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

bool is_link_error(int err) { return err == ELOOP || err == EXDEV; }

TrustedDir::TrustedDir(fs::path root) : root_(std::move(root)) {
  fd_ = base::UniqueFd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd_) throw base::os_error(fmt::format("opening {}", root_.string()));
}

// Compares whole components and never touches the disk: with root /srv/a, /srv/a/b/c gives b/c,
// /srv/ab gives nothing and /srv/a gives an empty path. A ".." after the root stays in the result
// for the later open to judge.
std::optional<fs::path> TrustedDir::relative(const fs::path& path) const {
  auto p = path.begin();
  for (auto r = root_.begin(); r != root_.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p)
    if (!p->empty()) rest /= *p;
  return rest;
}

int TrustedDir::make_dirs(const fs::path& rel) const {
  // Most starts find every folder made already: one look says so. Anything
  // else takes the walk, which also tells why.
  const bool climbs = std::find(rel.begin(), rel.end(), fs::path("..")) != rel.end();
  // RESOLVE_BENEATH accepts a ".." that stays inside, so a/../b could pass this look; such paths
  // go to the walk, which answers EXDEV.
  if (base::UniqueFd there(climbs ? -1 : open_beneath(fd_.get(), rel.string(), O_PATH | O_DIRECTORY)); there)
    return 0;
  fs::path done;
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return EXDEV;
    base::UniqueFd parent(open_beneath(fd_.get(), done.string(), O_PATH | O_DIRECTORY));
    if (!parent) return errno;
    // EEXIST also covers a file or a link of that name. The next round, or the open after the
    // loop, reopens the path as a directory and reports ENOTDIR or ELOOP.
    if (::mkdirat(parent.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    done /= part;
  }
  base::UniqueFd last(open_beneath(fd_.get(), done.string(), O_PATH | O_DIRECTORY));
  return last ? 0 : errno;
}

base::UniqueFd TrustedDir::open_path(const fs::path& rel) const {
  base::UniqueFd fd(open_beneath(fd_.get(), rel.string(), O_PATH | O_NOFOLLOW));
  if (!fd) return fd;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return base::UniqueFd();
  // With O_PATH and O_NOFOLLOW together, openat2 succeeds on a final link and returns the link
  // itself, so the type has to be looked at here.
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return base::UniqueFd();
  }
  return fd;
}

base::UniqueFd TrustedDir::parent_of(const fs::path& rel, std::string& name) const {
  // For a/b the name is b and the parent a; for plain b the parent is empty and the root is
  // opened. A trailing slash leaves no name and gives EINVAL.
  name = rel.filename().string();
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
    return base::UniqueFd();
  }
  return base::UniqueFd(open_beneath(fd_.get(), rel.parent_path().string(), O_PATH | O_DIRECTORY));
}

bool TrustedDir::create_file(const fs::path& rel, std::string_view text) const {
  std::string name;
  base::UniqueFd dir = parent_of(rel, name);
  if (!dir) throw base::Error(base::os_error_text(errno));
  base::UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd && errno == EEXIST) return false;
  if (!fd) throw base::Error(base::os_error_text(errno));
  write_all(fd.get(), text);
  return true;
}

void TrustedDir::rewrite_file(const fs::path& rel, std::string_view text) const {
  std::string name;
  base::UniqueFd dir = parent_of(rel, name);
  if (!dir) throw base::Error(base::os_error_text(errno));
  base::UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) throw base::Error(base::os_error_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) throw base::Error(base::os_error_text(errno));
  // A fifo or a device would block us or reach something else.
  if (!S_ISREG(st.st_mode)) throw base::Error(base::os_error_text(EINVAL));
  // Most starts find the text in place: a file left alone costs no write,
  // and sessions that have it bound never see it half written.
  if (static_cast<size_t>(st.st_size) == text.size()) {
    std::string have(text.size(), '\0');
    size_t got = 0;
    while (got < have.size()) {
      const ssize_t n = base::retry_eintr([&] { return ::pread(fd.get(), have.data() + got, have.size() - got, static_cast<off_t>(got)); });
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == have.size() && have == text) return;
  }
  // Written over in place and then cut to length: cutting to nothing first
  // would make the file system flush it to disk when it is closed.
  write_all(fd.get(), text);
  // The comparison used pread, so writing began at offset 0. Putting "xyz" over "abcdef" gives
  // "xyzdef" until this cuts it to 3 bytes.
  if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) throw base::Error(base::os_error_text(errno));
}

std::optional<std::string> TrustedDir::read_file(const fs::path& rel) const {
  // O_NONBLOCK keeps the open of a fifo without a writer from hanging before the type check can
  // refuse it.
  base::UniqueFd fd(open_beneath(fd_.get(), rel.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = base::retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1u << 20)) return std::nullopt;  // no config of ours is this big
  }
  return out;
}

}  // namespace ferrowlight_sandbox
