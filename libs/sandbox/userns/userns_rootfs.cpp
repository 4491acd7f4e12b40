#include "sandbox/userns/userns_rootfs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ferrowlight_sandbox::userns {

namespace {

// The scratch tmpfs that holds the overlays' changes when there is no
// persist directory. Our mount namespace is private, so the host never
// sees it.
constexpr const char* scratch_dir = "/bin";

// The overlay driver splits its options at "," and its lower layers at ":";
// a backslash keeps either in a path instead of letting the path change
// which directories the overlay uses.
std::string overlay_option_path(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\\' || c == ',' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

// `fd`, or -1 with ELOOP when it is a link (opened with O_PATH|O_NOFOLLOW).
// What it is goes to `st`.
int unless_link(int fd, struct stat& st) {
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
    close(fd);
    errno = ELOOP;
    return -1;
  }
  return fd;
}

// Opens the single component `name` in `dir` as a descriptor without
// following a link: -1 with ELOOP for a link, the call's errno otherwise.
// One component at a time needs no openat2, which a root session's filter
// refuses: a launcher nested in such a session walks the same way.
int open_no_link(int dir, const std::string& name, struct stat& st) {
  if (name == "..") {
    errno = EXDEV;
    return -1;
  }
  return unless_link(openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), st);
}

// The root's descriptor while the root is built, so that each mount point's
// walk does not open it again; -1 outside that.
int g_root_dir = -1;

