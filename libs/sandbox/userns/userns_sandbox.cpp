#include "sandbox/userns/userns_sandbox.hpp"

#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox/userns/userns_common.hpp"
#include "sandbox/userns/userns_harden.hpp"
#include "sandbox/userns/userns_rootfs.hpp"

namespace ferrowlight_sandbox::userns {

namespace {

// The signals the launcher and the init pass on to their child. Job-control
// signals are forwarded, never acted on, so neither of them stops.
constexpr int forwarded_signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2, SIGTERM,
                              SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, SIGWINCH};

void print_usage() {
  std::fputs("Usage: sandbox --rootfs <dir> [--cd <dir>] ", stderr);
  std::fputs("[--persist <work_dir>] ", stderr);
  std::fputs("[--entrypoint <exe_path>] ", stderr);
  std::fputs(
      "[--userxattr] [--no-userns] [--notify-fd <fd>] [--hostname <name>] [--uid <n>] [--gid <n>] "
      "[--tmpfs-size <size>] ",
      stderr);
  std::fputs("[--verbose] [--help] <cmd>\n", stderr);
}

// Decimal with optional leading blanks and sign; what is not a number reads
// as 0. Kept to 32 bits the way the kernel's id fields are.
int parse_number(const char* text) {
  long long v = std::strtoll(text, nullptr, 10);
  return static_cast<int>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
}

void forward_signal(int sig) {
  int saved = errno;
  pid_t child = g_current_child;
  // Never pid 0 or -1: those would signal a whole group or everyone.
  if (child > 0) kill(child, sig);
  errno = saved;
}

void install_signal_forwarding() {
  for (int sig : forwarded_signals) {
    struct sigaction sa {};
    sa.sa_handler = forward_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    USERNS_CHECK(sigaction(sig, &sa, nullptr) == 0);
  }
}

enum Opt {
  opt_help = 256,
  opt_verbose,
  opt_rootfs,
  opt_entrypoint,
  opt_persist,
  opt_cd,
  opt_mount,
  opt_uid,
  opt_gid,
  opt_tmpfs_size,
  opt_userxattr,
  opt_hostname,
  opt_no_userns,
  opt_notify_fd,
  opt_die_with_parent,
  opt_beneath,
  opt_trusted_payload,
  opt_covers,
  opt_library_fixup,
};

const struct option long_options[] = {
    {"help", no_argument, nullptr, opt_help},
    {"verbose", no_argument, nullptr, opt_verbose},
    {"rootfs", required_argument, nullptr, opt_rootfs},
    {"entrypoint", required_argument, nullptr, opt_entrypoint},
    {"persist", required_argument, nullptr, opt_persist},
    {"cd", required_argument, nullptr, opt_cd},
    {"mount", required_argument, nullptr, opt_mount},
    {"uid", required_argument, nullptr, opt_uid},
    {"gid", required_argument, nullptr, opt_gid},
    {"tmpfs-size", required_argument, nullptr, opt_tmpfs_size},
    {"userxattr", no_argument, nullptr, opt_userxattr},
    {"hostname", required_argument, nullptr, opt_hostname},
    {"no-userns", no_argument, nullptr, opt_no_userns},
    {"notify-fd", required_argument, nullptr, opt_notify_fd},
    {"die-with-parent", no_argument, nullptr, opt_die_with_parent},
    {"beneath", required_argument, nullptr, opt_beneath},
    {"trusted-payload", no_argument, nullptr, opt_trusted_payload},
    {"covers", required_argument, nullptr, opt_covers},
    {"library-fixup", no_argument, nullptr, opt_library_fixup},
    {nullptr, 0, nullptr, 0},
};

void parse_mount(const char* value) {
  std::string beneath = std::move(settings().next_beneath);
  settings().next_beneath.clear();
  std::string covers = std::move(settings().next_covers);
  settings().next_covers.clear();
  const char* colon = std::strchr(value, ':');
  USERNS_CHECK_ERRNO(colon != nullptr, EINVAL);
  std::string outside(value, colon);
  const char* rest = colon + 1;
  const char* second = std::strchr(rest, ':');
  std::string inside = second ? std::string(rest, second) : std::string(rest);
  std::string type = second ? std::string(second + 1) : std::string();
  verbose("Parsed --mount as \"%s\" -> \"%s\" (\"%s\")\n", outside.c_str(), inside.c_str(), type.c_str());
  if (outside.empty() || outside[0] != '/') {
    std::fprintf(stderr, "ERROR: Outside path \"%s\" must be absolute!  Ignoring...\n", outside.c_str());
    return;
  }
  MountType kind;
  if (type.empty() || type == "rw") {
    kind = MountType::Rw;
  } else if (type == "ro") {
    kind = MountType::Ro;
  } else if (type == "ov") {
    kind = MountType::Ov;
  } else if (type == "rov") {
    kind = MountType::Rov;
  } else {
    std::fprintf(stderr, "ERROR: Unknown mount type in \"%s\" -> \"%s\" with type \"%s\"!  Ignoring...\n",
                 outside.c_str(), inside.c_str(), type.c_str());
    return;
  }
  if (!beneath.empty()) {
    while (beneath.size() > 1 && beneath.back() == '/') beneath.pop_back();
    const bool under = outside == beneath || beneath == "/" ||
                       (outside.compare(0, beneath.size(), beneath) == 0 && outside[beneath.size()] == '/');
    if (beneath[0] != '/' || !under) {
      std::fprintf(stderr, "ERROR: Outside path \"%s\" does not lie in \"%s\"!\n", outside.c_str(), beneath.c_str());
      exit_now(1);
    }
  }
  settings().mounts.push_back(SandboxMount{inside, outside, kind, std::move(beneath), std::move(covers)});
}

// The options, in any place before a "--"; what is left is the command.
// --help, an unknown option and a missing value end the launcher (status 0).
std::vector<char*> scan_options(int argc, char** argv) {
  Settings& s = settings();
  std::vector<char*> command;
  optind = 0;  // a full re-initialisation of the scanner
  opterr = 1;
  for (;;) {
    // "-": words that are not options come back in place as code 1, so
    // options after the command still count and "--" ends the options.
    int c = getopt_long(argc, argv, "-", long_options, nullptr);
    if (c == -1) break;
    switch (c) {
      case 1:
        command.push_back(optarg);
        break;
      case opt_verbose:
        s.verbose = true;
        std::fprintf(stderr, "verbose sandbox enabled (running in %sprivileged container mode)\n",
                     s.privileged ? "" : "un");
        break;
      case opt_rootfs:
        s.has_root = true;
        s.root_path = optarg;
        if (!s.root_path.empty() && s.root_path.back() == '/') s.root_path.pop_back();
        verbose("Parsed --rootfs as \"%s\"\n", s.root_path.c_str());
        break;
      case opt_entrypoint:
        s.has_entrypoint = true;
        s.entrypoint = optarg;
        verbose("Parsed --entrypoint as \"%s\"\n", s.entrypoint.c_str());
        break;
      case opt_persist:
        s.has_persist = true;
        s.persist = optarg;
        verbose("Parsed --persist as \"%s\"\n", s.persist.c_str());
        break;
      case opt_cd:
        s.has_cd = true;
        s.cd = optarg;
        verbose("Parsed --cd as \"%s\"\n", s.cd.c_str());
        break;
      case opt_mount:
        parse_mount(optarg);
        break;
      case opt_beneath:
        s.next_beneath = optarg;
        verbose("Parsed --beneath as \"%s\"\n", s.next_beneath.c_str());
        break;
      case opt_uid:
        s.inside_uid = parse_number(optarg);
        verbose("Parsed --uid as \"%d\"\n", s.inside_uid);
        break;
      case opt_gid:
        s.inside_gid = parse_number(optarg);
        verbose("Parsed --gid as \"%d\"\n", s.inside_gid);
        break;
      case opt_tmpfs_size:
        s.tmpfs_size = optarg;
        verbose("Parsed --tmpfs-size as \"%s\"\n", s.tmpfs_size.c_str());
        break;
      case opt_userxattr:
        s.userxattr = true;
        break;
      case opt_hostname:
        s.has_hostname = true;
        s.hostname = optarg;
        verbose("Parsed --hostname as \"%s\"\n", s.hostname.c_str());
        break;
      case opt_no_userns:
        s.no_userns = true;
        s.privileged = false;
        break;
      case opt_notify_fd:
        s.notify_fd = parse_number(optarg);
        break;
      case opt_covers:
        s.next_covers = optarg;
        verbose("Parsed --covers as \"%s\"\n", s.next_covers.c_str());
        break;
      case opt_trusted_payload:
        s.trusted_payload = true;
        break;
      case opt_library_fixup:
        s.library_fixup = true;
        break;
      case opt_die_with_parent:
        break;  // acted on before the scan
      default:  // --help, an unknown option, a missing value
        print_usage();
        exit_now(0);
    }
  }
  for (int i = optind; i < argc; ++i) command.push_back(argv[i]);
  return command;
}

// Asked for before the scan, so that the launcher dies with its parent even
// while it still reads its options.
void act_on_die_with_parent(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return;
    if (std::strcmp(argv[i], "--die-with-parent") == 0) {
      USERNS_CHECK(prctl(PR_SET_PDEATHSIG, SIGKILL) == 0);
      return;
    }
  }
}

