/*
 * Checks the logger from outside, by what reaches standard error, a log file or a returned string.
 * Tests that install the logger run a body through in_child(), which forks, captures standard
 * error and the body's string through two pipes, and hands both back with the exit status for the
 * parent to assert on. Nothing else the body changes in memory, such as the environment, comes
 * back to the parent. The LogFile fixture adds a scratch directory, where files written by a child
 * outlive it and are read by the parent. Tests of parsing alone and of a file that can't be opened
 * need no logger and run in the test process.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

namespace base::log {
namespace {

// init() is once per process, so everything that installs the logger runs
// in a child of its own.
struct ChildResult {
  // Raw waitpid() status, to be read with WIFEXITED, WIFSIGNALED and the like, not compared as an
  // exit code.
  int status = 0;
  std::string err;     // the child's standard error
  // Stays empty when the child dies before its body returns, as in the test of the second init().
  std::string result;  // what the body returned
};

// Reads until end of file, which comes only when every copy of the pipe's write end is closed. A
// read broken off by a signal is retried; another error ends the loop and keeps what was read so
// far.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The body runs after fork() in a copy of the process, so it may capture the caller's locals by
// reference, but what it assigns to them is lost. The child leaves through _exit(), which skips
// static destructors, fixture TearDown and the flushing of stdio buffers; a body that uses stdio
// must flush it itself.
ChildResult in_child(const std::function<std::string()>& body) {
  int err_pipe[2], result_pipe[2];
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(result_pipe, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err_pipe[1], STDERR_FILENO);
    std::string r = body();
    (void)!::write(result_pipe[1], r.data(), r.size());
    ::_exit(0);
  }
  ::close(err_pipe[1]);
  ::close(result_pipe[1]);
  // The parent has closed its own write ends by now. Had it kept them, neither read_all() would
  // see end of file, even after the child's exit.
  ChildResult out;
  // Drain both pipes together: a child blocked on a full one never exits.
  std::thread drain_err([&] { out.err = read_all(err_pipe[0]); });
  out.result = read_all(result_pipe[0]);
  drain_err.join();
  ::close(err_pipe[0]);
  ::close(result_pipe[0]);
  // Reaps the child only after both pipes have ended, so the captured text is complete whether the
  // child exited or was killed.
  EXPECT_EQ(::waitpid(pid, &out.status, 0), pid);
  return out;
}

// A final newline adds no empty entry: "a\nb\n" gives two lines and empty text gives none, so the
// size can be compared directly with the number of events.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Probe {
  std::string_view target;
  Level level;
  bool passes;
};

struct FilterCase {
  // Absent means init() gets no filter at all, which is not the same as an empty one.
  std::optional<std::string_view> spec;
  std::vector<Probe> probes;
  size_t reports = 0;  // "ignoring `" lines expected on standard error
};

TEST(LogFilter, DirectiveStringsEnableTheirTargets) {
  using enum Level;
  // Targets match whole "::" segments: "quic=warn" also covers "quic::connx" but not "quicx",
  // which falls back to the bare "error" in the same list. Between directives for the same target
  // the later one wins, so "info,off" silences "other". A bare "debug" leaves "zezozuzizovu" at
  // Info, because the added directive is more specific.
  const FilterCase cases[] = {
      {std::nullopt,
       {{"zezozuzizovu", Info, true},
        {"zezozuzizovu", Debug, false},
        {"zezozuzizovu::daemon", Info, true},
        {"zezozuzizovu::cli", Warn, true},
        {"zezozuzizovu::cli", Error, true},
        {"zezozuzizovu::daemon", Debug, false},
        {"zezozuzizovux", Info, false},
        {"asio", Error, false},
        {"spdlog", Info, false}}},
      {"debug",
       {{"zezozuzizovu", Debug, false},
        {"zezozuzizovu::daemon", Debug, false},
        {"zezozuzizovu::daemon", Info, true},
        {"asio", Debug, true},
        {"asio", Trace, false}}},
      {"zezozuzizovu::daemon=debug",
       {{"zezozuzizovu::daemon", Debug, true},
        {"zezozuzizovu::daemon::pty", Debug, true},
        {"zezozuzizovu::daemonx", Debug, false},
        {"zezozuzizovu::daemonx", Info, true},
        {"zezozuzizovu::cli", Debug, false},
        {"asio", Error, false}}},
      {"bogus=notalevel,info", {{"asio", Info, true}, {"asio", Debug, false}, {"bogus", Info, true}}, 1},
      // The added "zezozuzizovu=info" names the same target and comes last.
      {"zezozuzizovu=debug", {{"zezozuzizovu", Debug, false}, {"zezozuzizovu", Info, true}}},
      {"quic", {{"quic", Trace, true}, {"quic::conn", Trace, true}, {"quicx", Error, false}}},
      {"quic=warn,quic::conn=trace,error",
       {{"quic", Info, false},
        {"quic", Warn, true},
        {"quic::conn", Trace, true},
        {"quic::connx", Trace, false},
        {"quicx", Warn, false},
        {"quicx", Error, true}}},
      {"INFO,Quic=DeBuG", {{"Quic", Debug, true}, {"other", Info, true}, {"other", Debug, false}}},
      {",, ,warn,", {{"other", Warn, true}, {"other", Info, false}}},
      {"info,off", {{"other", Error, false}, {"zezozuzizovu", Info, true}}},
      {"quic=off", {{"quic", Error, false}}},
      {"a=b=c,=info,bad target,x[y]=info,debug", {{"a", Debug, true}, {"a", Trace, false}}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec ? std::string(*c.spec) : "(unset)");
    const auto out = in_child([&] {
      init(true, c.spec ? std::optional<std::string>(*c.spec) : std::nullopt);
      std::string r;
      // One character per probe, in probe order, so that the parent can match answers to probes by
      // index.
      for (const auto& p : c.probes) r += enabled(p.level, p.target) ? '1' : '0';
      return r;
    });
    ASSERT_TRUE(WIFEXITED(out.status));
    // Has to stop the test on a mismatch, since the loop below indexes the result by probe.
    ASSERT_EQ(out.result.size(), c.probes.size());
    for (size_t i = 0; i < c.probes.size(); ++i)
      EXPECT_EQ(out.result[i] == '1', c.probes[i].passes)
          << c.probes[i].target << " at level " << static_cast<int>(c.probes[i].level);
    // The body only asks enabled() and logs nothing, so whatever is on standard error must be a
    // report about a bad directive.
    const auto reported = lines(out.err);
    EXPECT_EQ(reported.size(), c.reports) << out.err;
    for (const auto& l : reported) EXPECT_TRUE(l.starts_with("ignoring `")) << l;
  }
}

TEST(LogFilter, BadDirectiveIsReportedWithItsReason) {
  std::vector<std::string> errors;
  // The valid "info" after the bad item must add no error of its own.
  Filter::parse("bogus=notalevel,info", &errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "ignoring `bogus=notalevel`: invalid level `notalevel`, expected one of trace, debug, info, warn, "
            "error, off");
  std::string why;
  EXPECT_FALSE(Filter::parse_directive("a=b=c", &why));
  EXPECT_EQ(why, "invalid filter directive");
  const auto d = Filter::parse_directive("zezozuzizovu::daemon", &why);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->target, "zezozuzizovu::daemon");
  // A target without a level lets everything through, hence Trace rather than Info.
  EXPECT_EQ(d->level, Level::Trace);
}

// Used with regex_match, so the whole line has to fit: a colour escape or any trailing text fails
// it. The two spaces before INFO are part of the layout, as are the six fractional digits and the
// Z.
const std::regex line_pattern(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO zezozuzizovu::daemon: session 7 started)");

TEST(LogOutput, OneLinePerEventWithUtcTimeLevelTargetAndMessage) {
  const auto out = in_child([] {
    init(true, std::nullopt);
    info("zezozuzizovu::daemon", "session {} started", 7);
    // These two are stopped for different reasons: the first is below Info, the second has a
    // target that no directive covers.
    debug("zezozuzizovu::daemon", "not shown");
    info("elsewhere", "not shown");
    return std::string();
  });
  const auto got = lines(out.err);
  ASSERT_EQ(got.size(), 1u) << out.err;
  EXPECT_TRUE(std::regex_match(got[0], line_pattern)) << got[0];
}

TEST(LogOutput, ColourFollowsNoColor) {
  struct Case {
    const char* no_color;  // nullptr: unset
    bool colour;
  };
  // Only a non-empty value turns colour off. The last case is a byte that is not valid UTF-8, and
  // it counts as if the variable were unset.
  const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"\xff", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_color ? c.no_color : "(unset)");
    const auto out = in_child([&] {
      // Set in the child, so neither the parent nor the next case inherits it. SPDLOG_LEVEL is
      // cleared too, or a value from the caller's shell could change what is printed.
      if (c.no_color)
        ::setenv("NO_COLOR", c.no_color, 1);
      else
        ::unsetenv("NO_COLOR");
      ::unsetenv("SPDLOG_LEVEL");
      init_from_env();
      warn("zezozuzizovu", "careful");
      return std::string();
    });
    // The escape is ANSI yellow, the colour of a warning. The check after it needs the newline
    // directly behind the message, so no escape may come between them.
    EXPECT_EQ(out.err.find("\x1b[33m") != std::string::npos, c.colour) << out.err;
    EXPECT_NE(out.err.find("careful\n"), std::string::npos);
  }
}

TEST(LogOutput, FilterComesFromSpdlogLevel) {
  const auto out = in_child([] {
    ::setenv("SPDLOG_LEVEL", "nope=loud,zezozuzizovu::cli=debug", 1);
    ::setenv("NO_COLOR", "1", 1);
    init_from_env();
    debug("zezozuzizovu::cli", "visible");
    return std::string();
  });
  const auto got = lines(out.err);
  // One line reports "nope=loud", the other is the debug event. The event passes because
  // "zezozuzizovu::cli" is more specific than the added "zezozuzizovu=info".
  ASSERT_EQ(got.size(), 2u) << out.err;
  EXPECT_TRUE(got[0].starts_with("ignoring `nope=loud`: ")) << got[0];
  EXPECT_NE(got[1].find("DEBUG"), std::string::npos);
  EXPECT_TRUE(got[1].ends_with("zezozuzizovu::cli: visible")) << got[1];
}

TEST(LogOutput, SpdlogRecordsGoThroughTheSameFilter) {
  const auto out = in_child([] {
    // Calls made straight to spdlog carry the target "spdlog", so a directive of that name governs
    // them.
    init(true, std::string("spdlog=warn"));
    spdlog::info("dropped");
    spdlog::warn("kept {}", 1);
    return std::string();
  });
  const auto got = lines(out.err);
  ASSERT_EQ(got.size(), 1u) << out.err;
  EXPECT_TRUE(got[0].ends_with(" WARN spdlog: kept 1")) << got[0];
}

TEST(LogDeathTest, SecondInitIsAnInvariantFailure) {
  const auto out = in_child([] {
    init(true, std::nullopt);
    init(true, std::nullopt);
    return std::string("returned");
  });
  // WTERMSIG means something only once WIFSIGNALED holds, hence the order. The empty result below
  // shows that the second init() never returned.
  EXPECT_TRUE(WIFSIGNALED(out.status) && WTERMSIG(out.status) == SIGABRT);
  EXPECT_NE(out.err.find("Unable to install global subscriber"), std::string::npos) << out.err;
  EXPECT_EQ(out.result, "");
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files. It
    // is taken before any fork, so parent and child agree on the path.
    dir_ = std::filesystem::temp_directory_path() / ("log_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(LogFile, NewFileIsPrivateAndGetsPlainLines) {
  const std::string path = dir_ / "daemon.log";
  const auto out = in_child([&] {
    ::umask(0);
    // Colour is on for standard error here, which lets the test show that the file still gets
    // plain lines. The umask was cleared first, so the 0600 checked below can't be owed to it.
    init(false, std::nullopt);
    add_file_sink(path);
    info("zezozuzizovu::daemon", "session {} started", 7);
    return std::string();
  });
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const auto got = lines(text.str());
  ASSERT_EQ(got.size(), 1u) << text.str();
  EXPECT_TRUE(std::regex_match(got[0], line_pattern)) << got[0];
  EXPECT_NE(out.err.find("\x1b["), std::string::npos) << "standard error keeps its colour";
}

TEST_F(LogFile, ExistingFileIsAppendedAndMadePrivate) {
  const std::string path = dir_ / "daemon.log";
  { std::ofstream(path) << "earlier\n"; }
  // Sets the mode outright, whatever the umask gave the new file, so that 0600 afterwards must
  // come from add_file_sink().
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  in_child([&] {
    init(true, std::nullopt);
    add_file_sink(path);
    info("zezozuzizovu::daemon", "later");
    return std::string();
  });
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const auto got = lines(text.str());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "earlier");
  EXPECT_TRUE(got[1].ends_with("zezozuzizovu::daemon: later"));
}

TEST_F(LogFile, UnopenableFileIsAnError) {
  // The directory "missing" is never created, so opening fails with ENOENT, the 2 in the expected
  // text.
  const std::string path = dir_ / "missing" / "daemon.log";
  try {
    add_file_sink(path);
    FAIL() << "no throw";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "opening " + path + ": No such file or directory (os error 2)");
  }
}

TEST_F(LogFile, LinesOfConcurrentThreadsStayWhole) {
  const std::string path = dir_ / "daemon.log";
  // Keep thread_count at ten or less, as the pattern below accepts a single digit for the thread.
  // The 4 x 200 lines of over 300 bytes also go to standard error, far more than a pipe usually
  // holds, so the child depends on in_child() draining it.
  constexpr int thread_count = 4, line_count = 200;
  in_child([&] {
    init(true, std::nullopt);
    add_file_sink(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < line_count; ++i) info("zezozuzizovu::test", "thread {} line {} {}", t, i, std::string(300, 'x'));
      });
    // The threads must finish before the body returns, because _exit() would end them in mid-work
    // and lose lines.
    for (auto& th : threads) th.join();
    return std::string();
  });
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const auto got = lines(text.str());
  ASSERT_EQ(got.size(), static_cast<size_t>(thread_count * line_count));
  const std::regex whole(R"(\S+  INFO zezozuzizovu::test: thread \d line \d+ x{300})");
  for (const auto& l : got) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

TEST(LogOutput, RepeatedWarningsOfOneSourceAreSummedUpOnceTheirWindowIsOver) {
  const auto out = in_child([] {
    init(true, std::nullopt);
    // The first 102 calls have to fall within the 300 ms window for the counts below to hold.
    Repeats repeats(3, std::chrono::milliseconds(300));
    auto warn_from = [&](const std::string& source, int times) {
      for (int i = 0; i < times; ++i)
        if (repeats.admit("zezozuzizovu::daemon", source)) warn("zezozuzizovu::daemon", "{}: failed", source);
    };
    warn_from("192.0.2.1", 100);
    warn_from("192.0.2.2", 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the window itself is what is tested
    warn_from("192.0.2.1", 1);
    return std::string();
  });
  const auto got = lines(out.err);
  // 3 of the first source's 100 warnings, both of the second's, one summary and the warning after
  // the sleep make 7. The second source stayed under its burst of 3, so it has nothing to sum up.
  ASSERT_EQ(got.size(), 7u) << out.err;
  size_t failed = 0;
  for (const auto& l : got) failed += l.ends_with(": failed");
  EXPECT_EQ(failed, 6u) << out.err;
  // 100 sent less the 3 written leaves 97, and the summary comes before the warning that triggered
  // it.
  EXPECT_TRUE(got[5].ends_with(" WARN zezozuzizovu::daemon: 192.0.2.1: 97 more like this")) << out.err;
  EXPECT_TRUE(got[6].ends_with("192.0.2.1: failed")) << out.err;
}

TEST_F(LogFile, TheLogBehindStandardErrorRotatesAtItsLimitKeepingOneOldFile) {
  const std::string path = dir_ / "daemon.log";
  const auto out = in_child([&] {
    // Standard error must be the file at `path`, or rotate_at() does nothing. This replaces the
    // pipe from in_child(), so the log lines are read from the files instead.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    init(true, std::nullopt);
    rotate_at(path, 64 * 1024);
    // At nearly 150 bytes a line this writes about 1.4 MB, enough to pass the limit some twenty
    // times, so the ".1" file is replaced again and again.
    for (int i = 0; i < 10000; ++i) info("zezozuzizovu::daemon", "line {} {}", i, std::string(80, 'x'));
    std::printf("standard output follows\n");
    // Without this the text would stay in the stdio buffer and be lost at _exit().
    std::fflush(stdout);
    return std::string();
  });
  const auto size = [](const std::string& p) { return std::filesystem::file_size(p); };
  // The 200 bytes of slack cover the one line that crosses the limit, since a file is renamed only
  // after it has passed it. That is also why the old file must be larger than the limit.
  EXPECT_LE(size(path), 64u * 1024 + 200);
  EXPECT_GT(size(path + ".1"), 64u * 1024);
  EXPECT_LE(size(path + ".1"), 64u * 1024 + 200);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("line 9999 "), std::string::npos) << "the newest lines are in the new file";
  EXPECT_NE(text.str().find("standard output follows"), std::string::npos) << "standard output moved with it";
}

}  // namespace
}  // namespace base::log
