/*
 * Exercises a pool of policy worker processes from the outside: the tests send requests, read the
 * verdicts, and look at process ids, /proc and the log for what happened behind them. The pool is
 * run with a test worker whose behaviour follows the session name of a request, so "stall" or
 * "crash" makes one call fail on demand. Workers come and go in the background, so the tests poll
 * for pool changes through eventually() instead of assuming them. The log file is shared by the
 * whole process, and log_file() has to run before the host whose lines a test looks for.
 */
#include "policyhost/host.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/process.hpp"
#include "policyhost/revision.hpp"

namespace ferrowlight_policyhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The worker's main compares its first argument with worker_mode and exits with status 2 on
// anything else, so the mode has to be passed here.
WorkerCommand test_worker() { return WorkerCommand{FERROWLIGHT_BINARY_DIR "/policy-worker-test", {worker_mode}}; }

// Polls every 5 ms. The condition is tested before the clock, so it runs at least once even with a
// zero limit, and a slow condition can overrun the limit. The result has to be checked: a timeout
// only returns false.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A live worker's process id, once the pool has one.
pid_t a_worker(const PolicyHost& h) {
  // Stays -1 when no worker shows up within the ten seconds of eventually(); a caller that signals
  // the pid must rule that value out first.
  pid_t pid = -1;
  eventually([&] {
    auto pids = h.worker_pids();
    if (!pids.empty()) pid = pids.front();
    return pid > 0;
  });
  return pid;
}

// Whether `pid` is gone and reaped: a zombie still takes a signal.
bool reaped(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// Body, headers and profiles stay at their defaults; tests that need a POST or a body set them on
// the result.
ruletide::request req(std::string session, std::string path, std::string host = "api.github.com") {
  ruletide::request r;
  r.session = std::move(session);
  r.host = std::move(host);
  r.method = "GET";
  r.path = std::move(path);
  return r;
}

// Reads to the end of the stream rather than by file size, which /proc reports as zero. A file
// that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The log lines of this process, from a file sink installed once.
const fs::path& log_file() {
  // The initialiser of a static runs once, so the sink is added a single time however many tests
  // call this. The pid in the name keeps test processes running side by side apart.
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("policyhost-test-" + std::to_string(getpid()) + ".log");
    base::log::init(true, std::string("ferrowlight_ruletide=debug,zezozuzizovu=info"));
    base::log::add_file_sink(p.string());
    return p;
  }();
  return path;
}

// Owns a fresh directory and deletes it with its contents. Tests declare it before the host, so
// that the host is destroyed first and its workers do not outlive the files they use.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/policyhost-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(FormatDuration, LargestNonZeroUnitWithTheExactFraction) {
  // The cases pin the edges of the format: trailing zeros go (1500ms is "1.5s"), zeros inside the
  // fraction stay (1000000001ns is "1.000000001s"), a value just below a unit keeps the smaller
  // one (999ns), and zero falls through to "0ns".
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {{1500ms, "1.5s"},       {850ms, "850ms"},   {12304ns, "12.304µs"},
               {2s, "2s"},             {999ns, "999ns"},   {1000000001ns, "1.000000001s"},
               {1250us, "1.25ms"},     {0ns, "0ns"}};
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text);
}

