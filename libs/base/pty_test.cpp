/*
 * Starts real programs on pseudo-terminals and checks what they see and how their end is reported.
 * Most tests go through run, which spawns the command, drains the master until the child side is
 * gone and only then waits for the exit status. Tests that need a live child call spawn_pty
 * themselves, hold the child in a blocking read or a sleep, and inspect it through /proc. Loops
 * that wait for the child carry a deadline, so a hung child becomes a test failure. The tests
 * change state shared by the whole process (environment, signal mask, children), so each one has
 * to put it back or reap what it started.
 */
#include "base/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"

using base::Command;
using base::PtySize;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Everything the child writes until its side of the PTY is gone.
std::string read_to_end(int master, std::chrono::milliseconds limit = 10s) {
  std::string out;
  // One deadline covers the whole read: the time left is computed anew each round, so a child that
  // keeps trickling output cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast rounds down, so under one millisecond left counts as expired. This also keeps a
    // negative timeout, which poll takes as "wait forever", from reaching the call below.
    if (left <= 0ms) {
      ADD_FAILURE() << "no end of the pty within " << limit.count() << " ms; got: " << out;
      return out;
    }
    pollfd p{master, POLLIN, 0};
    // A timeout (0) and an interrupted poll (-1) both go back to the deadline check. A hangup
    // makes poll return a positive count, so the end is still seen by the read.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    auto n = base::read_pty(master, buf, sizeof buf);
    // An empty optional means "try again" and a held 0 means the end, so this test must come
    // before the dereference.
    if (!n) continue;
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Output lines without the terminal's carriage returns.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    // The terminal turns each "\n" the child writes into "\r\n", and getline strips only the "\n":
    // "24 80\r" becomes "24 80".
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

struct Run {
  std::string output;
  base::ExitStatus status;
};

// The output is drained before the wait. The other way round, a child with more output than the
// terminal buffers would block in write and never exit.
Run run(const Command& cmd, PtySize size = {}) {
  auto p = base::spawn_pty(cmd, size);
  Run r;
  r.output = read_to_end(p.master.get());
  r.status = p.child.wait();
  return r;
}

// If the program does start, the temporary process is dropped at the end of the statement and "no
// error" comes back, which matches none of the expected messages.
std::string spawn_error(const Command& cmd) {
  try {
    base::spawn_pty(cmd, {});
  } catch (const base::Error& e) {
    return e.one_line();
  }
  return "no error";
}

struct TempDir {
  TempDir() {
    // mkdtemp replaces the X's in this array and returns a pointer to it, so the name has to be
    // copied into `path` before the constructor ends.
    char templ[] = "/tmp/pty_test.XXXXXX";
    path = ::mkdtemp(templ);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

}  // namespace

TEST(Pty, ChildSeesTheSizeItWasGiven) {
  // stty prints rows first, so the second case reads "50 132". The 300 columns do not fit in one
  // byte, so a size cut to eight bits would show.
  for (PtySize size : {PtySize{24, 80}, PtySize{50, 132}, PtySize{3, 300}}) {
    auto r = run(Command("stty").arg("size"), size);
    EXPECT_EQ(lines(r.output), std::vector<std::string>{std::to_string(size.rows) + " " + std::to_string(size.cols)});
    EXPECT_EQ(r.status.code(), 0);
  }
}

TEST(Pty, ResizeReachesTheChild) {
  // The shell stops in `read x` until it gets a newline, so stty cannot run before the resize
  // below is done.
  auto p = base::spawn_pty(Command("sh").args({"-c", "read x; stty size"}), {24, 80});
  base::resize_pty(p.master.get(), {30, 100});
  EXPECT_EQ(base::pty_size(p.master.get()), (PtySize{30, 100}));
  ASSERT_EQ(::write(p.master.get(), "\n", 1), 1);
  auto out = lines(read_to_end(p.master.get()));
  ASSERT_FALSE(out.empty());
  // Only the last line counts, because the terminal's echo of the newline sent above can put an
  // empty line in front of it.
  EXPECT_EQ(out.back(), "30 100");
  EXPECT_EQ(p.child.wait().code(), 0);
}

TEST(Pty, ChildHoldsOnlyTheStandardDescriptorsAndLeadsASessionOnThePty) {
  // A descriptor without close-on-exec would leak into a plain fork+exec.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be hidden by the child's own standard descriptors, and a leak would go
  // unnoticed.
  ASSERT_GE(leaky, 3);
  // The shell says it is ready once the loader is done with its files; it
  // then idles in `read`.
  auto p = base::spawn_pty(Command("sh").args({"-c", "echo ready; read x"}), {});
  ::close(leaky);
  const std::string proc = "/proc/" + std::to_string(p.child.pid());
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Output is collected across reads because "ready" may arrive in pieces. The short poll lets the
  // deadline be checked even while the child is silent.
  while (seen.find("ready") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pf{p.master.get(), POLLIN, 0};
    char buf[64];
    if (::poll(&pf, 1, 100) > 0)
      if (auto n = base::read_pty(p.master.get(), buf, sizeof buf); n && *n) seen.append(buf, *n);
  }
  ASSERT_NE(seen.find("ready"), std::string::npos) << "the child did not start";

  std::set<std::string> fds;
  for (const auto& e : fs::directory_iterator(proc + "/fd")) fds.insert(e.path().filename());
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  const auto tty = fs::read_symlink(proc + "/fd/0").string();
  EXPECT_EQ(tty.rfind("/dev/pts/", 0), 0u) << tty;
  EXPECT_EQ(fs::read_symlink(proc + "/fd/1"), tty);
  EXPECT_EQ(fs::read_symlink(proc + "/fd/2"), tty);

  // stat: pid (comm) state ppid pgrp session tty_nr tpgid ...
  std::ifstream stat_file(proc + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
  // The command name may itself hold spaces or parentheses, so fields are counted from the last
  // ')'. In "12 (sh) S 1 12 12 ..." the parse starts at "S", two characters further on.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid, pgrp, session, tty_nr, tpgid;
  rest >> state >> ppid >> pgrp >> session >> tty_nr >> tpgid;
  EXPECT_EQ(session, p.child.pid()) << "leads its own session";
  EXPECT_NE(tty_nr, 0) << "has a controlling terminal";
  EXPECT_EQ(tpgid, p.child.pid()) << "is the terminal's foreground group";

  p.child.signal(SIGTERM);
  EXPECT_EQ(p.child.wait(), (base::ExitStatus{true, SIGTERM}));
  p.child.signal(SIGTERM);  // reaped: nothing is sent to whoever has the id now
}

TEST(Pty, ADescriptorGivenAsThreeIsTheOnlyOneBeyondTheStandardThree) {
  TempDir dir;
  const std::string file = dir.path + "/given";
  // Close-on-exec here and on the duplicate below means that the child can hold the file only
  // through descriptor3.
  const int opened = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(opened, 3);
  // Wherever the caller's copy lies, high or low, the child's is 3.
  const int high = ::fcntl(opened, F_DUPFD_CLOEXEC, 100);
  for (const int given : {opened, high}) {
    // Emptying the file makes a non-zero size mean that this round's child has written. The shared
    // offset is not reset: the second round writes its 6 bytes at offset 6 and the size becomes
    // 12, so only "not empty" is tested.
    ASSERT_EQ(::ftruncate(opened, 0), 0);
    // Looked at once `sleep` sleeps: a shell holds a copy of a descriptor
    // it redirects while its builtin runs, and a program that has just
    // started opens and closes files of its own (locale, libraries).
    auto p = base::spawn_pty(Command("sh").args({"-c", "echo ready >&3; exec sleep 30"}).descriptor3(given), {});
    const std::string proc = "/proc/" + std::to_string(p.child.pid());
    auto asleep = [&] {
      std::ifstream comm(proc + "/comm");
      std::string name;
      std::getline(comm, name);
      std::ifstream in(proc + "/syscall");
      long nr = -1;
      in >> nr;
      // The name changes to "sleep" already at exec, while the loader is still opening files, so
      // the system call is checked too. For a process that is running, /proc gives a word in place
      // of the number, the parse fails and the answer is false.
      return name == "sleep" && (nr == SYS_clock_nanosleep || nr == SYS_nanosleep);
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((fs::file_size(file) == 0 || !asleep()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_GT(fs::file_size(file), 0u) << "the child wrote nothing to 3";
    // The loop also ends at the deadline, so both conditions are asserted again before the
    // descriptors are counted.
    ASSERT_TRUE(asleep());
    const std::set<std::string> want{"0", "1", "2", "3"};
    std::set<std::string> fds;
    for (const auto& e : fs::directory_iterator(proc + "/fd")) fds.insert(e.path().filename());
    EXPECT_EQ(fds, want) << given;
    EXPECT_EQ(fs::read_symlink(proc + "/fd/3"), file);
    // The sleep would otherwise last 30 seconds and hold up the wait that follows.
    p.child.signal(SIGTERM);
    p.child.wait();
  }
  ::close(high);
  ::close(opened);
}

TEST(Pty, ExitStatusAndDeathBySignalAreReported) {
  // `status` holds whether a signal ended the child and then the exit code or signal number.
  // `code` is the shell's single number for it, 128 plus the signal: 128 + 9 = 137 for KILL, 128 +
  // 1 = 129 for HUP.
  struct Case {
    const char* script;
    base::ExitStatus status;
    int code;
  };
  for (const Case c : {Case{"exit 0", {false, 0}, 0}, Case{"exit 7", {false, 7}, 7},
                       Case{"kill -KILL $$", {true, 9}, 137}, Case{"kill -HUP $$", {true, 1}, 129}}) {
    SCOPED_TRACE(c.script);
    auto r = run(Command("sh").args({"-c", c.script}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.status.code(), c.code);
  }
}

TEST(Pty, EnvironmentIsCopiedOrEmptyPlusTheGivenVariables) {
  ::setenv("PTY_TEST_COPIED", "from-parent", 1);
  // Command copies the environment when it is constructed, so the variable must be set before this
  // line and may be removed once the runs are over.
  auto copied = lines(run(Command("/usr/bin/env").env("PTY_TEST_SET", "1")).output);
  auto replaced = lines(run(Command("/usr/bin/env").env("PTY_TEST_COPIED", "a").env("PTY_TEST_COPIED", "b")).output);
  auto empty = lines(run(Command("/usr/bin/env").env_clear().env("B", "2").env("A", "1")).output);
  ::unsetenv("PTY_TEST_COPIED");

  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  EXPECT_TRUE(has(copied, "PTY_TEST_COPIED=from-parent"));
  EXPECT_TRUE(has(copied, "PTY_TEST_SET=1"));
  EXPECT_TRUE(has(copied, "PATH=" + std::string(::getenv("PATH"))));
  EXPECT_TRUE(has(replaced, "PTY_TEST_COPIED=b"));
  EXPECT_FALSE(has(replaced, "PTY_TEST_COPIED=a"));
  // Comparing the whole list shows that nothing was added to the emptied environment, and that
  // variables keep the order they were set in, B before A.
  EXPECT_EQ(empty, (std::vector<std::string>{"B=2", "A=1"}));
}

TEST(Pty, WorkingDirectoryIsTheGivenOneElseHome) {
  TempDir dir, home;
  EXPECT_EQ(lines(run(Command("/bin/pwd").cwd(dir.path)).output), std::vector<std::string>{dir.path});
  // A directory that does not exist is no error: the child falls back to the HOME of its own
  // environment, not of this process's.
  EXPECT_EQ(lines(run(Command("/bin/pwd").cwd(dir.path + "/missing").env("HOME", home.path)).output),
            std::vector<std::string>{home.path});
  EXPECT_EQ(lines(run(Command("/bin/pwd").env("HOME", home.path)).output), std::vector<std::string>{home.path});
  // A program with a path is taken relative to the working directory.
  fs::copy_file("/bin/pwd", dir.path + "/mypwd");
  // The copy exists only in `dir`, so "./mypwd" is found only if the lookup uses the child's
  // directory and not the test's.
  EXPECT_EQ(lines(run(Command("./mypwd").cwd(dir.path)).output), std::vector<std::string>{dir.path});
}

TEST(Pty, ChildStartsWithNoBlockedAndNoIgnoredSignals) {
  // The parent ignores SIGPIPE and blocks SIGUSR1; the child must not inherit either.
  struct sigaction ign {}, old_pipe {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  // The child has to run while the altered signal state is in force; both settings are restored
  // right after, since later tests share this process.
  auto out = lines(run(Command("/bin/cat").arg("/proc/self/status")).output);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  std::map<std::string, std::string> fields;
  for (const auto& l : out) {
    auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    auto v = l.substr(colon + 1);
    // Values follow the colon after a tab. If a value is all blanks, the search gives npos and the
    // erase clears the string.
    v.erase(0, v.find_first_not_of(" \t"));
    fields[l.substr(0, colon)] = v;
  }
  // The mask is 64 bits in hex with bit N-1 for signal N. An inherited SIGUSR1 (10) would show
  // here as ...0200, an ignored SIGPIPE (13) below as ...1000.
  EXPECT_EQ(fields["SigBlk"], "0000000000000000");
  EXPECT_EQ(fields["SigIgn"], "0000000000000000");
}

TEST(Pty, ProgramsThatCannotStartFailWithTheReason) {
  TempDir dir;
  const std::string plain = dir.path + "/plain";
  std::ofstream(plain) << "data\n";
  const std::string garbage = dir.path + "/garbage";
  // With the execute bit set below, this file passes the checks made before the fork, but it is
  // neither ELF nor a script with an interpreter line, so only exec rejects it, with ENOEXEC (8).
  std::ofstream(garbage) << "\x01\x02\x03 not a program\n";
  ::chmod(garbage.c_str(), 0755);
  fs::create_directory(dir.path + "/bin");
  fs::create_directory(dir.path + "/bin/tool");
  fs::create_directory(dir.path + "/bin2");
  std::ofstream(dir.path + "/bin2/tool") << "x\n";

  struct Case {
    Command cmd;
    std::string error;
  };
  // The three entries cover a directory named tool, a plain file named tool, and a directory that
  // is never created. The last adds no line to the expected message.
  const std::string path = dir.path + "/bin:" + dir.path + "/bin2:" + dir.path + "/none";
  const Case cases[] = {
      {Command(dir.path + "/missing"), "Unable to spawn " + dir.path + "/missing because it does not exist"},
      {Command(dir.path), "Unable to spawn " + dir.path + " because it is a directory"},
      {Command(plain), "Unable to spawn " + plain + " because it is not executable"},
      {Command("tool").env("PATH", path),
       "Unable to spawn tool because:\n" + dir.path + "/bin/tool exists but is a directory\n" + dir.path +
           "/bin2/tool exists but is not executable\nNo viable candidates found in PATH " + path},
      {Command("tool").env_clear(), "Unable to spawn tool because:\nUnable to resolve the PATH"},
      // Found and executable, but the kernel refuses it: the child's exec
      // error comes back to us.
      {Command(garbage), "Unable to spawn " + garbage + ": Exec format error (os error 8)"},
  };
  for (const auto& c : cases) EXPECT_EQ(spawn_error(c.cmd), c.error);
  // The child that failed to exec was reaped, not left a zombie.
  int status;
  // Asking for any child gives ECHILD only when none is left at all, so this also depends on
  // earlier tests having reaped theirs.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Pty, DroppedChildIsKilledAndReapedUnlessReleased) {
  pid_t owned;
  {
    auto p = base::spawn_pty(Command("sleep").arg("30"), {});
    owned = p.child.pid();
  }
  int status;
  // A result of 0 would mean that the child still runs, and its pid that it was a zombie until
  // now; -1 means it is no longer ours to wait for.
  EXPECT_EQ(::waitpid(owned, &status, WNOHANG), -1) << "already reaped";

  pid_t released;
  // Declared outside the block so that the master outlives the PtyProcess it is moved from.
  base::UniqueFd master;  // closing it would hang the child up
  {
    auto p = base::spawn_pty(Command("sleep").arg("30"), {});
    released = p.child.release();
    master = std::move(p.master);
  }
  EXPECT_EQ(base::try_wait_pid(released), std::nullopt) << "still running";
  ::kill(released, SIGKILL);
  // A released child is no longer reaped by its owner, so the test has to kill it and wait for it
  // by pid.
  EXPECT_EQ(base::wait_pid(released), (base::ExitStatus{true, SIGKILL}));
}

TEST(Pty, ReadingEndsOnceTheChildSideIsGone) {
  auto p = base::spawn_pty(Command("sh").args({"-c", "printf 'one\\ntwo\\n'"}), {});
  EXPECT_EQ(lines(read_to_end(p.master.get())), (std::vector<std::string>{"one", "two"}));
  char buf[16];
  EXPECT_EQ(base::read_pty(p.master.get(), buf, sizeof buf), std::optional<size_t>(0));  // stays at the end
  EXPECT_EQ(p.child.wait().code(), 0);
}

TEST(Pty, BothEndsAreCloseOnExec) {
  auto pair = base::open_pty({});
  EXPECT_TRUE(::fcntl(pair.master.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(pair.slave.get(), F_GETFD) & FD_CLOEXEC);
}
