// The repaint against tmux as the oracle: one pane is given a program's own
// output, another (left in a state of its own first) the repaint of a
// terminal that took the same output; both must look and behave the same,
// also for what the program writes next. And the restore leaves a pane as
// a shell expects it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "base/test_util.hpp"
#include "screen/paint.hpp"
#include "screen/paint_test_util.hpp"

namespace zezozuzizovu {
namespace {

using namespace std::chrono_literals;

std::string tmux_run(const std::string& command) { return base::testing::run_command(command); }

// Shell that returns once tmux has drawn everything written before it: tmux
// answers a cursor report only after the output ahead of the query.
const std::string wait_until_drawn = "printf '\\033[6n' && while [ \"$(dd bs=1 count=1 2>/dev/null)\" != R ]; do :; done";

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

bool wait_file(const std::string& path) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The attributes one SGR sequence leaves, whatever parameters expressed them.
struct Attributes {
  std::map<std::string, std::string> slots;

  void apply(const std::string& params) {
    std::vector<std::vector<std::string>> groups;
    std::stringstream all(params);
    for (std::string group; std::getline(all, group, ';');) {
      std::vector<std::string> subs;
      std::stringstream g(group);
      for (std::string sub; std::getline(g, sub, ':');) subs.push_back(sub);
      if (subs.empty()) subs.push_back("0");
      groups.push_back(subs);
    }
    if (groups.empty()) groups.push_back({"0"});
    for (size_t i = 0; i < groups.size(); ++i) {
      const auto& g = groups[i];
      const int v = g[0].empty() ? 0 : std::stoi(g[0]);
      auto rest = [&](size_t from) {
        std::string r;
        for (size_t k = from; k < g.size(); ++k) r += g[k] + ":";
        return r;
      };
      auto colour = [&](const char* slot) {
        if (g.size() > 1) {
          slots[slot] = rest(1);
        } else if (i + 2 < groups.size() && groups[i + 1][0] == "5") {
          slots[slot] = "5:" + groups[i + 2][0];
          i += 2;
        } else if (i + 4 < groups.size() && groups[i + 1][0] == "2") {
          slots[slot] = "2::" + groups[i + 2][0] + ":" + groups[i + 3][0] + ":" + groups[i + 4][0];
          i += 4;
        }
      };
      if (v == 0) slots.clear();
      else if (v == 4) slots["underline"] = g.size() > 1 ? g[1] : "1";
      else if (v == 5 && g.size() > 1 && g[1] == "3") slots["overline"] = "1";  // tmux's way of writing 53
      else if (v == 53) slots["overline"] = "1";
      else if (v == 38) colour("fg");
      else if (v == 48) colour("bg");
      else if (v == 58) colour("ul");
      else if (v == 39) slots.erase("fg");
      else if (v == 49) slots.erase("bg");
      else if (v == 59) slots.erase("ul");
      else if ((v >= 30 && v <= 37) || (v >= 90 && v <= 97)) slots["fg"] = g[0];
      else if ((v >= 40 && v <= 47) || (v >= 100 && v <= 107)) slots["bg"] = g[0];
      else slots[std::to_string(v)] = "1";
    }
  }
  std::string key() const {
    std::string k;
    for (const auto& [slot, value] : slots) k += slot + "=" + value + " ";
    return k;
  }
};

// A capture with attributes as cells: a marker where the attributes change
// along a line, trailing plain blanks dropped, so that where tmux put its
// sequences (a written blank, or none) does not count.
std::string cells(const std::string& capture) {
  std::string out;
  Attributes attrs;
  std::vector<std::pair<std::string, std::string>> line;
  auto flush = [&] {
    while (!line.empty() && line.back().first == " " && line.back().second.empty()) line.pop_back();
    std::string last;
    for (const auto& [text, key] : line) {
      if (key != last) out += "{" + key + "}";
      last = key;
      out += text;
    }
    out += "\n";
    line.clear();
  };
  for (size_t i = 0; i < capture.size();) {
    const unsigned char c = static_cast<unsigned char>(capture[i]);
    if (c == 0x1b && i + 1 < capture.size() && capture[i + 1] == '[') {
      size_t end = i + 2;
      while (end < capture.size() && !(capture[end] >= 0x40 && capture[end] <= 0x7e)) ++end;
      if (end < capture.size() && capture[end] == 'm') attrs.apply(capture.substr(i + 2, end - i - 2));
      i = end + 1;
    } else if (c == '\n') {
      flush();
      ++i;
    } else {
      const size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      line.emplace_back(capture.substr(i, n), attrs.key());
      i += n;
    }
  }
  if (!line.empty()) flush();
  return out;
}

// A private tmux server, killed by its socket name.
class Tmux {
 public:
  Tmux() {
    // A server of its own per test: a killed one may still be going away.
    static int count = 0;
    name_ = "paint" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    dir_ = std::filesystem::temp_directory_path() / name_;
    std::filesystem::create_directories(dir_);
    tmux_run(cmd("new-session -d -s m -x 80 -y 24 'sleep 600'"));
  }
  ~Tmux() {
    tmux_run(cmd("kill-server") + " 2>/dev/null");
    std::filesystem::remove_all(dir_);
  }
  std::string cmd(const std::string& args) const { return "tmux -L " + name_ + " -f /dev/null " + args; }
  std::string path(const std::string& file) const { return (dir_ / file).string(); }

