// Session sandboxes and the daemon's outer sandbox: plain file-system work
// done before a launcher starts, nothing that runs later.
#include "sandbox/session_sandbox.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace fs = std::filesystem;

namespace ferrowlight_sandbox {
namespace {

const char* const path_tail[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};
const char* const api_keys[] = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GOOGLE_API_KEY", "GEMINI_API_KEY",
                                "GROQ_API_KEY"};
constexpr std::string_view no_kvm =
    "--kvm: this machine has no /dev/kvm (no KVM module, or a VM without nested virtualization)";

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool path_exists(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

void create_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw base::Error(base::os_error_text(ec.value()));
}

// Opens every folder below `p` to its owner, links never followed: the
// overlay leaves its work folders with mode 0, which only root can empty.
void open_folders(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & 0700) != 0700) (void)::chmod(p.c_str(), (st.st_mode & 07777) | 0700);
  std::error_code ec;
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) open_folders(it->path());
}

// Removes whatever is at `p` and makes it an empty directory again.
void recreate_dir(const fs::path& p) {
  if (path_exists(p)) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) {
      open_folders(p);
      ec.clear();
      fs::remove_all(p, ec);
    }
    if (ec) throw base::os_error(fmt::format("clearing {}", p.string()), ec.value());
  }
  create_dirs(p);
}

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};

std::optional<FileId> file_id(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// One line of /proc/self/mountinfo: the device, the mounted file system's
// own path that is mounted, and where.
struct MountLine {
  std::string device;
  fs::path root;
  fs::path point;
};

// Mount info escapes space, tab, newline and backslash as three octal digits.
fs::path mountinfo_path(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view oct = field.substr(i + 1, 3);
      if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<MountLine> read_mountinfo() {
  std::vector<MountLine> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, parent, device, root, point;
    if (!(words >> id >> parent >> device >> root >> point)) continue;
    out.push_back({device, mountinfo_path(root), mountinfo_path(point)});
  }
  return out;
}

// `inner` relative to `outer` when it lies at or below it, by whole components.
std::optional<fs::path> below(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (const auto& o : outer) {
    if (o.empty()) continue;  // a trailing "/"
    if (i == inner.end() || *i != o) return std::nullopt;
    ++i;
  }
  fs::path rest;
  for (; i != inner.end(); ++i)
    if (!i->empty()) rest /= *i;
  return rest;
}

// The mount that shows `path` (the last one on the deepest mount point) and
// the path inside its file system: the same folder reached through another
// mount has the same device and file system path.
struct FsPlace {
  const MountLine* mount;
  fs::path in_fs;
};

std::optional<FsPlace> fs_place(const fs::path& path, const std::vector<MountLine>& mounts) {
  const MountLine* holder = nullptr;
  size_t holder_depth = 0;
  for (const auto& m : mounts) {
    if (!below(path, m.point)) continue;
    const size_t depth = static_cast<size_t>(std::distance(m.point.begin(), m.point.end()));
    if (!holder || depth >= holder_depth) holder = &m, holder_depth = depth;
  }
  if (!holder) return std::nullopt;
  const fs::path rest = *below(path, holder->point);
  return FsPlace{holder, rest.empty() ? holder->root : holder->root / rest};
}

// A session's own work folder, or a place in one, as a path in the state directory.
bool in_work_folder(const fs::path& rest) {
  auto it = rest.begin();
  for (const char* want : {"sandbox", "work"}) {
    if (it == rest.end() || *it != want) return false;
    ++it;
  }
  return it != rest.end();
}

}  // namespace

