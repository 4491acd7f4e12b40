// Screens compared with tmux: the same bytes go into our terminal and, via
// cat, into a detached tmux pane of the same size.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "vt/test_util.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A private tmux server, killed by its socket name.
class Tmux {
 public:
  Tmux() : name_("vt" + std::to_string(::getpid()) + "-oracle") {
    dir_ = fs::temp_directory_path() / name_;
    fs::create_directories(dir_);
  }
  ~Tmux() {
    run(tmux() + " kill-server 2>/dev/null");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string tmux() const { return "env LC_ALL=C.UTF-8 tmux -L " + name_ + " -f /dev/null"; }

  // Starts a fresh pane that shows the bytes; false when tmux did not start.
  bool start(const std::string& id, uint16_t cols, uint16_t rows, const std::string& bytes) {
    fs::path file = dir_ / (id + ".bin");
    std::ofstream(file, std::ios::binary) << bytes;
    std::string pane = "stty -opost; cat '" + file.string() + "'; tmux -L " + name_ + " wait-for -S " + id +
                       "; exec sleep 100000";
    std::string cmd = tmux() + " new-session -d -s " + id + " -x " + std::to_string(cols) + " -y " +
                      std::to_string(rows) + " \"" + pane + "\"";
    return std::system(cmd.c_str()) == 0;
  }

  // Waits until the pane has shown all of its bytes.
  bool wait(const std::string& id) {
    if (std::system(("timeout 10 " + tmux() + " wait-for " + id).c_str()) != 0) return false;
    // cat is done; wait until tmux has drawn the last of it.
    std::string last;
    for (int i = 0; i < 100; ++i) {
      std::string now = capture(id, "-e -S -");
      if (now == last && !now.empty()) return true;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
  }
  std::string capture(const std::string& id, const std::string& flags) {
    return run(tmux() + " capture-pane -p " + flags + " -t " + id);
  }

 private:
  std::string name_;
  fs::path dir_;
};

// tmux ends every line with a line feed; our formatter only separates them.
std::string strip_final_newline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// One visible character and the attributes it is drawn with.
struct StyledChar {
  std::string text;
  std::string attrs;
  bool operator==(const StyledChar&) const = default;
};

// Attributes at the SGR level, whatever sequences expressed them.
struct Sgr {
  bool bold = false, faint = false, italic = false, blink = false, inverse = false, invisible = false,
       strike = false;
  int underline = 0;
  std::string fg, bg;

  std::string key() const {
    std::string k;
    k += bold ? "B" : "";
    k += faint ? "F" : "";
    k += italic ? "I" : "";
    k += blink ? "K" : "";
    k += inverse ? "R" : "";
    k += invisible ? "H" : "";
    k += strike ? "S" : "";
    k += underline ? "U" + std::to_string(underline) : "";
    k += fg.empty() ? "" : " fg" + fg;
    k += bg.empty() ? "" : " bg" + bg;
    return k;
  }

  void apply(const std::string& params) {
    std::vector<std::string> ps;
    size_t start = 0;
    while (true) {
      size_t semi = params.find(';', start);
      ps.push_back(params.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    for (size_t i = 0; i < ps.size(); ++i) {
      const std::string& p = ps[i];
      if (p.rfind("4:", 0) == 0) {
        underline = std::stoi(p.substr(2));
        continue;
      }
      int v = p.empty() ? 0 : std::stoi(p);
      auto colour = [&](std::string& slot) {
        if (i + 1 < ps.size() && ps[i + 1] == "5" && i + 2 < ps.size()) {
          slot = "i" + ps[i + 2];
          i += 2;
        } else if (i + 1 < ps.size() && ps[i + 1] == "2" && i + 4 < ps.size()) {
          slot = "rgb" + ps[i + 2] + "," + ps[i + 3] + "," + ps[i + 4];
          i += 4;
        }
      };
      if (v == 0) *this = Sgr{};
      else if (v == 1) bold = true;
      else if (v == 2) faint = true;
      else if (v == 3) italic = true;
      else if (v == 4) underline = 1;
      else if (v == 5) blink = true;
      else if (v == 7) inverse = true;
      else if (v == 8) invisible = true;
      else if (v == 9) strike = true;
      else if (v == 21) underline = 2;
      else if (v == 22) bold = faint = false;
      else if (v == 23) italic = false;
      else if (v == 24) underline = 0;
      else if (v == 25) blink = false;
      else if (v == 27) inverse = false;
      else if (v == 28) invisible = false;
      else if (v == 29) strike = false;
      else if (v >= 30 && v <= 37) fg = "i" + std::to_string(v - 30);
      else if (v == 38) colour(fg);
      else if (v == 39) fg.clear();
      else if (v >= 40 && v <= 47) bg = "i" + std::to_string(v - 40);
      else if (v == 48) colour(bg);
      else if (v == 49) bg.clear();
      else if (v >= 90 && v <= 97) fg = "i" + std::to_string(v - 90 + 8);
      else if (v >= 100 && v <= 107) bg = "i" + std::to_string(v - 100 + 8);
    }
  }
};

// Lines of styled characters from VT text, trailing blanks dropped.
std::vector<std::vector<StyledChar>> styled_lines(const std::string& text) {
  std::vector<std::vector<StyledChar>> lines(1);
  Sgr sgr;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end = i + 2;
      while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7e)) ++end;
      if (end < text.size() && text[end] == 'm') sgr.apply(text.substr(i + 2, end - i - 2));
      i = end + 1;
      continue;
    }
    if (c == '\n') {
      lines.emplace_back();
      ++i;
      continue;
    }
    size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    std::string ch = text.substr(i, n);
    i += n;
    // Combining marks belong to the character before them.
    bool combining = n == 2 && static_cast<unsigned char>(ch[0]) == 0xcc;
    if (combining && !lines.back().empty()) {
      lines.back().back().text += ch;
      continue;
    }
    lines.back().push_back({ch, sgr.key()});
  }
  for (auto& line : lines)
    while (!line.empty() && line.back().text == " ") line.pop_back();
  return lines;
}