TEST(PolicyHost, VerdictTextsFollowTheComponentsDecisions) {
  log_file();
  auto built = PolicyHost::builtin(
      "forbid(principal, action == GitHub::Action::\"repos/get\", resource);\npermit(principal, action, resource) when { context.method != \"DELETE\" };",
      test_worker(), 2);
  EXPECT_TRUE(built.warnings.empty());
  EXPECT_NE(built.host->description().find("ruletide 0.0.1: github/rest-api-description"), std::string::npos);
  EXPECT_LT(built.host->load_time(), 2s);
  PolicyHost& h = *built.host;
  // Neither GET nor users/get-authenticated meets the forbid, and the permit excludes only DELETE,
  // so this one passes.
  EXPECT_TRUE(h.decide_blocking(req("s1", "/user")).is_allowed());
  // The forbid stands first in the text and is therefore policy0; a refusal caused by a matching
  // forbid names it.
  EXPECT_EQ(h.decide_blocking(req("s1", "/repos/o/r")).refusal, "repos/get on Repo::\"o/r\" is not permitted (policy0)");
  ruletide::request del = req("s1", "/repos/o/r");
  // The forbid covers only repos/get and the permit's condition is false for DELETE, so no policy
  // matches at all. The refusal then has no policy to name and ends without parentheses.
  del.method = "DELETE";
  EXPECT_EQ(h.decide_blocking(del).refusal, "repos/delete on Repo::\"o/r\" is not permitted");
  // The same request is tried first without a body and then with one that is not valid JSON, which
  // must give two different refusals.
  ruletide::request gql = req("s1", "/graphql");
  gql.method = "POST";
  EXPECT_EQ(h.decide_blocking(gql).refusal, "the policy needs the request body, which the proxy did not supply");
  gql.body = "{";
  // rfind(text, 0) == 0 tests for a prefix. The value_or("") turns an unexpected allow into a
  // failed comparison instead of a read of an empty optional.
  EXPECT_EQ(h.decide_blocking(gql).refusal.value_or("").rfind("request could not be mapped: ", 0), 0u);
  // The body is asked for by host, method and path together: a GraphQL POST and a git push need
  // it, while a GET of the same path and an ordinary REST POST do not.
  EXPECT_TRUE(h.needs_body("api.github.com", "POST", "/graphql"));
  EXPECT_TRUE(h.needs_body("github.com", "POST", "/o/r.git/git-receive-pack"));
  EXPECT_FALSE(h.needs_body("api.github.com", "GET", "/graphql"));
  EXPECT_FALSE(h.needs_body("api.github.com", "POST", "/repos/o/r/issues"));
  EXPECT_NE(slurp(log_file()).find("session s1: GET https://api.github.com/user allowed: users/get-authenticated on Site::\"github.com\""),
            std::string::npos);
  EXPECT_NE(slurp(log_file()).find("policy component built-in component ready in "), std::string::npos);
}

TEST(PolicyHost, WorkerHasNothingButItsSocket) {
  auto built = PolicyHost::builtin("permit(principal, action, resource);", test_worker(), 1);
  pid_t pid = a_worker(*built.host);
  fs::path proc = "/proc/" + std::to_string(pid);
  // The worker is executed with an environment holding only the terminating null pointer, so
  // nothing of the parent's variables reaches it.
  EXPECT_EQ(slurp(proc / "environ"), "");
  std::vector<std::string> fds;
  for (const auto& e : fs::directory_iterator(proc / "fd")) fds.push_back(e.path().filename());
  // Directory order is unspecified, so the names are sorted before the comparison.
  std::sort(fds.begin(), fds.end());
  // 0, 1 and 2 are /dev/null and 3 is the socket to the host. Any other number would be a
  // descriptor leaked from the parent.
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(fs::read_symlink(proc / "fd/0"), "/dev/null");
  EXPECT_NE(fs::read_symlink(proc / "fd/3").string().find("socket:"), std::string::npos);
  EXPECT_NE(slurp(proc / "status").find("NoNewPrivs:\t1"), std::string::npos);
  // The address space limit is the sum of the two constants, and /proc prints it in bytes, so the
  // decimal text of the sum is searched for.
  EXPECT_NE(slurp(proc / "limits").find(std::to_string(policy_memory_limit + worker_code_allowance)), std::string::npos);
}