  // A window of cols x rows running `script` in raw mode.
  void window(const std::string& name, int cols, int rows, const std::string& script) {
    write_file(path(name + ".sh"), "stty raw -echo\ncd " + dir_.string() + "\n" + script + "\nsleep 600\n");
    tmux_run(cmd("new-window -d -t m -n " + name + " 'sh " + path(name + ".sh") + "'"));
    tmux_run(cmd("resize-window -t m:" + name + " -x " + std::to_string(cols) + " -y " + std::to_string(rows)));
  }
  // Text (line drawing as the VT100 letters the program wrote; with its
  // attributes when `styled`; wrapped rows joined into their lines when
  // `joined`, as text copied from the terminal has them) and modes.
  std::string state(const std::string& name, bool styled = false, bool joined = false) const {
    std::string text = tmux_run(cmd(std::string("capture-pane -p ") + (styled ? "-e " : "") + (joined ? "-J " : "") +
                                    "-t m:" + name) +
                           " | sed 's/─/q/g; s/┌/l/g; s/┐/k/g; s/└/m/g; s/┘/j/g; s/│/x/g; s/[[:space:]]*$//'");
    if (styled) text = cells(text);
    return text + tmux_run(cmd("display -p -t m:" + name +
                          " '#{alternate_on} cur#{cursor_flag} kp#{keypad_flag} kc#{keypad_cursor_flag} "
                          "ma#{mouse_any_flag} mb#{mouse_button_flag} ms#{mouse_standard_flag} "
                          "sgr#{mouse_sgr_flag} utf#{mouse_utf8_flag} ins#{insert_flag} org#{origin_flag} "
                          "wrap#{wrap_flag} region#{scroll_region_upper}-#{scroll_region_lower} "
                          "at#{cursor_x},#{cursor_y}'"));
  }
  void key(const std::string& name) { tmux_run(cmd("send-keys -t m:" + name + " g")); }

