// Layout strings and output escaping against a real tmux in control mode,
// on a private server of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cc/format.hpp"
#include "cc/output.hpp"
#include "cc/test_util.hpp"
#include "daemon/byte_stream.hpp"
#include "proto/records.hpp"
#include "proto/session_info.hpp"
#include "session/pane_state.hpp"
#include "session/registry.hpp"

namespace zezozuzizovu {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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
    // A command read before the client has its session finds no target.
    for (;;) {
      seen.push_back(line());
      if (seen.back().starts_with("%session-changed ")) break;
    }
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
  TmuxControl tmux(
      fmt::format("stty -opost -echo; printf READY; read x; printf START; printf '%b' '{}'; printf '\\nDONE\\n'; sleep 5",
                  octal));
  // A key sent before the shell is reading can be lost on a loaded machine.
  for (std::string l; l.find("READY") == std::string::npos || !l.starts_with("%output %0 ");) l = tmux.line();
  tmux.command("send-keys Enter");
  // Output that came before the reply's end was kept aside; it goes first.
  const std::vector<std::string> early = std::move(tmux.seen);
  size_t next_early = 0;
  std::string payload;
  for (;;) {
    const std::string l = next_early < early.size() ? early[next_early++] : tmux.line();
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

// The variables both servers know alike, for the same picture: one session,
// two 80x24 windows of one pane each, the first current, no output yet.
// (tmux 3.3 answers two-part conditionals and unclosed items with nothing;
// ours keep the forms control-mode clients send.)
TEST(CcTmuxOracle, FormatVariablesBothKnowMatchTmux) {
  TmuxControl tmux("cat");
  tmux.command("new-window -d cat");
  const auto name = tmux.command("display-message -p '#{session_name}'");
  ASSERT_EQ(name.size(), 1u);
  ControlClient c;
  c.session_name = name[0];
  c.current = 0;
  // Our windows are numbered as tmux's; the sessions only lend handles.
  Registry registry;
  for (uint64_t id : {0, 1}) {
    SessionInfo info = registry.create_session({"cat"}, 80, 24, std::nullopt, {});
    auto handle = registry.find_session(info.id);
    ASSERT_TRUE(handle);
    info.id = id;
    c.windows.emplace(id, ControlWindow{info, nullptr, std::move(*handle), "ferrowlight", false, std::nullopt,
                                        std::nullopt});
  }
  // A fresh terminal: cursor home and visible, auto-wrap on.
  PaneStateReply fresh;
  fresh.cols = 80;
  fresh.rows = 24;
  fresh.autowrap = true;
  fresh.cursor_visible = true;
  const std::vector<std::string> formats = {
      "#{window_width}x#{window_height} #{pane_width}x#{pane_height}",
      "#{window_layout} #{window_visible_layout}",
      "#{window_id} #{pane_id} #{window_index}",
      "#{session_id} #{session_name} #{session_windows}",
      "#{window_panes} #{pane_active} #{pane_index} #{pane_dead} #{pane_in_mode} #{client_control_mode}",
      "#{window_active}|#{window_flags}|#{?window_active, (active),}",
      "#{window_zoomed_flag} #{scroll_region_upper} #{history_size}",
      "#{pane_current_command}",
      "##{x} #{?,a,b} a#{}b #{?window_active,on,off} #{?pane_dead,dead,alive}",
      "#{E:status-interval} #{status-interval} #{T:status-interval}",
      "#{cursor_x},#{cursor_y} #{cursor_flag} #{alternate_on} #{insert_flag} #{keypad_cursor_flag} #{keypad_flag}",
      "#{wrap_flag} #{mouse_standard_flag}#{mouse_button_flag}#{mouse_any_flag}#{mouse_utf8_flag}#{mouse_sgr_flag}",
      "#{scroll_region_lower}",
  };
  for (uint64_t pane : {0, 1}) {
    for (const auto& f : formats) {
      const auto body = tmux.command(fmt::format("display-message -p -t %{} '{}'", pane, f));
      ASSERT_EQ(body.size(), 1u) << f;
      const PaneStateReply* state = format_needs_pane_state(f) ? &fresh : nullptr;
      EXPECT_EQ(expand_format(f, {&c, pane, state}), body[0]) << f << " on pane " << pane;
    }
  }
  c.windows.clear();
  for (const auto& s : registry.list_session_infos()) registry.kill_session(s.id);
}

// Characters of three and four bytes written in bursts of many sizes, so
// that the reads cut them anywhere: every one arrives whole, as from tmux.
TEST(CcTmuxOracle, CharactersCutBetweenReadsArriveWholeAsFromTmux) {
  const std::string script = ::testing::TempDir() + fmt::format("cc-bursts-{}.py", ::getpid());
  {
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(R"(import os, random, sys, time
data = ("\u20ac\U0001d11e" * 8600).encode()
rnd = random.Random(7)
os.system("stty -echo")
os.write(1, b"READY")
sys.stdin.readline()
os.write(1, b"START")
i = 0
while i < len(data):
    n = rnd.randint(1, 700)
    os.write(1, data[i:i + n])
    i += n
    if rnd.random() < 0.3:
        time.sleep(0.002)
os.write(1, b"DONE")
sys.stdin.readline()
)",
               f);
    std::fclose(f);
  }
  const std::string want = [] {
    std::string one = "\xE2\x82\xAC\xF0\x9D\x84\x9E", all;
    for (int i = 0; i < 8600; ++i) all += one;
    return all;
  }();
  const auto between = [](const std::string& payload) {
    const size_t start = payload.find("START");
    const size_t done = payload.find("DONE");
    if (start == std::string::npos || done == std::string::npos || done < start) return std::string();
    return payload.substr(start + 5, done - start - 5);
  };

  TmuxControl tmux("/usr/bin/python3 " + script);
  for (std::string l; l.find("READY") == std::string::npos || !l.starts_with("%output %0 ");) l = tmux.line();
  tmux.command("send-keys Enter");
  std::string theirs;
  for (size_t next = 0; theirs.find("DONE") == std::string::npos;) {
    const std::string l = next < tmux.seen.size() ? tmux.seen[next++] : tmux.line();
    if (l.starts_with("%output %0 ")) theirs += l.substr(11);
  }

  testing::CcRig rig;
  const uint64_t id = rig.new_session({"/usr/bin/python3", script});
  rig.connect();
  rig.greeting();
  const std::string prefix = fmt::format("%output %{} ", id);
  // Printed before the attach: it is on the screen, not in the output.
  for (const auto deadline = Clock::now() + 10s;; std::this_thread::sleep_for(50ms)) {
    const auto screen = rig.ok(fmt::format("capture-pane -p -t %{}", id));
    if (!screen.empty() && screen.front().starts_with("READY")) break;
    ASSERT_LT(Clock::now(), deadline) << "the program did not start";
  }
  rig.ok(fmt::format("send-keys -t %{} Enter", id));
  std::string ours;
  while (ours.find("DONE") == std::string::npos) {
    auto l = rig.line();
    ASSERT_TRUE(l) << "stream ended";
    if (l->starts_with(prefix)) ours += l->substr(prefix.size());
  }
  std::remove(script.c_str());
  EXPECT_EQ(between(theirs), want);
  EXPECT_EQ(between(ours).find("\xEF\xBF\xBD"), std::string::npos) << "a character was replaced";
  EXPECT_EQ(between(ours), between(theirs));
}

// Values tmux takes from the pane's terminal, and empty expansions, for a
// fresh pane and for one that moved its tab stops and entered the
// alternate screen from (6, 4).
TEST(CcTmuxOracle, TerminalStateVariablesAndEmptyExpansionsMatchTmux) {
  const std::string moved = "printf '\\033[5;7H\\033[?1049h\\033[3;4H\\033[3g\\033[1;13H\\033H\\033[2;30H\\033H'; exec cat";
  const std::vector<std::string> formats = {
      "#{saved_cursor_x},#{saved_cursor_y}",
      "#{pane_tabs}",
      "#{alternate_saved_x},#{alternate_saved_y}",
      "#{cursor_x},#{cursor_y} #{alternate_on}",
      "",
      "#{nosuch}",
  };
  // The cursor where each program leaves it: a fresh pane's (0, 0) would
  // match before the moves were made.
  const std::vector<std::pair<std::string, std::string>> programs = {{"exec cat", "0,0"}, {moved, "29,1"}};
  for (const auto& [program, left_at] : programs) {
    TmuxControl tmux("sh -c \"" + program + "\"");
    testing::CcRig rig;
    const uint64_t id = rig.new_session({"/bin/sh", "-c", program});
    rig.connect();
    rig.greeting();
    // Both have run the program once the cursor stands where it left it.
    const std::string t = fmt::format("-t %{} ", id);
    const std::string where = "display-message -p '#{cursor_x},#{cursor_y}'";
    const std::vector<std::string> want{left_at};
    std::vector<std::string> theirs, ours;
    for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      if (ours != want) ours = rig.ok("display-message " + t + where.substr(16));
      if (theirs != want) theirs = tmux.command(where);
      if (ours == want && theirs == want) break;
    }
    ASSERT_EQ(ours, want) << program;
    ASSERT_EQ(theirs, want) << program;
    for (const auto& f : formats) {
      EXPECT_EQ(rig.ok("display-message " + t + "-p '" + f + "'"), tmux.command("display-message -p '" + f + "'"))
          << f << " after " << program;
    }
  }
}

