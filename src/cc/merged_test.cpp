// Merged control mode over two real tmux servers in control mode, standing
// in for two daemons behind the backend seam; and the time limits of the
// greeting and of an answer, with a scripted machine.
#include "cc/merged.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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
  explicit TmuxServer(std::string name, std::string command = "cat")
      : name_(std::move(name)), socket_(fmt::format("fl-merge-{}-{}", ::getpid(), name_)) {
    if (run_tmux({"tmux", "-L", socket_, "-f", "/dev/null", "new-session", "-d", "-s", name_, "-x", "80", "-y", "24",
                  command}) != 0)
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
    // A look at how much of the client's output waits for the merge.
    outputs_.emplace_back(::fcntl(out[0], F_DUPFD_CLOEXEC, 0));
    return start_backend(ex, name_, fd_backend_stream(ex, base::UniqueFd(out[0]), base::UniqueFd(in[1]), {}));
  }
  // Bytes the i-th client wrote that the merge has not read.
  int unread(size_t i) const {
    int n = 0;
    return ::ioctl(outputs_.at(i).get(), FIONREAD, &n) == 0 ? n : -1;
  }

 private:
  std::string name_;
  std::string socket_;
  std::vector<pid_t> clients_;
  std::vector<base::UniqueFd> outputs_;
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

  // Reads on until `done` holds for what came (it may take what it used),
  // at most `limit`.
  bool read_while(const std::function<bool(std::string&)>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done(buf_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{out_read_.get(), POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_read_.get(), chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, size_t(n));
    }
    return true;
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

// The pane's output in a merged stream: the %output lines of `pane`,
// unescaped.
std::string pane_bytes(const std::string& stream, std::string_view pane) {
  const std::string prefix = fmt::format("%output {} ", pane);
  std::string got;
  size_t pos = 0;
  for (size_t nl; (nl = stream.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    const std::string_view l(stream.data() + pos, nl - pos);
    if (!l.starts_with(prefix)) continue;
    for (size_t i = prefix.size(); i < l.size(); ++i) {
      if (l[i] == '\\' && i + 3 < l.size()) {
        got += char((l[i + 1] - '0') * 64 + (l[i + 2] - '0') * 8 + (l[i + 3] - '0'));
        i += 3;
      } else {
        got += l[i];
      }
    }
  }
  return got;
}

uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A local terminal that stops reading while a machine pours out 32 MiB:
// the merge holds a bounded amount and stops reading the machine, and once
// the terminal reads again every byte comes.
TEST(MergedFlow, a_terminal_that_stops_reading_holds_the_machine_back_and_loses_nothing) {
  constexpr int mib = 32;
  const std::string marker = ::testing::TempDir() + fmt::format("fl-merge-flood-{}", ::getpid());
  std::remove(marker.c_str());
  const std::string program = fmt::format(
      "/usr/bin/python3 -c \"import os, sys, tty\n"
      "tty.setraw(0)\n"
      "os.write(1, b'READY')\n"
      "block = (b'0123456789abcdefghijklmnopqrstuvwxyz\\\\\\\\\\\\x1b[1m\\\\r\\\\n' * 1640)[:65536]\n"
      "os.read(0, 1)\n"
      "out = os.fdopen(1, 'wb', 65536)\n"
      "out.write(b'START')\n"
      "for i in range({}): out.write(block)\n"
      "out.write(b'END'); out.flush()\n"
      "open('{}', 'w').close()\n"
      "os.read(0, 1)\"",
      mib * 16, marker);
  std::string expected = "START";
  {
    std::string unit = "0123456789abcdefghijklmnopqrstuvwxyz\\\x1b[1m\r\n", block;
    while (block.size() < 65536) block += unit;
    block.resize(65536);
    for (int i = 0; i < mib * 16; ++i) expected += block;
    expected += "END";
  }
  MergeRig rig;
  TmuxServer alpha("flood", program);
  std::vector<Backend> backends;
  backends.push_back(alpha.attach(rig.executor()));
  rig.start(std::move(backends), MergeTimings{5s, 3s});
  rig.read_until("%session-changed \\$0 ferrowlight\n");
  // A key typed before the program set its terminal raw would be flushed.
  uint64_t n = 2;
  for (const auto deadline = Clock::now() + 10s;; std::this_thread::sleep_for(50ms)) {
    rig.type("capture-pane -p -t %0\n");
    const auto body = block(rig, n++).body;
    if (!body.empty() && body[0].starts_with("READY")) break;
    ASSERT_LT(Clock::now(), deadline) << "the program did not start";
  }
  const uint64_t before = resident_bytes();
  rig.type("send-keys -t %0 Enter\n");
  // Held back, the machine's client finds its pipe full, and tmux stops
  // reading the program (as it does for a client that is behind), which
  // never gets to its end; a merge that reads on lets it finish at once.
  int full = 0;
  for (const auto deadline = Clock::now() + 30s; full < 25 && !std::filesystem::exists(marker);
       std::this_thread::sleep_for(20ms)) {
    ASSERT_LT(Clock::now(), deadline) << "neither held back nor finished: " << alpha.unread(0) << " unread";
    full = alpha.unread(0) >= 32768 ? full + 1 : 0;
  }
  const uint64_t grown = resident_bytes() - std::min(before, resident_bytes());
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the merge read on from the machine";
  EXPECT_LT(grown, uint64_t{16} << 20) << "the merge held what the terminal did not read";
  std::string got;
  const bool whole = rig.read_while(
      [&](std::string& stream) {
        const size_t last = stream.rfind('\n');
        if (last == std::string::npos) return false;
        got += pane_bytes(stream.substr(0, last + 1), "%0");
        stream.erase(0, last + 1);
        return got.ends_with("END");
      },
      60s);
  EXPECT_TRUE(whole) << "the burst did not come to its end";
  const size_t start = got.find("START");
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(got.size() - start, expected.size()) << "bytes lost";
  EXPECT_TRUE(got.compare(start, std::string::npos, expected) == 0) << "bytes differ";
  std::remove(marker.c_str());
  rig.type("\n");
  rig.finish();
}

}  // namespace
}  // namespace zezozuzizovu