TEST(PolicyHost, FailedCallsAreRefusedAndAFreshWorkerServesTheNext) {
  const fs::path& log = log_file();
  auto built = PolicyHost::builtin("permit(principal, action, resource);", test_worker(), 1);
  PolicyHost& h = *built.host;
  // Each session fails in its own way: "stall" sleeps until the 2 s deadline, "crash" aborts and
  // dies of signal 6, and "hog" allocates 64 MiB blocks until the address space limit makes the
  // worker exit with status 3.
  struct Case {
    const char* session;
    const char* cause;
  } cases[] = {{"stall", "deadline"}, {"crash", "signal 6"}, {"hog", "exited with status 3"}};
  for (const auto& c : cases) {
    // With a pool of one, this is the process that will take the failing call.
    pid_t before = a_worker(h);
    auto t0 = std::chrono::steady_clock::now();
    auto v = h.decide_blocking(req(c.session, "/user"));
    auto took = std::chrono::steady_clock::now() - t0;
    // Must be an ASSERT, since the lines below dereference the refusal.
    ASSERT_TRUE(v.refusal) << c.session;
    EXPECT_EQ(v.refusal->rfind("policy module failed: ", 0), 0u) << *v.refusal;
    EXPECT_NE(v.refusal->find(c.cause), std::string::npos) << *v.refusal;
    if (std::string(c.session) == "stall") {
      // Bounded by the 2 s deadline; the slack is for a busy machine.
      EXPECT_GE(took, 1900ms);
      EXPECT_LT(took, 8s);
    }
    // Needs no polling: the worker is waited for before the failure is thrown, so it is already
    // reaped when the verdict arrives.
    EXPECT_TRUE(reaped(before)) << "the failed worker is gone";
    EXPECT_TRUE(h.decide_blocking(req("s1", "/user")).is_allowed()) << "after " << c.session;
    EXPECT_NE(a_worker(h), before);
  }
  std::string text = slurp(log);
  EXPECT_NE(text.find("policy component failed: the call ran past its deadline of 2000ms"), std::string::npos);
  EXPECT_NE(text.find("; re-instantiating"), std::string::npos);
}

// The worker's state letter and, when it is in a system call, its number.
std::pair<char, long> worker_state(pid_t pid) {
  // The command name sits in parentheses and may itself hold spaces or a closing parenthesis, so
  // the last one is the anchor. In "42 (a) b) S 1" the state S is two characters after it.
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  char state = close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
  // Remains -1 when the process is gone and the file gives no text, which matches no system call.
  long nr = -1;
  std::istringstream(slurp("/proc/" + std::to_string(pid) + "/syscall")) >> nr;
  return {state, nr};
}

TEST(PolicyHost, AWorkerThatDiesWhileIdleIsReapedAndReplacedWithoutARequest) {
  const fs::path& log = log_file();
  auto built = PolicyHost::builtin("permit(principal, action, resource);", test_worker(), 2);
  PolicyHost& h = *built.host;
  // Both workers must be up first, otherwise the later count of two could be reached by the
  // initial start instead of a replacement.
  ASSERT_TRUE(eventually([&] { return h.worker_pids().size() == 2; }));
  pid_t before = h.worker_pids().front();
  ASSERT_EQ(kill(before, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] {
    auto pids = h.worker_pids();
    // The three conditions are tested in one poll, because the pool may pass through states where
    // only some of them hold.
    return reaped(before) && pids.size() == 2 && std::find(pids.begin(), pids.end(), before) == pids.end();
  })) << "the pool is back to two workers, the dead one reaped, before any call";
  EXPECT_NE(slurp(log).find("policy component failed: the policy worker was killed by signal 9; re-instantiating"),
            std::string::npos);
  auto v = h.decide_blocking(req("s1", "/user"));
  EXPECT_TRUE(v.is_allowed()) << v.refusal.value_or("");
}

// Every thread of this process on the CPU set `cpus`; the processes they
// start inherit it.
void pin_threads(const cpu_set_t& cpus) {
  // Affinity belongs to a thread, not to the process, so each entry of the task directory is set
  // by itself. Whichever thread later forks a worker then hands the same set on.
  for (const auto& e : fs::directory_iterator("/proc/self/task"))
    sched_setaffinity(static_cast<pid_t>(std::stol(e.path().filename().string())), sizeof cpus, &cpus);
}