std::string describe(const std::vector<std::vector<StyledChar>>& lines) {
  std::string out;
  for (const auto& line : lines) {
    std::string cur = "-";
    for (const auto& c : line) {
      if (c.attrs != cur) {
        out += "{" + c.attrs + "}";
        cur = c.attrs;
      }
      out += c.text;
    }
    out += "\n";
  }
  return out;
}

struct Case {
  const char* name;
  uint16_t cols, rows;
  std::string bytes;
};

std::string many_lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + " \x1b[3" + std::to_string(i % 8) + "mcolour\x1b[0m\r\n";
  return s;
}

const std::vector<Case>& corpus() {
  static const std::vector<Case> cases = {
      {"plain", 40, 8, "hello world\r\nsecond line\r\n\tx\ty\r\nno newline at end"},
      {"sgr", 60, 8,
       "\x1b[1mbold\x1b[22m \x1b[2mfaint\x1b[22m \x1b[3mital\x1b[23m \x1b[4munder\x1b[24m \x1b[5mblink\x1b[25m\r\n"
       "\x1b[7mrev\x1b[27m \x1b[9mstrike\x1b[29m \x1b[1;3;4;7mall\x1b[0m \x1b[8mhidden\x1b[28m shown\r\n"
       "\x1b[31mred\x1b[32mgreen\x1b[39m \x1b[44mbg\x1b[49m \x1b[91mbright\x1b[102mbg\x1b[0m\r\n"
       "\x1b[38;5;208m256\x1b[48;5;19mbg\x1b[0m \x1b[38;2;10;20;30mrgb\x1b[48;2;200;100;0mbg\x1b[m plain\r\n"
       "\x1b[1;31mbold red\x1b[0m\x1b[2;33m faint yellow\x1b[22m yellow\x1b[0m end"},
      {"cursor", 30, 10,
       "0123456789\r\nabcdefghij\r\n\x1b[5;5HX\x1b[2AY\x1b[3BZ\x1b[10CW\x1b[4DV\r\n"
       "\x1b[7;1Hsave\x1b" "7\x1b[1;20Hfar\x1b" "8here\x1b[1;3H\x1b[K\x1b[2;4H\x1b[1K"
       "\x1b[9;1Hinsert\x1b[9;3H\x1b[2@\x1b[9;20Hdelete me\x1b[9;21H\x1b[3P\x1b[10;1Herase it\x1b[10;2H\x1b[3X"
       "\x1b[8;5H\x1b[G<\x1b[3d^"},
      {"erase", 20, 6, "aaaaaaaaaaaaaaaaaaa\r\nbbbbbbbbbbbbbbbbbbb\r\nccccccccccccccccccc\r\n"
                       "ddddddddddddddddddd\x1b[2;5H\x1b[J\x1b[1;10H\x1b[1J\x1b[6;1Hlast"},
      {"lines", 20, 8, "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\x1b[3;1H\x1b[2L\x1b[6;1H\x1b[1M"},
      {"scroll_region", 30, 10,
       "top\r\n\x1b[3;6r\x1b[3;1Hr1\r\nr2\r\nr3\r\nr4\r\nr5\r\nr6\r\n\x1b[3;1H\x1bMrev\x1b[S\x1b[2T"
       "\x1b[r\x1b[10;1Hbottom"},
      {"scroll_history", 30, 6, many_lines(40)},
      {"wide_combining", 11, 6,
       "\xe4\xb8\xad\xe6\x96\x87 wide\r\n"
       "0123456789\xe4\xb8\xad\r\n"
       "cafe\xcc\x81 e\xcc\x81\xcc\x80 ok\r\n"
       "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\x1b[4;2Hx\x1b[4;5Hy"},
      {"alternate_active", 30, 6, "primary text\r\n\x1b[?1049halt screen\r\n\x1b[1;31mred alt\x1b[0m"},
      {"alternate_left", 30, 6,
       "primary text\r\nmore\x1b[?1049halt screen\r\nalt line\x1b[?1049l back\r\nafter"},
      {"line_wrap", 12, 6,
       "this is a long line that wraps around\r\nexact12chars\r\nnext\r\n"
       "\x1b[?7lno wrap here at all\x1b[?7h\r\nwrapped again!"},
      {"alternate_47", 20, 4, "main\x1b[?47hother\x1b[?47l!"},
      {"reset", 20, 4, "\x1b[1;31mgone\r\n\x1b[?7l\x1b" "cafter \x1b[?7h" "reset wraps fine"},
      {"delete_lines_not_history", 10, 4, "a\r\nb\r\nc\r\nd\x1b[1;1H\x1b[2M\x1b[4;1Hz\r\nscroll"},
      {"origin_mode", 20, 6, "\x1b[2;4r\x1b[?6h\x1b[1;1Htop of region\x1b[3;2Hthird\r\nwrapsdown\r\n"
                            "\x1b[?6l\x1b[r\x1b[6;1Hend"},
      // (A wide character half overwritten is left out: tmux keeps drawing the
      // broken character, while we blank it as xterm does.)
      {"wide_at_margin", 10, 3, "\x1b[1;10H\xe4\xb8\xad\r\n\x1b[2;9H\xe6\x96\x87" "ab"},
      {"clear_keeps_history", 20, 4, "one\r\ntwo\r\nthree\x1b[2J\x1b[Hnew\r\n"},
      {"clear_history", 20, 3, "1\r\n2\r\n3\r\n4\r\n5\x1b[3J"},
      {"save_restore_pen", 20, 4, "\x1b[1;32mgreen\x1b" "7\x1b[0;2;3H\x1b[31mred\x1b" "8 back"},
      {"insert_mode", 20, 4, "abcdef\x1b[1;3H\x1b[4hXY\x1b[4lZ\r\n\x1b[44mbce\x1b[K\x1b[0m"},
  };
  return cases;
}

class OracleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) return;
    tmux_ = new Tmux();
  }
  static void TearDownTestSuite() {
    delete tmux_;
    tmux_ = nullptr;
  }
  static Tmux* tmux_;
};
Tmux* OracleTest::tmux_ = nullptr;

TEST_F(OracleTest, PlainAndStyledDumpsMatchTmuxForEveryCorpusCase) {
  if (!tmux_) GTEST_SKIP() << "tmux is not installed";
  for (const Case& c : corpus()) ASSERT_TRUE(tmux_->start(c.name, c.cols, c.rows, c.bytes)) << c.name;
  for (const Case& c : corpus()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tmux_->wait(c.name)) << "tmux did not show " << c.name;
    auto t = test::make_terminal(c.cols, c.rows);
    ASSERT_EQ(test::write(t.get(), c.bytes), SUCCESS);

    std::string ours = test::last_lines(test::plain(t.get()), c.rows);
    EXPECT_EQ(ours, strip_final_newline(tmux_->capture(c.name, ""))) << "plain screen";

    // History included, with attributes.
    std::string styled = test::format(t.get(), FORMAT_VT, true);
    std::string theirs = strip_final_newline(tmux_->capture(c.name, "-e -S -"));
    EXPECT_EQ(describe(styled_lines(styled)), describe(styled_lines(theirs))) << "styled with history";
  }
}

}  // namespace
}  // namespace vt