void settle_mode() {
  Settings& s = settings();
  const char* mode = std::getenv("FORCE_SANDBOX_MODE");
  if (mode == nullptr) {
    s.privileged = geteuid() == 0;
    // Every launcher started inside this sandbox takes the unprivileged road.
    USERNS_CHECK(setenv("FORCE_SANDBOX_MODE", "unprivileged", 1) == 0);
  } else if (std::strcmp(mode, "privileged") == 0) {
    s.privileged = true;
  } else if (std::strcmp(mode, "unprivileged") == 0) {
    s.privileged = false;
  } else {
    std::fprintf(stderr, "ERROR: Unknown FORCE_SANDBOX_MODE argument \"%s\"\n", mode);
    exit_now(1);
  }
}

void apply_sudo_ids() {
  Settings& s = settings();
  const char* uid = std::getenv("SUDO_UID");
  const char* gid = std::getenv("SUDO_GID");
  if (uid != nullptr && *uid != '\0') s.outside_uid = parse_number(uid);
  if (gid != nullptr && *gid != '\0') s.outside_gid = parse_number(gid);
  unsetenv("SUDO_UID");
  unsetenv("SUDO_GID");
}

bool has_dotdot_component(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// Input that would go wrong later is refused here, before any namespace or
// mount exists: nothing is left half set up.
void refuse_bad_input() {
  Settings& s = settings();
  if (s.no_userns) {
    // Without a user namespace of its own the sandbox's root holds every
    // capability of the caller and its read-only mounts are not locked.
    std::fprintf(stderr, "ERROR: --no-userns is refused: every sandbox runs in a user namespace of its own\n");
    exit_now(1);
  }
  struct stat st;
  USERNS_CHECK(stat(root_or_slash(), &st) == 0);
  USERNS_CHECK_ERRNO(S_ISDIR(st.st_mode), ENOTDIR);
  for (const SandboxMount& m : s.mounts) {
    // The target is joined to the root path: ".." would climb out of it,
    // and the mount point would be made on the host.
    if (has_dotdot_component(m.inside)) {
      std::fprintf(stderr, "ERROR: Inside path \"%s\" must not contain \"..\"!\n", m.inside.c_str());
      exit_now(1);
    }
    std::string target = mount_target(m.inside);
    if (!m.beneath.empty()) continue;  // looked at when it is mounted
    if (stat(m.outside.c_str(), &st) != 0) {
      USERNS_CHECK(errno == ENOENT || errno == ENOTDIR);
      missing_bind_source(m.outside, target, errno);
    }
  }
}

// One id-map file of process `pid` (0: ourselves), written in one write.
void write_proc_file(pid_t pid, const char* name, const char* text, std::size_t len) {
  std::string path = pid == 0 ? USERNS_PATH("/proc/self/%s", name) : USERNS_PATH("/proc/%d/%s", pid, name);
  USERNS_CHECK_ERRNO(len >= 1 && len <= 100, EINVAL);
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  USERNS_CHECK(fd >= 0);
  ssize_t n = write(fd, text, len);
  if (n >= 0 && static_cast<std::size_t>(n) != len) errno = EIO;
  USERNS_CHECK(n >= 0 && static_cast<std::size_t>(n) == len);
  close(fd);
}

void write_id_maps(pid_t pid) {
  const Settings& s = settings();
  verbose("--> Mapping %d:%d to %d:%d within container namespace\n", s.outside_uid, s.outside_gid, s.inside_uid,
          s.inside_gid);
  char text[128];
  int n = std::snprintf(text, sizeof text, "%d\t%d\t1\n", s.inside_uid, s.outside_uid);
  write_proc_file(pid, "uid_map", text, static_cast<std::size_t>(n));
  write_proc_file(pid, "setgroups", "deny", 5);  // with its NUL
  n = std::snprintf(text, sizeof text, "%d\t%d\t1", s.inside_gid, s.outside_gid);
  write_proc_file(pid, "gid_map", text, static_cast<std::size_t>(n));
}

// The init's last step before the payload: a user namespace nested in the
// sandbox's, mapping our ids to themselves, with a copy of the mount
// namespace. Every mount made so far now belongs to a more privileged
// namespace and is locked: the payload cannot remount a read-only bind
// read-write, unmount what covers something, or change the host name.
void enter_nested_userns() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  // The namespace we leave would be freed at once, every mount of it with
  // it, and the start would wait for the kernel to let go of them. Held
  // open, it goes when the init ends.
  const int left = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  USERNS_CHECK(left >= 0);
  USERNS_CHECK(unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0);
  char text[128];
  int n = std::snprintf(text, sizeof text, "%u\t%u\t1\n", uid, uid);
  write_proc_file(0, "uid_map", text, static_cast<std::size_t>(n));
  write_proc_file(0, "setgroups", "deny", 5);
  n = std::snprintf(text, sizeof text, "%u\t%u\t1", gid, gid);
  write_proc_file(0, "gid_map", text, static_cast<std::size_t>(n));
}

