// What a user feels of an attached terminal, against tmux in the same run:
// (a) keystroke to echo: the client runs on a PTY we own, one byte goes in
// and the clock stops when that byte comes back as text on the client's
// terminal, a client of each side attached at once and the two taking
// turns key by key; (b) attach time: from starting the attach command to the
// session's last screen (10,000 lines of scrollback behind it) painted;
// (c) the start of a client command (`--version`, `ls`); (d) the floor of
// (b): the same clock around a static program that only prints the text
// the attach waits for, and around sh printing it. ferrowlight and
// tmux each get a daemon or server of their own, sessions of 80x24 running
// the same shell, and the same lines; rounds alternate between the two.
//
//   attach_latency [--bin PATH] [--floor PATH] [--keys N] [--lines N] [--attaches N]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef FERROWLIGHT_BIN
#define FERROWLIGHT_BIN "ferrowlight"
#endif
#ifndef FLOOR_BIN
#define FLOOR_BIN "attach_floor"
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr int screen_cols = 80;
constexpr int screen_rows = 24;
// The prompt both shells show; the marker is printed in two pieces so that
// the command line itself never contains it.
constexpr const char* prompt_text = "ready$ ";
constexpr const char* end_marker = "ENDMARK";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "attach_latency: %s\n", what.c_str());
  std::exit(1);
}

int per_round_keys(int keys, int rounds) { return std::max(1, keys / std::max(1, rounds)); }

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Printable text of a terminal stream: escape and control sequences are
// skipped, so a letter inside "\x1b[0m" is never taken for an echo.
class TextScanner {
 public:
  // Appends the text of `data` to `out`.
  void feed(const char* data, size_t n, std::string& out) {
    for (size_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(data[i]);
      switch (state_) {
        case State::text:
          if (c == 0x1b) state_ = State::esc;
          else if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
          break;
        case State::esc:
          if (c == '[') state_ = State::csi;
          else if (c == ']' || c == 'P' || c == '_' || c == '^') state_ = State::string;
          else if (c >= 0x20 && c <= 0x2f) state_ = State::esc_intermediate;
          else state_ = State::text;
          break;
        case State::esc_intermediate:
          if (c >= 0x30) state_ = State::text;
          break;
        case State::csi:
          if (c >= 0x40 && c <= 0x7e) state_ = State::text;
          break;
        case State::string:
          if (c == 0x07) state_ = State::text;
          else if (c == 0x1b) state_ = State::string_esc;
          break;
        case State::string_esc:
          state_ = c == '\\' ? State::text : State::string;
          break;
      }
    }
  }

 private:
  enum class State { text, esc, esc_intermediate, csi, string, string_esc };
  State state_ = State::text;
};

// One client process on a PTY of 80x24 whose master side we hold.
class PtyClient {
 public:
  explicit PtyClient(const std::vector<std::string>& argv) {
    winsize ws{};
    ws.ws_col = screen_cols;
    ws.ws_row = screen_rows;
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) die("openpty failed");
    pid_ = ::fork();
    if (pid_ < 0) die("fork failed");
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      if (slave > 2) ::close(slave);
      ::close(master_);
      ::setenv("TERM", "xterm-256color", 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(slave);
  }
  PtyClient(const PtyClient&) = delete;
  PtyClient& operator=(const PtyClient&) = delete;
  ~PtyClient() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  void send(std::string_view bytes) {
    if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) die("writing the PTY");
  }

  // Reads until `done` holds for the text seen so far, or `timeout_ms`.
  template <class Done>
  bool read_until(Done done, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done(text)) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0 || !read_some(left)) return false;
    }
    return true;
  }
  // Reads until the client has been quiet for `quiet_ms`.
  void drain(int quiet_ms) {
    while (read_some(quiet_ms)) {
    }
  }

  // Asks the client to leave with `keys` and waits for it.
  void leave(std::string_view keys) {
    send(keys);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      drain(20);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
    }
    die("a client did not leave on its detach keys");
  }

  std::string text;  // printable text of everything read
  size_t bytes = 0;  // raw bytes read

 private:
  bool read_some(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    bytes += static_cast<size_t>(n);
    scanner_.feed(buf, static_cast<size_t>(n), text);
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  TextScanner scanner_;
};

