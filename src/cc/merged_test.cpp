// Merged control mode over two real tmux servers in control mode, standing
// in for two daemons behind the backend seam; and the time limits of the
// greeting and of an answer, with a scripted machine.
#include "cc/merged.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/socket.hpp"
#include "cc/merged_backend.hpp"

namespace zezozuzizovu {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int run_tmux(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("tmux", argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A private tmux server with one session named `name` running `cat`, and
// `tmux -C attach` clients on pipes as backends.
class TmuxServer {
 public:
  explicit TmuxServer(std::string name) : name_(std::move(name)), socket_(fmt::format("fl-merge-{}-{}", ::getpid(), name_)) {
    if (run_tmux({"tmux", "-L", socket_, "-f", "/dev/null", "new-session", "-d", "-s", name_, "-x", "80", "-y", "24",
                  "cat"}) != 0)
      throw std::runtime_error("tmux new-session failed");
  }
  ~TmuxServer() {
    kill_server();
    for (pid_t pid : clients_) {
      const auto deadline = Clock::now() + 5s;
      int st = 0;
      while (::waitpid(pid, &st, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &st, 0);
          break;
        }
        ::usleep(10000);
      }
    }
  }
  void kill_server() {
    if (!std::exchange(killed_, true)) run_tmux({"tmux", "-L", socket_, "kill-server"});
  }

  Backend attach(const asio::any_io_executor& ex) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execlp("tmux", "tmux", "-L", socket_.c_str(), "-f", "/dev/null", "-C", "attach", "-t", name_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    clients_.push_back(pid);
    return start_backend(ex, name_, fd_backend_stream(ex, base::UniqueFd(out[0]), base::UniqueFd(in[1]), {}));
  }

 private:
  std::string name_;
  std::string socket_;
  std::vector<pid_t> clients_;
  bool killed_ = false;
};

// The merge on a runtime thread, its standard input and output on pipes.
class MergeRig {
 public:
  MergeRig() {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    in_read_ = base::UniqueFd(in[0]);
    in_write_ = base::UniqueFd(in[1]);
    out_read_ = base::UniqueFd(out[0]);
    out_write_ = base::UniqueFd(out[1]);
  }
  ~MergeRig() {
    in_write_.reset();
    if (done_.valid()) done_.wait_for(10s);
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  void start(std::vector<Backend> backends, MergeTimings timings) {
    done_ = asio::co_spawn(io_, run_merged(std::move(backends), in_read_.get(), out_write_.get(), timings, nullptr),
                           asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The run's end: its failure rethrown.
  void finish() {
    ASSERT_EQ(done_.wait_for(10s), std::future_status::ready) << "the merge did not end";
    done_.get();
  }
  void type(std::string_view text) { ASSERT_EQ(::write(in_write_.get(), text.data(), text.size()), ssize_t(text.size())); }

  // Everything up to and including the first match of `pattern`.
  std::string read_until(const std::string& pattern, std::chrono::milliseconds limit = 10s) {
    const std::regex re(pattern);
    const auto deadline = Clock::now() + limit;
    for (;;) {
      std::smatch m;
      if (std::regex_search(buf_, m, re)) {
        const size_t end = size_t(m.position(0) + m.length(0));
        std::string head = buf_.substr(0, end);
        buf_.erase(0, end);
        log_ += head;
        return head;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ADD_FAILURE() << "waited for " << pattern << "; got: " << buf_;
        return {};
      }
      pollfd p{out_read_.get(), POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_read_.get(), chunk, sizeof chunk);
      if (n <= 0) {
        ADD_FAILURE() << "the stream ended waiting for " << pattern << "; got: " << buf_;
        return {};
      }
      buf_.append(chunk, size_t(n));
    }
  }

  // A line that may have come before or after the blocks read meanwhile.
  void wait_seen(const std::string& pattern) {
    if (!std::regex_search(log_, std::regex(pattern))) read_until(pattern);
  }

 private:
  asio::io_context io_;
  std::thread thread_;
  std::future<void> done_;
  base::UniqueFd in_read_, in_write_, out_read_, out_write_;
  std::string buf_;
  std::string log_;
};

// One reply block of number n: its body lines and whether it succeeded.
struct Block {
  bool ok = false;
  std::vector<std::string> body;
};

Block block(MergeRig& rig, uint64_t n) {
  const std::string text = rig.read_until(fmt::format(R"(%(end|error) \d+ {} 1\n)", n));
  const size_t begin = text.find(fmt::format(" {} 1\n", n));
  Block b;
  if (begin == std::string::npos) return b;
  std::string body = text.substr(text.rfind("%begin ", begin));
  body = body.substr(body.find('\n') + 1);
  size_t pos = 0;
  for (size_t nl; (nl = body.find('\n', pos)) != std::string::npos; pos = nl + 1) b.body.push_back(body.substr(pos, nl - pos));
  b.ok = !b.body.empty() && b.body.back().starts_with("%end ");
  b.body.pop_back();
  return b;
}

TEST(MergedTmux, two_tmux_servers_route_by_id_and_answers_pair_in_order) {
  MergeRig rig;
  TmuxServer alpha("alpha"), beta("beta");
  std::vector<Backend> backends;
  backends.push_back(alpha.attach(rig.executor()));
  backends.push_back(beta.attach(rig.executor()));
  rig.start(std::move(backends), MergeTimings{5s, 3s});

  rig.read_until("\x1bP1000p%begin \\d+ 1 0\n%end \\d+ 1 0\n%session-changed \\$0 ferrowlight\n");

  rig.type("list-windows -F \"#{window_id}\"\n");
  Block b = block(rig, 2);
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.body, (std::vector<std::string>{"@0", "@10000"}));

  // Three on one line: three blocks in order, each with its own answer.
  rig.type("display-message -p a ; display-message -p -t @10000 \"#{pane_id} b\" ; display-message -p c\n");
  EXPECT_EQ(block(rig, 3).body, (std::vector<std::string>{"a"}));
  EXPECT_EQ(block(rig, 4).body, (std::vector<std::string>{"%10000 b"}));
  EXPECT_EQ(block(rig, 5).body, (std::vector<std::string>{"c"}));

  // tmux's own refusal comes back as a failure; its text is the machine's.
  rig.type("kill-window -t @10077\n");
  b = block(rig, 6);
  EXPECT_FALSE(b.ok);
  ASSERT_EQ(b.body.size(), 1u);
  EXPECT_NE(b.body[0].find("@77"), std::string::npos) << b.body[0];

  // select-window moves the current machine: new-window goes there.
  rig.type("select-window -t @10000\nnew-window -d cat\n");
  EXPECT_TRUE(block(rig, 8).ok);
  rig.wait_seen("%window-add @10001\n");

  // Keys reach the pane of the right machine.
  rig.type("send-keys -t %10001 hello Enter\n");
  EXPECT_TRUE(block(rig, 9).ok);
  uint64_t n = 10;
  bool seen = false;
  // The echo and cat's own line: both are there before more keys come.
  for (const auto deadline = Clock::now() + 10s; !seen && Clock::now() < deadline; ++n) {
    rig.type("capture-pane -p -t %10001\n");
    const auto body = block(rig, n).body;
    seen = std::count(body.begin(), body.end(), "hello") == 2;
  }
  EXPECT_TRUE(seen) << "hello never showed in beta's new pane";
  rig.type("capture-pane -p -t %0\n");
  for (const auto& line : block(rig, n++).body) EXPECT_NE(line, "hello") << "the keys reached alpha";

  // Text that looks like ids goes and comes back as typed: keys, a
  // capture, a window's name; only the id fields move.
  rig.type("send-keys -t %10001 -l 'a%123456 @10003 c@12345'\n");
  EXPECT_TRUE(block(rig, n++).ok);
  seen = false;
  Block capture;
  for (const auto deadline = Clock::now() + 10s; !seen && Clock::now() < deadline; ++n) {
    rig.type("capture-pane -p -t %10001\n");
    capture = block(rig, n);
    ASSERT_TRUE(capture.ok) << (capture.body.empty() ? "" : capture.body[0]);
    for (const auto& line : capture.body) seen = seen || line == "a%123456 @10003 c@12345";
  }
  EXPECT_TRUE(seen) << "the literal did not come back unchanged: " << ::testing::PrintToString(capture.body);
  rig.type("rename-window -t @10001 name50%5\n");
  EXPECT_TRUE(block(rig, n++).ok);
  rig.wait_seen("%window-renamed @10001 name50%5\n");
  rig.type("list-windows -F \"#{window_id} #{window_name}\" -t @10001\n");
  EXPECT_EQ(block(rig, n++).body, (std::vector<std::string>{"@10001 name50%5"}));

  // ls: the merge's own session, as the stream announced it, with every
  // machine's windows.
  rig.type("ls -F \"#{session_name}\"\n");
  EXPECT_EQ(block(rig, n++).body, (std::vector<std::string>{"ferrowlight"}));
  rig.type("ls\n");
  EXPECT_EQ(block(rig, n++).body, (std::vector<std::string>{"ferrowlight: 3 windows"}));

  rig.type("refresh-client -B x\n");
  b = block(rig, n++);
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.body, (std::vector<std::string>{"subscriptions are not supported"}));

  // A printed new window answers its id in the machine's range, in the
  // default format or the client's.
  rig.type("new-window -d -P cat\n");
  b = block(rig, n++);
  EXPECT_TRUE(b.ok);
  ASSERT_EQ(b.body.size(), 1u);
  EXPECT_TRUE(b.body[0].starts_with("ferrowlight:")) << b.body[0];
  rig.type("new-window -d -PF '#{window_id}' cat\n");
  EXPECT_EQ(block(rig, n++).body, (std::vector<std::string>{"@10003"}));
  rig.type("new-window -d -P -F '#{window_id} #{pane_id}' -t @10000 cat\n");
  b = block(rig, n++);
  ASSERT_EQ(b.body.size(), 1u);
  EXPECT_TRUE(b.ok ? b.body[0] == "@10004 %10004" : b.body[0].find("index 0 in use") != std::string::npos) << b.body[0];
  // A flag at the end without its value takes nothing of the merge's own.
  for (const std::string trailing : {"-t", "-F"}) {
    rig.type("list-windows " + trailing + "\n");
    b = block(rig, n++);
    EXPECT_TRUE(b.ok) << trailing << ": " << ::testing::PrintToString(b.body);
    ASSERT_FALSE(b.body.empty());
    EXPECT_NE(b.body.back().find(" @1000"), std::string::npos) << trailing << ": " << b.body.back();
  }

  // A machine that goes away leaves: its windows close, the user hears
  // which machine and why, and the others keep answering.
  beta.kill_server();
  rig.wait_seen("%window-close @10000\n");
  rig.wait_seen("%window-close @10001\n");
  rig.wait_seen("%message beta: disconnected[^\n]*\n");
  rig.type("display-message -p -t %10000 gone\n");
  b = block(rig, n++);
  EXPECT_FALSE(b.ok);
  ASSERT_EQ(b.body.size(), 1u);
  EXPECT_TRUE(b.body[0].starts_with("beta: disconnected")) << b.body[0];
  rig.type("display-message -p still\n");
  EXPECT_EQ(block(rig, n++).body, (std::vector<std::string>{"still"}));
  rig.type("list-windows -F \"#{window_id}\"\n");
  b = block(rig, n++);
  EXPECT_TRUE(b.ok) << ::testing::PrintToString(b.body);
  EXPECT_EQ(b.body, (std::vector<std::string>{"@0"}));

  // An empty line ends the stream with the terminator and no %exit.
  rig.type("\n");
  const std::string tail = rig.read_until("\x1b\\\\");
  EXPECT_EQ(tail.find("%exit"), std::string::npos) << tail;
  rig.finish();
}

// A machine played by the test on a socket pair.
struct ScriptedMachine {
  base::UniqueFd ours;
  Backend backend;
  static ScriptedMachine make(const asio::any_io_executor& ex, std::string label) {
    auto [a, b] = base::unix_socketpair_fds();
    base::UniqueFd b2(::fcntl(b.get(), F_DUPFD_CLOEXEC, 0));
    ScriptedMachine m{std::move(a), {}};
    m.backend = start_backend(ex, std::move(label), fd_backend_stream(ex, std::move(b), std::move(b2), {}));
    return m;
  }
  void say(std::string_view text) { ASSERT_EQ(::write(ours.get(), text.data(), text.size()), ssize_t(text.size())); }
  // The merge's first question: the machine's windows (it has none).
  void lists_windows() {
    EXPECT_TRUE(heard().starts_with("list-windows -F ")) << "the windows are listed first";
    say("%begin 1 100 1\n%end 1 100 1\n");
  }
  // The next command line the merge sent.
  std::string heard() {
    std::string line;
    char c;
    pollfd p{ours.get(), POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0 && ::read(ours.get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
};

TEST(MergedTiming, a_machine_that_never_greets_ends_the_run) {
  MergeRig rig;
  ScriptedMachine silent = ScriptedMachine::make(rig.executor(), "mute");
  std::vector<Backend> backends;
  backends.push_back(silent.backend);
  rig.start(std::move(backends), MergeTimings{300ms, 1s});
  try {
    rig.finish();
    FAIL() << "the merge ran without a greeting";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.one_line(), "backend hello timeout");
  }
}

TEST(MergedTiming, an_unanswered_request_times_out_and_a_late_answer_is_dropped_not_shifted) {
  MergeRig rig;
  ScriptedMachine m = ScriptedMachine::make(rig.executor(), "slow");
  std::vector<Backend> backends;
  backends.push_back(m.backend);
  m.say("\x1bP1000p%begin 1 1 0\n%end 1 1 0\n%session-changed $0 slow\n");
  rig.start(std::move(backends), MergeTimings{5s, 500ms});
  rig.read_until("%session-changed \\$0 ferrowlight\n");
  m.lists_windows();

  rig.type("display-message -p first\n");
  EXPECT_EQ(m.heard(), "display-message -p first");
  Block b = block(rig, 2);
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.body, (std::vector<std::string>{"backend did not answer"}));

  // The late answer fills the first slot and is dropped; the next pairs.
  rig.type("display-message -p \"second word\"\n");
  EXPECT_EQ(m.heard(), "display-message -p \"second word\"");
  m.say("%begin 1 2 1\nfirst\n%end 1 2 1\n%begin 1 3 1\nsecond word @4\n%end 1 3 1\n");
  b = block(rig, 3);
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.body, (std::vector<std::string>{"second word @4"}));

  // An id past the machine's range is refused, not shown as another's;
  // the ids are where the format's id items are.
  rig.type("list-windows\n");
  EXPECT_TRUE(m.heard().starts_with("list-windows -F ")) << "the default format goes with its ids marked";
  m.say("%begin 1 4 1\n\x06" "3\x02: x \x01@3\x02\n\x06" "10003\x02: y \x01@10003\x02\n%end 1 4 1\n%window-add @10005\n");
  b = block(rig, 4);
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.body, (std::vector<std::string>{
                        "slow: id @10003 is at or past 10000, beyond the range merged mode gives one machine"}));
  rig.wait_seen("%message slow: id @10005 is at or past 10000, beyond the range merged mode gives one machine\n");

  rig.type("detach-client\n");
  EXPECT_EQ(m.heard(), "detach-client");
  m.say("%begin 1 5 1\n%end 1 5 1\n");
  rig.read_until("%exit detached\n\x1b\\\\");
  rig.finish();
}

TEST(MergedTiming, an_error_text_holding_a_line_feed_stays_one_line_of_a_failed_block) {
  MergeRig rig;
  ScriptedMachine m = ScriptedMachine::make(rig.executor(), "m0");
  std::vector<Backend> backends{m.backend};
  m.say("\x1bP1000p%begin 1 1 0\n%end 1 1 0\n%session-changed $0 m0\n");
  rig.start(std::move(backends), MergeTimings{5s, 5s});
  rig.read_until("%session-changed \\$0 ferrowlight\n");
  m.lists_windows();
  rig.type("\"x\\n%end 1 99 1\"\n");
  EXPECT_EQ(m.heard(), "\"x\\n%end 1 99 1\"");
  m.say("%begin 1 2 1\nunknown command: x\n%end 1 99 1\n%error 1 2 1\n");
  const Block b = block(rig, 2);
  EXPECT_FALSE(b.ok) << "a refusal that looks like a success";
  ASSERT_EQ(b.body.size(), 1u);
  EXPECT_TRUE(b.body[0].starts_with("unknown command: x")) << b.body[0];
  rig.type("display-message -p next\n");
  EXPECT_EQ(m.heard(), "display-message -p next");
  m.say("%begin 1 3 1\nnext\n%end 1 3 1\n");
  EXPECT_EQ(block(rig, 3).body, std::vector<std::string>{"next"});
  rig.type("detach-client\n");
  EXPECT_EQ(m.heard(), "detach-client");
  m.say("%begin 1 4 1\n%end 1 4 1\n");
  rig.read_until("%exit detached\n\x1b\\\\");
  rig.finish();
}

TEST(MergedTiming, a_detach_the_user_asked_for_is_quiet) {
  MergeRig rig;
  ScriptedMachine m0 = ScriptedMachine::make(rig.executor(), "m0");
  ScriptedMachine m1 = ScriptedMachine::make(rig.executor(), "m1");
  std::vector<Backend> backends{m0.backend, m1.backend};
  m0.say("\x1bP1000p%begin 1 1 0\n%end 1 1 0\n%session-changed $0 m0\n");
  m1.say("\x1bP1000p%begin 1 1 0\n%end 1 1 0\n%session-changed $0 m1\n");
  rig.start(std::move(backends), MergeTimings{5s, 5s});
  rig.read_until("%session-changed \\$0 ferrowlight\n");
  m0.lists_windows();
  m1.lists_windows();

  rig.type("detach-client\n");
  EXPECT_EQ(m0.heard(), "detach-client");
  // The first machine says goodbye before the second has answered.
  m0.say("%begin 1 2 1\n%end 1 2 1\n%exit detached\n");
  EXPECT_EQ(m1.heard(), "detach-client");
  m1.say("%begin 1 2 1\n%end 1 2 1\n%exit detached\n");
  const std::string tail = rig.read_until("%exit detached\n\x1b\\\\");
  EXPECT_EQ(tail.find("disconnected"), std::string::npos) << tail;
  rig.finish();
}

}  // namespace
}  // namespace zezozuzizovu
