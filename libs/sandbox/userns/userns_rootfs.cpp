#include "sandbox/userns/userns_rootfs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <mntent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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
constexpr const char* kScratchDir = "/bin";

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

// The mount flags that the mount table's options carry and that a read-only
// remount inside a user namespace must keep.
unsigned long carried_flags(const char* options) {
  struct Known {
    const char* name;
    unsigned long flag;
  };
  static const Known known[] = {{"nodev", MS_NODEV},     {"nosuid", MS_NOSUID},         {"noexec", MS_NOEXEC},
                                {"noatime", MS_NOATIME}, {"nodiratime", MS_NODIRATIME}, {"relatime", MS_RELATIME}};
  unsigned long flags = 0;
  std::string opts = options;
  std::size_t start = 0;
  while (start <= opts.size()) {
    std::size_t end = opts.find(',', start);
    if (end == std::string::npos) end = opts.size();
    std::string word = opts.substr(start, end - start);
    for (const Known& k : known)
      if (word == k.name) flags |= k.flag;
    start = end + 1;
  }
  return flags;
}

// The flags of the mount that holds `source`: the first entry of our mount
// table whose mount point lies on the same device.
unsigned long source_mount_flags(const std::string& source) {
  struct stat src;
  USERNS_CHECK(stat(source.c_str(), &src) == 0);
  FILE* table = setmntent("/proc/self/mounts", "re");
  USERNS_CHECK(table != nullptr);
  unsigned long flags = 0;
  bool found = false;
  while (struct mntent* ent = getmntent(table)) {
    struct stat mp;
    if (stat(ent->mnt_dir, &mp) != 0) continue;
    if (mp.st_dev != src.st_dev) continue;
    flags = carried_flags(ent->mnt_opts);
    found = true;
    break;
  }
  endmntent(table);
  USERNS_CHECK_ERRNO(found, ENOENT);
  return flags;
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
  if (fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
    close(fd);
    errno = ELOOP;
    return -1;
  }
  return fd;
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
  std::string options = format_limited(3 * kPathMax + 64, "lowerdir=%s,upperdir=%s,workdir=%s%s",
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

void bind_mount(std::string source, const std::string& target, bool read_only, bool resolve_link) {
  if (resolve_link && is_symlink(source)) {
    char resolved[PATH_MAX];
    if (realpath(source.c_str(), resolved) != nullptr) {
      source = resolved;
    } else {
      int err = errno;
      verbose("WARNING: Unable to resolve %s ([%d] %s)\n", source.c_str(), err, std::strerror(err));
    }
  }
  verbose(read_only ? "--> Bind-mounting %s over %s (read-only)\n" : "--> Bind-mounting %s over %s (read-write)\n",
          source.c_str(), target.c_str());
  if (is_directory(source)) {
    mkpath(target);
  } else {
    // A file mount may land where the image has no folder yet
    // (/usr/local/bin in a minimal root).
    const auto slash = target.find_last_of('/');
    if (slash != std::string::npos && slash > 0) mkpath(target.substr(0, slash));
    touch_file(target);
  }
  if (mount(source.c_str(), target.c_str(), "", MS_BIND | MS_REC, nullptr) != 0) {
    if (errno == ENOENT) missing_bind_source(source, target, errno);
    USERNS_CHECK(false);
  }
  if (!read_only) return;
  unsigned long flags = source_mount_flags(source);
  USERNS_CHECK(mount(nullptr, target.c_str(), "", flags | MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0);
  // A remount changes only the top mount; the mounts below it in the
  // recursive bind (/sys/fs/cgroup under /sys, say) would stay writable.
  struct mount_attr attr {};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  if (mount_setattr(AT_FDCWD, target.c_str(), AT_RECURSIVE, &attr, sizeof attr) != 0) USERNS_CHECK(errno == ENOSYS);
}

void bind_host_path(const std::string& host_path, bool read_only) {
  struct stat st;
  if (lstat(host_path.c_str(), &st) != 0) return;
  bind_mount(host_path, USERNS_PATH("%s%s", settings().root_path.c_str(), host_path.c_str()), read_only);
}

void mount_procfs(uid_t uid, gid_t gid) {
  std::string target = USERNS_PATH("%s/proc", settings().root_path.c_str());
  verbose("--> Mounting procfs at %s\n", target.c_str());
  USERNS_CHECK(mount("proc", target.c_str(), "proc", 0, "") == 0);
  // Only cosmetic inside the sandbox: a failure changes nothing it needs.
  if (chown(target.c_str(), uid, gid) != 0) {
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
    USERNS_CHECK(mount("tmpfs", kScratchDir, "tmpfs", 0, option.c_str()) == 0);
    workdir = kScratchDir;
  }
  verbose("--> Creating overlay workdir at %s\n", workdir.c_str());

  // The overlay lies on the root directory itself, which is also its lower
  // layer: the image is never written.
  USERNS_CHECK(mount_overlay(s.root_path, s.root_path, "rootfs", workdir, userxattr));
  USERNS_CHECK(chown(root_or_slash(), uid, gid) == 0);

  for (const SandboxMount& m : s.mounts) {
    std::string target = mount_target(m.inside);
    if (m.beneath.empty()) {
      bind_mount(m.outside, target, m.type != MountType::Rw);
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
      bind_mount(USERNS_PATH("/proc/self/fd/%d", fd), target, m.type != MountType::Rw, false);
      close(fd);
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
    bind_host_path(dev, false);
  // Shared memory of the sandbox's own: the host's /dev/shm would be a
  // channel between sandboxes and to the host.
  std::string shm = USERNS_PATH("%s/dev/shm", s.root_path.c_str());
  mkpath(shm);
  USERNS_CHECK(mount("tmpfs", shm.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0);
  bind_host_path("/sys", true);

  std::string pts = USERNS_PATH("%s/dev/pts", s.root_path.c_str());
  mkpath(pts);
  USERNS_CHECK(mount("devpts", pts.c_str(), "devpts", 0, "ptmxmode=0666") == 0);
  // Pseudo-terminals opened in the sandbox come from its own devpts.
  bind_mount(USERNS_PATH("%s/dev/pts/ptmx", s.root_path.c_str()), USERNS_PATH("%s/dev/ptmx", s.root_path.c_str()),
             false);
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

}  // namespace ferrowlight_sandbox::userns