[[noreturn]] void run_payload(std::vector<char*>& command) {
  verbose("About to run `%s` ", command[0]);
  for (std::size_t i = 1; i < command.size(); ++i) verbose("`%s` ", command[i]);
  verbose("\n");
  // Done with the init's rights, before the payload's are cut: the copies
  // land in this sandbox's own overlay.
  if (settings().library_fixup) copy_toolchain_libraries();
  if (!settings().trusted_payload) harden_payload(settings().refuse_set_id);
  command.push_back(nullptr);
  if (settings().library_fixup)
    execvpe(command[0], command.data(), environ);
  else
    execve(command[0], command.data(), environ);
  int err = errno;
  std::fprintf(stderr, "ERROR: Failed to run %s: %d (%s)\n", command[0], err, std::strerror(err));
  exit_now(1);
}

int payload_entry(void* command) { run_payload(*static_cast<std::vector<char*>*>(command)); }

// The payload shares the init's memory until it execs, on a stack of its
// own, and the init waits in the clone until then: a fork would copy the
// page tables of the whole program first and the exec would tear the copy
// down again. The init is single-threaded and has no handlers yet, so
// nothing of it runs beside the payload.
pid_t start_payload(std::vector<char*>& command) {
  // The hardening builds its filter on this stack; execvpe keeps PATH here.
  constexpr std::size_t stack_size = 1024 * 1024;
  void* stack = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  USERNS_CHECK(stack != MAP_FAILED);
  // An overflow faults instead of running into whatever lies below.
  USERNS_CHECK(mprotect(stack, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE) == 0);
  const pid_t pid =
      clone(payload_entry, static_cast<char*>(stack) + stack_size, CLONE_VM | CLONE_VFORK | SIGCHLD, &command);
  USERNS_CHECK(pid >= 0);
  munmap(stack, stack_size);
  return pid;
}

