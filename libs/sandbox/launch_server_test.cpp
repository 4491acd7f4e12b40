#include "sandbox/launch_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/pty.hpp"

namespace ferrowlight_sandbox {
namespace {

namespace fs = std::filesystem;
using Road = std::function<base::Child(const base::Command&, const base::UniqueFd&)>;

std::string proc_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the launcher process is given, as the system shows it.
std::map<std::string, std::string> process_state(pid_t pid, pid_t init) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::map<std::string, std::string> out;
  std::istringstream status(proc_text(proc / "status"));
  for (std::string line; std::getline(status, line);) {
    const auto colon = line.find(':');
    const std::string key = line.substr(0, colon);
    for (const char* k : {"Umask", "SigBlk", "SigIgn", "SigCgt", "NoNewPrivs", "Seccomp", "CapInh", "CapPrm", "CapEff",
                          "CapBnd", "CapAmb", "Uid", "Gid", "Groups", "PPid", "Cpus_allowed_list"})
      if (key == k) out[key] = line.substr(colon + 1);
  }
  // The launcher's own environment is the one it hands on: the payload's
  // (its init's only child) shows it.
  std::istringstream children(proc_text(fs::path("/proc") / std::to_string(init) / "task" / std::to_string(init) /
                                        "children"));
  std::string payload;
  children >> payload;
  out["payload environ"] = payload.empty() ? "" : proc_text(fs::path("/proc") / payload / "environ");
  out["limits"] = proc_text(proc / "limits");
  out["cwd"] = fs::read_symlink(proc / "cwd").string();
  std::string fds;
  for (const auto& e : fs::directory_iterator(proc / "fd")) {
    const std::string target = fs::read_symlink(e.path()).string();
    fds += e.path().filename().string() + (target.starts_with("/dev/pts/") ? "=pty " : "=other ");
  }
  out["fds"] = fds;
  // stat: pid (comm) state ppid pgrp session tty_nr ...
  std::istringstream stat(proc_text(proc / "stat").substr(proc_text(proc / "stat").rfind(')') + 2));
  std::string state, ppid, pgrp, session, tty;
  stat >> state >> ppid >> pgrp >> session >> tty;
  out["leads its session"] = session == std::to_string(pid) ? "yes" : "no";
  out["has a terminal"] = tty != "0" ? "yes" : "no";
  return out;
}

struct Fixture {
  fs::path exe = fs::path(FERROWLIGHT_BINARY_DIR) / "dunecell";
  fs::path dir;
  std::string rootfs;

  Fixture() {
    char tmpl[] = "/tmp/launch-server-XXXXXX";
    if (!::mkdtemp(tmpl)) throw base::os_error("mkdtemp");
    dir = tmpl;
    rootfs = (dir / "root").string();
    fs::create_directories(dir / "ws");
  }
  ~Fixture() {
    stop_launch_server();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  bool usable() {
    const fs::path make = fs::path(FERROWLIGHT_SOURCE_DIR) / "tests/fixtures/make-busybox-rootfs.sh";
    return fs::exists(exe) && fs::exists("/bin/busybox") &&
           std::system((make.string() + " " + rootfs + " >/dev/null").c_str()) == 0;
  }
  base::Command launcher(int report) const {
    base::Command cmd(exe.string());
    cmd.env_clear().env("PATH", "/bin:/usr/bin").env("MARK", "a b");
    cmd.cwd((dir / "ws").string());
    cmd.args({"sandbox-init", "--rootfs", rootfs, "--notify-fd", "3", "--", "/bin/sleep", "300"});
    cmd.descriptor3(report);
    return cmd;
  }
};

// A launcher started by a road, once it has reported its init.
struct Started {
  base::Child child;
  base::UniqueFd master;  // held: its close would hang the session up
  pid_t init = 0;  // 0: the sandbox could not start here
};

Started start_on(const Road& road, const Fixture& f) {
  int report[2];
  EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
  base::UniqueFd read_end(report[0]), write_end(report[1]);
  auto pty = base::open_pty({24, 80, 0, 0});
  Started s{road(f.launcher(write_end.get()), pty.slave), std::move(pty.master)};
  write_end.reset();
  pty.slave.reset();
  // Read to its end: the launcher closes the report once it is written.
  std::string text;
  char buf[32];
  for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  s.init = std::atoi(text.c_str());
  return s;
}

// The launcher forked by the long-lived one starts in the state an exec
// of it gives: environment, working directory, limits, signal mask and
// dispositions, credentials and capabilities, descriptors, its own session
// on the PTY, the caller as its parent.
TEST(LaunchServer, ForksALauncherInTheStateAnExecGives) {
  Fixture f;
  if (!f.usable()) GTEST_SKIP() << "needs the built dunecell and busybox-static";
  Started execd = start_on(base::spawn_on_pty, f);
  if (execd.init == 0) GTEST_SKIP() << "user namespaces are not available here";
  Started forked = start_on(spawn_launcher_on_pty, f);
  ASSERT_NE(forked.init, 0);
  ASSERT_NE(launch_server_pid(), 0);
  const auto want = process_state(execd.child.pid(), execd.init);
  const auto got = process_state(forked.child.pid(), forked.init);
  EXPECT_EQ(got.at("PPid"), want.at("PPid"));
  for (const auto& [key, value] : want) EXPECT_EQ(got.at(key), value) << key;
  EXPECT_EQ(want.at("leads its session"), "yes");
  EXPECT_EQ(want.at("has a terminal"), "yes");
  EXPECT_NE(want.at("payload environ").find("MARK=a b"), std::string::npos);
}

// A start that fails in the child fails with the exec's error; a server
// that has gone is replaced at the next start, and one whose socket closes
// ends.
TEST(LaunchServer, FailsAsAnExecAndOutlivesItsOwnEnd) {
  Fixture f;
  if (!f.usable()) GTEST_SKIP() << "needs the built dunecell and busybox-static";
  // Not a terminal: the child cannot take it as its controlling one.
  base::UniqueFd not_a_tty(::open("/dev/null", O_RDWR | O_CLOEXEC));
  std::string errors[2];
  int i = 0;
  for (const Road& road : {Road(base::spawn_on_pty), Road(spawn_launcher_on_pty)}) {
    try {
      road(f.launcher(-1), not_a_tty);
      ADD_FAILURE() << "started without a terminal";
    } catch (const base::Error& e) {
      errors[i] = e.one_line();
    }
    ++i;
  }
  EXPECT_NE(errors[0], "");
  EXPECT_EQ(errors[1], errors[0]);

  const pid_t first = launch_server_pid();
  ASSERT_NE(first, 0);
  {
    base::UniqueFd gone = base::pidfd_open(first);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    pollfd p{gone.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
  }
  Started again = start_on(spawn_launcher_on_pty, f);
  const pid_t second = launch_server_pid();
  EXPECT_NE(second, first);
  EXPECT_NE(second, 0);
  EXPECT_NE(again.init, 0);

  // Its end closed, the server ends by itself (else the wait here hangs).
  stop_launch_server();
  EXPECT_EQ(launch_server_pid(), 0);
}

}  // namespace
}  // namespace ferrowlight_sandbox