// A busy machine: once the pool is up every start takes 1.5 s of processor
// time and all of the host's threads and new workers share one core, so
// that N starts at once take far longer than a call's deadline. Every
// decision still waits for a worker and is served.
TEST(PolicyHost, WhenEveryWorkerIsKilledOnABusyCoreEveryDecisionIsServed) {
  log_file();
  TempDir dir;
  // Three starts at 1.5 s of processor time each need at least 4.5 s on one core, well beyond the
  // 2 s deadline of a call.
  constexpr std::size_t n = 3;
  // The test worker reads the path from this comment up to the line end, and checks for the file
  // at every load.
  auto built = PolicyHost::builtin("// slow load when " + (dir.path / "slow").string() + "\npermit(principal, action, resource);",
                                   test_worker(), n);
  PolicyHost& h = *built.host;
  ASSERT_TRUE(eventually([&] { return h.worker_pids().size() == n; }, 60s));
  // Created only now, so the first starts were quick and just the replacements are slow. Opening
  // the stream is enough to make the file.
  std::ofstream(dir.path / "slow") << "";
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  // Takes the lowest CPU the process may use; CPU 0 need not be in the allowed set.
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  }
  pin_threads(one);
  auto killed = h.worker_pids();
  for (pid_t pid : killed) kill(pid, SIGKILL);
  // The calls must begin with no live worker left. A zombie counts as dead here, since reaping it
  // is up to the host and may come later.
  ASSERT_TRUE(eventually([&] {
    return std::all_of(killed.begin(), killed.end(), [](pid_t pid) { return reaped(pid) || worker_state(pid).first == 'Z'; });
  }));
  // Starts as refused, so a verdict that was never written fails the test.
  std::vector<ferrowlight_ghproxy::PolicyVerdict> verdicts(n, ferrowlight_ghproxy::PolicyVerdict::refused("not run"));
  std::vector<std::thread> calls;
  // i is captured by value and the vector keeps its size, so each thread writes an element of its
  // own without a lock.
  for (std::size_t i = 0; i < n; ++i) calls.emplace_back([&, i] { verdicts[i] = h.decide_blocking(req("s1", "/user")); });
  for (auto& t : calls) t.join();
  // Restores the old set, or the remaining tests of this process would stay on one core.
  pin_threads(all);
  for (const auto& v : verdicts) EXPECT_TRUE(v.is_allowed()) << v.refusal.value_or("");
}

// What an upgrade does before it execs: no worker is left for the new
// image, which could never reap it; should the exec fail, the pool comes
// back.
TEST(PolicyHost, BeforeAnExecEveryWorkerIsReapedAndAfterAFailedOneThePoolReturns) {
  log_file();
  auto built = PolicyHost::builtin("permit(principal, action, resource);", test_worker(), 2);
  PolicyHost& h = *built.host;
  ASSERT_TRUE(eventually([&] { return h.worker_pids().size() == 2; }));
  auto pids = h.worker_pids();
  base::prepare_exec();
  // Checked without polling: prepare_exec() must have finished the reaping by the time it returns.
  for (pid_t pid : pids) EXPECT_TRUE(reaped(pid)) << pid;
  base::exec_failed();
  // Asked before the pool is known to be back, so the decision itself has to wait for a starting
  // worker.
  EXPECT_TRUE(h.decide_blocking(req("s1", "/user")).is_allowed());
  EXPECT_TRUE(eventually([&] { return h.worker_pids().size() == 2; }));
}

