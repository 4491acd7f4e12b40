#pragma once
// The sandbox's root file system: an overlay of the root image, the host
// paths mounted in, proc, devpts, a few device nodes and a read-only /sys;
// and moving the init into it.
#include <sys/types.h>

#include <string>
#include <vector>

#include "sandbox/userns/userns_common.hpp"

namespace ferrowlight_sandbox::userns {

// The name of an ov or rov mount's upper and work directories: the inside
// path's last component, "-", and a hash of the whole path in hex.
std::string overlay_dir_name(const std::string& inside);

// Where a mount's inside path lands: the root path, "/", and the inside path
// without its leading "/".
std::string mount_target(const std::string& inside);

// Builds the whole root in the current mount namespace, owned by
// `uid`:`gid`. Every failure ends the process.
void setup_rootfs(uid_t uid, gid_t gid);

bool mount_overlay(const std::string& lower, const std::string& target, const std::string& name,
                   const std::string& workdir, bool userxattr);
// How a bind shows inside: read-write ones are nosuid and nodev, device
// nodes nosuid only.
enum class Bind { ReadWrite, ReadOnly, Device };

// `resolve_link` false: a source that is a link is mounted as the kernel
// finds it (a descriptor's /proc entry), never looked up again by its path.
// The mount point is made beneath the root without following a link; where
// a link is in the way nothing is mounted, a warning says so, and the
// result is false.
// `covers` not empty: the mount point must be that folder, and the mount
// must show there afterwards, or the launcher ends (a mask in a folder the
// sandbox can rename things in).
bool bind_mount(std::string source, const std::string& target, Bind kind, bool resolve_link = true,
                const std::string& covers = {});
void bind_host_path(const std::string& host_path, Bind kind);
void mount_procfs(uid_t uid, gid_t gid);

// In the init: changes to the new root (pivot_root, else chroot) and to the
// --cd directory.
void enter_root();

// Inside the new root: the toolchain images' C++ runtime libraries copied
// into the root's library folders (the changes land in the overlay), as
// `cp -f` would. Every failure is passed over.
void copy_toolchain_libraries();

// The two-line message of a bind source that does not exist, and status 1.
[[noreturn]] void missing_bind_source(const std::string& source, const std::string& target, int err);

}  // namespace ferrowlight_sandbox::userns