struct RootDirHeld {
  RootDirHeld() {
    g_root_dir = open(root_or_slash(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    USERNS_CHECK(g_root_dir >= 0);
  }
  ~RootDirHeld() {
    close(g_root_dir);
    g_root_dir = -1;
  }
  RootDirHeld(const RootDirHeld&) = delete;
  RootDirHeld& operator=(const RootDirHeld&) = delete;
};

// The mount point `target` (a path below the root) made and opened one
// component at a time from the root, never through a link: a folder the
// sandbox's processes can write to (a shared agent home, the workspace)
// may hold one, put there to make us create or mount somewhere else.
// -1 with errno set (ELOOP for a link) when that cannot be done.
int open_mount_point(const std::string& target, bool directory) {
  const std::string& root = settings().root_path;
  USERNS_CHECK_ERRNO(target.compare(0, root.size(), root) == 0, EINVAL);
  int dir = g_root_dir >= 0 ? g_root_dir : open(root_or_slash(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  USERNS_CHECK(dir >= 0);
  // Every descriptor of the walk but the held root's is ours to close.
  auto done_with = [](int fd) {
    if (fd != g_root_dir) close(fd);
  };
  std::size_t pos = root.size();
  struct stat st;
  for (;;) {
    while (pos < target.size() && target[pos] == '/') ++pos;
    std::size_t end = target.find('/', pos);
    if (end == std::string::npos) end = target.size();
    std::size_t next = end;
    while (next < target.size() && target[next] == '/') ++next;
    const bool last = next >= target.size();
    const std::string name = pos < end ? target.substr(pos, end - pos) : std::string(".");
    int fd = open_no_link(dir, name, st);
    if (fd < 0 && errno == ENOENT) {
      int made = 0;
      if (!last || directory) {
        made = mkdirat(dir, name.c_str(), 0777);
      } else {
        // A file mount point: created in place, never through a link.
        made = openat(dir, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
        if (made >= 0) made = close(made);
      }
      if (made != 0 && errno != EEXIST) {
        const int err = errno;
        done_with(dir);
        errno = err;
        return -1;
      }
      fd = open_no_link(dir, name, st);
    }
    const int err = errno;
    done_with(dir);
    if (fd < 0) {
      errno = err;
      return -1;
    }
    if (last) {
      if (S_ISDIR(st.st_mode) == directory) return fd;
      close(fd);
      errno = ENOTDIR;
      return -1;
    }
    dir = fd;
    pos = end;
  }
}

// The outside path of a mount that must not follow links, opened as a
// descriptor: every component below `beneath` is looked at without following
// it, so a link planted there (even one put in place while we run) is never
// taken. -1 with errno set when that cannot be done.
int open_beneath(const SandboxMount& m) {
  const int root = open(m.beneath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return -1;
  std::string rel = m.outside.substr(m.beneath == "/" ? 1 : m.beneath.size());
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  struct open_how how {};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(syscall(SYS_openat2, root, rel.empty() ? "." : rel.c_str(), &how, sizeof how));
  const int err = errno;
  close(root);
  if (fd < 0) {
    errno = err;
    return -1;
  }
  struct stat st;
  return unless_link(fd, st);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

[[noreturn]] void mask_missed(const std::string& covers, const std::string& target) {
  std::fprintf(stderr, "ERROR: the folder at %s is no longer %s, which must be hidden there; not starting\n",
               target.c_str(), covers.c_str());
  exit_now(1);
}

}  // namespace

std::string overlay_dir_name(const std::string& inside) {
  std::uint32_t hash = 0x5f3759df;
  for (char c : inside) {
    // Each byte as a signed 8-bit value widened to 32 bits.
    std::uint32_t b = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
    std::uint32_t m = (b ^ hash) * 0x5bd1e995u;
    hash = m ^ (m >> 15);
  }
  std::string trimmed = inside;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  std::size_t slash = trimmed.rfind('/');
  std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", hash);
  return last + "-" + hex;
}

std::string mount_target(const std::string& inside) {
  std::size_t skip = inside.find_first_not_of('/');
  const char* rel = skip == std::string::npos ? "" : inside.c_str() + skip;
  return USERNS_PATH("%s/%s", settings().root_path.c_str(), rel);
}

bool mount_overlay(const std::string& lower_in, const std::string& target_in, const std::string& name,
                   const std::string& workdir, bool userxattr) {
  std::string lower = lower_in.empty() ? "/" : lower_in;
  std::string target = target_in.empty() ? "/" : target_in;
  std::string upper = USERNS_PATH("%s/upper/%s", workdir.c_str(), name.c_str());
  std::string work = USERNS_PATH("%s/work/%s", workdir.c_str(), name.c_str());
  verbose("--> Mounting overlay of %s at %s (modifications in %s, workspace in %s, userxattr: %d)\n", lower.c_str(),
          target.c_str(), upper.c_str(), work.c_str(), userxattr ? 1 : 0);
  mkpath(upper);
  mkpath(work);
  std::string options = format_limited(3 * path_max + 64, "lowerdir=%s,upperdir=%s,workdir=%s%s",
                                       overlay_option_path(lower).c_str(), overlay_option_path(upper).c_str(),
                                       overlay_option_path(work).c_str(), userxattr ? ",userxattr" : "");
  if (mount("overlay", target.c_str(), "overlay", 0, options.c_str()) != 0) {
    int err = errno;
    verbose("----> mount(\"overlay\", \"%s\", \"overlay\", 0, \"%s\") failed: %d (%s)\n", target.c_str(),
            options.c_str(), err, std::strerror(err));
    errno = err;
    return false;
  }
  return true;
}

void missing_bind_source(const std::string& source, const std::string& target, int err) {
  std::fprintf(stderr, "ERROR: Failed to mount '%s' to '%s': %s (errno %d)\n", source.c_str(), target.c_str(),
               std::strerror(err), err);
  std::fprintf(stderr, "  Please ensure that '%s' exists and is accessible.\n", source.c_str());
  exit_now(1);
}

bool bind_mount(std::string source, const std::string& target, Bind kind, bool resolve_link,
                const std::string& covers) {
  // One look at the source tells whether it is a link, a folder, a device
  // (two for a link).
  struct stat source_st {};
  bool seen = (resolve_link ? lstat(source.c_str(), &source_st) : stat(source.c_str(), &source_st)) == 0;
  if (!seen) USERNS_CHECK(errno == ENOENT || errno == ENOTDIR);
  if (seen && S_ISLNK(source_st.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(source.c_str(), resolved) != nullptr) {
      source = resolved;
    } else {
      int err = errno;
      verbose("WARNING: Unable to resolve %s ([%d] %s)\n", source.c_str(), err, std::strerror(err));
    }
    seen = stat(source.c_str(), &source_st) == 0;
    if (!seen) USERNS_CHECK(errno == ENOENT || errno == ENOTDIR);
  }
  // A device node given read-write (/dev/kvm) must stay a device there.
  if (seen && kind == Bind::ReadWrite && (S_ISCHR(source_st.st_mode) || S_ISBLK(source_st.st_mode)))
    kind = Bind::Device;
  verbose(kind == Bind::ReadOnly ? "--> Bind-mounting %s over %s (read-only)\n"
                                 : "--> Bind-mounting %s over %s (read-write)\n",
          source.c_str(), target.c_str());
  const int point = open_mount_point(target, seen && S_ISDIR(source_st.st_mode));
  if (point < 0 && !covers.empty()) mask_missed(covers, target);
  if (point < 0) {
    const int err = errno;
    // A link, a file where a folder was to be, a path leaving the root.
    USERNS_CHECK(err == ELOOP || err == ENOTDIR || err == EXDEV);
    std::fprintf(stderr, "WARNING: nothing is mounted at %s: a link is in the way (%s)\n", target.c_str(),
                 std::strerror(err));
    return false;
  }
  // A copy of the source's mounts, given its flags while it is still
  // detached and then moved onto the descriptor: nothing is looked up by
  // path once the mount point is open. The flags a mount copied from a more
  // privileged namespace has locked stay as they are.
  const int tree = static_cast<int>(
      syscall(SYS_open_tree, AT_FDCWD, source.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
  if (tree < 0) {
    const int err = errno;
    close(point);
    if (err == ENOENT) missing_bind_source(source, target, err);
    errno = err;
    USERNS_CHECK(false);
  }
  struct stat want {}, point_st {}, tree_st {};
  if (!covers.empty()) {
    USERNS_CHECK(stat(covers.c_str(), &want) == 0);
    USERNS_CHECK(fstat(point, &point_st) == 0 && fstat(tree, &tree_st) == 0);
    if (!same_file(want, point_st)) mask_missed(covers, target);
  }
  struct mount_attr attr {};
  switch (kind) {
    case Bind::ReadOnly:
      attr.attr_set = MOUNT_ATTR_RDONLY;
      break;
    case Bind::ReadWrite:
      // What the sandbox writes there, the host may run: no set-id program
      // and no device node takes effect through it.
      attr.attr_set = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
      break;
    case Bind::Device:
      attr.attr_set = MOUNT_ATTR_NOSUID;
      break;
  }
  USERNS_CHECK(mount_setattr(tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) == 0);
  USERNS_CHECK(syscall(SYS_move_mount, tree, "", point, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) == 0);
  close(tree);
  close(point);
  if (!covers.empty()) {
    // What the path shows now must be the mask: had the folder been swapped
    // for another between the look and the mount, it would not be.
    const int shown = open_mount_point(target, true);
    struct stat shown_st {};
    const bool ok = shown >= 0 && fstat(shown, &shown_st) == 0 && same_file(shown_st, tree_st);
    if (shown >= 0) close(shown);
    if (!ok) mask_missed(covers, target);
  }
  return true;
}

void bind_host_path(const std::string& host_path, Bind kind) {
  struct stat st;
  if (lstat(host_path.c_str(), &st) != 0) return;
  bind_mount(host_path, USERNS_PATH("%s%s", settings().root_path.c_str(), host_path.c_str()), kind);
}

void mount_procfs(uid_t uid, gid_t gid) {
  std::string target = USERNS_PATH("%s/proc", settings().root_path.c_str());
  verbose("--> Mounting procfs at %s\n", target.c_str());
  if (mount("proc", target.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "") != 0) {
    // The kernel gives a new proc only where one is wholly visible; inside
    // another sandbox its kernel settings are covered, so that sandbox's
    // proc is the one we can show, covers and all.
    USERNS_CHECK(errno == EPERM && !settings().trusted_payload);
    verbose("--> Binding the enclosing sandbox's procfs at %s\n", target.c_str());
    bind_mount("/proc", target, Bind::ReadWrite, false);
  }
  // Only cosmetic inside the sandbox: a failure changes nothing it needs.
  if (chown(target.c_str(), uid, gid) != 0) {
  }
  if (settings().trusted_payload) return;
  // The kernel's settings answer to the host's root user, whatever the user
  // namespace: read-only here, they stay out of reach of a root caller's
  // sandbox. A new proc cannot be mounted past these covers.
  for (const char* name : {"sys", "sysrq-trigger", "irq", "bus"}) {
    const std::string path = target + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    const int tree = static_cast<int>(
        syscall(SYS_open_tree, AT_FDCWD, path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
    USERNS_CHECK(tree >= 0);
    struct mount_attr attr {};
    attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC;
    USERNS_CHECK(mount_setattr(tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) == 0);
    USERNS_CHECK(syscall(SYS_move_mount, tree, "", AT_FDCWD, path.c_str(), MOVE_MOUNT_F_EMPTY_PATH) == 0);
    close(tree);
  }
}

void setup_rootfs(uid_t uid, gid_t gid) {
  Settings& s = settings();
  std::string workdir;
  bool userxattr = s.userxattr;
  if (s.has_persist) {
    workdir = s.persist;
  } else {
    // userxattr matters only on a real file system, not on the tmpfs.
    userxattr = false;
    USERNS_CHECK_ERRNO(s.tmpfs_size.size() <= 25, E2BIG);
    std::string option = "size=" + s.tmpfs_size;
    USERNS_CHECK(mount("tmpfs", scratch_dir, "tmpfs", 0, option.c_str()) == 0);
    workdir = scratch_dir;
  }
  verbose("--> Creating overlay workdir at %s\n", workdir.c_str());

  // The overlay lies on the root directory itself, which is also its lower
  // layer: the image is never written.
  USERNS_CHECK(mount_overlay(s.root_path, s.root_path, "rootfs", workdir, userxattr));
  USERNS_CHECK(chown(root_or_slash(), uid, gid) == 0);
  // From here on nothing is mounted on the root itself.
  const RootDirHeld root_dir;

  for (const SandboxMount& m : s.mounts) {
    std::string target = mount_target(m.inside);
    if (m.beneath.empty()) {
      if (!bind_mount(m.outside, target, m.type == MountType::Rw ? Bind::ReadWrite : Bind::ReadOnly, true, m.covers))
        continue;
    } else {
      const int fd = open_beneath(m);
      if (fd < 0) {
        const int err = errno;
        std::fprintf(stderr, "WARNING: %s is not mounted at %s: it is a link or reached through one (%s)\n",
                     m.outside.c_str(), m.inside.c_str(), std::strerror(err));
        continue;
      }
      // The descriptor's own entry in /proc is the file itself, not a path
      // that could be swapped between a look and the mount.
      const bool mounted = bind_mount(USERNS_PATH("/proc/self/fd/%d", fd), target,
                                      m.type == MountType::Rw ? Bind::ReadWrite : Bind::ReadOnly, false);
      close(fd);
      if (!mounted) continue;
    }
    if (m.type == MountType::Ov || m.type == MountType::Rov) {
      USERNS_CHECK(mount_overlay(target, target, overlay_dir_name(m.inside), workdir, userxattr));
      USERNS_CHECK(chown(target.c_str(), uid, gid) == 0);
    }
    if (m.type == MountType::Rov)
      USERNS_CHECK(mount("overlay", target.c_str(), "overlay", MS_REMOUNT | MS_RDONLY, "") == 0);
  }

  mount_procfs(uid, gid);

  for (const char* dev : {"/dev/null", "/dev/tty", "/dev/zero", "/dev/random", "/dev/urandom"})
    bind_host_path(dev, Bind::Device);
  // Shared memory of the sandbox's own: the host's /dev/shm would be a
  // channel between sandboxes and to the host.
  std::string shm = USERNS_PATH("%s/dev/shm", s.root_path.c_str());
  mkpath(shm);
  USERNS_CHECK(mount("tmpfs", shm.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0);
  bind_host_path("/sys", Bind::ReadOnly);

  std::string pts = USERNS_PATH("%s/dev/pts", s.root_path.c_str());
  mkpath(pts);
  USERNS_CHECK(mount("devpts", pts.c_str(), "devpts", 0, "ptmxmode=0666") == 0);
  // Pseudo-terminals opened in the sandbox come from its own devpts.
  bind_mount(USERNS_PATH("%s/dev/pts/ptmx", s.root_path.c_str()), USERNS_PATH("%s/dev/ptmx", s.root_path.c_str()),
             Bind::Device);
}

void enter_root() {
  const char* root = root_or_slash();
  verbose("Entering rootfs at %s\n", root);
  USERNS_CHECK(chdir(root) == 0);
  if (syscall(SYS_pivot_root, ".", ".") == 0) {
    // The old root is stacked on "."; detach it and everything under it.
    USERNS_CHECK(umount2(".", MNT_DETACH) == 0);
    USERNS_CHECK(chdir("/") == 0);
    verbose("--> pivot_root() succeeded and unmounted old root\n");
  } else {
    int err = errno;
    // A chroot can be climbed out of by anyone holding CAP_SYS_CHROOT in some
    // user namespace, which the payload can always make. For a caller that is
    // not root this reaches only what the caller could reach anyway; a root
    // caller's payload would reach the host as root, so it gets no fall-back.
    USERNS_CHECK(!settings().privileged);
    // We are in the root already; a relative root path would not resolve.
    USERNS_CHECK(chroot(".") == 0);
    verbose("--> chroot() used since pivot_root() errored with: [%d] %s, nested sandboxing unavailable\n", err,
            std::strerror(err));
  }
  Settings& s = settings();
  if (s.has_cd) {
    mkpath(s.cd);
    USERNS_CHECK(chdir(s.cd.c_str()) == 0);
  }
}

namespace {

// `from` copied into the folder `dir` under its own name: a link as source
// is followed, the copy written in place or, when that cannot be opened,
// made anew.
void copy_into(const std::string& from, const std::string& dir) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return;
  }
  const std::string to = dir + from.substr(from.rfind('/'));
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const mode_t mode = st.st_mode & 0777;
  int out = open(to.c_str(), flags, mode);
  if (out < 0) {
    unlink(to.c_str());
    out = open(to.c_str(), flags, mode);
  }
  if (out >= 0) {
    static char buf[64 * 1024];
    for (;;) {
      ssize_t n = read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = write(out, buf + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          n = -1;
          break;
        }
        done += w;
      }
      if (n < 0) break;
    }
    close(out);
  }
  close(in);
}

}  // namespace

void copy_toolchain_libraries() {
  const char* const names[] = {"libstdc++.so.6", "libatomic.so.1"};
  const std::string x64 = "/opt/za2-x86_64-linux-gnu/gcc/x86_64-linux-gnu/lib64";
  if (is_directory(x64) && is_directory("/lib/x86_64-linux-gnu"))
    for (const char* name : names) copy_into(x64 + "/" + name, "/lib/x86_64-linux-gnu");
  const std::string x86 = "/opt/i686-i686-linux-gnu/gcc/i686-linux-gnu/lib";
  if (is_directory(x86)) {
    (void)mkdir("/lib", 0777);
    (void)mkdir("/lib/i386-linux-gnu", 0777);
    if (is_directory("/lib/i386-linux-gnu"))
      for (const char* name : names) copy_into(x86 + "/" + name, "/lib/i386-linux-gnu");
  }
}

}  // namespace ferrowlight_sandbox::userns
