/*
 * Turns one sandbox's settings into the launcher's option words, and runs the launcher on a list
 * of words inside this process. Mounts are appended to one list, and launcher_args walks it in
 * that order, passing paths through path_text. It does not look for colons itself:
 * check_mount_paths is a separate call that has to come before the words are used, since a colon
 * in a path would blur the fields of --mount.
 */
#include "sandbox/launcher_args.hpp"

#include <cstring>
#include <utility>

#include "base/error.hpp"
#include "base/text.hpp"
#include "sandbox/userns/userns_sandbox.hpp"

namespace ferrowlight_sandbox {

const char* mount_kind_text(MountKind kind) {
  switch (kind) {
    case MountKind::Rw:
      return "rw";
    case MountKind::Ro:
      return "ro";
    case MountKind::Ov:
      return "ov";
    case MountKind::Rov:
      return "rov";
  }
  // The switch has no default, so a compiler can warn when a new kind lacks a case; only a value
  // outside the four gets here.
  FL_INVARIANT(false, "every mount kind has a text");
}

LauncherArgs::LauncherArgs(std::filesystem::path root_image) : rootfs(std::move(root_image)) {}

LauncherArgs& LauncherArgs::mount(const std::filesystem::path& outside, const std::filesystem::path& inside,
                                  MountKind kind) & {
  mounts.push_back(MountSpec{outside, inside, kind, std::nullopt, std::nullopt});
  return *this;
}

LauncherArgs&& LauncherArgs::mount(const std::filesystem::path& outside, const std::filesystem::path& inside,
                                   MountKind kind) && {
  // Inside this overload *this is an lvalue, so the call picks the & version and does not recurse.
  // The result still refers to the same object.
  return std::move(mount(outside, inside, kind));
}

LauncherArgs& LauncherArgs::with_kvm() & { return mount("/dev/kvm", "/dev/kvm", MountKind::Rw); }

LauncherArgs&& LauncherArgs::with_kvm() && { return std::move(with_kvm()); }

std::string path_text(const std::filesystem::path& path) { return base::lossy_utf8(path.native()); }

std::vector<std::string> launcher_args(const LauncherArgs& args) {
  std::vector<std::string> out;
  if (args.verbose) out.push_back("--verbose");
  out.push_back("--rootfs");
  out.push_back(path_text(args.rootfs));
  out.push_back("--cd");
  out.push_back(path_text(args.cd));
  for (const MountSpec& m : args.mounts) {
    // --beneath and --covers come before the --mount of their own entry.
    if (m.beneath) {
      out.push_back("--beneath");
      out.push_back(path_text(*m.beneath));
    }
    if (m.covers) {
      out.push_back("--covers");
      out.push_back(path_text(*m.covers));
    }
    out.push_back("--mount");
    out.push_back(path_text(m.outside) + ":" + path_text(m.inside) + ":" + mount_kind_text(m.kind));
  }
  if (args.persist) {
    out.push_back("--persist");
    out.push_back(path_text(*args.persist));
  }
  if (args.userxattr) out.push_back("--userxattr");
  if (args.hostname) {
    out.push_back("--hostname");
    out.push_back(*args.hostname);
  }
  out.push_back("--uid");
  out.push_back(std::to_string(args.uid));
  out.push_back("--gid");
  out.push_back(std::to_string(args.gid));
  if (args.notify_fd) {
    out.push_back("--notify-fd");
    out.push_back(std::to_string(*args.notify_fd));
  }
  if (args.die_with_parent) out.push_back("--die-with-parent");
  if (args.trusted_payload) out.push_back("--trusted-payload");
  if (args.library_fixup) out.push_back("--library-fixup");
  return out;
}

void check_mount_paths(const LauncherArgs& args) {
  // Looks at the rendered text, the same form that is joined with colons into --mount.
  auto check = [](const std::filesystem::path& p) {
    std::string text = path_text(p);
    if (text.find(':') != std::string::npos)
      throw base::errorf("path {} contains ':', which the sandbox mount syntax cannot carry", text);
  };
  check(args.rootfs);
  for (const MountSpec& m : args.mounts) {
    check(m.outside);
    check(m.inside);
  }
}

int sandbox_init_main(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.emplace_back("ferrowlight-sandbox-init");
  for (const std::string& a : args) {
    // The launcher gets C strings, so a NUL would silently cut the argument short.
    FL_INVARIANT(a.find('\0') == std::string::npos, "argument contains NUL");
    words.push_back(a);
  }
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // These pointers lead into `words`, which must not grow or change from here on.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return userns::sandbox_launcher_main(static_cast<int>(words.size()), argv.data());
}

}  // namespace ferrowlight_sandbox