// Ranges of capture-pane over 17 lines of history and a screen of 24 rows
// (the last one blank): both servers answer each alike.
TEST(CcTmuxOracle, CaptureRangesMatchTmux) {
  const std::string program = "i=1; while [ $i -le 40 ]; do echo l$i; i=$((i+1)); done; exec cat";
  TmuxControl tmux("sh -c '" + program + "'");
  testing::CcRig rig;
  const uint64_t id = rig.new_session({"/bin/sh", "-c", program});
  rig.connect();
  rig.greeting();
  const std::string t = fmt::format("-t %{} ", id);
  // Our rows keep their trailing blanks; tmux trims them.
  const auto trimmed = [](std::vector<std::string> lines) {
    for (auto& l : lines) l.erase(l.find_last_not_of(' ') + 1);
    return lines;
  };
  const auto printed = [](const std::vector<std::string>& screen) {
    return std::find(screen.begin(), screen.end(), "l40") != screen.end();
  };
  for (const auto deadline = Clock::now() + 10s;; std::this_thread::sleep_for(50ms)) {
    if (printed(trimmed(rig.ok("capture-pane -p " + t))) && printed(tmux.command("capture-pane -p"))) break;
    ASSERT_LT(Clock::now(), deadline) << "the program did not print its lines";
  }
  const std::vector<std::string> ranges = {
      "",
      "-S -",
      "-S -5",
      "-S -100",
      "-S 3",
      "-S 30000",
      "-S --5",
      "-S abc",
      "-E 2",
      "-E -3",
      "-E -",
      "-E +3",
      "-E 99999",
      "-E abc",
      "-S - -E -",
      "-S -5 -E -2",
      "-S -2 -E -5",
      "-S 5 -E 1",
      "-S - -E -30",
      "-S -2147483648 -E -2147483648",
      "-S -2147483649 -E -2147483649",
      "-S -18446744073709551615 -E 18446744073709551615",
  };
  for (const auto& r : ranges)
    EXPECT_EQ(trimmed(rig.ok("capture-pane -p " + t + r)), tmux.command("capture-pane -p " + r))
        << "capture-pane -p " << r;
}

