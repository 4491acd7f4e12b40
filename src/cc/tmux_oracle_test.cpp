// Layout strings and output escaping against a real tmux in control mode,
// on a private server of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cc/output.hpp"

namespace zezozuzizovu {
namespace {

using Clock = std::chrono::steady_clock;

// `tmux -C new-session` with its standard input and output on pipes.
class TmuxControl {
 public:
  explicit TmuxControl(const std::string& pane_command) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    socket_ = fmt::format("cc-oracle-{}", ::getpid());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execlp("tmux", "tmux", "-L", socket_.c_str(), "-f", "/dev/null", "-C", "new-session", "-x", "80", "-y",
               "24", pane_command.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~TmuxControl() {
    send("kill-server");
    ::close(in_);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      ::usleep(10000);
    }
    ::close(out_);
  }

  void send(const std::string& line) {
    const std::string l = line + "\n";
    (void)!::write(in_, l.data(), l.size());
  }

  // The next line; fails the test after 10 s.
  std::string line() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) throw std::runtime_error("tmux said nothing in time; buffered: " + buf_.substr(0, 200));
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("tmux ended");
      buf_.append(chunk, size_t(n));
    }
  }

  // The body of the reply to `command`; notifications in between are kept
  // in `seen`.
  std::vector<std::string> command(const std::string& command) {
    send(command);
    std::vector<std::string> body;
    bool in_block = false;
    for (;;) {
      std::string l = line();
      if (!in_block) {
        // The greeting's block has flags 0; a reply's has 1.
        if (l.starts_with("%begin ") && l.ends_with(" 1")) in_block = true;
        else seen.push_back(std::move(l));
        continue;
      }
      if (l.starts_with("%end ") || l.starts_with("%error ")) return body;
      body.push_back(std::move(l));
    }
  }

  std::vector<std::string> seen;

 private:
  std::string socket_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

TEST(CcTmuxOracle, LayoutsOfOnePaneWindowsMatchTmux) {
  TmuxControl tmux("cat");
  // Panes %1 .. %12 come from new windows; each geometry is tried on all.
  for (int i = 0; i < 12; ++i) tmux.command("new-window -d cat");
  const std::vector<std::pair<uint16_t, uint16_t>> sizes{{80, 24}, {200, 50}, {2, 1}, {1000, 999}, {132, 43}};
  for (auto [cols, rows] : sizes) {
    for (uint64_t pane : {0, 1, 5, 9, 10, 12}) {
      tmux.command(fmt::format("resize-window -t %{} -x {} -y {}", pane, cols, rows));
      const auto body = tmux.command(fmt::format("display-message -p -t %{} '#{{window_layout}}'", pane));
      ASSERT_EQ(body.size(), 1u);
      EXPECT_EQ(window_layout(cols, rows, pane), body[0]) << cols << "x" << rows << " pane " << pane;
    }
  }
}

TEST(CcTmuxOracle, OutputEscapingMatchesTmux) {
  // Every ASCII byte but NUL (which a shell's printf cannot carry in an
  // argument), then valid UTF-8; the terminal turns LF into CR LF.
  std::string bytes;
  for (int b = 1; b < 0x80; ++b) bytes += char(b);
  bytes += "caf\xC3\xA9 \xE2\x9C\x93";
  std::string octal;
  for (unsigned char c : bytes) octal += fmt::format("\\0{:03o}", c);
  TmuxControl tmux(fmt::format("stty -opost -echo; read x; printf START; printf '%b' '{}'; printf '\\nDONE\\n'; sleep 5", octal));
  tmux.command("send-keys Enter");
  std::string payload;
  for (;;) {
    const std::string l = tmux.line();
    if (!l.starts_with("%output %0 ")) continue;
    payload += l.substr(11);
    if (payload.find("DONE") != std::string::npos) break;
  }
  // From behind the marker: the echo of the key that started it comes first.
  payload = payload.substr(0, payload.find("\\012DONE"));
  payload = payload.substr(payload.find("START") + 5);
  // No output processing: what the program printed is what tmux read.
  std::string ours;
  escape_output({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, ours);
  EXPECT_EQ(ours, payload);
}

}  // namespace
}  // namespace zezozuzizovu