TEST(PolicyHost, AWorkerKilledDuringACallFailsThatCallAndTheNextIsDecided) {
  log_file();
  auto built = PolicyHost::builtin("permit(principal, action, resource);", test_worker(), 1);
  PolicyHost& h = *built.host;
  pid_t pid = a_worker(h);
  // Starts as allowed, so that only a real refusal from the call satisfies the check below.
  ferrowlight_ghproxy::PolicyVerdict v = ferrowlight_ghproxy::PolicyVerdict::allowed();
  ferrowlight_ghproxy::PolicyVerdict next = v;
  std::chrono::steady_clock::duration took{};
  auto t0 = std::chrono::steady_clock::now();
  // v, took and next are written by this thread and read only after join(), so they need no lock.
  std::thread call([&] {
    v = h.decide_blocking(req("stall", "/user"));
    took = std::chrono::steady_clock::now() - t0;
    next = h.decide_blocking(req("s1", "/user"));
  });
  // In the call: the stalling component sleeps.
  bool in_call = eventually([&] {
    long nr = worker_state(pid).second;
    // An idle worker sits in a receive, so a sleep shows that the stalling request has arrived.
    // Which of the two calls sleep_for ends in depends on the C library.
    return nr == SYS_clock_nanosleep || nr == SYS_nanosleep;
  });
  // in_call also keeps the signal away from a pid of -1, which would address every process the
  // user may signal.
  if (in_call) kill(pid, SIGKILL);
  // Joined before the ASSERT, because returning with a joinable thread would terminate the
  // program.
  call.join();
  ASSERT_TRUE(in_call);
  EXPECT_LT(took, 1900ms) << "the death, not the deadline, ended the call";
  ASSERT_TRUE(v.refusal);
  EXPECT_NE(v.refusal->find("policy module failed: the policy worker was killed by signal 9"), std::string::npos)
      << *v.refusal;
  EXPECT_TRUE(next.is_allowed()) << next.refusal.value_or("");
}

TEST(PolicyHost, DecisionsAreNotHeldBehindASlowOne) {
  auto built = PolicyHost::builtin("permit(principal, action, resource);", test_worker(), 2);
  PolicyHost& h = *built.host;
  ASSERT_TRUE(eventually([&] { return h.worker_pids().size() == 2; }));
  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    h.decide_blocking(req("stall", "/user"));
    slow_done = true;
  });
  bool in_call = eventually([&] {
    // Either worker may have taken the stalled call, so both are looked at.
    for (pid_t pid : h.worker_pids()) {
      long nr = worker_state(pid).second;
      if (nr == SYS_clock_nanosleep || nr == SYS_nanosleep) return true;
    }
    return false;
  });
  // An EXPECT, so that a failure still reaches the join below. The stalled call itself ends at its
  // deadline.
  EXPECT_TRUE(in_call);
  if (in_call) {
    EXPECT_TRUE(h.decide_blocking(req("s1", "/user")).is_allowed());
    EXPECT_FALSE(slow_done) << "the decision waited for the stalled call";
  }
  slow.join();
}

// A decision as the proxy asks it, owning what the request refers to.
boost::asio::awaitable<ferrowlight_ghproxy::PolicyVerdict> ask(PolicyHost& h, std::string session) {
  // These strings live in the coroutine's frame until the decision is done. The session is taken
  // by value for the same reason; the host is only referenced and must outlive the event loop's
  // run.
  std::string host = "api.github.com", method = "GET", path = "/user";
  std::vector<std::string> profiles;
  ferrowlight_ghproxy::HeaderMap headers;
  std::optional<std::string> body;
  ferrowlight_ghproxy::PolicyRequest pr{session, profiles, host, method, path, headers, body, false};
  co_return co_await h.decide(pr);
}

