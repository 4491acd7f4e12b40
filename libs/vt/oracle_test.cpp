// Screens compared with tmux: the same bytes go into our terminal and, via
// cat, into a detached tmux pane of the same size.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/test_util.hpp"
#include "vt/test_util.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& cmd) { return base::testing::run_command(cmd); }

// A private tmux server, killed by its socket name.
class Tmux {
 public:
  // The process id keeps the socket and the directory apart when several test processes run at
  // once.
  Tmux() : name_("vt" + std::to_string(::getpid()) + "-oracle") {
    dir_ = fs::temp_directory_path() / name_;
    fs::create_directories(dir_);
  }
  // The server goes first, which ends the panes still sleeping in it, and then their files. The
  // error_code overload reports a failed removal without throwing, which a destructor must not do.
  ~Tmux() {
    run(tmux() + " kill-server 2>/dev/null");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The UTF-8 locale makes tmux treat the bytes as UTF-8, -L picks our own server, and /dev/null
  // as the configuration keeps the user's settings from changing the result.
  std::string tmux() const { return "env LC_ALL=C.UTF-8 tmux -L " + name_ + " -f /dev/null"; }

  // Starts a fresh pane that shows the bytes, then waits for go() to show
  // the rest; false when tmux did not start.
  bool start(const std::string& id, uint16_t cols, uint16_t rows, const std::string& bytes,
             const std::string& rest = "") {
    // `id` names the files, the session and the signals, and goes into shell commands unquoted, so
    // it must be unique and made of plain characters.
    fs::path file = dir_ / (id + ".bin"), file2 = dir_ / (id + "-rest.bin");
    std::ofstream(file, std::ios::binary) << bytes;
    std::ofstream(file2, std::ios::binary) << rest;
    std::string t = "tmux -L " + name_;
    // The script run in the pane. Without -opost the tty would turn each line feed into CR LF, and
    // tmux would see other bytes than our terminal does. It shows the first file and signals `id`,
    // blocks until `id`-go, shows the second file and signals `id`-done. The final sleep keeps the
    // pane open, since its screen could not be captured after the script ended.
    std::string pane = "stty -opost; cat '" + file.string() + "'; " + t + " wait-for -S " + id + "; " + t +
                       " wait-for " + id + "-go; cat '" + file2.string() + "'; " + t + " wait-for -S " + id +
                       "-done; exec sleep 100000";
    std::string cmd = tmux() + " new-session -d -s " + id + " -x " + std::to_string(cols) + " -y " +
                      std::to_string(rows) + " \"" + pane + "\"";
    // The session is detached, so this returns while the pane is still working; wait() must come
    // before its screen is looked at.
    return std::system(cmd.c_str()) == 0;
  }

  // Resizes the pane's window to `cols` x `rows`.
  bool resize(const std::string& id, uint16_t cols, uint16_t rows) {
    return std::system((tmux() + " resize-window -t " + id + " -x " + std::to_string(cols) + " -y " +
                        std::to_string(rows))
                           .c_str()) == 0;
  }
  // Lets the pane show the rest of its bytes and waits until it has.
  bool go(const std::string& id) {
    // The -done signal is not the session's name, so wait() is given both: one to wait for, the
    // other to capture.
    if (std::system((tmux() + " wait-for -S " + id + "-go").c_str()) != 0) return false;
    return wait(id + "-done", id);
  }

  // Waits until the pane has shown all of its (first) bytes.
  bool wait(const std::string& signal, std::string id = "") {
    // The first signal has the same name as the session, so one argument is enough for it.
    if (id.empty()) id = signal;
    // tmux remembers a signal that came before anyone waited, so a pane that finished early is not
    // missed. The timeout turns a pane that never signals into a failure instead of a hang.
    if (std::system(("timeout 10 " + tmux() + " wait-for " + signal).c_str()) != 0) return false;
    return settle(id);
  }
  // Waits until the pane stops changing.
  bool settle(const std::string& id) {
    // A signal says that cat has written its bytes, not that tmux has drawn them. So the pane is
    // captured until two captures in a row are equal and not empty, at most 100 times with 30 ms
    // between them, which is about three seconds plus the captures.
    std::string last;
    for (int i = 0; i < 100; ++i) {
      // Takes the history and the attributes too, so a change in either counts as not yet settled.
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
  // Takes off one line feed only: any before it stand for blank rows, which are part of the
  // comparison.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// One visible character and the attributes it is drawn with.
struct StyledChar {
  // The character with the combining marks that follow it, as UTF-8.
  std::string text;
  std::string attrs;
  bool operator==(const StyledChar&) const = default;
};

// Attributes at the SGR level, whatever sequences expressed them.
struct Sgr {
  // Foreground, background and underline colours are kept as text, "i9" for a palette index or
  // "rgb10,20,30", and empty means the default.
  bool bold = false, faint = false, italic = false, blink = false, inverse = false, invisible = false,
       strike = false, overline = false;
  int underline = 0;
  std::string fg, bg, ul;

  // Writes the attributes in a fixed order, so equal states give equal strings however they were
  // reached. Bold with underline style 3 and foreground index 1 is "BU3 fgi1".
  std::string key() const {
    std::string k;
    k += bold ? "B" : "";
    k += faint ? "F" : "";
    k += italic ? "I" : "";
    k += blink ? "K" : "";
    k += inverse ? "R" : "";
    k += invisible ? "H" : "";
    k += strike ? "S" : "";
    k += overline ? "O" : "";
    k += underline ? "U" + std::to_string(underline) : "";
    k += fg.empty() ? "" : " fg" + fg;
    k += bg.empty() ? "" : " bg" + bg;
    k += ul.empty() ? "" : " ul" + ul;
    return k;
  }

  // Parameters split at ';', each with its ':' sub-parameters.
  void apply(const std::string& params) {
    // "4:3;31" becomes {"4", "3"} and {"31"}. Empty parameters still give one group with one empty
    // string, which is read as 0 below, so ESC[m resets as it should.
    std::vector<std::vector<std::string>> ps;
    size_t start = 0;
    while (true) {
      size_t semi = params.find(';', start);
      std::string group = params.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
      std::vector<std::string> subs;
      size_t s0 = 0;
      while (true) {
        size_t colon = group.find(':', s0);
        subs.push_back(group.substr(s0, colon == std::string::npos ? std::string::npos : colon - s0));
        if (colon == std::string::npos) break;
        s0 = colon + 1;
      }
      ps.push_back(subs);
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    for (size_t i = 0; i < ps.size(); ++i) {
      const std::vector<std::string>& g = ps[i];
      int v = g[0].empty() ? 0 : std::stoi(g[0]);
      // A group with sub-parameters is complete in itself, so it is handled here and no later
      // group is consumed.
      if (g.size() > 1) {
        // tmux writes overline as 5:3.
        if (v == 5 && g[1] == "3") overline = true;
        // 4:0 sets style 0, which is no underline.
        if (v == 4) underline = g[1].empty() ? 1 : std::stoi(g[1]);
        if (v == 38 || v == 48 || v == 58) {
          std::string& slot = v == 38 ? fg : v == 48 ? bg : ul;
          if (g[1] == "5" && g.size() > 2) slot = "i" + g[2];
          if (g[1] == "2" && g.size() >= 5) {
            // The colour is in the last three fields, whether or not the colour space field is
            // there: 58:2::9:8:7 has six fields and is read from index 3, 38:2:10:20:30 has five
            // and is read from index 2.
            size_t f = g.size() - 3;
            slot = "rgb" + g[f] + "," + g[f + 1] + "," + g[f + 2];
          }
        }
        continue;
      }
      // The k-th group after the current one, or an empty string past the end, so a sequence cut
      // short is not read out of bounds.
      auto arg = [&](size_t k) { return i + k < ps.size() ? ps[i + k][0] : std::string(); };
      // The form with semicolons spreads one colour over several groups. Moving `i` past them
      // keeps them from being read as attributes: in 38;5;208 the 5 would otherwise switch on
      // blink.
      auto colour = [&](std::string& slot) {
        if (arg(1) == "5" && i + 2 < ps.size()) {
          slot = "i" + arg(2);
          i += 2;
        } else if (arg(1) == "2" && i + 4 < ps.size()) {
          slot = "rgb" + arg(2) + "," + arg(3) + "," + arg(4);
          i += 4;
        }
      };
      // Parameters act from left to right, so a leading 0 clears the state before the rest is set.
      // The bright codes land on indices 8 to 15: 91 gives "i9", the same as 38;5;9, so both
      // spellings compare equal.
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
      else if (v == 53) overline = true;
      else if (v == 55) overline = false;
      else if (v == 58) colour(ul);
      else if (v == 59) ul.clear();
      else if (v >= 90 && v <= 97) fg = "i" + std::to_string(v - 90 + 8);
      else if (v >= 100 && v <= 107) bg = "i" + std::to_string(v - 100 + 8);
    }
  }
};

// DEC line drawing for 0x5f..0x7e as UTF-8.
const char* const line_drawing[32] = {
    "\u00a0", "\u25c6", "\u2592", "\u2409", "\u240c", "\u240d", "\u240a", "\u00b0",
    "\u00b1", "\u2424", "\u240b", "\u2518", "\u2510", "\u250c", "\u2514", "\u253c",
    "\u23ba", "\u23bb", "\u2500", "\u23bc", "\u23bd", "\u251c", "\u2524", "\u2534",
    "\u252c", "\u2502", "\u2264", "\u2265", "\u03c0", "\u2260", "\u00a3", "\u00b7",
};

// tmux keeps line-drawing cells as their ASCII letters: a plain capture
// shows those, so ours are turned back for the comparison.
std::string line_drawing_as_ascii(std::string text) {
  // Entry k of the table belongs to the character 0x5f + k: entry 18, the horizontal line, turns
  // back into 'q' (0x71). A glyph that was written directly as UTF-8 is turned as well. The search
  // may go on one byte later, as the replacement is a single ASCII byte.
  for (int k = 0; k < 32; ++k) {
    std::string glyph = line_drawing[k];
    for (size_t at = text.find(glyph); at != std::string::npos; at = text.find(glyph, at + 1))
      text.replace(at, glyph.size(), 1, static_cast<char>(0x5f + k));
  }
  return text;
}

// Lines of styled characters from VT text, trailing blanks dropped. tmux
// marks line-drawing cells with SO/SI; they become their glyphs.
std::vector<std::vector<StyledChar>> styled_lines(const std::string& text) {
  // Starts with one line, so text without a line feed is one line and empty text is one empty
  // line.
  std::vector<std::vector<StyledChar>> lines(1);
  // Kept across line feeds: attributes set in one line hold in the next until a sequence changes
  // them.
  Sgr sgr;
  bool drawing = false;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x0e || c == 0x0f) {
      drawing = c == 0x0e;
      ++i;
      continue;
    }
    // Our formatter writes the glyph itself where tmux writes the letter between SO and SI.
    // Looking the letter up gives both sides the same text.
    if (drawing && c >= 0x5f && c <= 0x7e) {
      lines.back().push_back({line_drawing[c - 0x5f], sgr.key()});
      ++i;
      continue;
    }
    if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end = i + 2;
      while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7e)) ++end;
      // Only SGR sequences matter here, and any other CSI sequence is skipped. One without a final
      // byte puts `i` past the end of the text, which ends the loop.
      if (end < text.size() && text[end] == 'm') sgr.apply(text.substr(i + 2, end - i - 2));
      i = end + 1;
      continue;
    }
    if (c == '\n') {
      lines.emplace_back();
      ++i;
      continue;
    }
    // The length of the UTF-8 sequence from its first byte: 0xe4 gives 3. The input has to be
    // valid UTF-8.
    size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    std::string ch = text.substr(i, n);
    i += n;
    // Combining marks belong to the character before them.
    bool combining = n == 2 && static_cast<unsigned char>(ch[0]) == 0xcc;
    // The first byte 0xcc covers U+0300 to U+033F, which includes the marks the corpus uses. A
    // mark at the start of a line has nothing to join and stays a character of its own.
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

// One string for a whole dump, so that a failed comparison prints something readable. The
// attributes are written where they change: a red "a" and a plain "b" give "{ fgi1}a{}b". No key
// is ever "-", so the first character of each line shows its attributes, even when there are none.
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

// `name` is also the tmux session, signal and file name, so it must be unique and free of shell
// characters. A `new_cols` of 0 means no resize, so a case that changes only the rows still gives
// its columns.
struct Case {
  Case(const char* n, uint16_t c, uint16_t r, std::string b, uint16_t nc = 0, uint16_t nr = 0, std::string a = "")
      : name(n), cols(c), rows(r), bytes(std::move(b)), new_cols(nc), new_rows(nr), after(std::move(a)) {}
  const char* name;
  uint16_t cols, rows;
  std::string bytes;
  // Optionally a resize after the bytes, and more bytes after that.
  uint16_t new_cols, new_rows;
  std::string after;
};

std::string many_lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + " \x1b[3" + std::to_string(i % 8) + "mcolour\x1b[0m\r\n";
  return s;
}

const std::vector<Case>& corpus() {
  // Built once and never changed, so the worker threads can share references into it. A literal is
  // split after \x1b when the next character is a hex digit: "\x1b" "7" is ESC and 7, while
  // unsplit the 7 would be taken into the escape. Lines end in CR LF because nothing adds the
  // carriage return on the way to either terminal.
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
      // Every attribute, palette colours kept as indices.
      {"sgr_full", 70, 8,
       "\x1b[5mblink\x1b[25m \x1b[6mrapid\x1b[0m \x1b[53mover\x1b[55m no \x1b[8mhidden\x1b[28m \x1b[2;8mboth\x1b[0m\r\n"
       "\x1b[4:1msingle\x1b[4:2mdouble\x1b[4:3mcurly\x1b[4:4mdotted\x1b[4:5mdashed\x1b[4:0m \x1b[21mdbl\x1b[24m"
       " \x1b[4mu\x1b[4:0mnone\r\n"
       "\x1b[4;58;5;200mulc\x1b[58;2;1;2;3mrgb\x1b[58:2::9:8:7mcolon\x1b[58:5:33mcol5\x1b[59mdefault\x1b[0m\r\n"
       "\x1b[31mred\x1b[38;5;202morange\x1b[38:5:17mcolon\x1b[38:2::10:20:30mrgbc\x1b[48:5:52mbg\x1b[0m"
       "\x1b[97;101mbright\x1b[0m\r\n"
       "\x1b[1;2;3;4;5;7;8;9;53;38;5;99;48;2;5;6;7;58;5;3mall\x1b[22;23;24;25;27;28;29;55;39;49;59mnone"},
      // The cursor past the last column: erasing leaves it, a line feed
      // keeps it, moving left counts from past the edge.
      {"pending_wrap", 12, 10,
       "\x1b[7mreverse head\x1b[K\x1b[0m\r\n"
       "abcdefghijkl\x1b[1X\r\nabcdefghijkl\x1b[0J\r\nabcdefghijkl\x1b[1DX\r\n"
       "abcdefghijkl\x1b[2@Y\r\nabcdefghijkl\x1b[P\r\nabcdefghijkl\x08Z\r\n"
       "abcdefghijkl\nz\r\nabcdefghijkl\x1b[1K"},
      {"charsets", 20, 6,
       "\x1b(0lqqk\r\nx  x\x1b(B ok\r\n\x1b)0\x0elqk\x0f so\x0etuvw\x0f\r\n"
       "\x1b(0`afgjmnopqrsyz{|}~\x1b(B\r\n\x1b(0\x1b" "7\x1b(Bascii\x1b" "8q\x1b(B"},
      // (CHT is left out: tmux does not move for it.)
      {"tab_stops", 40, 6,
       "a\tb\tc\r\n\x1b[3g\x1b[5G\x1bH\x1b[15G\x1bH\rx\ty\tz\tw\r\n"
       "\x1b[1;5H\x1b[g\r\n\tq\x1b[2Zr\x1b[20G\x1b[Zs\x1b[3Z!\r\n\x1b[3g\tnone"},
      {"region_ops", 20, 10,
       "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\x1b[3;7r\x1b[5;1H\x1b[2S\x1b[T\x1b[2L\x1b[M"
       "\x1b[3;1H\x1bMtop\x1b[7;1H\x1b" "Dbottom\x1b" "Enel\x1b[r\x1b[10;1H\x1b[2T"},
      {"edits_in_colour", 20, 5,
       "\x1b[42mgreen\x1b[0m0123456789\x1b[1;3H\x1b[44m\x1b[2X\x1b[3@\x1b[1P\x1b[0m\r\n"
       "rep\x1b[3b\x1b[31m\xe4\xb8\xad-\x1b[2b\x1b[0m\r\n\x1b[45m\x1b[2L\x1b[0mafter"},
      {"alternate_1049_cursor", 20, 5,
       "\x1b[3;5Hprimary\x1b[?1049h\x1b[1;1Halt\x1b[?1049lback\x1b[?47hin\x1b[?47l!"},
      // (DECSTR is left out: tmux does not act on it.)
      {"hard_reset", 20, 5,
       "gone\x1b[2;4r\x1b[?6h\x1b[1;31m\x1b[4h\x1b(0\x1b[?7l\x1b" "cplain\x1b[1;1Hhome q\x1b[5;18Hwraps"},
      {"decaln", 6, 3, "\x1b#8\x1b[2;2Hab"},
      {"origin_cursor_moves", 20, 8,
       "\x1b[3;6r\x1b[?6h\x1b[2;3Ha\x1b[10Bb\x1b[10Ac\x1b[4dd\x1b[8Ge\x1b[?6l\x1b[8;1Hf\x1b[r"},
      // Resizes: rewrapped lines, the cursor following its text, and tmux's
      // policy for the rows (blank rows below the cursor go first).
      {"resize_narrow_reflow", 20, 6,
       "\x1b[32mthe quick brown fox jumps over the lazy dog\x1b[0m\r\nshort\r\nabc",
       10, 6, "XY"},
      {"resize_widen_rejoin", 10, 6, "0123456789abcdefghijKLMNO\r\nnext line\r\nend", 30, 6, "!"},
      {"resize_wide_chars", 9, 4, "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe6\xbc\xa2\xed\x95\x9c\xea\xb8\x80", 5, 4, "x"},
      {"resize_shrink_rows_blank_below", 20, 8, "one\r\ntwo\r\nthree\x1b[2;1H", 20, 4, "X"},
      {"resize_shrink_rows_to_history", 20, 6, "1\r\n2\r\n3\r\n4\r\n5\r\n6", 20, 3, "!"},
      {"resize_grow_rows_from_history", 20, 4, many_lines(10), 20, 8, "more"},
      {"resize_both", 16, 5, many_lines(8) + "a long line that wraps twice over", 24, 7, "+"},
      {"resize_narrow_history", 24, 4, many_lines(12) + "tail", 9, 4, "z"},
      // The cursor waiting to wrap after the last column keeps its
      // character, at any width.
      {"resize_pending_wrap_8", 20, 4, "top\r\n" + std::string(20, 'x'), 8, 4, "Y"},
      {"resize_pending_wrap_10", 20, 4, "top\r\n" + std::string(20, 'x'), 10, 4, "Y"},
      {"resize_pending_wrap_15", 20, 4, "top\r\n" + std::string(20, 'x'), 15, 4, "Y"},
      {"resize_pending_wrap_25", 20, 4, "top\r\n" + std::string(20, 'x'), 25, 4, "Y"},
      {"resize_pending_wrap_rows", 20, 4, "top\r\n" + std::string(20, 'x'), 20, 6, "Y"},
      // A wide character that wrapped for want of room leaves no space
      // behind when the line is rewrapped.
      {"resize_wide_wrapped_12", 20, 4, std::string(19, 'B') + "\xe6\xbc\xa2" "end", 12, 4, "!"},
      {"resize_wide_wrapped_15", 20, 4, std::string(19, 'B') + "\xe6\xbc\xa2" "end", 15, 4, "!"},
      {"resize_wide_wrapped_25", 20, 4, std::string(19, 'B') + "\xe6\xbc\xa2" "end", 25, 4, "!"},
      {"resize_wide_wrapped_40", 20, 4, std::string(19, 'B') + "\xe6\xbc\xa2" "end", 40, 4, "!"},
  };
  return cases;
}