std::vector<StateHomePlace> state_home_places(const fs::path& workspace, const fs::path& state_home) {
  std::error_code ec;
  const fs::path ws = fs::canonical(workspace, ec);
  if (ec) return {};
  const fs::path home = fs::canonical(state_home, ec);
  if (ec) return {};
  const auto home_id = file_id(home);
  if (!home_id) return {};
  // Where the directory shows: its own path, and every other mount of the
  // same file system that holds it (a bind of a parent, the outer
  // sandbox's second path to the state directory).
  std::vector<fs::path> places{home};
  // A folder of the state directory mounted on its own (its sandbox folder,
  // another session's work folder) is as much out of bounds.
  std::vector<std::pair<fs::path, fs::path>> parts;  // where, and which folder of the state directory
  const auto mounts = read_mountinfo();
  if (const auto place = fs_place(home, mounts)) {
    for (const auto& m : mounts) {
      if (m.device != place->mount->device) continue;
      if (auto rest = below(place->in_fs, m.root)) places.push_back(m.point / *rest);
      if (auto inner = below(m.root, place->in_fs); inner && !inner->empty()) parts.emplace_back(m.point, home / *inner);
    }
  }
  std::vector<StateHomePlace> out;
  auto add = [&](const fs::path& rest, const fs::path& covers) {
    if (std::none_of(out.begin(), out.end(), [&](const StateHomePlace& p) { return p.rel == rest; }))
      out.push_back({rest, covers});
  };
  for (const auto& p : places) {
    auto rest = below(p.lexically_normal(), ws);
    if (!rest || rest->empty()) continue;
    const auto id = file_id(p);
    if (!id || !(*id == *home_id)) continue;
    add(*rest, home);
  }
  for (const auto& [p, covers] : parts) {
    auto rest = below(p.lexically_normal(), ws);
    if (!rest || rest->empty() || !is_dir(p)) continue;
    add(*rest, covers);
  }
  // A place inside another is covered with it: the state directory holds
  // the outer sandbox's root, where mounts show it again, and a mount point
  // under a read-only mask could not be made.
  std::vector<StateHomePlace> outermost;
  for (const auto& p : out) {
    const bool covered = std::any_of(out.begin(), out.end(), [&](const StateHomePlace& q) {
      const auto r = below(p.rel, q.rel);
      return r && !r->empty();
    });
    if (!covered) outermost.push_back(p);
  }
  return outermost;
}

std::vector<fs::path> state_home_within(const fs::path& workspace, const fs::path& state_home) {
  std::vector<fs::path> out;
  for (auto& p : state_home_places(workspace, state_home)) out.push_back(std::move(p.rel));
  return out;
}



void check_workspace_allowed(const fs::path& workspace, const fs::path& state_home) {
  // The state directory holds the identity key and the GitHub tokens; a
  // session that had it as (part of) its workspace would own them.
  // A client's path may not exist yet: links and ".." are resolved as far
  // as it does, so "work/x/../../.." cannot climb out of a work folder.
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(workspace, ec), ec);
  if (ec) resolved = fs::absolute(workspace, ec).lexically_normal();
  const auto ws = file_id(resolved);
  const auto root = file_id("/");
  if (resolved == resolved.root_path() || (ws && root && *ws == *root))
    throw base::errorf("workspace {} is refused: a session may not work on the whole file system", workspace.string());
  const auto home = file_id(state_home);
  if (!home) return;
  const auto work = file_id(state_home / "sandbox" / "work");
  fs::path p = resolved;
  for (int depth = 0;; ++depth) {
    const auto id = file_id(p);
    if (id && work && depth >= 1 && *id == *work) return;  // a session's own work folder
    if (id && *id == *home)
      throw base::errorf("workspace {} is refused: it is the state directory {} or lies inside it",
                         workspace.string(), state_home.string());
    if (!p.has_relative_path()) break;
    p = p.parent_path();
  }
  // A second mount of a folder in the state directory: its parents are
  // another mount's, so only the file system's own path tells.
  std::error_code home_ec;
  const fs::path home_path = fs::canonical(state_home, home_ec);
  if (home_ec) return;
  const auto mounts = read_mountinfo();
  const auto h = fs_place(home_path, mounts), w = fs_place(resolved, mounts);
  if (!h || !w || h->mount->device != w->mount->device) return;
  if (const auto rest = below(w->in_fs, h->in_fs); rest && !in_work_folder(*rest))
    throw base::errorf("workspace {} is refused: it is the state directory {} or lies inside it",
                       workspace.string(), state_home.string());
}

