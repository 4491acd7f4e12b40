#pragma once
// One host path as a sandbox mounts it.
#include <filesystem>
#include <optional>

namespace ferrowlight_sandbox {

// How the launcher mounts one host path, with the text its --mount takes.
enum class MountKind { Rw, Ro, Ov, Rov };

const char* mount_kind_text(MountKind kind);

struct MountSpec {
  std::filesystem::path outside;  // as the process running the launcher sees it
  std::filesystem::path inside;   // absolute, inside the sandbox
  MountKind kind = MountKind::Rw;
  // Set: `outside` lies in this directory and is reached from it without
  // following any link, or the launcher leaves the mount out.
  std::optional<std::filesystem::path> beneath;
  // Set: the mount point must be this folder (same device and inode), or
  // the sandbox does not start; a mask over what it must hide.
  std::optional<std::filesystem::path> covers;
};

}  // namespace ferrowlight_sandbox