// All tests of the suite share one tmux server. `tmux_` stays null when tmux is not installed, and
// a test must check that before using it.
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

// Takes our terminal through the same steps as the pane: the first bytes, then the resize, then
// the rest. An ASSERT returns from this function only, so a case that fails does not keep the
// worker from taking the next one.
void check_case(Tmux& tmux, const Case& c) {
  SCOPED_TRACE(c.name);
  // The pane must have drawn its first bytes before the resize, or tmux would lay some of them out
  // at the new width while our terminal rewraps them all.
  ASSERT_TRUE(tmux.wait(c.name)) << "tmux did not show " << c.name;
  auto t = test::make_terminal(c.cols, c.rows);
  ASSERT_EQ(test::write(t.get(), c.bytes), SUCCESS);
  uint16_t rows = c.rows;
  if (c.new_cols) {
    ASSERT_TRUE(tmux.resize(c.name, c.new_cols, c.new_rows));
    ASSERT_EQ(terminal_resize(t.get(), c.new_cols, c.new_rows, 0, 0), SUCCESS);
    rows = c.new_rows;
  }
  if (!c.after.empty()) {
    // The rest is held back until both sides have their new size. go() also waits for the pane to
    // settle.
    ASSERT_TRUE(tmux.go(c.name)) << "tmux did not show the rest of " << c.name;
    ASSERT_EQ(test::write(t.get(), c.after), SUCCESS);
  } else if (c.new_cols) {
    // A resize gives no signal when tmux has finished it, so the pane is watched until it stops
    // changing.
    ASSERT_TRUE(tmux.settle(c.name));
  }

  // A capture without -S holds the visible screen only, so ours is cut to its last `rows` lines,
  // counted at the height after any resize.
  std::string ours = line_drawing_as_ascii(test::last_lines(test::plain(t.get()), rows));
  EXPECT_EQ(ours, strip_final_newline(tmux.capture(c.name, ""))) << "plain screen";

  // History included, with attributes.
  std::string styled = test::format(t.get(), FORMAT_VT, true);
  // The two sides may spell the same state differently, such as ESC[0;1m and ESC[1m, so both are
  // parsed and the resulting attributes are compared, not the bytes.
  std::string theirs = strip_final_newline(tmux.capture(c.name, "-e -S -"));
  EXPECT_EQ(describe(styled_lines(styled)), describe(styled_lines(theirs))) << "styled with history";
}

TEST_F(OracleTest, PlainAndStyledDumpsMatchTmuxForEveryCorpusCase) {
  if (!tmux_) GTEST_SKIP() << "tmux is not installed";
  // All panes are started before any is waited for, so they draw their first bytes while others
  // are being checked.
  for (const Case& c : corpus()) ASSERT_TRUE(tmux_->start(c.name, c.cols, c.rows, c.bytes, c.after)) << c.name;
  // The cases are independent panes: a few at a time, since most of the
  // time goes to waiting for tmux.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      // The atomic counter hands each index to one worker only, so no pane is driven by two
      // threads. The first value past the end stops a worker.
      for (size_t i = next++; i < corpus().size(); i = next++) check_case(*tmux_, corpus()[i]);
    });
  // The workers use `next` and the shared server, so they must have ended before this function
  // returns and the suite deletes the server.
  for (auto& w : workers) w.join();
}

}  // namespace
}  // namespace vt