std::string run_capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("failed: " + argv[0] + " " + (argv.size() > 1 ? argv[1] : ""));
  return out;
}

bool accepts(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The daemon this bench starts, stopped by its PID.
struct Daemon {
  pid_t pid = -1;
  Daemon(const std::string& bin, const std::string& home) {
    std::string log = home + "/daemon.log";
    pid = ::fork();
    if (pid == 0) {
      ::setsid();
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(bin.c_str(), bin.c_str(), "--home", home.c_str(), "start", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!accepts(home + "/sock")) {
      if (Clock::now() > deadline) die("the daemon did not come up; see " + log);
      ::usleep(20000);
    }
  }
  ~Daemon() {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      ::usleep(25000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

struct Side {
  std::vector<std::string> attach_keys;    // attach the keystroke session
  std::vector<std::string> attach_scroll;  // attach the 10,000-line session
  std::string detach;
  std::vector<std::string> version;  // print the version
  std::vector<std::string> ls;       // list the sessions
};

struct Figures {
  std::vector<double> keys, attaches, plain_attaches, version_starts, ls_starts;
  std::vector<double> floor_static, floor_sh;  // the harness alone
  size_t key_lost = 0;
  size_t attach_bytes = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

bool has_prompt(const std::string& text, size_t from = 0) { return text.find(prompt_text, from) != std::string::npos; }

bool shows_end(const std::string& t) {
  size_t m = t.find(end_marker);
  return m != std::string::npos && has_prompt(t, m);
}

// Time from starting `argv` until `painted` holds for its text.
template <class Painted>
double attach_once(const std::vector<std::string>& argv, const std::string& detach, Painted painted, size_t* bytes) {
  auto t0 = Clock::now();
  PtyClient c(argv);
  if (!c.read_until(painted, 30000)) die("the session's screen never appeared");
  const double ms = ms_since(t0);
  c.drain(200);
  if (bytes) *bytes = c.bytes;
  c.leave(detach);
  return ms;
}

// One round of `keys` keystrokes on a fresh attachment of each side, the
// two taking turns key by key (the first of each pair swapped every key): a
// stall of the machine, such as the host taking the virtual CPU away for a
// few milliseconds, falls on both sides alike instead of on one side's
// whole round.
void type_keys(const Side& a, const Side& b, int keys, Figures& fa, Figures& fb) {
  PtyClient ca(a.attach_keys);
  PtyClient cb(b.attach_keys);
  for (PtyClient* c : {&ca, &cb}) {
    if (!c->read_until([](const std::string& t) { return has_prompt(t); }, 20000)) die("no prompt on attach");
  }
  ca.drain(300);
  cb.drain(300);
  auto one_key = [](PtyClient& c, char key, Figures& f) {
    size_t from = c.text.size();
    auto t0 = Clock::now();
    c.send(std::string_view(&key, 1));
    bool seen = c.read_until([&](const std::string& t) { return t.find(key, from) != std::string::npos; }, 5000);
    if (!seen) {
      ++f.key_lost;
      return;
    }
    f.keys.push_back(ms_since(t0));
    c.drain(2);
  };
  for (int i = 0; i < keys; ++i) {
    if (i > 0 && i % 40 == 0) {
      for (PtyClient* c : {&ca, &cb}) {
        c->send("\x15");  // a fresh line every 40 keys, untimed
        c->drain(50);
      }
    }
    char key = static_cast<char>('a' + i % 26);
    if (i % 2 == 0) {
      one_key(ca, key, fa);
      one_key(cb, key, fb);
    } else {
      one_key(cb, key, fb);
      one_key(ca, key, fa);
    }
  }
  for (PtyClient* c : {&ca, &cb}) {
    c->send("\x15");
    c->drain(50);
  }
  ca.leave(a.detach);
  cb.leave(b.detach);
}

// Wall time of a command that only prints something: what the attach times
// above pay for starting the client process.
double start_once(const std::vector<std::string>& argv) {
  auto t0 = Clock::now();
  run_capture(argv);
  return ms_since(t0);
}

// One round for one side: each attach once, the starts a few times.
void measure_round(const Side& side, Figures& f) {
  f.plain_attaches.push_back(
      attach_once(side.attach_keys, side.detach, [](const std::string& t) { return has_prompt(t); }, nullptr));
  f.attaches.push_back(attach_once(side.attach_scroll, side.detach, shows_end, &f.attach_bytes));
  for (int i = 0; i < 4; ++i) {
    f.version_starts.push_back(start_once(side.version));
    f.ls_starts.push_back(start_once(side.ls));
  }
}

// The floor of an attach on this machine now: a process that prints the
// marker and the prompt and nothing else, timed as the attaches are.
void measure_floor(const std::string& floor_bin, Figures& f) {
  f.floor_static.push_back(attach_once({floor_bin}, "x\r", shows_end, nullptr));
  f.floor_sh.push_back(
      attach_once({"/bin/sh", "-c", std::string("printf 'END%s\\r\\n%s' MARK '") + prompt_text + "'; read x"}, "x\r",
                  shows_end, nullptr));
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = FERROWLIGHT_BIN;
  std::string floor_bin = FLOOR_BIN;
  int keys = 500, lines = 10000, attaches = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bin") bin = argv[i + 1];
    else if (a == "--keys") keys = std::atoi(argv[i + 1]);
    else if (a == "--lines") lines = std::atoi(argv[i + 1]);
    else if (a == "--attaches") attaches = std::atoi(argv[i + 1]);
    else if (a == "--floor") floor_bin = argv[i + 1];
    else die("usage: attach_latency [--bin PATH] [--floor PATH] [--keys N] [--lines N] [--attaches N]");
  }
  ::signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/attach-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  const std::string home = tmpl;
  const std::string tmux_socket = "attach-bench-" + std::to_string(::getpid());
  const std::vector<std::string> tmux{"tmux", "-L", tmux_socket, "-f", "/dev/null"};

  // The same shell for both, and the same lines behind the scroll session's screen.
  const std::string shell = std::string("PS1='") + prompt_text + "' exec bash --norc --noprofile";
  const std::string scroll = "seq -f 'line %g' 1 " + std::to_string(lines) + "; printf 'END%s\\n' MARK; " + shell;

  Figures ours, theirs;
  {
    Daemon daemon(bin, home);
    auto create = [&](const std::string& script) {
      std::string id = run_capture({bin, "--home", home, "new", "--cols", std::to_string(screen_cols), "--rows",
                                    std::to_string(screen_rows), "--", "sh", "-c", script});
      while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
      return id;
    };
    std::string keys_id = create(shell);
    std::string scroll_id = create(scroll);

    // tmux keeps every line, so that the wait below can see them all.
    const std::string history_limit = std::to_string(std::max(20000, lines + 1000));
    std::vector<std::string> t = tmux;
    for (const char* a : {"start-server", ";", "set", "-g", "history-limit"}) t.push_back(a);
    t.push_back(history_limit);
    for (const char* a : {";", "set", "-g", "status", "off", ";", "new-session", "-d", "-s", "keys", "-x", "80", "-y", "24"})
      t.push_back(a);
    t.push_back(shell);  // tmux runs it with sh -c, as ours does below
    for (const char* a : {";", "new-session", "-d", "-s", "scroll", "-x", "80", "-y", "24"}) t.push_back(a);
    t.push_back(scroll);
    run_capture(t);

    // Both scroll sessions have printed everything before the first attach.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto h = tmux;
      for (const char* a : {"display", "-p", "-t", "scroll", "#{history_size}"}) h.push_back(a);
      if (std::atoi(run_capture(h).c_str()) >= lines - screen_rows) break;
      if (Clock::now() > deadline) die("the tmux pane never held the lines");
      ::usleep(50000);
    }
    ::usleep(500000);

    Side f{{bin, "--home", home, "attach", keys_id},
           {bin, "--home", home, "attach", scroll_id},
           "\x1d",
           {bin, "--version"},
           {bin, "--home", home, "ls"}};
    Side x{{tmux[0], tmux[1], tmux[2], "attach", "-t", "keys"},
           {tmux[0], tmux[1], tmux[2], "attach", "-t", "scroll"},
           "\x02" "d",
           {"tmux", "-V"},
           {tmux[0], tmux[1], tmux[2], "ls"}};
    // Interleaved rounds, the order swapped each time, so that a change of
    // the machine's load falls on both sides alike.
    const int per_round = per_round_keys(keys, attaches);
    for (int r = 0; r < attaches; ++r) {
      if (r % 2 == 0) {
        measure_round(f, ours);
        measure_floor(floor_bin, ours);
        measure_round(x, theirs);
        type_keys(f, x, per_round, ours, theirs);
      } else {
        measure_round(x, theirs);
        measure_floor(floor_bin, ours);
        measure_round(f, ours);
        type_keys(x, f, per_round, theirs, ours);
      }
    }

    auto k = tmux;
    k.push_back("kill-server");
    run_capture(k);
  }
  std::filesystem::remove_all(home);

  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("attached terminal, 80x24, bash --norc; %d rounds (interleaved) of %d keystrokes and attaches of a session "
              "with %d lines; load average %.2f\n",
              attaches, per_round_keys(keys, attaches), lines, load[0]);
  std::printf("%-34s %12s %12s %10s\n", "", "ferrowlight", "tmux", "ours/tmux");
  auto row = [](const char* label, double a, double b, const char* unit) {
    std::printf("%-34s %9.3f %s %9.3f %s %9.2fx\n", label, a, unit, b, unit, b > 0 ? a / b : 0.0);
  };
  row("keystroke to echo, median", percentile(ours.keys, 0.5), percentile(theirs.keys, 0.5), "ms");
  row("keystroke to echo, p99", percentile(ours.keys, 0.99), percentile(theirs.keys, 0.99), "ms");
  row("keystroke to echo, max", percentile(ours.keys, 1.0), percentile(theirs.keys, 1.0), "ms");
  std::printf("%-34s %12zu %12zu\n", "keystrokes without echo", ours.key_lost, theirs.key_lost);
  const std::string scrolled = "attach, " + std::to_string(lines) + " lines, median";
  row(scrolled.c_str(), percentile(ours.attaches, 0.5), percentile(theirs.attaches, 0.5), "ms");
  const std::string scrolled_min = "attach, " + std::to_string(lines) + " lines, min";
  row(scrolled_min.c_str(), percentile(ours.attaches, 0), percentile(theirs.attaches, 0), "ms");
  row("attach, no scrollback, median", percentile(ours.plain_attaches, 0.5), percentile(theirs.plain_attaches, 0.5),
      "ms");
  row("start, --version / -V, median", percentile(ours.version_starts, 0.5), percentile(theirs.version_starts, 0.5),
      "ms");
  row("start, ls, median", percentile(ours.ls_starts, 0.5), percentile(theirs.ls_starts, 0.5), "ms");
  // The floor against tmux's attach with history: at or above 0.5x no
  // client can reach half of tmux's time on this machine.
  row("floor static / tmux 10k, median", percentile(ours.floor_static, 0.5), percentile(theirs.attaches, 0.5), "ms");
  row("floor static / tmux 10k, min", percentile(ours.floor_static, 0), percentile(theirs.attaches, 0), "ms");
  row("floor sh / tmux 10k, median", percentile(ours.floor_sh, 0.5), percentile(theirs.attaches, 0.5), "ms");
  // Our client's own start against tmux's whole attach: what no attach
  // path of ours can go below.
  row("our --version / tmux 10k, median", percentile(ours.version_starts, 0.5), percentile(theirs.attaches, 0.5),
      "ms");
  std::printf("%-34s %12zu %12zu\n", "bytes the client wrote on attach", ours.attach_bytes, theirs.attach_bytes);
  return 0;
}