std::optional<std::vector<HostDir>> read_outer_binds() {
  const char* text = std::getenv(outer_binds_env);
  if (text == nullptr) return std::nullopt;
  std::vector<HostDir> out;
  std::string_view v = text;
  while (!v.empty()) {
    const size_t end = std::min(v.find(':'), v.size());
    const fs::path p(std::string(v.substr(0, end)));
    v.remove_prefix(std::min(end + 1, v.size()));
    struct stat st{};
    if (p.is_absolute() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      out.push_back({p.lexically_normal(), st.st_dev, st.st_ino});
  }
  return out;
}

namespace {
bool below_a_host_dir(const fs::path& workspace, const std::vector<HostDir>& dirs) {
  for (const HostDir& d : dirs) {
    if (!below(workspace, d.path)) continue;
    // The folder at that path is still the one bound there: a path alone
    // could name the sandbox's own copy of a folder.
    struct stat st{};
    if (::stat(d.path.c_str(), &st) == 0 && st.st_dev == d.dev && st.st_ino == d.ino) return true;
  }
  return false;
}
}  // namespace

void check_workspace_visible(const fs::path& workspace, const std::vector<HostDir>& dirs) {
  if (below_a_host_dir(workspace, dirs)) return;
  throw base::errorf(
      "workspace {} is refused: the daemon runs in a sandbox of its own, which shows the host's folders only in "
      "the home directory and in the folders given to `start --expose`; restart the daemon with `--expose DIR` "
      "to work there",
      workspace.string());
}

std::vector<std::string> manifest_path_entries(const Manifest& manifest) {
  std::vector<std::string> out;
  auto it = manifest.env.find("PATH");
  if (it == manifest.env.end()) return out;
  std::string_view v = it->second;
  size_t start = 0;
  while (start <= v.size()) {
    size_t end = v.find(':', start);
    if (end == std::string_view::npos) end = v.size();
    if (end > start) out.emplace_back(v.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

SessionSandbox setup_session_sandbox(const SandboxContext& context, std::uint64_t id,
                                     const std::optional<std::string>& workspace_given,
                                     const SessionSandboxOptions& options) {
  const fs::path& state_dir = context.state_dir;
  // The workspace.
  fs::path workspace;
  if (workspace_given) {
    std::error_code ec;
    workspace = fs::canonical(*workspace_given, ec);
    // A host folder outside what the daemon's sandbox shows is missing there:
    // say why rather than that it does not exist.
    if (ec && context.host_dirs && fs::path(*workspace_given).is_absolute())
      check_workspace_visible(fs::path(*workspace_given).lexically_normal(), *context.host_dirs);
    if (ec) throw base::os_error(fmt::format("workspace {}", *workspace_given), ec.value());
    if (!is_dir(workspace)) throw base::errorf("workspace {} is not a directory", workspace.string());
  } else {
    workspace = default_workspace_dir(state_dir, id);
  }
  {
    std::error_code ec;
    fs::create_directories(workspace, ec);
    if (ec) throw base::os_error(fmt::format("creating {}", workspace.string()), ec.value());
  }
  check_workspace_allowed(workspace, state_dir.parent_path());
  if (workspace_given && context.host_dirs) check_workspace_visible(workspace, *context.host_dirs);

  // The session folder: the launcher's persist directory, fresh every time.
  const fs::path session_dir = state_dir / "session" / std::to_string(id);
  recreate_dir(session_dir);

  // The root and the launcher's settings.
  const Image& rootfs = context.manifest.rootfs_image();
  LauncherArgs launcher(image_dir(context.store, rootfs));
  launcher.persist = session_dir;
  launcher.hostname = fmt::format("dunecell-{}", id);
  launcher.uid = 0;
  launcher.gid = 0;
  launcher.userxattr = true;
  launcher.die_with_parent = true;
  launcher.verbose = false;

  // Where the workspace shows inside; the session's child starts there.
  const fs::path inside = options.preserve ? workspace : fs::path("/workspace");
  launcher.cd = inside;

  // The images.
  std::vector<std::string> image_bins;
  for (const Image& im : context.manifest.image) {
    if (&im == &rootfs) continue;
    const fs::path dir = image_dir(context.store, im);
    launcher.mount(dir, im.mount, im.type == ImageType::Overlay ? MountKind::Ov : MountKind::Ro);
    if (is_dir(dir / "bin")) image_bins.push_back((im.mount / "bin").string());
  }
  // The manifest's host folders.
  for (const HostMount& m : context.manifest.mount) {
    const fs::path host = state_dir / m.host;
    create_dirs(host);
    launcher.mount(host, m.mount, m.type == "ro" ? MountKind::Ro : MountKind::Rw);
  }
  // The workspace, mounted read-write.
  launcher.mount(workspace, inside, MountKind::Rw);
  // A given workspace is a canonical path: a link that shows up in it
  // before the launcher mounts it was put there since.
  if (workspace_given) launcher.mounts.back().beneath = "/";
  // A workspace that holds the state directory (a session started in the
  // home) sees an empty, read-only folder in its place: the keys, tokens,
  // control socket and other sessions' folders stay out of reach.
  // The session may rename folders of its workspace while the mask is
  // placed: the launcher checks that each mask lies on the folder it hides.
  if (const auto masked = state_home_places(workspace, state_dir.parent_path()); !masked.empty()) {
    const fs::path empty = state_dir / "empty";
    create_dirs(empty);
    ::chmod(empty.c_str(), 0555);
    for (const auto& place : masked) {
      launcher.mount(empty, inside / place.rel, MountKind::Ro);
      launcher.mounts.back().covers = place.covers;
    }
  }
  if (context.kvm) {
    if (!path_exists("/dev/kvm")) throw base::Error(std::string(no_kvm));
    launcher.mount("/dev/kvm", "/dev/kvm", MountKind::Rw);
  }

  // PATH.
  std::vector<std::string> path = {"/root/.local/bin", "/root/.opencode/bin", "/opt/npm/bin"};
  for (auto& e : manifest_path_entries(context.manifest)) path.push_back(std::move(e));
  for (const auto& b : image_bins)
    if (std::find(path.begin(), path.end(), b) == path.end()) path.push_back(b);
  for (const char* e : path_tail) path.emplace_back(e);
  std::string path_value;
  for (size_t i = 0; i < path.size(); ++i) path_value += (i ? ":" : "") + path[i];

  // The agent profile.
  ProfileRequest request{workspace, inside, options.profile, options.git_identity, options.host_home, options.agent,
                         options.log_target};
  for (auto& m : setup_agent_profile(state_dir, path_value, request)) launcher.mounts.push_back(std::move(m));
  for (const auto& m : options.extra_ro_mounts) launcher.mount(m.outside, m.inside, m.kind);

  // The environment.
  EnvPairs env = {
      {"PATH", path_value},
      {"HOME", "/root"},
      {"USER", "root"},
      {"LANG", "C.UTF-8"},
      {"TERMINFO", "/lib/terminfo"},
      {"WORKSPACE", inside.string()},
      {"IS_SANDBOX", "1"},
      {"npm_config_prefix", "/opt/npm"},
      {"npm_config_cache", "/opt/npm/cache"},
      {"npm_config_userconfig", "/opt/npm/.npmrc"},
      {"NODE_PATH", "/opt/npm/lib/node_modules"},
      {"JULIA_DEPOT_PATH", "/root/.julia:"},
  };
  for (const auto& [name, value] : options.host_env) {
    if (value.empty()) continue;
    for (const char* k : api_keys)
      if (name == k) env.emplace_back(name, value);
  }
  for (const auto& [name, value] : context.manifest.env)
    if (name != "PATH") env.emplace_back(name, value);
  for (const auto& e : options.extra_env) env.push_back(e);

  // No path may carry the mount syntax's separator.
  check_mount_paths(launcher);
  return SessionSandbox{std::move(launcher), workspace, inside, session_dir, std::move(env), context.exe};
}

std::vector<std::string> session_payload_argv(const SessionSandbox& sandbox, const std::vector<std::string>& command) {
  std::vector<std::string> out = {path_text(sandbox.exe), "sandbox-init"};
  // The launcher itself fixes up the libraries and looks the command up on
  // PATH: no shell is started in between.
  LauncherArgs launcher = sandbox.launcher;
  launcher.library_fixup = true;
  for (auto& a : launcher_args(launcher)) out.push_back(std::move(a));
  out.push_back("--");
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

namespace {

// True when something accepts on `path`; every failure to tell counts as no.
bool daemon_answers(const fs::path& path) {
  const std::string p = path.string();
  sockaddr_un addr{};
  if (p.size() >= sizeof addr.sun_path) return false;
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.data(), p.size());
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

fs::path outer_state_home(const OuterSandboxOptions& options) {
  const fs::path usual = "/root/.dunecell";
  if (!options.host_home) return usual;
  std::error_code ec;
  const fs::path home = fs::weakly_canonical(*options.host_home, ec);
  if (ec) return usual;
  const auto [end, _] = std::mismatch(home.begin(), home.end(), usual.begin(), usual.end());
  if (end != home.end()) return usual;
  // The home mounted at /root (or above it) would get the mount point made
  // in the host's own home: the state directory shows at its own path then.
  const fs::path own = fs::canonical(options.state_home, ec);
  if (ec) throw base::os_error(fmt::format("locating {}", options.state_home.string()), ec.value());
  return own;
}

LauncherArgs prepare_sandbox(const OuterSandboxOptions& options) {
  const fs::path sandbox = options.state_home / "sandbox";
  const ImageStore store{sandbox / "store", std::nullopt};
  const Manifest manifest = load_manifest(EMBEDDED_MANIFEST);
  if (auto missing = missing_images(store, manifest); !missing.empty()) {
    std::string names;
    for (const Image* im : missing) names += (names.empty() ? "" : ", ") + im->name;
    throw base::errorf("sandbox images missing from {}: {} (run `ferrowlight sandbox provision`)",
                       store.root.string(), names);
  }
  ensure_state_dir(sandbox, options.home_env);
  if (daemon_answers(options.control_socket))
    throw base::errorf("a daemon is already running (it answers on {}); stop it first",
                       options.control_socket.string());
  const fs::path persist = sandbox / "daemon";
  recreate_dir(persist);
  std::error_code ec;
  const fs::path exe = fs::canonical(options.exe, ec);
  if (ec) throw base::os_error("locating the ferrowlight executable", ec.value());
  const fs::path root = clone_image(store, manifest.rootfs_image(), "daemon");

  LauncherArgs args(root);
  args.persist = persist;
  args.userxattr = true;
  args.cd = "/root";
  args.trusted_payload = true;
  args.uid = 0;
  args.gid = 0;
  if (options.host_home) args.mount(*options.host_home, *options.host_home, MountKind::Rw);
  args.mount(options.state_home, outer_state_home(options), MountKind::Rw);
  args.mount(exe, "/usr/local/bin/dunecell", MountKind::Ro);
  for (const auto& p : options.readonly_paths) args.mount(p, p, MountKind::Ro);
  for (const auto& p : options.exposed_dirs) args.mount(p, p, MountKind::Rw);
  std::ifstream resolv("/etc/resolv.conf", std::ios::binary);
  if (resolv) {
    std::ostringstream ss;
    ss << resolv.rdbuf();
    if (!resolv.bad()) {
      const fs::path copy = sandbox / "resolv.conf";
      (void)::unlink(copy.c_str());
      std::ofstream out(copy, std::ios::binary | std::ios::trunc);
      const std::string bytes = ss.str();
      if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!out) throw base::os_error(fmt::format("writing {}", copy.string()));
      args.mount(copy, "/etc/resolv.conf", MountKind::Ro);
    }
  }
  if (options.kvm) {
    if (!path_exists("/dev/kvm")) throw base::Error(std::string(no_kvm));
    args.with_kvm();
  }
  check_mount_paths(args);
  return args;
}

std::string outer_binds_text(const OuterSandboxOptions& options) {
  std::string out;
  auto add = [&](const fs::path& p) { out += (out.empty() ? "" : ":") + path_text(p); };
  if (options.host_home) add(*options.host_home);
  for (const auto& p : options.exposed_dirs) add(p);
  return out;
}

std::vector<std::string> daemon_sandbox_command(const OuterSandboxOptions& options,
                                                const std::vector<std::string>& forwarded) {
  std::vector<std::string> out = launcher_args(prepare_sandbox(options));
  for (const char* w : {"--", "/usr/local/bin/dunecell", "--home"}) out.emplace_back(w);
  out.push_back(path_text(outer_state_home(options)));
  for (const char* w : {"start", "--session-sandbox"}) out.emplace_back(w);
  if (options.kvm) out.emplace_back("--kvm");
  out.insert(out.end(), forwarded.begin(), forwarded.end());
  return out;
}

}  // namespace ferrowlight_sandbox