 private:
  std::filesystem::path dir_;
  std::string name_;
};

bool have_tmux() { return tmux_run("command -v tmux").size() > 0; }


struct TmuxProgram {
  const char* name;
  std::string before;
  std::string after;
  int cols = 80, rows = 24;  // of the re-attaching pane
  bool styled = false;       // compare the attributes too
  bool joined = false;       // compare the lines, wrapped rows joined
};

std::string more_lines() {
  std::string s;
  for (int i = 1; i <= 40; ++i) s += "\r\nmore " + std::to_string(i);
  return s;
}

const std::string region_output = "\x1b[2J\x1b[1;1Hheader\x1b[24;1Hfooter\x1b[2;23r\x1b[23;1Hline 1\r\nline 2\r\nline 6";

const std::string attributes_output =
    "\x1b[2J\x1b[H\x1b[31mred\x1b[0m \x1b[38;5;208mindexed\x1b[0m \x1b[48;5;19mbg\x1b[0m \x1b[8msecret\x1b[0m"
    " \x1b[4:3;58;5;196mcurly\x1b[0m \x1b[4:3;58:2::1:2:3mrgbline\x1b[0m \x1b[5mblink\x1b[0m \x1b[53mover\x1b[0m"
    " \x1b[91;102mbright\x1b[0m \x1b[38;2;1;2;3mrgb\x1b[0m \x1b[1;2;3;7;9mall\x1b[0m\r\n"
    "\x1b[10;5H\x1b[1;32m\x1b" "7\x1b[0m\x1b[12;1Hprompt";

// What another program left in the pane before the repaint.
constexpr std::string_view dirty = "\x1b[?1049h\x1b[3;9r\x1b[?6h\x1b[?1h\x1b=\x1b[?1003h\x1b[4h\x1b(0\x1b[3g\x1b[?25l";

TEST(PaintTmux, RepaintMatchesTheProgramRunInTmux) {
  if (!have_tmux()) GTEST_SKIP() << "no tmux";
  const TmuxProgram programs[] = {
      {"region", region_output, more_lines()},
      {"region-size", region_output, more_lines(), 100, 30},
      {"alternate",
       "shell line\r\n\x1b[?1049h\x1b[?1h\x1b=\x1b[?2004h\x1b[?1000h\x1b[?1006h\x1b[H\x1b[2J~\r\n~ file\x1b[1;3H",
       "\x1b[?1049l\x1b[?1l\x1b>\x1b[?2004l\x1b[?1000l\x1b[?1006lafter\r\n"},
      {"wrap", "top\r\n" + std::string(80, '0'), "Y"},
      {"wrap-origin", "\x1b[3;10r\x1b[?6h\x1b[8;1H" + std::string(80, '0'), "W\r\nV\r\nU"},
      {"wide-wrap", std::string(78, '0') + "\xe4\xb8\xad", "Z"},
      {"drawing-tabs", "\x1b(0lqqk\x1b[3g\x1b[1;5H\x1bH\x1b[1;20H\x1bH\x1b[2;1H", "\tq\tqx\r\nmqqj\x1b(B done"},
      // Every attribute, palette colours as indices, concealed text; the
      // saved cursor with its pen, restored after the repaint.
      {"attributes", attributes_output, "\x1b" "8saved\x1b[0m", 80, 24, true},
      {"attributes-size", attributes_output, "\x1b" "8saved\x1b[0m", 100, 30, true},
      {"saved-wrap", "\x1b[4;1H" + std::string(80, 's') + "\x1b" "7\x1b[1;1Hhome", "\x1b" "8W", 80, 24, true},
      // Lines longer than a row, one wrapped where a wide character found
      // no room: the terminal wraps them as the program's terminal did.
      {"wrapped-lines", std::string(150, 'w') + "\r\n" + std::string(79, 'B') + "\xe6\xbc\xa2" "end\r\nready",
       " more", 80, 24, false, true},
      {"wrapped-lines-size", std::string(150, 'w') + "\r\n" + std::string(79, 'B') + "\xe6\xbc\xa2" "end\r\nready",
       " more", 60, 20, false, true},
  };
  Tmux tmux;
  for (const TmuxProgram& p : programs) {
    const std::string o = std::string("o-") + p.name, s = std::string("s-") + p.name;
    write_file(tmux.path(o + ".1"), p.before);
    write_file(tmux.path(o + ".2"), p.after);
    // The session's terminal took the output at 80x24, then the pane's size.
    auto session = testing::make_terminal(p.before);
    ASSERT_EQ(vt::terminal_resize(session.get(), p.cols, p.rows, 0, 0), vt::SUCCESS);
    std::vector<uint8_t> painted;
    paint_terminal_state(session.get(), painted);
    write_file(tmux.path(s + ".1"), std::string(dirty) + testing::text(painted));

    // Each pane shows its first part, waits for a key, then the program's next output.
    auto phases = [&](const std::string& w) {
      return "cat " + w + ".1 && " + wait_until_drawn + " && touch " + w + ".ready1 && head -c1 >/dev/null && cat " + o +
             ".2 && " + wait_until_drawn + " && touch " + w + ".ready2";
    };
    tmux.window(o, 80, 24, phases(o));
    ASSERT_TRUE(wait_file(tmux.path(o + ".ready1"))) << p.name;
    tmux.window(s, p.cols, p.rows,
                "while [ \"$(stty size)\" != \"" + std::to_string(p.rows) + " " + std::to_string(p.cols) +
                    "\" ]; do sleep 0.02; done; " + phases(s));
    // The oracle is resized once the program's output is in, as the session was.
    if (p.cols != 80 || p.rows != 24)
      tmux_run(tmux.cmd("resize-window -t m:" + o + " -x " + std::to_string(p.cols) + " -y " + std::to_string(p.rows)));
    ASSERT_TRUE(wait_file(tmux.path(s + ".ready1"))) << p.name;
    EXPECT_EQ(tmux.state(s, p.styled, p.joined), tmux.state(o, p.styled, p.joined)) << p.name << " repainted";
    tmux.key(o);
    tmux.key(s);
    ASSERT_TRUE(wait_file(tmux.path(o + ".ready2"))) << p.name;
    ASSERT_TRUE(wait_file(tmux.path(s + ".ready2"))) << p.name;
    EXPECT_EQ(tmux.state(s, p.styled, p.joined), tmux.state(o, p.styled, p.joined)) << p.name << " after more output";
  }
}

TEST(PaintTmux, RestoreLeavesTheDefaults) {
  if (!have_tmux()) GTEST_SKIP() << "no tmux";
  Tmux tmux;
  for (bool origin : {false, true}) {
    const std::string name = origin ? "origin" : "plain";
    std::string program = "\x1b[?1049h\x1b[2;10r\x1b[?1h\x1b=\x1b[?1003h\x1b[?1006h\x1b[?2004h\x1b[4h\x1b(0"
                          "\x1b[3g\x1b[?25l\x1b]4;1;rgb:ff/00/00\x1b\\\x1b[5;7Hlqqk";
    if (origin) program += "\x1b[?6h\x1b[2;2H";
    std::vector<uint8_t> restore;
    // Where the terminal reports its cursor once the primary screen is back:
    // after the prompt.
    std::optional<std::pair<uint16_t, uint16_t>> cursor;
    if (!origin) cursor = std::make_pair(uint16_t{11}, uint16_t{1});
    write_terminal_restore(true, origin, 80, 24, cursor, restore);
    write_file(tmux.path(name), "before\r\nthe prompt " + program + testing::text(restore) + "a\tb");
    tmux.window(name, 80, 24, "cat " + name + " && " + wait_until_drawn + " && touch " + name + ".ready");
    ASSERT_TRUE(wait_file(tmux.path(name + ".ready")));
    // The cursor stays where the shell had it, or goes to the bottom row
    // when origin mode had to be left.
    std::string want = origin ? "before\nthe prompt\n" + std::string(21, '\n') + "a       b\n"
                              : "before\nthe prompt a    b\n" + std::string(22, '\n');
    want += "0 cur1 kp0 kc0 ma0 mb0 ms0 sgr0 utf0 ins0 org0 wrap1 region0-23 at";
    want += origin ? "9,23\n" : "17,1\n";
    EXPECT_EQ(tmux.state(name), want) << name;
  }
}

}  // namespace
}  // namespace zezozuzizovu
