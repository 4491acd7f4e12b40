#pragma once
// The program's typed side of the sandbox launcher's command line: the
// settings of one sandbox, rendered as the launcher's options, and the
// `sandbox-init` mode that runs the launcher inside this process.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/mount.hpp"

namespace ferrowlight_sandbox {

// The settings of one sandbox. There is no way to ask for a sandbox without
// a user namespace: every sandbox, a root caller's too, gets one of its own.
struct LauncherArgs {
  explicit LauncherArgs(std::filesystem::path root_image);

  std::filesystem::path rootfs;
  std::filesystem::path cd = "/";
  std::vector<MountSpec> mounts;  // mounted in this order
  std::optional<std::filesystem::path> persist;
  std::optional<std::string> hostname;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::optional<std::int32_t> notify_fd;
  bool userxattr = true;
  bool die_with_parent = false;
  bool verbose = false;
  // The payload is our own program (the daemon's sandbox): its /proc stays
  // as the kernel gives it, for the sessions it starts each need to mount
  // one (the kernel mounts one only where one is wholly visible), and it
  // runs without the session's filter and capability limits.
  bool trusted_payload = false;
  // A session's payload: the toolchain images' C++ libraries are copied into
  // the root first, and the command is looked up on PATH.
  bool library_fixup = false;

  // Appends one mount at the end; chainable.
  LauncherArgs&& mount(const std::filesystem::path& outside, const std::filesystem::path& inside,
                       MountKind kind) &&;
  LauncherArgs& mount(const std::filesystem::path& outside, const std::filesystem::path& inside,
                      MountKind kind) &;
  // /dev/kvm read-write at the same place.
  LauncherArgs&& with_kvm() &&;
  LauncherArgs& with_kvm() &;
};

// The launcher's options for these settings, in their fixed order, without
// a program name and without "--": the caller appends "--" and the command.
std::vector<std::string> launcher_args(const LauncherArgs& args);

// Refuses a root, mount source or mount target containing ":", which the
// launcher's --mount syntax cannot carry. Throws base::Error.
void check_mount_paths(const LauncherArgs& args);

// A path's bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The `sandbox-init` mode: runs the launcher in this process with
// "ferrowlight-sandbox-init" as its name and `args` after it; the launcher's
// exit status. Must run on the process's only thread.
int sandbox_init_main(const std::vector<std::string>& args);

}  // namespace ferrowlight_sandbox