// The sandbox init: PID 1 of the new namespaces. It is a raw clone of the
// launcher, so it keeps to system calls and never returns into the caller.
[[noreturn]] void run_init(int parent_read, int parent_write, int child_read, int child_write,
                           std::vector<char*>& command) {
  Settings& s = settings();
  if (s.notify_fd >= 0) close(s.notify_fd);  // the launcher's
  USERNS_CHECK(prctl(PR_SET_PDEATHSIG, SIGKILL) == 0);
  close(parent_write);
  close(child_read);

  // Nothing outside this process is touched before the id maps are in place.
  char byte = 0;
  read_message(parent_read, &byte, 1);

  if (s.privileged) {
    USERNS_CHECK(setgid(static_cast<gid_t>(s.inside_gid)) == 0);
    USERNS_CHECK(setuid(static_cast<uid_t>(s.inside_uid)) == 0);
    mount_procfs(static_cast<uid_t>(s.inside_uid), static_cast<gid_t>(s.inside_gid));
    // The launcher built the root in a more privileged namespace, so here it
    // is locked and pivot_root refuses it. A recursive bind of it onto itself
    // is a mount of our own on top; everything below stays locked.
    USERNS_CHECK(mount(root_or_slash(), root_or_slash(), nullptr, MS_BIND | MS_REC, nullptr) == 0);
  } else {
    USERNS_CHECK(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
    setup_rootfs(static_cast<uid_t>(s.inside_uid), static_cast<gid_t>(s.inside_gid));
  }
  if (s.has_hostname) USERNS_CHECK(sethostname(s.hostname.data(), s.hostname.size()) == 0);
  enter_root();
  enter_nested_userns();

  const pid_t payload = start_payload(command);
  g_current_child = payload;
  install_signal_forwarding();
  if (s.notify_fd >= 0) {
    byte = 'R';
    write_message(child_write, &byte, 1);
  }

  std::int32_t status = 0;
  for (;;) {
    int st = 0;
    pid_t done = waitpid(-1, &st, 0);
    if (done < 0) {
      if (errno == EINTR) continue;
      USERNS_CHECK(false);
    }
    // Orphans of the sandbox end up here and are only reaped.
    if (done != payload) continue;
    if (WIFEXITED(st)) {
      status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      status = 256 + WTERMSIG(st);
    } else {
      continue;
    }
    break;
  }
  write_message(child_write, &status, sizeof status);
  // Our end ends the PID namespace and everything left in it.
  exit_now(0);
}

}  // namespace

