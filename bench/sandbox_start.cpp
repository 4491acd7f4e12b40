// Start-up time of a sandbox with the mount set of a session: 8 image
// folders (overlays and read-only binds), 3 host folders, a workspace and a
// persist folder, around a busybox root. The payload is `true`.
//
// Prints, per mode, the time from starting the launcher to its PID report
// (the payload is forked and about to exec) and to the launcher's exit (the
// payload has run and the sandbox is gone), and a plain spawn of /bin/true
// on the host for scale.
//
//   sandbox_start [iterations]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Builds a throwaway tree under /tmp with a root, image folders, host folders and a workspace,
// then starts the launcher on it again and again and times each run. run_once gives two times from
// one start: the first bytes on the report pipe and the launcher's exit. main repeats this for
// each mode with an environment made for it, drops the warm-up runs and prints medians beside a
// plain spawn of /bin/true. Any failed step ends the program through die, so the printed figures
// come from successful runs only.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sandbox_start: %s\n", what.c_str());
  std::exit(1);
}

struct Sample {
  double report_ms;
  double exit_ms;
};

// One launcher run; the PID report arrives on a pipe given as descriptor 3.
Sample run_once(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int report[2];
  // Close-on-exec keeps the pipe's own descriptors out of the launcher; the copy that dup2 makes
  // as descriptor 3 does not inherit the flag and stays open.
  if (pipe2(report, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, report[1], 3);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The arrays only borrow the strings' memory, so args and env must stay unchanged until the
  // spawn has returned.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Clock::time_point t0 = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) die("spawn " + args[0]);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to give up its write end before reading. Otherwise a launcher that dies without
  // reporting would leave the read waiting forever instead of returning 0.
  close(report[1]);
  char buf[32];
  // Only the arrival counts; the content is not looked at, and n is checked after the launcher has
  // been reaped.
  ssize_t n = read(report[0], buf, sizeof buf);
  double report_ms = ms_since(t0);
  close(report[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  double exit_ms = ms_since(t0);
  if (n <= 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) die("the launcher failed (status " + std::to_string(st) + ")");
  return {report_ms, exit_ms};
}

// Covers spawn, run and reaping of a trivial program, the same span as exit_ms, so the two can be
// divided.
double spawn_true_ms() {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  Clock::time_point t0 = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) die("spawn /bin/true");
  int st;
  waitpid(pid, &st, 0);
  return ms_since(t0);
}

// Needs at least one value, which main ensures by raising iterations to 1. For an even count it
// returns the upper middle one.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// With 30 samples and p = 0.9 the index is 27, the 28th smallest value. The min keeps p = 1 inside
// the vector.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void write_files(const fs::path& dir, int count) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) std::ofstream(dir / ("f" + std::to_string(i))) << "data " << i << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 30;
  if (iterations < 1) iterations = 1;
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char templ[] = "/tmp/sandbox_start.XXXXXX";
  if (mkdtemp(templ) == nullptr) die("mkdtemp");
  fs::path base = templ;
  fs::path root = base / "root";
  std::string make = std::string(FERROWLIGHT_SOURCE_DIR) + "/tests/fixtures/make-busybox-rootfs.sh '" +
                     root.string() + "'";
  if (std::system(make.c_str()) != 0) die("making the busybox root failed");

  // The session's mount set: 8 images, 3 host folders, the workspace.
  std::vector<std::string> mounts;
  for (int i = 0; i < 8; ++i) {
    fs::path img = base / ("image" + std::to_string(i));
    write_files(img, 50);
    // Images 0 to 2 are mounted as "ov", the other five as "ro".
    const char* kind = i < 3 ? "ov" : "ro";
    mounts.push_back(img.string() + ":/opt/image" + std::to_string(i) + ":" + kind);
  }
  for (int i = 0; i < 3; ++i) {
    fs::path host = base / ("host" + std::to_string(i));
    write_files(host, 5);
    mounts.push_back(host.string() + ":/root/.host" + std::to_string(i) + ":rw");
  }
  write_files(base / "workspace", 5);
  mounts.push_back((base / "workspace").string() + ":/workspace:rw");

  // The empty mode sets no override. The second one is added only for root, since an ordinary
  // user's default run is already the unprivileged one.
  std::vector<std::string> modes = {""};
  if (geteuid() == 0) modes.push_back("unprivileged");

  std::vector<double> plain;
  for (int i = 0; i < iterations; ++i) plain.push_back(spawn_true_ms());
  double plain_ms = median(plain);
  std::printf("sandbox_start: %d runs each, %zu mounts, payload /bin/true\n", iterations, mounts.size());
  std::printf("  host spawn of /bin/true: median %.2f ms\n", plain_ms);

  for (const std::string& mode : modes) {
    std::vector<std::string> env;
    // An override inherited from the caller's shell is left out, so that the mode of this pass
    // alone decides.
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("FORCE_SANDBOX_MODE=", 0) != 0) env.push_back(*e);
    if (!mode.empty()) env.push_back("FORCE_SANDBOX_MODE=" + mode);
    std::vector<double> report, done;
    // Runs -3 to -1 are the warm-up, and i + 3 numbers the persist folders from 0. Each run gets a
    // new, empty folder, so none starts with what an earlier one left behind.
    for (int i = -3; i < iterations; ++i) {
      fs::path persist = base / ("persist-" + (mode.empty() ? std::string("default") : mode) + std::to_string(i + 3));
      fs::create_directories(persist);
      std::vector<std::string> args = {FERROWLIGHT_BIN, "sandbox-init", "--rootfs", root.string(), "--cd",
                                       "/workspace"};
      for (const std::string& m : mounts) {
        args.push_back("--mount");
        args.push_back(m);
      }
      // The 3 after --notify-fd must match the descriptor that run_once sets up. The c_str()
      // pointer is good for this loop only, but push_back copies the text into args.
      for (const char* a : {"--persist", persist.c_str(), "--userxattr", "--hostname", "dunecell-1", "--uid", "0",
                            "--gid", "0", "--notify-fd", "3", "--die-with-parent", "--", "/bin/true"})
        args.push_back(a);
      Sample s = run_once(args, env);
      if (i >= 0) {  // the first runs warm the caches
        report.push_back(s.report_ms);
        done.push_back(s.exit_ms);
      }
    }
    const char* name = mode.empty() ? (geteuid() == 0 ? "root, privileged mode" : "unprivileged mode")
                                    : "root, unprivileged mode";
    std::printf("  %s:\n", name);
    std::printf("    start to PID report: median %.2f ms, p90 %.2f ms, min %.2f ms\n", median(report),
                percentile(report, 0.9), *std::min_element(report.begin(), report.end()));
    // A median of 40 ms prints as 0.80x the aim and, with a host spawn of 0.8 ms, as 50.0x that
    // spawn.
    std::printf("    start to exit:       median %.2f ms, p90 %.2f ms (%.2fx the 50 ms aim, %.1fx a host spawn)\n",
                median(done), percentile(done, 0.9), median(done) / 50.0, median(done) / plain_ms);
  }
  // The error_code form reports a failed clean-up instead of throwing, and the exit status stays 0
  // because the measurements are already printed.
  std::error_code ec;
  fs::remove_all(base, ec);
  if (ec) std::fprintf(stderr, "sandbox_start: could not remove %s: %s\n", base.c_str(), ec.message().c_str());
  return 0;
}