std::string repeated(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Formats a hostile client can send, each under the input line limit: both
// servers answer them alike, and the connection answers the next command.
TEST(CcTmuxOracle, HostileFormatsAreAnsweredAsTmuxAnswersThemAndTheClientGoesOn) {
  TmuxControl tmux("cat");
  testing::CcRig rig;
  rig.new_session();
  rig.connect();
  rig.greeting();
  std::string false_with_text, true_with_text;
  for (int i = 0; i < 20000; ++i) {
    false_with_text = "#{?x,a,b" + false_with_text + "}";
    true_with_text = "#{?pane_active,a" + true_with_text + ",b}";
  }
  // Room for the command around the format.
  const size_t flood = (cc_max_line_bytes - 64) / 2;
  struct Case {
    std::string name;
    std::string format;
    // Unclosed items are copied as they are typed; tmux stops at the first.
    bool copied_as_typed = false;
  };
  const std::vector<Case> cases = {
      {"false branches 20000 deep", repeated("#{?x,a,", 20000) + repeated("}", 20000)},
      {"false branches with text 20000 deep", false_with_text},
      {"true branches with text 20000 deep", true_with_text},
      {"conditions 500000 deep", "#{" + repeated("?", 500000) + "pane_active,a,b}"},
      {"E: 100000 deep", repeated("#{E:", 100000) + "status-interval" + repeated("}", 100000)},
      {"T: 100000 deep", repeated("#{T:", 100000) + repeated("}", 100000)},
      {"items 100000 deep", repeated("#{", 100000) + repeated("}", 100000)},
      {"1 MiB of unclosed items", repeated("#{", flood), true},
  };
  for (const auto& c : cases) {
    const std::string command = "display-message -p '" + c.format + "'";
    const auto theirs = tmux.command(command);
    auto [ours, failed] = rig.run(command);
    EXPECT_FALSE(failed) << c.name;
    if (c.copied_as_typed) EXPECT_EQ(ours, std::vector<std::string>{c.format}) << c.name;
    else EXPECT_EQ(ours, theirs) << c.name;
    EXPECT_EQ(rig.ok("display-message -p '#{session_id}'"), std::vector<std::string>{"$0"}) << "after " << c.name;
  }
}

}  // namespace
}  // namespace zezozuzizovu