// Decisions run on the asking thread's event loop: a stalled call holds
// neither the thread nor another decision, and a decision dropped in its
// call (the proxy gave up on it) ends its worker, which is replaced.
TEST(PolicyHost, OneThreadCarriesDecisionsAndADroppedCallEndsItsWorker) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  log_file();
  auto built = PolicyHost::builtin("permit(principal, action, resource);", test_worker(), 2);
  PolicyHost& h = *built.host;
  ASSERT_TRUE(eventually([&] { return h.worker_pids().size() == 2; }));
  const auto before = h.worker_pids();
  asio::io_context io;
  std::optional<ferrowlight_ghproxy::PolicyVerdict> quick;
  Clock::time_point quick_at{}, dropped_at{};
  bool dropped = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer give_up(io, 500ms);
        // The first side to finish cancels the other, and index 1 means the timer won. The code
        // after it runs once both sides have ended, so dropped_at includes the time the cancelled
        // decision took to stop.
        auto r = co_await (ask(h, "stall") || give_up.async_wait(asio::use_awaitable));
        dropped = r.index() == 1;
        dropped_at = Clock::now();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        quick = co_await ask(h, "s1");
        quick_at = Clock::now();
      },
      asio::detached);
  const auto t0 = Clock::now();
  io.run();
  ASSERT_TRUE(quick);
  EXPECT_TRUE(quick->is_allowed()) << quick->refusal.value_or("");
  EXPECT_TRUE(dropped);
  EXPECT_LT(dropped_at - t0, 1900ms) << "the drop, not the deadline, ended the call";
  EXPECT_LT(quick_at, dropped_at) << "the quick decision waited for the stalled one";
  EXPECT_TRUE(eventually([&] {
    auto now = h.worker_pids();
    const auto gone = std::count_if(before.begin(), before.end(), [](pid_t pid) { return reaped(pid); });
    // Exactly one of the old workers may be gone: the dropped call costs its own worker, while the
    // one that served the quick decision stays.
    return gone == 1 && now.size() == 2;
  })) << "the dropped call's worker is reaped and replaced";
  EXPECT_TRUE(h.decide_blocking(req("s1", "/user")).is_allowed());
}

// A freed worker goes to the decision that waited longest: one that asks
// again right after its own answer queues behind it.
TEST(PolicyHost, AFreedWorkerGoesToTheOldestWaiterAheadOfANewcomer) {
  namespace asio = boost::asio;
  auto built = PolicyHost::builtin("permit(principal, action, resource);", test_worker(), 1);
  PolicyHost& h = *built.host;
  ASSERT_TRUE(eventually([&] { return h.worker_pids().size() == 1; }));
  asio::io_context io;
  std::vector<std::string> order;
  // The coroutine reaches its captures through this lambda object, which therefore has to live
  // until io.run() returns. The name is passed by value and moves into the frame.
  auto decided = [&](std::string who) -> asio::awaitable<void> {
    auto v = co_await ask(h, "s1");
    EXPECT_TRUE(v.is_allowed()) << who << ": " << v.refusal.value_or("");
    order.push_back(std::move(who));
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // "again" is asked as soon as the first answer is in, while "waiter" has been queued since
        // before it. A pool that favoured the running coroutine would give first, again, waiter.
        co_await decided("first");
        co_await decided("again");
      },
      asio::detached);
  asio::co_spawn(io, decided("waiter"), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "waiter", "again"}));
}