int sandbox_launcher_main(int argc, char** argv) {
  Settings& s = settings();
  s.start_pgrp = getpgrp();
  settle_mode();
  s.outside_uid = static_cast<int>(getuid());
  s.outside_gid = static_cast<int>(getgid());
  act_on_die_with_parent(argc, argv);
  apply_sudo_ids();

  std::vector<char*> command = scan_options(argc, argv);
  if (command.empty()) {
    std::fputs("No <cmd> given!\n", stderr);
    print_usage();
    return 1;
  }
  if (!s.has_root) {
    std::fputs("--rootfs is required!\n", stderr);
    print_usage();
    return 1;
  }
  if (s.has_entrypoint) command.insert(command.begin(), s.entrypoint.data());
  refuse_bad_input();
  s.refuse_set_id = runs_as_parent_root();

  int parent_pipe[2];
  int child_pipe[2];
  USERNS_CHECK(pipe2(parent_pipe, O_CLOEXEC) == 0);
  USERNS_CHECK(pipe2(child_pipe, O_CLOEXEC) == 0);

  if (s.privileged) {
    USERNS_CHECK(unshare(CLONE_NEWNS) == 0);
    USERNS_CHECK(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
    setup_rootfs(static_cast<uid_t>(s.outside_uid), static_cast<gid_t>(s.outside_gid));
  }

  // The launcher writes the init's id maps as soon as the init exists; its
  // files in /proc are ours to open only while it is dumpable, which it
  // inherits from us.
  USERNS_CHECK(prctl(PR_SET_DUMPABLE, 1) == 0);
  // A user namespace always: even a root caller's sandbox gets one, so its
  // root holds no capability on the host and its mounts are locked.
  unsigned long flags = CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWUSER | SIGCHLD;
  long cloned = syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr);
  USERNS_CHECK(cloned >= 0);
  if (cloned == 0) run_init(parent_pipe[0], parent_pipe[1], child_pipe[0], child_pipe[1], command);
  const pid_t init = static_cast<pid_t>(cloned);
  g_current_child = init;

  install_signal_forwarding();
  close(parent_pipe[0]);
  close(child_pipe[1]);
  const int to_init = parent_pipe[1];
  const int from_init = child_pipe[0];

  verbose("Child Process PID is %d\n", init);
  write_id_maps(init);
  char byte = 'X';
  write_message(to_init, &byte, 1);

  if (s.notify_fd >= 0) {
    read_message(from_init, &byte, 1);
    USERNS_CHECK_ERRNO(byte == 'R', EPROTO);
    char report[32];
    int n = std::snprintf(report, sizeof report, "%d\n", init);
    USERNS_CHECK(write(s.notify_fd, report, static_cast<std::size_t>(n)) == n);
    close(s.notify_fd);
  }

  int st = 0;
  pid_t waited;
  do {
    waited = waitpid(init, &st, 0);
  } while (waited < 0 && errno == EINTR);
  USERNS_CHECK(waited == init);
  // The payload may have taken the terminal's foreground; give it back to
  // the group we started in.
  std::signal(SIGTTOU, SIG_IGN);
  (void)tcsetpgrp(STDIN_FILENO, s.start_pgrp);

  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    if (WIFEXITED(st))
      verbose("Child Sandbox exited uncleanly:  (exit code: %d)\n", WEXITSTATUS(st));
    else if (WIFSIGNALED(st))
      verbose("Child Sandbox exited uncleanly:  (signal: %d)\n", WTERMSIG(st));
    else
      verbose("Child Sandbox exited uncleanly:  (unknown)\n");
    return 1;
  }

  std::int32_t status = 0;
  read_message(from_init, &status, sizeof status);
  if (status < 256) {
    verbose("Child Process %d exited with code %d\n", init, status);
    return status;
  }
  int sig = status - 256;
  verbose("Child Process %d signaled %d\n", init, sig);
  // End the way the payload ended, so our own parent sees the same signal.
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  USERNS_CHECK_ERRNO(false, EINTR);
  return 1;
}

}  // namespace ferrowlight_sandbox::userns