// A worker freed while the decision it goes to belongs to a busy thread is
// not held for that thread: its answer is read apart from it, and the
// worker serves the next decision at once.
TEST(PolicyHost, AFreedWorkerIsNotHeldByTheBusyThreadOfTheDecisionItGoesTo) {
  namespace asio = boost::asio;
  using Clock = std::chrono::steady_clock;
  auto built = PolicyHost::builtin("permit(principal, action, resource);", test_worker(), 1);
  PolicyHost& h = *built.host;
  ASSERT_TRUE(eventually([&] { return h.worker_pids().size() == 1; }));
  // Two loops on two threads: "free" runs on the test's thread and carries the slow and the last
  // decision, "busy" runs on the other and carries the one in between. Both must run at once,
  // since the busy side waits for the slow call to reach the worker.
  asio::io_context busy, free;
  std::atomic<bool> queued{false};
  std::optional<ferrowlight_ghproxy::PolicyVerdict> slow, held, next;
  Clock::time_point next_at{}, busy_until{};
  const auto t0 = Clock::now();
  // The worker takes 300 ms for the first decision; two more wait for it.
  asio::co_spawn(free, [&]() -> asio::awaitable<void> { slow = co_await ask(h, "slow"); }, asio::detached);
  asio::co_spawn(
      busy,
      [&]() -> asio::awaitable<void> {
        // The slow decision holds the worker first.
        const pid_t pid = a_worker(h);
        EXPECT_TRUE(eventually([&] {
          long nr = worker_state(pid).second;
          return nr == SYS_clock_nanosleep || nr == SYS_nanosleep;
        }));
        // The posted handler cannot run before this coroutine suspends inside ask() below, so the
        // decision is already waiting when the thread goes to sleep and when queued is set.
        asio::post(busy, [&] {
          queued = true;
          // The asking thread is busy with other work for 1.5 s.
          std::this_thread::sleep_for(1500ms);
          busy_until = Clock::now();
        });
        held = co_await ask(h, "s1");
      },
      asio::detached);
  asio::co_spawn(
      free,
      [&]() -> asio::awaitable<void> {
        // Waits on a timer instead of blocking, because this loop also has to carry the slow
        // decision meanwhile.
        while (!queued) {
          asio::steady_timer t(free, 5ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        next = co_await ask(h, "s1");
        next_at = Clock::now();
      },
      asio::detached);
  std::thread other([&] { busy.run(); });
  free.run();
  other.join();
  ASSERT_TRUE(slow && held && next);
  EXPECT_TRUE(slow->is_allowed() && held->is_allowed() && next->is_allowed());
  // The worker is free after about 300 ms and the busy thread only after 1.5 s, so a worker held
  // for that thread would push next_at past busy_until.
  EXPECT_LT(next_at, busy_until) << "the last decision waited " << std::chrono::duration_cast<std::chrono::milliseconds>(next_at - t0).count()
                                 << " ms, for the busy thread";
}

TEST(PolicyHost, QueryValuesNeverReachTheLog) {
  const fs::path& log = log_file();
  auto built = PolicyHost::builtin("permit(principal, action, resource);", test_worker(), 1);
  PolicyHost& h = *built.host;
  EXPECT_TRUE(h.decide_blocking(req("s1", "/user?access_token=gho_SECRETTOKEN&x=1")).is_allowed());
  EXPECT_TRUE(h.decide_blocking(req("s1", "/user?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=SECRETSIG"))
                  .is_allowed());
  std::string text = slurp(log);
  EXPECT_EQ(text.find("SECRETTOKEN"), std::string::npos);
  EXPECT_EQ(text.find("SECRETSIG"), std::string::npos);
  // Parameter names stay readable in the log and only their values are replaced.
  EXPECT_NE(text.find("GET https://api.github.com/user?access_token=REDACTED&x=REDACTED allowed: "), std::string::npos);
}

TEST(PolicyHost, WhenNoWorkerCanStartDecisionsAreRefusedUntilAStartSucceeds) {
  const fs::path& log = log_file();
  TempDir dir;
  // A private copy of the executable, so that removing it makes new starts fail without touching
  // the binary the other tests use.
  fs::copy_file(FERROWLIGHT_BINARY_DIR "/policy-worker-test", dir.path / "worker");
  auto built = PolicyHost::builtin("permit(principal, action, resource);",
                                   WorkerCommand{(dir.path / "worker").string(), {worker_mode}}, 1);
  // A worker that is already running keeps going without its file; only later starts are affected.
  fs::remove(dir.path / "worker");
  PolicyHost& h = *built.host;
  // Takes down the only worker, so the next decision depends on a start that cannot succeed.
  EXPECT_TRUE(h.decide_blocking(req("crash", "/user")).refusal);
  auto again = h.decide_blocking(req("s1", "/user"));
  ASSERT_TRUE(again.refusal);
  EXPECT_EQ(again.refusal->rfind("policy module failed: ", 0), 0u);
  EXPECT_NE(slurp(log).find("policy component could not be re-instantiated: "), std::string::npos);
  // The pool is not given up: once a worker can start again, one serves.
  fs::copy_file(FERROWLIGHT_BINARY_DIR "/policy-worker-test", dir.path / "worker");
  // The moment of the next start attempt is the host's choice, so decisions are repeated until one
  // is served.
  EXPECT_TRUE(eventually([&] { return h.decide_blocking(req("s1", "/user")).is_allowed(); }, 30s));
}

TEST(PolicyHost, DecideCopiesTheRequestWithTheHeaderRules) {
  // "x-bad" has one plain value and one with a control character. The filter works on single
  // values, so "ok" is kept and the header does not vanish as a whole.
  ferrowlight_ghproxy::HeaderMap headers{{"accept", {"a", "b"}}, {"x-bad", {"ok", std::string("no\x01", 3)}}, {"user-agent", {"curl"}}};
  std::string session = "s1", host = "api.github.com", method = "GET", path = "/user";
  std::vector<std::string> profiles{"ci"};
  std::optional<std::string> body;
  ferrowlight_ghproxy::PolicyRequest pr{session, profiles, host, method, path, headers, body, false};
  ruletide::request r = component_request(pr);
  // A header with several values becomes one pair per value, in the given order.
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"accept", "a"}, {"accept", "b"}, {"x-bad", "ok"}, {"user-agent", "curl"}}));
  EXPECT_EQ(r.profiles, profiles);
  EXPECT_FALSE(r.body);
}

TEST(LoadGithubPolicy, ErrorsCarryTheirContextChains) {
  const fs::path& log = log_file();
  TempDir dir;
  fs::path good = dir.path / "good.cedar", bad = dir.path / "bad.cedar";
  // The first policy can never apply, which gives a warning for policy0 but does not stop the file
  // from loading.
  std::ofstream(good) << "permit(principal, action, resource) when { false };\npermit(principal, action, resource);\n";
  // Parses, but names an action the GitHub schema does not have, so it fails in validation.
  std::ofstream(bad) << "permit(principal, action == GitHub::Action::\"nope\", resource);";
  const std::string builtin = std::string("the built-in component (ruletide ") + component_revision + ")";
  EXPECT_EQ(std::string(component_revision).size(), 40u);

  auto host = load_github_policy(good, std::nullopt, "ferrowlight_ruletide::loader", test_worker());
  ASSERT_TRUE(host);
  std::string text = slurp(log);
  // Under the target the caller named.
  EXPECT_NE(text.find("ferrowlight_ruletide::loader: github policy " + good.string() +
                      ": for policy `policy0`, policy is impossible"),
            std::string::npos);
  EXPECT_NE(
      text.find("ferrowlight_ruletide::loader: github policy " + good.string() + " loaded with " + builtin + " in "),
      std::string::npos);

  // chain_start lists the beginnings of the outermost messages, from the outside in. The chain may
  // be longer, and the rest of each message is left open because it comes from the system or the
  // validator.
  struct Case {
    fs::path policy;
    std::optional<fs::path> module;
    std::vector<std::string> chain_start;
  } cases[] = {
      {dir.path / "missing.cedar", std::nullopt, {"reading the GitHub policy " + (dir.path / "missing.cedar").string()}},
      {bad, std::nullopt,
       {"loading the GitHub policy " + bad.string() + " with " + builtin,
        "policy rejected by the component: policy does not validate against the GitHub schema:\n"}},
      {good, dir.path / "m.wasm",
       {"loading the GitHub policy " + good.string() + " with " + (dir.path / "m.wasm").string(),
        "loading policy component " + (dir.path / "m.wasm").string(), "this build cannot load WebAssembly components"}},
  };
  for (const auto& c : cases) {
    try {
      load_github_policy(c.policy, c.module, "ferrowlight_ruletide::loader", test_worker());
      // Reached only if the load did not throw, which is a failure for each of these cases.
      ADD_FAILURE() << c.policy;
    } catch (const base::Error& e) {
      // Guards the indexing below against a chain shorter than expected.
      ASSERT_GE(e.chain().size(), c.chain_start.size()) << e.one_line();
      for (std::size_t i = 0; i < c.chain_start.size(); ++i) {
        EXPECT_EQ(e.chain()[i].rfind(c.chain_start[i], 0), 0u) << e.chain()[i];
      }
    }
  }
}

}  // namespace
}  // namespace ferrowlight_policyhost
